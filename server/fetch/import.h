// import.h: the file imports' own names (their entry points for the rest
// of the server are in suck.h): articles that reach the writing server from files rather than
// from a peer: posts that read-only reader servers leave in the work area
// (post*.rdr), rnews batches that UUCP drops in a spool directory
// (SUCK_UUCP), and whole spool trees of older formats the administrator asks
// to convert or import. All end in the acceptance pipeline; each does a
// bounded amount of work per call of the background tick. Also the header
// removal the builtin posting job uses.
// Main thread only, under M_MAIN.
#pragma once

#include "lib/str.h"
#include "server/fetch/suck.h"

// ---- Posts of read-only servers ------------------------------------------------------
void suck_posts();                      // post*.rdr -> post<n>.do, then each .do file
void suck_post_file(const char *path);  // one file of "."-ended posts; removed after
void suck_post_item(String article);    // one post into the pipeline (or to the moderator)
int suck_post_mod(String article);      // 1 when it went the moderated way

// ---- UUCP rnews batches ----------------------------------------------------------------------
void uucp_suck();   // the per-second step
int uucp_open();    // opens the next batch (scans at most once a minute); 1 open
// Mails the article item_suck last refused as unapproved to the moderator of
// the group it was refused for; 1 sent.
int suck_post_moderated(String article);

// ---- Spool conversion (administrator commands) -------------------------------------------------
void suck_convert();                        // the per-second step
void suck_convert_file(const char *path);

// Removes the first head line that begins with name (case-sensitive, at the
// start or after a CR LF) together with its CR LF; nothing when there is
// none or it has no CR LF. Only the head (up to the empty line) is searched.
void remove_header(String article, const char *name);
