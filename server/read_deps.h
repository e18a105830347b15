// read_deps.h: the modules the article items, the overview database and the
// reader commands stand on: the server core (process kinds, connections, the
// dispatcher's long answers, rights), the store, history and the group table.
#pragma once

#include "server/access.h"
#include "server/chan.h"
#include "server/db.h"
#include "server/group.h"
#include "server/hist.h"
#include "server/ncmd.h"
#include "server/server.h"
#include "server/xhash.h"
