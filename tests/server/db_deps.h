// db_deps.h: the store tests' stand-in world: a small group table and the
// counters the stand-ins of other modules keep, for the store's unit tests.
#pragma once

#include <string>

void deps_reset();                                  // no groups, counters zero
int deps_group_add(const char *name, int gid);      // a group; its index
void deps_group_marks(int g, int low, int high, int count);
int deps_group_low(int g);
int deps_group_high(int g);
int deps_group_count(int g);
long long deps_diskuse();                           // bytes the store reported
int deps_paused();                                  // lib_setpaused calls
int deps_deleted();                                 // item_delete calls
std::string &deps_chan_out();                       // what chan_write_s was given
void deps_set_readonly(int on);
