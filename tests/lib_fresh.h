// lib_fresh.h: the library's resets, which every area that links the library
// registers first (see hermetic.h).
#pragma once

#include "lib/big.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/thread.h"
#include "lib/trace.h"

// The mutex table last: a test that calls the loop or a lock without
// mutex_init, as the library's callers before start-up do, must find none.
#define LIB_FRESH                                                                             \
    config_reset, log_reset, lib_tz_reset, lib_clock_reset, lib_msgid_reset, big_reset,      \
        trace_reset, nntp_reset, file_reset, mykeep_reset, mutex_reset
