// ini.cpp: the feeder daemons' settings, read from the server's settings
// file (file_vopal). A load that fails keeps the values held before.
// Owns the value of each key and its boolean. A line is a key word and a
// value, separated by blanks or tabs; only the first 998 characters of a
// line count. A known key with no value on its line is left unset, so a
// later line may still give it. vudp reads position 36 as vupd_debug and 38
// as item_size and has no position 39.

#include "vfeed/ini.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "vfeed/lib.h"
#include "vfeed/msg.h"

namespace vfeed {

namespace {

constexpr int kLineMax = 998;  // characters of a settings line that count
constexpr int kKeyMax = 100;   // characters of a key word that are compared

struct Value {
    bool set = false;
    std::string text;
    bool truth = false;
};
Value values[I_LAST_ONE_HERE];
char error_text[2200];  // why the last ini_load failed

const char *const kFixed[] = {"workarea", "config", "logdir", "spool"};
const char *const kVfeedTail[] = {"vfeed_nread",   "vfeed_nque", "vfeed_mem", "vfeed_debug",
                                  "vfeed_trysend", "item_max",   "vfeed_data"};
const char *const kVudpTail[] = {"vfeed_nread",   "vfeed_nque", "vfeed_mem", "vupd_debug",
                                 "vfeed_trysend", "item_size",  nullptr};

const char *key_word(int i) {
    static char spool[16];
    if (i < 0 || i >= I_LAST_ONE_HERE) return nullptr;
    if (i <= I_SPOOL) return kFixed[i];
    if (i < I_VFEED_NREAD) {
        snprintf(spool, sizeof spool, "spool%d", i - I_SPOOL + 1);
        return spool;
    }
    const char *const *tail = lib_isvudp() ? kVudpTail : kVfeedTail;
    return tail[i - I_VFEED_NREAD];
}

int find_key(const char *word) {
    for (int i = 0; i < I_LAST_ONE_HERE; i++) {
        const char *k = key_word(i);
        // The server reads its settings file in any case, and so must the
        // feeders: an upper-case WORKAREA line is the same setting.
        if (k && strcasecmp(k, word) == 0) return i;
    }
    return -1;
}

void read_line(const char *line, Value *into) {
    char key[kKeyMax + 1], value[kLineMax + 1];
    conf_word(line, 0, key, sizeof key);
    int i = find_key(key);
    if (i < 0) return;
    if (conf_word(line, 1, value, sizeof value)) {
        if (into[i].set) {
            imsg("Symbol defined twice %s\n", key);
        } else {
            into[i].set = true;
            into[i].text = value;
        }
    }
    if (!lib_isvudp()) printf("Symbol [%d] (%s) = (%s)\n", i, key, into[i].text.c_str());
}

// vfeed builds every path it writes from these; unset, they would start at "/".
const int kVfeedDirs[] = {I_WORKAREA, I_LOGDIR, I_CONFIG};

}  // namespace

int ini_load() {
    const char *path = file_vopal();
    FILE *f = fopen(path, "re");
    if (!f) {
        snprintf(error_text, sizeof error_text, "cannot read the settings file %s (%s)", path, strerror(errno));
        return 0;
    }
    Value fresh[I_LAST_ONE_HERE];
    char line[kLineMax + 1];
    while (lib_readline(f, line, sizeof line)) read_line(line, fresh);
    fclose(f);
    if (!lib_isvudp()) {
        for (int k : kVfeedDirs) {
            if (fresh[k].set) continue;
            snprintf(error_text, sizeof error_text, "the settings file %s sets no %s directory", path, key_word(k));
            return 0;
        }
    }
    for (int i = 0; i < I_LAST_ONE_HERE; i++) {
        values[i] = fresh[i];
        values[i].truth = values[i].set && values[i].text == "true";
    }
    return 1;
}

const char *ini_error() { return error_text; }

const char *ini_get(int i) {
    if (i < 0 || i >= I_LAST_ONE_HERE || !values[i].set) return "";
    return values[i].text.c_str();
}

int ini_getd(int i, int d) {
    const char *v = ini_get(i);
    if (!*v) return d;
    int n = 0;
    auto r = std::from_chars(v, v + strlen(v), n);
    return r.ec == std::errc() ? n : d;
}

int ini_true(int i) { return i >= 0 && i < I_LAST_ONE_HERE && values[i].truth ? 1 : 0; }

void ini_settrue(int i) {
    if (i >= 0 && i < I_LAST_ONE_HERE) values[i].truth = true;
}

void ini_free() {
    for (Value &v : values) v = Value();
}

const char *ini_key(int i) {
    const char *k = key_word(i);
    return k ? k : "";
}

}  // namespace vfeed
