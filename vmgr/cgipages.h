// cgipages.h: the manager CGI's editor pages: the settings pages and their
// save, the upstream servers, the outgoing feeds, the manager's users, the
// access rules and whole-file editors of the configuration files. The
// front (cgi.h) dispatches to them and has checked the page's right.
// Saving changes files only; the server sees them after a reload.
#pragma once

namespace vmgr {

// ---- Settings ---------------------------------------------------------------------------
// Sets the settings named by the form's c_, s_ and truelist fields and
// writes the settings file; with show, the status page. 1 when written.
int config_save(int show);
void cmd_sucks();   // the upstream servers page
void save_sucks();  // nntp_feeder and nntp_suckN from the page's rows, then config_save

// ---- Feeds ----------------------------------------------------------------------------------
void cmd_feeds();          // the list of feeds
void cmd_feed_del(int n);  // removes block n
void cmd_feed_mod(int n);  // the edit page of block n
void cmd_feed_add();       // the edit page of a new block after the last
void cmd_feed_set();       // saves the feed form

// ---- Users and access -------------------------------------------------------------------
void cmd_users();
void cmd_user_find();
void cmd_user_add();
void cmd_user_del();
void cmd_user_save();
void cmd_access();
void cmd_access_save();

// ---- Whole files -----------------------------------------------------------------------
// The editor of one of the server's own configuration files, by its name
// (vopal.conf, newsfeeds.conf, access.conf, moderators.conf, expire.conf,
// control.conf, users.dat, filter.dat); any other name shows nothing.
void edit_file(const char *name);
void save_named(const char *name);  // saves the editor's text into that file
// The path of an editable file, "" for any other name (callee's buffer).
const char *edit_path(const char *name);

}  // namespace vmgr
