// charset.h: text from articles in the charset of the reader's pages.
// Every page the reader writes is UTF-8 and says so. Text reaches it
// converted with iconv from the charset its article, part or encoded word
// names; text of no charset (or of us-ascii that holds 8-bit bytes) is taken
// as ISO-2022-JP when it announces itself with that code's escapes, as UTF-8
// when it is valid UTF-8, and as Windows-1252 otherwise. Bytes that cannot
// be converted become U+FFFD; conversion happens before any HTML escaping,
// so no byte of an article can become markup through it.
#pragma once

#include <string>

inline constexpr char kPageCharset[] = "UTF-8";

// The charset parameter of a Content-Type value or header line, lower-cased
// and without quotes; "" when there is none.
std::string charset_param(const char *content_type);
// The text, in the charset named ("" for none), as UTF-8.
std::string charset_to_page(const std::string &text, const std::string &charset);
// Text of no named charset as UTF-8; valid UTF-8 comes back unchanged.
std::string page_text(const std::string &text);
// The charset to declare for bytes sent as they are with none named:
// "iso-2022-jp", "utf-8" or "windows-1252", by the rule above.
const char *charset_of_bytes(const std::string &bytes);
// The charset is one iconv knows in which every ASCII character stands for
// itself, so bytes in it may go out under its name (UTF-7, UTF-16 and the
// like never do: a browser could read markup in them that no escaping saw).
int charset_ascii_safe(const std::string &charset);
