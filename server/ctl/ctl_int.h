// ctl_int.h: what the control and deletion modules keep to themselves
// besides ctl.h: the steps of handling a control message, the signature
// header table and pgp.in, the posting-host check of a local cancel, and the
// disk-use file's conditional write. Nothing outside server/ctl (and its
// tests) includes it. Main thread (under M_MAIN).
#pragma once

#include "lib/str.h"
#include "server/ctl/ctl.h"

const CtlHooks &ctl_hooks();  // what ctl_hooks_set registered (ctl.cpp)

// ---- Control messages (ctl.cpp) ----------------------------------------------------------
void ctl_line(const char *line);  // applies one control.conf line to the current message
int ctl_cancel(const char *control, String article);  // the cancel part of ctl_process
void do_sendsys(const char *address);  // mails the feed list to the address

// ---- Signature check ------------------------------------------------------------------
int pgp_write(String article);     // pgp.in from the X-PGP-Sig header; 0 when unsigned
void hd_clear();                   // the header table of pgp_write
void hd_add(const char *line);     // one "Name: value" line
const char *hd_find(const char *name);  // value of the first entry named exactly so, "" none

// The posting-host check of a local cancel: 1 when the original exists and
// its NNTP-Posting-Host equals the cancel's; else 0 with the reason in
// reason (600 bytes).
int cancel_original_matches(const char *mid, String cancel, char *reason);
