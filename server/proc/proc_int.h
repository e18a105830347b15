// proc_int.h: what the process folder's modules share besides proc.h.
// Nothing outside server/proc includes it.
#pragma once

#include "server/proc/proc.h"

// The answers the server registered (proc_hooks_set); null members are unset.
const ProcHooks &proc_hooks();
