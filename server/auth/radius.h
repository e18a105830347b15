// radius.h: a small blocking RADIUS client over UDP: Access-Request for the
// user look-up chain (auth.h), which gets back the text of one reply
// attribute, and one Accounting-Request (stop) per closed reader usage.
// Owns the packet formats and the exchange with the servers; what the
// attribute text means (user groups, limits) belongs to the caller.
// Main thread under M_MAIN; every exchange blocks it: at most 5 tries of
// about a second per server (5 servers at most) for a look-up, 5 tries for
// an accounting record.
#pragma once

// Size of the attribute text buffer rad_lookup fills (900 characters).
constexpr int kRadTextSize = 901;

// Asks the servers in turn (comma- or blank-separated, at most 5, each a
// host name or address with an optional ":port", "radius" service or 1645
// by default) until one accepts. text (kRadTextSize bytes) receives the
// value of reply attribute number attribute, "" when it is absent or the
// answer is a refusal. 1 accepted, 0 refused or no usable answer.
int rad_lookup(const char *user, const char *password, const char *servers, const char *secret,
               int attribute, char *text);

// Sends an accounting stop record with the bytes sent to the reader. The
// port is the "radacct" service (1646 by default), or RADIUS_ACCT_PORT; a
// ":port" in server is ignored. 1 when the server acknowledged it.
int rad_acct(const char *user, int bytes, const char *server, const char *secret);

// MD5 digest (16 bytes) of length bytes of input.
void md5_calc(unsigned char *output, const unsigned char *input, int length);
