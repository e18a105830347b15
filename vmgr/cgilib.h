// cgilib.h: the manager CGI's input and text encoders. The query string and
// the form body (URL-encoded or multipart) become tables of name and value
// pairs looked up by name; the encoders make text safe for HTML pages and
// URL query values. The manager service uses the Base64 decoder.
//
// Each encoder returns a buffer of its own that the next call of the same
// encoder overwrites. Single-threaded.
#pragma once

#include <cstdio>

namespace vmgr {

constexpr int kCgiPairs = 1000;  // fixed: pairs kept per table; further pairs are dropped

// ---- Input -------------------------------------------------------------------------------
const char *mygetenv(const char *name);  // "" when unset
void query_get();                        // QUERY_STRING into the query table
// The form body from standard input when CONTENT_LENGTH is set (multipart
// bodies through the multipart reader).
void form_get();
void form_get_from(FILE *in);                     // the same from another stream
void cgi_clear();                                 // empties both tables (a new request)
const char *query_find(const char *name);         // first value, "" when absent
const char *form_find(const char *name);          // "" when over 800 characters; query as fallback
const char *form_find_big(const char *name);      // the same without the limit
const char *form_findi(const char *name, int i);  // form_find of name "_" i
int form_true(const char *name);                  // lower-cased value holds "on"
int form_truei(const char *name, int i);
int form_n();
int form_incomplete();  // 1 when fields of the form were dropped (no room, or the body was cut)
// The i-th form pair (from 0), each cut at 999 characters into 1000 bytes.
int form_get_pair(int i, char *name, char *value);
// A file part of a multipart form goes to the run's one attachment file
// (vmgXXXXXX in the current directory), at most the upload limit of bytes
// per part (set before form_get; 0: the default, 1000000); a longer part is
// not kept and the form counts as refused.
const char *form_attach_file();  // the attachment file's name of this run, "" when none
void form_set_upload_max(long bytes);
long form_upload_max();     // the limit in force
int form_upload_refused();  // 1 when a file part passed the upload limit
void form_done();           // removes the attachment file: the request has ended

// ---- Encoders ----------------------------------------------------------------------------
const char *value_encode(const char *text);  // <, >, & and " escaped
const char *text_encode(const char *text);   // <, > and & escaped, after any byte too
const char *towww(const char *text);         // blank "+", "+" "%2b", "&" "%26"
// Standard Base64 into out (room for 3/4 of the text plus 3); the byte
// count, or -1 for a character outside the alphabet.
int decode_base64(const char *text, unsigned char *out);
// 1 when the two texts are equal, compared in a time that does not depend
// on where they differ (login tokens).
int same_token(const char *a, const char *b);
// Decodes "+" and %XX in place (the decoding of one query or form pair).
void cgi_unescape(char *text);

}  // namespace vmgr
