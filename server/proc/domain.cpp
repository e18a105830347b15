// domain.cpp: virtual domains (domain.conf) and the current domain.
// The list is rebuilt whole by dom_reload; records are newest first, so the
// last domain in the file that names an address wins for that address. The
// current domain belongs to the channel being served: the main loop calls
// dom_setdom before serving each channel. Main thread only, under M_MAIN.
#include "server/proc/proc.h"
#include "server/proc/proc_int.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/path.h"

struct DOM {
    std::string name, ip, org, post_add, path_stamp, addhead[5], welcome;
    DOM *next;
};

namespace {
DOM *domains;      // newest first
DOM *curd;         // current domain, null when none
constexpr int kDomLine = 600;  // domain.conf lines: 599 characters and a NUL

// The domain being collected while the file is read.
struct Collect {
    std::string name, ip, org, post_add, path_stamp, addhead[5], welcome;
};

void free_all() {
    while (domains) {
        DOM *d = domains;
        domains = d->next;
        delete d;
    }
    curd = nullptr;
}

// Only name, ip and org start empty for the next domain: the other values
// carry over, which sites sharing one added header rely on.
void dom_add(Collect &c) {
    DOM *d = new DOM{c.name, c.ip, c.org, c.post_add, c.path_stamp,
                     {c.addhead[0], c.addhead[1], c.addhead[2], c.addhead[3], c.addhead[4]},
                     c.welcome, domains};
    domains = d;
    imsg("Found virtual domain (%s) ip (%s) org (%s) \n", d->name.c_str(), d->ip.c_str(),
         d->org.c_str());
    c.name.clear();
    c.ip.clear();
    c.org.clear();
}

// Splits a line into its keyword, its first word after the keyword and the
// rest after the keyword and the blanks that follow it.
void split_line(const char *line, std::string &key, std::string &word, std::string &rest) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    const char *k = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    key.assign(k, p - k);
    while (*p == ' ' || *p == '\t') p++;
    rest = p;
    const char *w = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    word.assign(w, p - w);
}

void take_line(Collect &c, const char *line) {
    std::string key, word, rest;
    split_line(line, key, word, rest);
    if (key.empty() || key[0] == '#') return;
    if (key == "domain") {
        if (!c.name.empty()) dom_add(c);
        c.name = word;
        c.ip.clear();
        c.org.clear();
    } else if (key == "ip") {
        c.ip = word;
    } else if (key == "org" || key == "organization") {
        c.org = rest;
    } else if (key == "post_add") {
        c.post_add = rest;
    } else if (key == "path_stamp") {
        c.path_stamp = rest;
    } else if (key.size() == 13 && key.compare(0, 12, "post_addhead") == 0 && key[12] >= '1' &&
               key[12] <= '5') {
        c.addhead[key[12] - '1'] = rest;
    } else if (key == "welcome") {
        c.welcome = rest;
    }
}

// The domain's own value for a setting it overrides, null for other settings.
const std::string *dom_value(const DOM *d, int key) {
    switch (key) {
        case C_ORG: return &d->org;
        case C_POST_ADD: return &d->post_add;
        case C_STAMP_PATH: return &d->path_stamp;
        case C_POST_ADDHEAD1: return &d->addhead[0];
        case C_POST_ADDHEAD2: return &d->addhead[1];
        case C_POST_ADDHEAD3: return &d->addhead[2];
        case C_POST_ADDHEAD4: return &d->addhead[3];
        case C_POST_ADDHEAD5: return &d->addhead[4];
        case C_WELCOME: return &d->welcome;
        default: return nullptr;
    }
}
}  // namespace

int dom_reload() {
    free_all();
    proc_hooks().chan_cleardom();
    const char *path = file_config("domain.conf");
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("lib: dom: Could not find (%s)\n", path);
        return 1;
    }
    Collect c;
    char line[kDomLine];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        take_line(c, line);
    }
    fclose(f);
    if (!c.name.empty()) dom_add(c);
    return 1;
}

int dom_setdom(int ch) {
    if (!domains) return 1;
    DOM *d = proc_hooks().chan_getdom(ch);
    if (d) {
        curd = d;
        return 1;
    }
    curd = nullptr;
    const char *local = nntp_localip(ch);
    for (d = domains; d; d = d->next) {
        if (!d->ip.empty() && d->ip == local) {
            curd = d;
            proc_hooks().chan_setdom(ch, d);
            break;
        }
    }
    return 1;
}

const char *dom_ini_get(int key) {
    if (!curd) return config_get(key);
    if (key == C_MYNAME) return curd->name.c_str();
    const std::string *v = dom_value(curd, key);
    if (v && !v->empty()) return v->c_str();
    return config_get(key);
}

void dom_reset() { free_all(); }
