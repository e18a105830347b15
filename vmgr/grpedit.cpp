// grpedit.cpp: the group-editing CGI (see grpedit.h).
//
// Its input routines are its own variant of cgilib's: query pairs whose
// name or value is longer than 199 characters are skipped, the body is
// URL-encoded only, pairs of 1000 characters or more are skipped, every CR
// is removed from values, and a form look-up does not fall back to the
// query.
//
// Everything from the request that the page shows is HTML-escaped. A save
// writes the group file through a temporary file renamed over it, so a
// failed write leaves the old patterns in place.
//
// A login (Enter, with the site's password) gets a token in place of the
// password in the page's form, and only a save that brings a token of the
// site is done, so a page of another site cannot make the program save.
// The program keeps nothing between requests, so the token carries its own
// proof: "ISSUED.NONCE.MAC", the time it was made (seconds since 1970), 16
// random bytes (getrandom) and HMAC-SHA256, keyed by the site's password as
// setfeed.ini holds it, of the site name, the time and the random part, all
// in hexadecimal but the time. It holds for kTokenLife seconds, and no longer
// once the password changes.
#include "vmgr/grpedit.h"

#include <sha2.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgrlib.h"

namespace vmgr {

namespace {
constexpr size_t kQueryMax = 5000;      // fixed: the query string is cut here
constexpr size_t kQueryPair = 199;      // fixed: longer query names or values are skipped
constexpr size_t kFormPair = 1000;      // fixed: form names or values this long are skipped
constexpr size_t kFieldMax = 199;       // fixed: site, pass and action
constexpr int kIniLine = 199;           // fixed: newsfeeds and machineip lines
constexpr int kSiteLine = 125;          // fixed: site lines
constexpr int kFeedsLine = 198;         // fixed: newsfeeds.conf lines
constexpr long kBodyMax = 1024 * 1024;  // a tuning choice: larger bodies are cut
constexpr long kTokenLife = 2 * 3600;    // a tuning choice: a login's saves, in seconds
constexpr long kTokenSkew = 60;          // a tuning choice: clocks a token may be ahead of

struct Pair {
    std::string name, value;
};
std::vector<Pair> query, form;
FILE *page;
std::string action, newsfeeds, ini_path, ini_tried;

void say(const std::string &text) { fputs(text.c_str(), page); }
std::string esc(const std::string &s) { return value_encode(s.c_str()); }

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string s) {
    std::vector<char> b(s.begin(), s.end());
    b.push_back(0);
    return strtrm(b.data());
}

void parse_pairs(const std::string &text, std::vector<Pair> *table, size_t limit, bool strip_cr) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t amp = text.find('&', pos);
        std::vector<char> raw;
        std::string piece =
            text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        raw.assign(piece.begin(), piece.end());
        raw.push_back(0);
        cgi_unescape(raw.data());
        std::string p = raw.data();
        size_t eq = p.find('=');
        Pair pr{p.substr(0, eq), eq == std::string::npos ? "" : p.substr(eq + 1)};
        if (strip_cr)
            pr.value.erase(std::remove(pr.value.begin(), pr.value.end(), '\r'), pr.value.end());
        if (pr.name.size() <= limit && pr.value.size() <= limit) table->push_back(pr);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

std::string qfind(const char *name) {
    for (const Pair &p : query)
        if (p.name == name) return p.value;
    return "";
}

std::string ffind(const char *name) {
    for (const Pair &p : form)
        if (p.name == name) return p.value;
    return "";
}

bool read_line(FILE *f, int max, std::string *line) {
    std::vector<char> buf(static_cast<size_t>(max) + 1);
    if (!fgets(buf.data(), max + 1, f)) return false;
    *line = buf.data();
    return true;
}

// The newsfeeds and machineip lines of setfeed.ini; false when it cannot
// be opened in either place.
bool getsetfeed() {
    std::string script = mygetenv("SCRIPT_NAME");
    size_t slash = script.rfind('/');
    ini_tried =
        (slash == std::string::npos ? std::string() : script.substr(0, slash + 1)) + "setfeed.ini";
    FILE *f = fopen(ini_tried.c_str(), "re");
    ini_path = ini_tried;
    if (!f) {
        ini_path = "setfeed.ini";
        f = fopen(ini_path.c_str(), "re");
    }
    action = script;
    if (!f) return false;
    std::string line;
    bool got_feeds = false, got_ip = false;
    while (read_line(f, kIniLine, &line)) {
        // Keywords compare without case; the path and the address keep theirs.
        std::string kept = trim(line), l = lower(kept);
        if (!got_feeds && l.rfind("newsfeeds", 0) == 0) {
            newsfeeds = kept.size() > 10 ? trim(kept.substr(10)) : "";
            got_feeds = true;
        } else if (!got_ip && l.rfind("machineip", 0) == 0) {
            action = kept.size() > 10 ? trim(kept.substr(10)) : "";
            got_ip = true;
        }
    }
    fclose(f);
    if (!got_feeds)
        say("The location of the newsfeeds file is not specified in setfeed.ini file\n");
    return true;
}

// The stored password of the site; false (with a message) when the site
// has no line.
bool site_password(const std::string &site, std::string *pass) {
    pass->clear();
    FILE *f = fopen(ini_path.c_str(), "re");
    if (!f) {
        say("The file \"" + esc(ini_path) + "\" could not be opened");
        return false;
    }
    std::string line;
    bool found = false;
    while (!found && read_line(f, kSiteLine, &line)) {
        std::string l = trim(line);
        if (l.rfind("site", 0) != 0 || (l.size() > 4 && l[4] != ' ' && l[4] != '\t')) continue;
        size_t b = l.find_first_not_of(" \t", 4);
        if (b == std::string::npos) continue;
        size_t e = l.find_first_of(" \t", b);
        if (l.substr(b, e == std::string::npos ? std::string::npos : e - b) != site) continue;
        found = true;
        *pass = e == std::string::npos ? "" : trim(l.substr(e));
    }
    fclose(f);
    if (!found) say("Site \"" + esc(site) + "\" is not listed in the setfeed.ini file<br>");
    return found;
}

// The group file of the site's block in newsfeeds.conf. found: the block
// exists; named: its first groups line names a file (path set).
struct GroupFile {
    bool found = false, has_groups = false, named = false;
    std::string path;
};

bool find_group_file(const std::string &site, int max, GroupFile *g) {
    FILE *f = fopen(newsfeeds.c_str(), "re");
    if (!f) return false;
    std::string want = lower(site), line;
    bool in_block = false;
    while (read_line(f, max, &line)) {
        std::string kept = trim(line), l = lower(kept);
        if (l.rfind("site", 0) == 0) {
            if (in_block) break;
            size_t b = l.find_first_not_of(" \t", 4);
            size_t e = b == std::string::npos ? b : l.find_first_of(" \t", b);
            bool word = l.size() == 4 || l[4] == ' ' || l[4] == '\t';
            in_block = word && b != std::string::npos &&
                       l.substr(b, e == std::string::npos ? std::string::npos : e - b) == want;
            g->found = g->found || in_block;
            continue;
        }
        if (!in_block || l.rfind("groups", 0) != 0) continue;
        // The server reads the group file by the name as written.
        std::string value = kept.size() > 7 ? trim(kept.substr(7)) : "";
        std::string head = value.substr(0, value.find(','));
        g->has_groups = true;
        g->named = head.find_first_of("/\\") != std::string::npos;
        g->path = value;
        break;
    }
    fclose(f);
    return true;
}

std::string hex(const unsigned char *b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string o;
    for (size_t i = 0; i < n; i++) {
        o += digits[b[i] >> 4];
        o += digits[b[i] & 15];
    }
    return o;
}

// HMAC-SHA256 (RFC 2104) of the text, in hexadecimal.
std::string hmac(const std::string &key, const std::string &text) {
    unsigned char k[SHA256_BLOCK_LENGTH] = {}, digest[SHA256_DIGEST_LENGTH];
    SHA2_CTX c;
    if (key.size() > sizeof k) {
        SHA256Init(&c);
        SHA256Update(&c, reinterpret_cast<const uint8_t *>(key.data()), key.size());
        SHA256Final(k, &c);
    } else {
        memcpy(k, key.data(), key.size());
    }
    unsigned char pad[SHA256_BLOCK_LENGTH];
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    SHA256Init(&c);
    SHA256Update(&c, pad, sizeof pad);
    SHA256Update(&c, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    SHA256Final(digest, &c);
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    SHA256Init(&c);
    SHA256Update(&c, pad, sizeof pad);
    SHA256Update(&c, digest, sizeof digest);
    SHA256Final(digest, &c);
    memset(k, 0, sizeof k);
    return hex(digest, sizeof digest);
}

std::string token_mac(const std::string &site, const std::string &pass, const std::string &issued,
                      const std::string &nonce) {
    return hmac(pass, site + "\n" + issued + "\n" + nonce);
}

// A new token for the site's login; "" when no random bytes can be had.
std::string new_token(const std::string &site, const std::string &pass) {
    unsigned char r[16];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return "";
    std::string issued = std::to_string(static_cast<long long>(lib_time())), nonce = hex(r, sizeof r);
    return issued + "." + nonce + "." + token_mac(site, pass, issued, nonce);
}

// The token was made by a login of the site with its present password, and
// has not run out.
bool token_ok(const std::string &site, const std::string &pass, const std::string &token) {
    if (pass.empty()) return false;
    size_t a = token.find('.'), b = a == std::string::npos ? a : token.find('.', a + 1);
    if (b == std::string::npos) return false;
    std::string issued = token.substr(0, a), nonce = token.substr(a + 1, b - a - 1),
                mac = token.substr(b + 1);
    if (issued.empty() || issued.size() > 18 ||
        issued.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long at = strtoll(issued.c_str(), nullptr, 10), now = lib_time();
    if (at > now + kTokenSkew || now - at > kTokenLife) return false;
    std::string want = token_mac(site, pass, issued, nonce);
    if (mac.size() != want.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < want.size(); i++) diff |= static_cast<unsigned char>(mac[i] ^ want[i]);
    return diff == 0;
}

void readfile(const std::string &site, const std::string &token) {
    GroupFile g;
    if (!find_group_file(site, kFeedsLine, &g)) {
        say("Unable to open newsfeeds.conf<br>");
        say("You may need to change the ownership/protection on (" + esc(newsfeeds) +
            ") and the directory containing that file<br>\n");
        say("could not open file {" + esc(newsfeeds) + "}<br>");
        return;
    }
    if (!g.found) {
        say("This site is not in the newsfeeds.conf file and you have it listed in setfeeds.ini "
            "<br>");
        return;
    }
    if (!g.has_groups) return;
    if (!g.named) {
        say("Your site does not appear to contain a filename.<br>");
        return;
    }
    FILE *f = fopen(g.path.c_str(), "re");
    if (!f) {
        say("Could not open the file containing your groups. <br>");
        return;
    }
    say("<form method=\"POST\" action=\"" + esc(action) + "?cmd=getinfo\">");
    say("Groups <textarea cols=50 name=\"data\" rows=10 wrap=physical >");
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    // The patterns go into the page as text, so markup in them cannot end
    // the text area.
    say(text_encode(text.c_str()));
    say("</textarea>");
    say("<br><input type=\"submit\" name=action value=\"Save\"><br>");
    // The token stands in for the password, which never goes into a page.
    say("<input type=hidden name=\"site\" value=\"" + esc(site) +
        "\" ><input type=hidden name=\"token\" value=\"" + esc(token) + "\" ></form>");
    say("<a HREF=\"" + esc(action) + "?cmd=valid\">What can I specify?</a>\n");
}

void savefile(const std::string &site, std::string data) {
    if (data.find(',') != std::string::npos) {
        say("The format does not allow commas, each identifier should be on its own line.<br>");
        say("The old format allowed &quot*,!*binaries*,!*sex*,*sci*&quot<br>");
        say("The new format requires each rule to be o its own line "
            "e.g.<br>*<br>!*binaries*<br>!*sex*<br>*sci*<br><br>");
        say("Information has been saved as is indicated below, please use the back button on "
            "your web browser to correct it if necessary.");
        for (char &c : data)
            if (c == ',') c = '\n';
        say("The information that was saved is:<br>\n");
        say("<pre>" + std::string(text_encode(data.c_str())) + "</pre>");
    }
    GroupFile g;
    if (!find_group_file(site, kFeedsLine - 1, &g)) {
        say("Could not open the file {" + esc(newsfeeds) + "} for reading information");
        return;
    }
    if (!g.has_groups) return;
    if (!g.named) {
        say("Your site does not appear to contain a filename.<br>");
        return;
    }
    int mode = file_mode_or(g.path.c_str(), 0644);
    if (!mgr_replace_file(g.path.c_str(), data.data(), static_cast<int>(data.size()), mode)) {
        say("Could not open your site file {" + esc(g.path) + "} for saving group information");
        return;
    }
    say("Information has been saved.");
}

void unrecognised(const std::string &what) {
    say("Unrecognised command = " + esc(what) + "\n<br>How did you get this address??????");
}

void getinfo(FILE *in) {
    const char *cl = getenv("CONTENT_LENGTH");
    long length = cl ? strtol(cl, nullptr, 10) : 0;
    if (length > kBodyMax) length = kBodyMax;
    std::string body;
    int c;
    while (static_cast<long>(body.size()) < length && (c = fgetc(in)) != EOF)
        body += static_cast<char>(c);
    parse_pairs(body, &form, kFormPair - 1, true);
    std::string site = ffind("site").substr(0, kFieldMax),
                pass = ffind("pass").substr(0, kFieldMax),
                act = ffind("action").substr(0, kFieldMax),
                token = ffind("token").substr(0, kFieldMax);
    // A save logs in with the token of the page it came from.
    bool by_token = act == "Save" && !token.empty();
    if (site.empty()) say("No site name entered, ");
    if (pass.empty() && !by_token) say("No password entered, ");
    if (site.empty() || (pass.empty() && !by_token)) {
        say("incorrect form, please try again<br><br>\n");
        return;
    }
    if (lower(mygetenv("REQUEST_METHOD")) != "post") {
        unrecognised(act);
        return;
    }
    std::string stored;
    site_password(site, &stored);
    if (by_token ? !token_ok(site, stored, token) : (act == "Save" && pass == stored)) {
        say("Refused a save that did not come from the page this program showed for the site "
            "\"" + esc(site) + "\", nothing was saved: enter the password again and save from "
            "that page<br>");
        return;
    }
    if (!by_token && pass != stored) {
        say("Incorrect Password for site \"" + esc(site) + "\"  ");
        return;
    }
    if (act == "Save") {
        savefile(site, ffind("data"));
    } else if (act == "Enter") {
        std::string t = new_token(site, stored);
        if (t.empty())
            say("No random token could be made, so the groups cannot be edited now<br>");
        else
            readfile(site, t);
    } else {
        unrecognised(act);
    }
}

void help_page() {
    say("<h3>What can I specify?</h3>\n"
        "Put one group pattern on each line. A \"*\" matches any run of characters, and a "
        "pattern that begins with \"!\" takes the groups it matches out again; later lines win "
        "over earlier ones.<br><br>\n"
        "All groups:<pre>*</pre>\n"
        "All groups except binaries and test groups:<pre>*\n!*binaries*\n!*.test</pre>\n"
        "A list of single groups:<pre>comp.lang.c\ncomp.lang.c++\nrec.arts.books</pre>\n");
}
}  // namespace

char *strtrm(char *text) {
    size_t n = strlen(text);
    while (n > 0 && strchr("\r\n \t", text[n - 1])) text[--n] = 0;
    size_t s = strspn(text, "\r\n \t");
    if (s) memmove(text, text + s, n - s + 1);
    return text;
}

int grpedit_run(FILE *in, FILE *out) {
    page = out;
    query.clear();
    form.clear();
    parse_pairs(std::string(mygetenv("QUERY_STRING")).substr(0, kQueryMax), &query, kQueryPair,
                false);
    say("Pragma: cache\n");
    say("Content-type: text/html\n\n");
    say("<head><title>Group Update Program</title></head>\n");
    say("<body><h2>Group Update Program</h2><hr>\n");
    std::string cmd = qfind("cmd");
    if (!getsetfeed()) {
        say("I cannot open the very important setfeed.ini file<br>\n");
        say("Please place it in the same directory as GRPEDITCGI, ie, as " + esc(ini_tried) +
            " from your website <br>\n");
        cmd.clear();
    }
    if (cmd.empty())
        say("<nobr><form name=\"indexform\" method=\"post\" action=\"" + esc(action) +
            "?cmd=getinfo\">Please enter your password <input type=\"password\" name=\"pass\" "
            "size=\"16\" maxlength=\"16\"> for the site <input type=\"text\" name=\"site\" "
            "size=\"35\" maxlength=\"35\"><input type=\"submit\" name=action "
            "value=\"Enter\"></form></nobr>");
    else if (cmd == "getinfo")
        getinfo(in);
    else if (cmd == "valid")
        help_page();
    say("<br>\n<a href=\"" + esc(action) + "\"> Let me specify a new site to modify</a><br><hr>");
    say("\n</body>\n");
    fflush(page);
    return 0;
}

}  // namespace vmgr
