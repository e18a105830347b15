// stats_later.h: status texts and reports of modules still to come that the
// status report and the manager report gather. server/stats_later.cpp holds
// the least version of each (weak, in the stand-in archive): an empty text,
// or nothing done; the owning module's definition takes over when it lands.
#pragma once

const char *db_pile_status();      // piles
const char *expire_status();       // expiry
const char *expire_err();          // the last expiry failure, "" when none
const char *bsort_status();        // the bucket sorter queue
const char *db_rerun_status();     // rebuild progress
#include "server/mpart.h"  // part_status
// (The upstream fetch and pull link texts: suck_status in server/updq.h,
// pull_status in server/pull.h.)
