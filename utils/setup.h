// setup.h: the installer and upgrader vopal_setup. Run as root from the
// unpacked kit (the current directory), it installs the news system on a
// fresh host (a short dialogue, the directories, the settings file,
// access.conf and newsfeeds.conf, the programs, templates and manual pages,
// NNTP taken from inetd, the boot hook, a first start) or upgrades an
// installed one (stop, copy, adjust the start scripts, start). Talks on
// standard input and output only.
//
// Places: every fixed system path ("/etc/vopal.conf", "/usr/local/vopal",
// "/var/spool/vopal", the spool path answered, "/etc/inetd.conf", ...) lies
// under the directory named by the environment variable VOPAL_SETUP_ROOT
// when it is set, so that an installation can be made into a staging tree;
// the texts written into the files keep the real paths. VOPAL_CONFIG, when
// set, names the settings file itself.
#pragma once

#include <string>

// ---- Dialogue ----------------------------------------------------------------
// Each prints its question and reads one answer line; at the end of the input
// the program stops (status 1) rather than guess the remaining answers.
// A value: "%s [%s] ? "; an empty answer takes def; yes/no words are refused
// and the question asked again. The answer is in a static buffer.
const char *user_ask(const char *question, const char *def);
// Yes or no: "%s [%s] ?"; empty takes def; else yes when the answer holds "y".
int user_ok(const char *question, int def);

// ---- Install answers -----------------------------------------------------------
struct Install {
    std::string host;      // TCP/IP name of this computer (myname)
    bool fetch = true;     // news is fetched from an upstream server
    std::string upstream;  // the upstream server (fetch) or the return server
    std::string feeder;    // the peer allowed to feed (ihave rule)
    std::string spool;     // the spool path as answered
    std::string base;      // the data directories' parent, derived from spool
    std::string xover, work, hist;
    int megabytes = 0;        // usable space as answered
    std::string groups;       // the local site's group patterns
    std::string name_pat;     // readers by address name
    std::string number_pat;   // readers by address number
};

// Derives base, xover, work and hist from spool: the base is spool cut before
// its second "/spool" (the whole of it when there is none).
void derive_dirs(Install *in);

// ---- Files written -------------------------------------------------------------
// Each writes to a fresh temporary beside target and renames it over target;
// 1 on success, 0 (after a printed reason) with target unchanged.
// The settings file: the generated lines, then the lines of the template tmpl
// whose first word is none of those generated.
int make_vopal_conf(const Install &in, const char *tmpl, const char *target);
int make_access_conf(const Install &in, const char *head, const char *target);
int make_feed_conf(const Install &in, const char *head, const char *target);

// ---- Start scripts and boot hook -----------------------------------------------
// Rewrites a start script so that the server runs in the foreground ("nohup"
// and the "&" dropped) and the manager service is started before it; the old
// script is kept under the name plus "_old". 1 when the script changed.
int remove_nohup(const char *script);
// Appends start_line to rc.local unless it already holds it: 1 appended,
// 0 already there, -1 when rc.local cannot be opened for appending.
int do_startup(const char *rc_local, const char *start_line);
// Stops the manager service whose id vmgrsvc.pid in dir holds, when that
// process is the manager service. 1 when a signal was sent.
int kill_vmgr(const char *dir);

// ---- The program ---------------------------------------------------------------
int setup_main(int argc, char **argv);  // the exit status
