// auth_later.h: entries of modules still to come that the login and usage
// limit modules call by name: the administrator's password check and the
// connection status listing. server/auth_later.cpp holds the least version
// of each in the stand-in archive; the owning module's definition (or a
// test program's stand-in) takes over without an edit there.
#pragma once

#include "lib/str.h"

// 1 when pass opens the administrator commands for the channel; otherwise 0
// with a reason (reason holds at least 200 bytes).
int conf_pass_try(const char *pass, int ch, int logfail, int encrypted, char *reason);

#include "server/chanstat.h"  // chan_status
