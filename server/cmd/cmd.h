// cmd.h: the administrator command channel. An operator (vopalctl, the web
// manager, the front end, another server of a set) sends one line
//   fcmd PASSWORD verb [p1 [p2 [p3 [p4]]]] ...
// on an ordinary NNTP connection; this module has the password checked
// (auth.h's conf_pass_try: address mask, break-in lock, clear or hashed
// form), writes the audit line to
// tell.log, runs the verb and closes the answer with "281 Completed".
// The verbs live in one file per area, each with its table of rows:
//   cmd_group.cpp   newsgroups            cmd_art.cpp    articles, cancels, copies
//   cmd_store.cpp   store, history, rebuilds (also the second table, do_cmd2)
//   cmd_feed.cpp    fetching, feeds, the background queue
//   cmd_server.cpp  server, connections, users, logs; the log listeners
//   cmd_diag.cpp    diagnostics and the string-pool exercisers
// The verb tables, the helpers the verb files share and the operations behind
// the verbs are declared in cmd_int.h; this header holds what the rest of the
// server calls. Everything runs on the main thread under M_MAIN; nothing here
// is re-entrant. Reply lines are formatted into 600-byte buffers (599
// characters); replies never carry a password, and no log line does.
#pragma once

// ---- The command channel (cmd.cpp) ---------------------------------------------------
// "fcmd_login": writes "388 %d is hash code\r\n" with the connection's hash
// code (the same number every time on one connection); the line is ignored. 1.
int ncmd_login(int ch, const char *in);
// "fcmd": runs one whole command line; 1.
int ncmd_cmd(int ch, const char *in);

