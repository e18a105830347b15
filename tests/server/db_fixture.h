// db_fixture.h: a store in a temporary directory for the store's tests:
// spool, work and log areas, a settings file, a few groups, and helpers to
// store and read articles and to look at the files byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/str.h"
#include "server/store/db_int.h"
#include "server/store/dbf.h"
#include "tests/server/db_helpers.h"

class StoreDir {
  public:
    StoreDir() {
        char tmpl[] = "/tmp/vopal_db_XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char *d : {"/spool", "/work", "/log"}) mkdir((dir + d).c_str(), 0770);
    }
    ~StoreDir() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // Writes the settings file (the base lines plus extra) and loads it.
    void settings(const std::string &extra = "") {
        std::string conf = dir + "/vopal.conf";
        std::ofstream f(conf);
        f << "SPOOL " << dir << "/spool\nWORKAREA " << dir << "/work\nLOGDIR " << dir << "/log\n"
          << "DISKSPACE 100\nMAX_GROUPS 1000\n"
          << extra;
        f.close();
        config_set_path(conf.c_str());
        config_load();
    }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
    // Every server log file written so far, generations included.
    std::string logs() const {
        std::string out;
        for (const char *name : {"vopal.log", "vopal2.log", "vopal3.log", "vopal4.log"}) {
            std::ifstream f(dir + "/log/" + name, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            out += s.str();
        }
        return out;
    }
    std::string dir;
};

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline int le32(const std::string &b, size_t at) {
    unsigned u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<unsigned>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return static_cast<int>(u);
}

inline int le16(const std::string &b, size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// An article as the acceptance pipeline hands it over: head, empty line, body.
inline std::string article(const std::string &id, const std::string &xref, int body_bytes) {
    std::string a = "Path: test!not-for-mail\r\nFrom: t@example.com\r\nSubject: s " + id +
                    "\r\nMessage-ID: <" + id + "@example.com>\r\n";
    if (!xref.empty()) a += "Xref: test " + xref + "\r\n";
    a += "\r\n";
    std::string line = "body of " + id + " ";
    while (static_cast<int>(a.size()) < body_bytes) {
        a += line;
        a += "\r\n";
    }
    return a;
}

inline int store(int g, int num, const std::string &text) {
    String s = str_new();
    str_copys(s, text.data(), static_cast<int>(text.size()));
    int r = db_add(g, num, s);
    EXPECT_EQ(str_len(s), static_cast<int>(text.size())) << "db_add must give the String back unchanged";
    str_free(s);
    return r;
}

// Head and body as the store returns them, joined with the empty line.
inline std::string read_back(int g, int num) {
    String h = db_get_head(g, num);
    if (!h) return "<no head>";
    std::string out(str_s(h), str_len(h));
    out += "\r\n";
    int off = 0, next = 0;
    while (off >= 0) {
        String b = db_get_body(g, num, off, 20000, &next);
        if (!b) return out + "<no body>";
        out.append(str_s(b), str_len(b));
        off = next;
    }
    return out;
}
