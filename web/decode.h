// decode.h: the decoders of the reader: base64 and uuencoded lines of
// attachments, yEnc data, RFC 1522 encoded words in headers, and URL escapes
// of the subject carried by the reassembly link. Each works on one line or
// value; the caller's out buffer must hold the decoded bytes (at most three
// quarters of the line for base64 and uuencode, the input size for yEnc).
#pragma once

#include <string>

int decode_base64(const char *line, char *out);  // bytes, -1 for a character outside the alphabet
int decode_uu(const char *line, char *out);      // bytes
int ydecode(const char *in, int insz, char *out);  // bytes
// Encoded words decoded and converted from their charsets, the rest of the
// value as text of no charset: out is UTF-8. Returns the words decoded.
int decode_rfc1522(const char *in, std::string &out);
const char *rfc1522s(const char *in);            // the same into a static buffer (1999 bytes)
const char *decode_url(const char *in);          // "&" and "=" stay escaped; static, 399 characters
