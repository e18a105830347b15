// domain.h: virtual domains: one server presenting itself under several names,
// one per local address it is reached on (domain.conf in the configuration
// directory). While a channel reached on a domain's address is served, that
// domain is current and a handful of settings (MYNAME, ORG, POST_ADD,
// PATH_STAMP, POST_ADDHEAD1..5, WELCOME) take its values.
// Owns the domain list and the current domain; the per-channel domain mark
// lives with the connection state (chan_setdom / chan_getdom).
#pragma once

struct DOM;  // one domain.conf entry; private to domain.cpp

int dom_reload();                  // (re)reads domain.conf; every channel forgets its domain; 1
int dom_setdom(int ch);            // makes the channel's domain current (none when none); 1
const char *dom_ini_get(int key);  // the current domain's value of a setting, else config_get

// domain.conf format: one keyword line at a time (at most 599 characters):
//   domain NAME        starts a new domain
//   ip ADDRESS         the local address that selects it
//   org / organization, post_add, path_stamp, post_addhead1..5, welcome: the
//                      rest of the line
// Lines whose first word begins with '#' are comments; unknown keywords are
// ignored. post_add, path_stamp, post_addhead1..5 and welcome carry over to the
// following domains until one sets them again.
void dom_reset();  // as at start (tests): no domain read, none current
