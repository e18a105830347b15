// db_helpers.h: the store tests' world: groups with chosen group ids on the
// real group table, and what the store recorded of its work.
#pragma once

#include <string>

void deps_reset();                                  // disk use zero
int deps_group_add(const char *name, int gid);      // a group with that id (or the one there); its index
void deps_group_marks(int g, int low, int high, int count);
int deps_group_low(int g);
int deps_group_high(int g);
int deps_group_count(int g);
long long deps_diskuse();                           // bytes the store reported
int deps_deleted();                                 // cancels the store recorded (fast and immediate)
void deps_cancels_mark();                           // deps_cancels reports only what follows
std::string deps_cancels();                         // fast cancels as "g:num:origin:islink "
void deps_set_readonly(int on);                     // READONLY_ID 1 in the settings, or not
