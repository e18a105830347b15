// slave_later.h: entries of the read-only server coordination that the
// process set calls but that are not in the tree yet. server/slave_later.cpp
// holds the least version of each (weak, in the stand-in archive), so the
// owning module's definition replaces it when it lands.
#pragma once

void readonly_xhit(int g);  // appends the group's name to xhit.dat for the writing server
