// lib.h: the runtime routines of the common library, one include for them
// all. Each module below keeps its own header as its table of contents.
#pragma once

#include "lib/date.h"
#include "lib/words.h"
