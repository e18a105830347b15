// encode.h: the small text transformations of the reader: URL quoting of
// values placed in links, HTML quoting of values and of article text, links
// made from addresses and URLs, wrapping, quoted-printable and base64 text,
// and the group pattern matcher of the settings allow, post_groups and
// post_users. Pure functions of their input and the settings. Functions that
// return a char * give a static buffer valid until the next call of the same
// function; results grow as needed rather than being cut.
#pragma once

#include <string>

char *lib_encode(char *text);                          // blanks and tabs become "+", in place
const char *lib_encode_more(const char *text);         // quoted for a URL query value
const char *towww(char *text);                         // quoted for a group name in a link
const char *value_encode(const char *text);            // quoted for HTML ("" for null)
std::string value_encode_s(const char *text);          // the same, as an owned text
const char *text_encode(const char *text);             // article text: HTML, wrapped, links
const char *wrap_encode(const char *text);             // wrapped at the setting wrap_text
const char *ref_encode(const char *text);              // mail addresses and URLs made links
void ref_encode_mail(std::string &text, size_t room);  // mail links in place
void ref_encode_url(const char *prefix, std::string &text, size_t room);
const char *head_decode(const char *value);            // the value unchanged (a hook)
const char *decode_base64s(const char *text);          // decoded bytes, NUL-terminated
const char *decode_base64text(const char *text);       // the same, line ends made single LFs
int hexbyte(const char *two);                          // the byte of two hexadecimal digits
const char *decode_quote(const char *line);            // one quoted-printable line
const char *decode_quote_eol();                        // "\n", or "" after a soft line break
int group_match(const char *patterns, const char *name);  // the last matching pattern decides
const char *pad_right(const char *text, int width);
const char *int_str(int n);
std::string blanks_to_plus(const std::string &text);   // blanks and tabs become "+"
std::string cut_eol(const char *text);                 // the text up to its first CR or LF
// Splits a line in place at blanks and tabs (lib token_split); words point into line.
int token_split_words(std::string &line, char **words, int max);
// A value fit for a link's query: blanks as "+", and every character that
// could end the value, the attribute or the tag quoted as %XX.
std::string link_value(const std::string &text);
// A value fit for a cookie header: blanks as "+"; CR, LF, ";", "," and
// control bytes left out, so a request value cannot add a header or attribute.
std::string cookie_value(const std::string &text, size_t max);
