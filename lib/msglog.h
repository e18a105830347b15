// msglog.h: the accept and reject log. Every article that reaches the server
// ends with one "ok:" or "reject:" line in the incoming-traffic log; the
// intake code first announces where the article came from, its message-id,
// group and length, and the verdict call writes them. With LOG_REJ the
// rejections also go to vopal.rej in the log directory (four generations).
// The fields are shared: in the server an intake sets them and logs its
// verdict within one hold of M_MAIN.
#pragma once

#include "lib/emsg.h"

// ---- The current article -----------------------------------------------------
// Copies are cut at 100 characters; they stay until changed.
void msg_from(const char *source);  // sets the source, clears the message-id, group and length
void msg_id(const char *mid);
void msg_group(const char *group);
void msg_setlen(int len);
void msg_show(const char *text);  // keeps a reason text (at most 599 characters)
const char *msg_reason();         // the kept reason, "" before any

// ---- Verdicts ----------------------------------------------------------------
// Both format the reason (at most 599 characters; CR and LF become blanks).
// A rejection hands it to the posting layer (post_seterr), logs the in-line
// "reject: <reason>: <source>: <group>: <mid>" and with LOG_REJ appends
// "<emsg_time> reject: <reason>: <source>: <group>: <mid> <len>" to vopal.rej.
void msg_reject(const char *fmt, ...) VOPAL_PRINTF(1, 2);
// Logs the in-line "ok: <reason>: <source>: <group>: <mid> <len>".
void msg_ok(const char *fmt, ...) VOPAL_PRINTF(1, 2);

// ---- The reject log ----------------------------------------------------------
void rej_flush();   // closes vopal.rej; the next rejection reopens it
void rej_rotate();  // closes it and shifts vopal.rej -> vopal2.rej -> ... -> vopal4.rej (dropped)
