// hooks.h: what the library test program's stand-ins (hooks.cpp) record.
#pragma once

extern int hook_sendlog_count;        // lines handed to chan_sendlog
extern char hook_sendlog_last[1000];  // the last of them
extern char hook_seterr_last[200];    // the last text given to post_seterr
extern const char *hook_spool_dir;    // what db_spool_dir answers for every area
