// ctl.h: control messages. Every incoming article with a Control header
// comes here from the acceptance pipeline: cancels are applied at once
// (within the cancel settings); every other verb is looked up in
// control.conf, which decides whether it is dropped, logged, mailed to the
// news administrator, carried out or both, after an optional signature check
// by the external pgp program. Also Supersedes, the address reduction shared
// with posting and the spam filters, and the checkgroups walk.
// Owns the per-message state, the signature header table and the work files
// control.email, pgp.in, pgp.out, pgp.nul, pgp.tst and sys.tmp, and the logs
// control_<verb>.<action> and check.log. Main thread only (under M_MAIN).
#pragma once

#include "lib/str.h"

// control.conf: "verb:sender-glob:group-patterns:action" per line, lower-cased,
// split at runs of ":" (so an empty field is no field); lines with fewer than
// four fields or beginning with "#" are ignored; the last line that applies wins.

// ---- Control messages ----------------------------------------------------------------
// Handles one control message (control: the Control header value). 1 when the
// article is wanted (stored in its control group), 0 when it is not.
int ctl_process(const char *control, String article);
void ctl_line(const char *line);  // applies one control.conf line to the current message
int ctl_cancel(const char *control, String article);  // the cancel part of ctl_process
int item_super(const char *mid);  // cancels the copies of a superseded article; 1
// Applies a checkgroups body: creates the listed groups that are missing and
// deletes the unlisted ones of the same hierarchies the check mask allows; 1.
int check_groups(String article);
void check_groups_any();           // lets the next check_groups cover every group
void do_sendsys(const char *address);  // mails the feed list to the address

// Reduces an address header in place to its bare address (the first word
// with an "@" that does not begin with "(") and returns text; unchanged when
// there is none. text must hold at least 200 bytes or its own length.
char *fix_address(char *text);

// ---- Signature check ------------------------------------------------------------------
// 1 when the pgp program reports a good signature, made by signer when one is
// given. article is the control message, or (NoCeM) a String holding only the
// name of a file to check. The checker runs without a shell, with a time limit.
int pgp_verify(String article, const char *signer);
int pgp_write(String article);     // pgp.in from the X-PGP-Sig header; 0 when unsigned
void hd_clear();                   // the header table of pgp_write
void hd_add(const char *line);     // one "Name: value" line
const char *hd_find(const char *name);  // value of the first entry named exactly so, "" none

// The posting-host check of a local cancel: 1 when the original exists and
// its NNTP-Posting-Host equals the cancel's; else 0 with the reason in
// reason (600 bytes).
int cancel_original_matches(const char *mid, String cancel, char *reason);
