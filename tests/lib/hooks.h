// hooks.h: what the library test program's fake hooks (hooks.cpp) record and answer.
#pragma once

extern int hook_sendlog_count;        // lines handed to chan_sendlog
extern char hook_sendlog_last[1000];  // the last of them
extern char hook_seterr_last[200];    // the last text given to post_seterr
extern const char *hook_spool_dir;    // what db_spool_dir answers for every area
extern int hook_slave_n;              // slave_n
extern const char *hook_dom_myname;   // dom_ini_get(C_MYNAME); null: the main setting
extern const char *hook_dom_stamp;    // dom_ini_get(C_STAMP_PATH); null: the main setting
extern const char *hook_group_name;   // group_namelc_x for every index >= 0
extern int hook_group_id;             // group_getgroupid for every index >= 0
extern int hook_diskuse;              // diskuse_get
extern int hook_total_space;          // db_total_space

void hooks_reset();  // every fake back to its first answer, its counts to 0, and registered
