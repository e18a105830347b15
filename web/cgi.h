// cgi.h: the request as named fields: the query string of every request and,
// for a POST, the body (URL-encoded, or multipart with an uploaded file,
// which is written to a temporary file in the work directory whose name
// stands as the field's value, up to a size limit). Names and values are kept as they come; quoting them
// for HTML, links and NNTP lines is the business of their users. Returned
// texts live until the process ends.
#pragma once

int query_get();                        // parses QUERY_STRING; 0 when it is absent
void form_get();                        // reads the POST body when CONTENT_LENGTH is present
const char *query_find(const char *name);   // first query field of the name, ""
const char *form_find(const char *name);    // first form field of the name, ""
const char *either_find(const char *name);  // the form field when one exists, else the query's
int form_has(const char *name);             // a form field of the name exists
const char *mygetenv(const char *name);     // the environment variable, ""
void set_real_item(int item);           // the number "item" answers from now on (above 0)
int real_item();
// The n-th field of the query or the form (names and values), for copying
// the "gl_" fields; null past the end.
const char *query_name(int i);
const char *query_val(int i);
const char *form_name(int i);
const char *form_val(int i);

// The temporary upload file, chosen once per request. The file is this
// request's own: it is removed when the request ends (however it ends)
// unless a post took it first (attach_remove).
const char *attach_fname();
void attach_remove();           // the post has sent the upload: the file goes now
// An upload was larger than the setting upload_max (650000 bytes when unset)
// allows: it was dropped as it came in, and the request must be refused.
int upload_refused();
long long upload_limit();       // that limit in bytes
const char *attach_type();      // the upload's content type
const char *attach_showname();  // the file name the browser gave
const char *attach_justname();  // that name without its directory
void log_hacker();              // the refusal of an over-long query field, logged in hacker.log

// Parses a query text into the query table (what query_get does with
// QUERY_STRING); 0 when a field is over-long (the caller refuses the request).
int query_parse(const char *text);
void cgi_reset();               // empties both tables (tests)
