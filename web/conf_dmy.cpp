// conf_dmy.cpp: the server settings as the web reader sees them. The reader
// has a settings file of its own (ini.h); the library's calls for server
// settings get a table that nothing fills, so every server setting reads as
// the empty text or false here, file_work names a file in the current
// directory and conf_item_max is 1000000. Defines every entry of lib/conf.h
// so that the library's settings loader (which would end the process without
// /etc/vopal.conf) is never linked.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/vopal.h"

namespace {
constexpr int kSlots = 250;  // the store's size; keys past it read as unset
const char *texts[kSlots];
int flags[kSlots];
int loaded;
}  // namespace

void config_load() {
    for (int &f : flags) f = 0;
    loaded = 1;
}
const char *config_get(int key) {
    if (!loaded) config_load();
    if (key < 0 || key >= kSlots || !texts[key]) return "";
    return texts[key];
}
int config_true(int key) {
    if (!loaded) config_load();
    return key >= 0 && key < kSlots ? flags[key] : 0;
}
int config_has(int key) { return config_get(key)[0] != 0; }
int config_loaded() { return loaded; }
const char *config_getu(int key) {
    static char buf[310];
    snprintf(buf, sizeof buf, "%.299s", config_get(key));
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] != '/') strcat(buf, "/");
    return buf;
}
int conf_item_max() {
    static int max;
    if (!max) {
        max = atoi(config_get(C_ITEM_MAX));
        if (max <= 0) max = 1000000;
    }
    return max;
}
const char *get_dconfig() { return ""; }
const char *file_vopal_config() { return ""; }
void config_set_path(const char *) {}
const char *conf_keyword(int) { return nullptr; }
int conf_lookup(const char *) { return -1; }
