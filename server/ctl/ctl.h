// ctl.h: control messages and deleting articles. Every incoming article with
// a Control header comes here from the acceptance pipeline: cancels are
// applied at once (within the cancel settings); every other verb is looked
// up in control.conf, which decides whether it is dropped, logged, mailed to
// the news administrator, carried out or both, after an optional signature
// check by the external pgp program. Also Supersedes, the address reduction
// shared with posting and the spam filters, and the checkgroups walk; and
// the deletion of articles from the caches in front of the store, the
// administrator's cancel builder, the disk-use counter with its file
// diskuse.dat, the expiry chunk size and the debug store of incoming articles.
//   ctl.cpp     control messages, Supersedes, checkgroups, the signature check
//   artdel.cpp  deleting articles, the cancel builder, disk use, the debug store
// Control messages run on the main thread only (under M_MAIN); deletion and
// disk use on the main thread, or a thread holding M_MAIN.
#pragma once

#include "lib/str.h"

// ---- What control messages and deletion ask of the folders above -----------------------
// Filled once at start (server_hooks_register) before any article; a member
// left null answers as ctl alone would: no cancel is posted, the feeds are
// not local posts, no feed list is written, and the debug store counts as for
// a normal article.
struct CtlHooks {
    int (*post_article)(int ch, String article, const char *prefix);  // posts a built cancel
    int (*item_isfileonly)();            // the pipeline only writes the debug store copy
    void (*feeds_write_sys)(const char *path);  // the feed list, for sendsys
    int (*feed_ispost)();                // the current article is a local post
};
void ctl_hooks_set(const CtlHooks &h);

// ---- Control messages (ctl.cpp) ----------------------------------------------------------
// control.conf: "verb:sender-glob:group-patterns:action" per line, lower-cased,
// split at runs of ":" (so an empty field is no field); lines with fewer than
// four fields or beginning with "#" are ignored; the last line that applies wins.
// Handles one control message (control: the Control header value). 1 when the
// article is wanted (stored in its control group), 0 when it is not.
int ctl_process(const char *control, String article);
int item_super(const char *mid);  // cancels the copies of a superseded article; 1
// Applies a checkgroups body: creates the listed groups that are missing and
// deletes the unlisted ones of the same hierarchies the check mask allows; 1.
int check_groups(String article);
void check_groups_any();           // lets the next check_groups cover every group

// Reduces an address header in place to its bare address (the first word
// with an "@" that does not begin with "(") and returns text; unchanged when
// there is none. text must hold at least 200 bytes or its own length.
char *fix_address(char *text);

// ---- Signature check ------------------------------------------------------------------
// 1 when the pgp program reports a good signature, made by signer when one is
// given. article is the control message, or (NoCeM) a String holding only the
// name of a file to check. The checker runs without a shell, with a time limit.
int pgp_verify(String article, const char *signer);

// ---- Deleting articles (artdel.cpp) -------------------------------------------------------
// Deletion itself is the store's: these only forget the article in the
// caches in front of it.
int item_delete(int g, int num);  // from the overview read cache, the store and the header cache; 1
// Deletes from .. to of group g, clipped to the numbers readers see and the
// high mark; 0 when the range is empty (after clipping), else 1. ch unused.
int item_delete_range(int ch, int g, int from, int to);
// Deletes the article and every copy its Xref names, reporting each copy to
// ch (the log when ch < 0); 0 when its head cannot be read.
int item_delete_all(int ch, int g, int num);
// Posts a cancel for the article through local posting; reports to ch.
void item_cancel(int ch, int g, int num);

// ---- Expiry chunk size, debug store ------------------------------------------------------
int kill_max();                    // articles the store's expiry may remove per pass
int debug_store_item(String item); // a copy of the article in the next store_N.itm; 1, 0 failed
const char *file_store(int n);     // "<SPOOL>/store_<n>.itm"; static buffer
void artdel_reset();  // as at start (tests): kill_max and store copies anew
