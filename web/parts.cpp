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

struct Spool {
    bool base64 = false, data = false, seen = false, yenc;
    std::string type, fname;
};

void spool_line(Spool &s, const std::string &line, int part, FILE *f) {
    std::string low = line;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (s.yenc) {
        if (line.rfind("=ybegin ", 0) == 0 || line.rfind("=ypart ", 0) == 0 || line.rfind("=ydata ", 0) == 0 ||
            line.rfind("=yend", 0) == 0)
            return;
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
        s.data = false;
        return;
    }
    if (line.rfind("begin ", 0) == 0) {
        s.data = true;
        std::string w = get_word(line.c_str(), 1);
        if (!w.empty() && strspn(w.c_str(), "0123456789") == w.size()) {
            const char *rest = get_rest(line.c_str(), 2);
            s.fname = str_sanitize(rest);
            s.type = "application/octet-stream; name=\"" + s.fname + "\"";
        }
        return;
    }
    if (s.data && !line.empty()) {
        fprintf(f, "%s\n", line.c_str());
        s.seen = true;
    }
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
    FILE *in = fopen(path, "r");
    if (!in) {
        zmsg("Cannot read temp file %s %s \n", path, strerror(errno));
        return;
    }
    std::string decoded;
    decoded.reserve(static_cast<size_t>(size) + 5000);
    char line[600], buf[700];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\n")] = 0;
        int n = yenc ? ydecode(line, static_cast<int>(strlen(line)), buf)
                     : s.base64 ? decode_base64(line, buf) : decode_uu(line, buf);
        if (n < 0) {
            imsg("Odd n=%d\n", n);
            continue;
        }
        decoded.append(buf, static_cast<size_t>(n));
    }
    fclose(in);
    attachment_head(s.type, s.fname, decoded.size());
    for (size_t at = 0; at < decoded.size(); at += 4000) out_bytes(decoded.data() + at, std::min<size_t>(4000, decoded.size() - at));
    out_flush();
    unlink(path);
}
