// lib.h: the runtime routines of the common library, one include for them
// all. Each module below keeps its own header as its table of contents.
#pragma once

#include "lib/big.h"
#include "lib/date.h"
#include "lib/file.h"
#include "lib/gstat.h"
#include "lib/match.h"
#include "lib/spawn.h"
#include "lib/thread.h"
#include "lib/words.h"
