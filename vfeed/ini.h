// ini.h: the feeder daemons' reader of the server's settings file.
// Only the keys below are kept; every other line of the file is ignored.
// Key words are compared exactly (case counts) and the first line of a key
// wins. The two programs read the same positions under partly different
// key words (see ini.cpp).
#pragma once

namespace vfeed {

enum {
    I_WORKAREA = 0,  // work area directory
    I_CONFIG,        // configuration directory
    I_LOGDIR,        // log directory
    I_SPOOL,         // spool directory 0; I_SPOOL + n for spool n+1 (up to spool30)
    I_VFEED_NREAD = I_SPOOL + 30,
    I_VFEED_NQUE,  // most entries queued on one link (0 or unset: 15)
    I_VFEED_MEM,
    I_VFEED_DEBUG,    // vfeed_debug, in vudp vupd_debug
    I_VFEED_TRYSEND,  // byte budget of one write pass
    I_ITEM_MAX,       // item_max, in vudp item_size
    I_VFEED_DATA,     // vfeed only: site logs hold whole written data
    I_LAST_ONE_HERE
};

// Reads file_vopal() in place of the values held: 1; 0 when the file cannot
// be read, or (vfeed) sets no workarea, logdir or config, with the values
// held kept and the reason in ini_error.
int ini_load();
const char *ini_error();  // why the last ini_load failed, naming the file
const char *ini_get(int i);  // the value, "" when unset
int ini_getd(int i, int d);  // the value as a number, d when empty or not a number
int ini_true(int i);         // 1 only for the exact value "true"
void ini_settrue(int i);     // makes key i true whatever the file said
void ini_free();
const char *ini_key(int i);  // the key word of position i in this build, "" when none

}  // namespace vfeed
