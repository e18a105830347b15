// parts.cpp: multi-part reassembly. Only one part body and the decoded
// result are in memory at a time; the encoded series goes to the work file
// "parts_<pid>.tmp", removed after a failed body and after the response.
#include "web/parts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/words.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/xover.h"

namespace {
constexpr int kPartsMax = 500;

// Whether a line is a line of uuencoded data: every character in the
// alphabet (blank to backquote) and a length that carries the byte count
// its first character gives (an encoder may add one check character).
// Text around the data ("part 2 of tool.bin", a signature) never is.
// count takes the byte count (0 for the closing line).
bool uu_data_line(const std::string &l, int *count) {
    if (l.empty()) return false;
    for (char c : l)
        if (c < ' ' || c > '`') return false;
    int n = (l[0] - 32) & 63;
    size_t least = 1 + (static_cast<size_t>(n) * 4 + 2) / 3, most = 2 + (static_cast<size_t>(n) + 2) / 3 * 4;
    if (l.size() < least || l.size() > most) return false;
    *count = n;
    return true;
}

// Whether a line is a line of base64 data: the alphabet only, in groups of
// four. last takes whether it closes the data ("=" padding).
bool base64_data_line(const std::string &l, bool *last) {
    if (l.empty() || l.size() % 4 != 0) return false;
    for (char c : l)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    *last = l.back() == '=';
    return true;
}

struct Spool {
    bool base64 = false, data = false, seen = false, yenc;
    std::string type, fname;
    // What the whole-file test needs: the data lines of a part come in one
    // run, a short (last) line or base64 padding ends the data, the
    // uuencoded data has its begin and end lines, yEnc its size.
    int part = 0;
    bool part_data = false, gap = false, closed = false, begun = false, ended = false;
    int full = 0;          // the byte count of the first uuencoded line, the length of the first base64 one
    long long ysize = -1;  // the size a =ybegin line gives
    std::string broken;    // why the file cannot be whole; "" while it can
};

// One data line into the spool, after the checks that keep the file whole.
void spool_data(Spool &s, const std::string &line, bool ends_data, FILE *f) {
    if (s.gap && s.broken.empty()) s.broken = "data lines missing in part " + std::to_string(s.part);
    if (s.closed && s.broken.empty()) s.broken = "data after the end of the file";
    s.closed = s.closed || ends_data;
    s.part_data = true;
    fprintf(f, "%s\n", line.c_str());
    s.seen = true;
}

// A line that is not data: text around the data is fine, a hole in it not.
void spool_text(Spool &s) {
    if (s.part_data) s.gap = true;
}

void spool_line(Spool &s, const std::string &line, int part, FILE *f) {
    if (part != s.part) {
        s.part = part;
        s.part_data = s.gap = false;
    }
    std::string low = line;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (s.yenc) {
        // yEnc data stands between a part's =ybegin and its =yend; the
        // text around them is no data.
        if (line.rfind("=ybegin ", 0) == 0) {
            size_t at = line.find(" size=");
            if (at != std::string::npos && s.ysize < 0) s.ysize = atoll(line.c_str() + at + 6);
            s.data = true;
            return;
        }
        if (line.rfind("=yend", 0) == 0) s.data = false;
        if (!s.data || line.rfind("=ypart ", 0) == 0 || line.rfind("=ydata ", 0) == 0) return;
        fprintf(f, "%s\n", line.c_str());
        return;
    }
    if (!s.data) {
        if (low.rfind("content-type: ", 0) == 0) s.type = line.substr(14, 200);
        if (low == "content-transfer-encoding: base64") s.base64 = true;
        if (part >= 2 && s.base64 && s.seen &&
            (line.size() == 60 || line.size() == 76 || (line.size() > 60 && line.find(' ') == std::string::npos)))
            s.data = true;
        else if (s.base64 && !s.seen && line.empty()) {
            s.data = true;
            return;
        }
    }
    if (line == "end" || line == "`") {
        if (s.data && s.begun) s.ended = true;
        s.data = false;
        return;
    }
    if (line.rfind("begin ", 0) == 0) {
        s.data = true;
        s.begun = true;
        std::string w = get_word(line.c_str(), 1);
        if (!w.empty() && strspn(w.c_str(), "0123456789") == w.size()) {
            const char *rest = get_rest(line.c_str(), 2);
            s.fname = str_sanitize(rest);
            s.type = "application/octet-stream; name=\"" + s.fname + "\"";
        }
        return;
    }
    if (!s.data) return;
    if (s.base64) {
        // Data lines have the length of the first one; a shorter one is the
        // last, right after the others; past it nothing is data (a
        // signature's word may look like base64).
        bool last = false;
        if (s.closed) return;
        if (base64_data_line(line, &last)) {
            if (!s.full) s.full = static_cast<int>(line.size());
            if (static_cast<int>(line.size()) == s.full) {
                spool_data(s, line, last, f);
                return;
            }
            if (static_cast<int>(line.size()) < s.full && s.part_data && !s.gap) {
                spool_data(s, line, true, f);
                return;
            }
        }
        spool_text(s);
        return;
    }
    int n = 0;
    if (!uu_data_line(line, &n)) {
        spool_text(s);
        return;
    }
    if (n == 0) {  // the closing line of the data
        if (s.begun) s.ended = true;
        s.data = false;
        return;
    }
    if (!s.full) s.full = n;
    spool_data(s, line, n < s.full, f);
}

// Why the spooled series cannot make the whole file; "" when it can.
std::string spool_fault(const Spool &s) {
    if (!s.broken.empty()) return s.broken;
    if (s.yenc || s.base64) return "";
    if (!s.begun) return "no begin line";
    if (!s.ended) return "no end line";
    return "";
}

// The page that refuses a series, in place of the download.
void refuse_series(const Spool &s, const std::string &why) {
    do_content_force();
    emsg("Cannot reassemble %s whole: %s, sorry \n", s.fname.c_str(), why.c_str());
}
}  // namespace

void r_parts() {
    int m = atoi(query_find("partmax"));
    if (m > kPartsMax) {
        zmsg("Too many parts %d", m);
        return;
    }
    std::string base = std::string(decode_url(query_find("subj"))).substr(0, 590);
    snprintf(ws().main_type, sizeof ws().main_type, "parts");
    if (require_login()) return;
    std::string group = cut_eol(either_find("group"));
    if (!group_allow(group.c_str())) return;
    if (!news_ready("News host not responding: %s")) return;
    if (!nntp_cmd("group %s", group.c_str())) {
        zmsg("News host not responding: %s", nntp_status());
        return;
    }
    bool yenc = query_find("ycount")[0] != 0;
    std::string search = cut_eol(base.size() > 1 ? base.c_str() + 1 : "");
    if (!nntp_cmd("xvfind 1- %s", search.c_str())) {
        zmsg("News host not responding xvfind: %s", nntp_status());
        return;
    }
    read_xover();
    std::vector<int> items(static_cast<size_t>(m > 0 ? m + 1 : 1), -1);
    int found = 0;
    for (const char *l; (l = get_line_nowrap());) {
        std::string line = l;
        std::vector<std::string> f;
        for (char *p = xstrtok(line.data(), "\t"); p; p = xstrtok(nullptr, "\t")) f.emplace_back(p);
        if (f.size() < 2) continue;
        char b[600], fname[600];
        int part = 0, total = 0;
        int ok = yenc ? parts_subject_yenc(f[1].c_str(), b, &part, &total)
                      : parts_subject(f[1].c_str(), b, fname, &part, &total);
        if (!ok) {
            imsg("Invalid subject\n");
            continue;
        }
        if (strcasecmp(b, base.c_str()) != 0 || total != m) {
            imsg("Wrong item part (%s) (%s) or max %d..%d\n", b, base.c_str(), total, m);
            continue;
        }
        if (part < 1 || part > m) continue;
        if (items[static_cast<size_t>(part)] < 0) found++;
        items[static_cast<size_t>(part)] = atoi(f[0].c_str());
    }
    if (found < m || m < 1) {
        do_content_force();
        emsg("Only found %d of %d parts, sorry \n", found, m);
        return;
    }
    char path[700];
    snprintf(path, sizeof path, "%s", ini_work(("parts_" + std::to_string(getpid()) + ".tmp").c_str()));
    FILE *f = fopen(path, "w");
    if (!f) {
        zmsg("Cannot write temp file %s %s \n", path, strerror(errno));
        return;
    }
    Spool s;
    s.yenc = yenc;
    s.fname = str_sanitize(query_find("fname"));
    s.type = "application/octet-stream; name=\"" + s.fname + "\"";
    for (int p = 1; p <= m; p++) {
        if (!nntp_cmd("body %d", items[static_cast<size_t>(p)])) {
            fclose(f);
            unlink(path);
            zmsg("News host not responding body: %s", nntp_status());
            return;
        }
        read_xover();
        for (const char *l; (l = get_line_nowrap());) spool_line(s, l, p, f);
    }
    long size = ftell(f);
    fclose(f);
    if (std::string why = spool_fault(s); !why.empty()) {
        unlink(path);
        refuse_series(s, why);
        return;
    }
    FILE *in = fopen(path, "r");
    if (!in) {
        zmsg("Cannot read temp file %s %s \n", path, strerror(errno));
        return;
    }
    std::string decoded;
    decoded.reserve(static_cast<size_t>(size) + 5000);
    char line[600], buf[700];
    bool n_bad = false;
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\n")] = 0;
        int n = yenc ? ydecode(line, static_cast<int>(strlen(line)), buf)
                     : s.base64 ? decode_base64(line, buf) : decode_uu(line, buf);
        if (n < 0) {
            imsg("Odd n=%d\n", n);
            n_bad = true;
            break;
        }
        decoded.append(buf, static_cast<size_t>(n));
    }
    fclose(in);
    // A line that does not decode, or a yEnc file of another size than it
    // says, is a damaged file: refused, not sent.
    std::string why = n_bad ? "a line that does not decode" : "";
    if (why.empty() && s.yenc && s.ysize >= 0 && static_cast<long long>(decoded.size()) != s.ysize)
        why = std::to_string(decoded.size()) + " bytes of " + std::to_string(s.ysize);
    if (!why.empty()) {
        unlink(path);
        refuse_series(s, why);
        return;
    }
    attachment_head(s.type, s.fname, decoded);
    for (size_t at = 0; at < decoded.size(); at += 4000) out_bytes(decoded.data() + at, std::min<size_t>(4000, decoded.size() - at));
    out_flush();
    unlink(path);
}
