// mgr_later.h: the users-file routines of the manager library that vopalctl
// uses, until that library lands: deleting and adding a user of users.dat
// in the configuration directory, the stored password form, and giving a
// file the owner of the spool. tools/mgr_later.cpp holds them.
//
// users.dat: "user:password:manager access:managed groups:full name:usergroups"
// per line, the comment line kUsersHeader first when the file is rewritten.
// A stored password is "$1<salt>.<hash>" (both decimal): pass_hash must
// give the numbers the server's users file check gives (server/user.cpp).
#pragma once

#include "lib/words.h"  // pass_hash

constexpr int kMgrMessage = 1000;  // message buffers of user_add and user_del
extern const char kUsersHeader[];

// Drops the user's lines (and old header lines) through users.new; 1 when
// one was found, its password field in old_password (kMgrMessage bytes).
int user_del(const char *user, char *old_password, char *message);
// user_del, then appends the user's line; a non-empty password is
// lower-cased and stored hashed, an empty one keeps the old field. 1 when
// the line was written.
int user_add(const char *user, const char *password, const char *fullname, const char *usergroups,
             const char *access, const char *groups, char *message);
void fix_owner(const char *path);  // the spool's owner; users.dat also mode 0600
