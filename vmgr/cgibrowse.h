// cgibrowse.h: the manager CGI's pages that look into the server: a group
// listed a hundred articles at a time, one article, removing an article
// here (killitem) or everywhere (cancel), and the tail or a search of the
// server's logs. Browsing talks NNTP on a connection opened with every
// right (news_open, cgi.h); the user must manage the group concerned.
#pragma once

namespace vmgr {

void cmd_group();       // the listing of the field group from the field start
void cmd_item();        // the article of the fields group and item
void cmd_delete();      // killitem group item
void cmd_cancel();      // cancel group item
void cmd_tail();        // the last 5000 bytes of the server's log
void cmd_log_search();  // the lines of a log holding a text

}  // namespace vmgr
