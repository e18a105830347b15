// nntpout.h: vfeed's NNTP dialogue on a link: the greeting, MODE STREAM,
// offers by CHECK (streaming) or IHAVE, the article after TAKETHIS or an
// IHAVE acceptance, and every answer. Answers are matched to entries by
// message-id, so a peer that answers out of order is tolerated; the first
// time that happens in a run, vfeed.ord and vfeed.copylog are left in the
// work area for inspection.
#pragma once

#include <cstdio>

namespace vfeed {

struct FCHAN;
struct FSITE;
struct Flink;
struct QUE;

// ---- Channel callbacks (p1 is the Flink) -------------------------------------------
void feeds_read(FCHAN *chan, void *link);
void feeds_write(FCHAN *chan, void *link);

// ---- Lines and answers -----------------------------------------------------------------
void feeds_read_line(FCHAN *chan, FSITE *s, Flink *l, char *line);
void feeds_read_sending(FCHAN *chan, FSITE *s, Flink *l, const char *line);
void link_ok(Flink *l, const char *mid);
void link_rej(Flink *l, const char *mid);
void link_dup(Flink *l, const char *mid);
void link_later(Flink *l, const char *mid);  // mid null: the IHAVE offer
void link_takethis(Flink *l, const char *mid);
void link_ihave_ok(Flink *l);
void link_ihave_rej(Flink *l);
void link_ihave_dup(Flink *l);
void link_ihave_send(Flink *l);

// ---- Offers and flow ---------------------------------------------------------------------
void link_send_check(Flink *l, QUE *q);  // queues the offer of q when there is room
int link_send_checks(FCHAN *chan,
                     Flink *l);  // offers every waiting entry; 1 when outbf holds bytes
void link_send(Flink *l);        // fills the link's queue
void link_sendmore(Flink *l);
void link_ifempty(Flink *l);
int feeds_write_next(FCHAN *chan, Flink *l);  // 1 while there is something to write
// The article text of q from byte from, from the link's own copy when it
// holds q (the copy is made on the first read).
const char *que_get_link(Flink *l, QUE *q, int from, int *got, int *total);

// ---- The out-of-order report ----------------------------------------------------------------
void log_fault(Flink *l, QUE *q, const char *mid);
void log_fault_one(FILE *f, QUE *q, FSITE *s);
const char *trimit(const char *text);  // cut to 100 characters (static)
void nntpout_reset();  // as at start (tests): the out-of-order report not made yet

}  // namespace vfeed
