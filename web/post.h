// post.h: posting from the reader: the post, follow-up and cancel forms, the
// post itself (who may post where, the header lines built from the form, the
// login and the environment, the body re-flowed or wrapped, an uploaded file
// attached as a base64 MIME part or uuencoded, the signature), and the text
// re-flow routine shared with the article page and the follow-up form.
#pragma once

#include <string>

// ---- The post ---------------------------------------------------------------------------
void r_post();
void add_custom_header();
std::string real_from(const char *address);   // the Sender address
std::string fix_email(const char *text);      // the first word holding "@", in angle brackets
void stripeol(char *text);                    // cuts at the first CR or LF, in place
std::string eoltospace(const char *text);     // CR and LF as blanks, at most 3000 characters
const char *temp_fname();                     // the encoded-attachment file, chosen once
void post_log_do(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int uuenc(FILE *in, FILE *out);               // 1 when done
int base64_encode(FILE *in, FILE *out);       // closes both; 1 when done
const char *cr_encode(const char *text);      // the stored form of the signature; static
const char *cr_decode(const char *text);

// ---- Forms -----------------------------------------------------------------------------------
void f_post();
void f_follow(int follow);
void show_article1();
void tpl_quote_body();
std::string quote_encode(const char *line);
void f_cancel();

// ---- Re-flow ---------------------------------------------------------------------------------
typedef void (*WrpOutput)(const char *line);
void WRPformat_wrap_output(WrpOutput output, const char *text, int width);
void WRPnntp_write_s(const char *line);       // the line and a LF to the news connection
void WRPcomment_write_s(const char *line);    // "> %s\n" to the page
void WRPtext_encode(const char *line);        // HTML-escaped, a newline
int WRPgetindentlen(const char *line);
std::string WRPgetindentonline(const char *line);
void do_wrap(std::string &text);              // breaks long lines of a post in place
