// web_fixture.h: what the reader's unit tests share: the page captured in
// memory, settings set directly, and a temporary work directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/testutil.h"
#include "web/front.h"
#include "web/ini.h"

namespace webtest {

// Everything the reader writes to the page while it lives.
struct Page {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    Page() { ws().out = f; }
    ~Page() {
        ws().out = nullptr;
        fclose(f);
        free(buf);
    }
    std::string text() {
        fflush(f);
        return std::string(buf, len);
    }
};

inline void set(IniKey key, const char *value) { ini_set(key, value); }

}  // namespace webtest
