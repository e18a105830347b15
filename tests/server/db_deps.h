// db_deps.h: the store tests' world: groups with chosen group ids on the real
// group table, and the counters the stand-ins of other modules keep.
#pragma once

#include <string>

extern int hook_item_deleted, hook_paused;  // counters of the stand-ins in hooks.cpp

void deps_reset();                                  // counters zero, a writing server
int deps_group_add(const char *name, int gid);      // a group with that id (or the one there); its index
void deps_group_marks(int g, int low, int high, int count);
int deps_group_low(int g);
int deps_group_high(int g);
int deps_group_count(int g);
long long deps_diskuse();                           // bytes the store reported
int deps_paused();                                  // lib_setpaused calls
int deps_deleted();                                 // item_delete calls
std::string &deps_chan_out();                       // what chan_write_s was given
void deps_set_readonly(int on);
