// ctl_later.h: what control messages, article deletion and the group usage
// code call in modules that are not in the tree yet, declared by the names
// those modules give them: the store's cancel list, the connection read
// counter, the pile rules of expire.conf and the pipeline's filing-only
// mark. server/ctl_later.cpp holds the least
// version of each, weak, so the owning module's definition takes over; an
// entry leaves this file when its module's header arrives.
#pragma once

// ---- Store cancel list ----------------------------------------------------------------
void db_cancel(int g, int num);                                   // cancels one article
void db_cancel_fast(int g, int num, const char *canceller, int islink);  // listed, hidden at once
void db_cancel_start();                                           // starts the recorded cancels

// ---- Feeds, connection statistics ----------------------------------------------------------
#include "server/fstats.h"               // feeds_write_sys: the sendsys reply into the file
void cstat_addnread(int ch, int n);      // articles read on the connection

// ---- Pile rules of expire.conf -------------------------------------------------------------
int expire_ispile();          // expire.conf defines piles
int expire_npiles();          // highest pile number + 1
int expire_npiles_nf();       // pile write files over all piles
int expire_unread_pile();     // the pile of articles nobody reads, 0 none
int expire_pile_base(int p);  // first write file of pile p
int expire_pile_nopen(int p); // write files of pile p
void gage_setpile(int g);     // the group's pile from the pile rules

// ---- Acceptance pipeline --------------------------------------------------------------------
int item_isfileonly();  // 1 while incoming articles are only filed in the debug store
