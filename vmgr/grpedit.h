// grpedit.h: grpeditcgi, the group-editing CGI for downstream sites. A
// site logs in with its name and the password kept for it in setfeed.ini,
// sees the group patterns of its feed (the file named on the groups line of
// its block in newsfeeds.conf) and saves them back. One request, one page,
// no state between requests; every failure is a line of the page.
//
// setfeed.ini, beside the program (the directory of SCRIPT_NAME, else the
// current directory):
//   newsfeeds <path of newsfeeds.conf>
//   machineip <action address of the forms>
//   site <name> <password>      (any number of lines)
// The first two are read lower-cased; site lines as written.
#pragma once

#include <cstdio>

namespace vmgr {

// One whole request from the CGI environment and standard input; the page
// goes to out. The exit status (0).
int grpedit_run(FILE *in, FILE *out);
char *strtrm(char *text);  // removes CR, LF, blank and tab at both ends; returns text

}  // namespace vmgr
