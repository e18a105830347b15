// article.h: one article shown: fetched from the news server, its active
// HTML neutralised, its header and link variables set, its body rendered
// into "item.tpl" at %%show_item%% (MIME parts, quoted-printable and base64
// text, HTML articles, uuencoded and yEnc attachments, binaries in numbered
// parts). The raw article (cmd=raw) and single attachment downloads (query
// "part") are served from the same fetch.
#pragma once

#include <string>

void r_article();                      // cmd=article
void r_raw();                          // cmd=raw
void show_raw();
void show_article();                   // after the fetch: the page or one attachment
void article_force(int item, int backward);  // the number the next r_article shows
void article_show_inline(const char *group, int item);  // the body in the thread view
void tpl_init_item();                  // header and link variables
void tpl_show_item();                  // %%show_item%%: the body
void tpl_show_item_image();            // %%show_item_image%%
void nobble_script();                  // rewrites script, applet and form tags in the buffer
std::string nobble_text(const std::string &text);  // the same on a text
std::string get_attach_name(const char *line);     // "" when the line names none
std::string str_sanitize(const char *name);
std::string savename(const std::string &name);
void boundary_add(const char *line);
int boundary_check(const char *line);  // the line begins with a registered boundary
void show_text(const char *text, const char *eol);
std::string get_body_n(int n);
std::string trim_quotes(const char *text);
void article_reset();                  // forgets the article state (tests)

// ---- Attachment download ------------------------------------------------------------------
void show_article_part(int wanted);    // the response for one part of the fetched article
void do_content_part(const char *line);  // a Content-type line chosen by a file name
const char *content_part_type(const char *line);  // the type do_content_part names
// The headers of a download of bytes, the reader's own only: the type
// (active ones as application/octet-stream; plain text with a charset in
// which ASCII is itself, else as a download), a Content-Disposition with the
// cleaned file name (inline for pictures and plain text, else attachment),
// nosniff, the length and the empty line. Nothing but the length once
// headers went out.
void attachment_head(const std::string &type, const std::string &name, const std::string &bytes);
