// Checks of the source tree itself: what the compiler and linker cannot see.
// Each server folder is used through its one public header; no definition
// is weak, so a missing module is a link error and not a silent fallback;
// no program defines a function under a name the library defines; and no
// file or comment speaks of the tree as unfinished; and the time is read
// through the library's clock alone.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of code; build folders and the run folder lie outside them.
const std::vector<std::string> kCodeFolders = {"lib",      "server", "tools", "vmgr",
                                               "web",      "frontend", "utils", "vfeed",
                                               "vudp",     "bench",  "tests", "mk"};

// Each server folder's public header: code outside the folder includes no other.
const std::map<std::string, std::string> kPublic = {
    {"auth", "auth.h"},   {"chan", "chan.h"},       {"cmd", "cmd.h"},
    {"core", "server.h"}, {"ctl", "ctl.h"},         {"expire", "expire.h"},
    {"feed", "feed.h"},   {"fetch", "suck.h"},      {"fts", "ftslib.h"},
    {"group", "group.h"}, {"hdr", "hdrcache.h"},    {"hist", "hist.h"},
    {"intake", "pipe.h"}, {"mail", "mail.h"},       {"mpart", "mpart.h"},
    {"ncmd", "ncmd.h"},   {"overview", "item.h"},   {"post", "post.h"},
    {"proc", "proc.h"},   {"pset", "slave.h"},      {"rules", "rules.h"},
    {"store", "db.h"},    {"coord", "coord.h"},
};

fs::path root() { return fs::path(VOPAL_TEST_DATA).parent_path().parent_path(); }

std::string from_top(const fs::path &p) { return fs::relative(p, root()).generic_string(); }

bool is_source(const fs::path &p) {
    static const std::set<std::string> ext = {".h", ".cpp", ".py", ".sh", ".txt", ".md"};
    return ext.count(p.extension().string()) || p.filename() == "Makefile";
}

// Every source file of the tree, as paths relative to its top.
std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (const std::string &top : kCodeFolders)
        for (const auto &e : fs::recursive_directory_iterator(root() / top))
            if (e.is_regular_file() && is_source(e.path())) out.push_back(from_top(e.path()));
    for (const char *top : {"CMakeLists.txt", "Makefile", "README.md"})
        if (fs::exists(root() / top)) out.push_back(top);
    return out;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(root() / path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

using LineTest = bool (*)(const std::string &line);

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The line without blanks, so that spacing does not hide a match.
std::string squeezed(const std::string &line) {
    std::string s;
    for (char c : line)
        if (c != ' ' && c != '\t') s += c;
    return s;
}

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// word stands alone in text: no letter, digit or '_' on either side.
bool has_word(const std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end])))
            return true;
    }
    return false;
}

// The lines of the tree that pass test, as "file:line: text".
std::vector<std::string> grep(LineTest test, const std::set<std::string> &allowed = {}) {
    std::vector<std::string> hits;
    for (const std::string &path : sources()) {
        if (allowed.count(path) || path == "tests/tree/tree_test.cpp") continue;
        std::vector<std::string> lines = lines_of(path);
        for (size_t i = 0; i < lines.size(); i++)
            if (test(lines[i]))
                hits.push_back(path + ":" + std::to_string(i + 1) + ": " + lines[i]);
    }
    return hits;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
}

bool weak(const std::string &line) {
    std::string s = squeezed(line);
    return s.find("__attribute__((weak") != std::string::npos ||
           s.find("#pragmaweak") != std::string::npos || s.find("[[gnu::weak") != std::string::npos;
}

TEST(Tree, NoDefinitionIsWeak) { EXPECT_EQ(joined(grep(weak)), ""); }

bool placeholder_name(const fs::path &path) {
    std::string stem = path.stem().string(), ext = path.extension().string();
    if (ext != ".h" && ext != ".cpp") return false;
    for (const char *end : {"_later", "deps", "standin", "standins", "stub", "stubs"}) {
        std::string e = end;
        if (stem.size() >= e.size() && stem.compare(stem.size() - e.size(), e.size(), e) == 0 &&
            stem != "server_standin")
            return true;
    }
    return false;
}

TEST(Tree, NoPlaceholderFiles) {
    std::vector<std::string> hits;
    for (const std::string &path : sources())
        if (placeholder_name(path)) hits.push_back(path);
    EXPECT_EQ(joined(hits), "");
}

// The words of a tree built in pieces. Stand-in programs that the tests start
// in place of a real one (the starter's server, a CGI program, a relay's
// server, a checker script, a mail server) are real seams and keep the name.
bool unfinished(const std::string &line) {
    std::string s = lower(line);
    for (const char *w : {"stand-in", "stand-ins", "standin", "standins"})
        if (has_word(s, w)) return true;
    for (const char *p : {"not built yet", "still to come", "has landed", "have landed",
                          "library lands", "module lands", "header lands", "in the tree yet",
                          "least version"})
        if (s.find(p) != std::string::npos) return true;
    return false;
}

TEST(Tree, NoCommentSpeaksOfAnUnfinishedTree) {
    const std::set<std::string> seams = {
        "tests/CMakeLists.txt",        "tests/e2e/start_e2e_test.cpp", "tests/frontend/relay_test.cpp",
        "tests/server/ctl_test.cpp",   "tests/standin/server_standin.cpp",
        "tests/vmgr/svc_test.cpp",     "tools/pushout.cpp",
    };
    EXPECT_EQ(joined(grep(unfinished, seams)), "");
}

// The folder and header a line includes from server/, or empty strings.
std::pair<std::string, std::string> server_include(const std::string &line) {
    std::string s = squeezed(line);
    const std::string head = "#include\"server/";
    if (s.rfind(head, 0) != 0) return {"", ""};
    size_t slash = s.find('/', head.size()), quote = s.find('"', head.size());
    if (slash == std::string::npos || quote == std::string::npos || slash > quote) return {"", ""};
    return {s.substr(head.size(), slash - head.size()), s.substr(slash + 1, quote - slash - 1)};
}

// The names of a folder's modules and headers (without the extension).
std::set<std::string> modules_of(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(root() / "server" / folder))
        if (e.path().extension() == ".cpp" || e.path().extension() == ".h")
            out.insert(e.path().stem().string());
    return out;
}

// A test file of the folder's own: named after one of its modules or headers,
// or the folder.
bool tests_folder(const std::string &path, const std::string &folder) {
    if (path.rfind("tests/", 0) != 0) return false;
    std::string base = fs::path(path).filename().string();
    std::set<std::string> names = modules_of(folder);
    names.insert(folder);
    for (const std::string &m : names)
        if (base.rfind(m + "_", 0) == 0 || base.rfind(m + ".", 0) == 0) return true;
    return false;
}

// Two feed tests read the upstream client's state record (the trim-only mode,
// the kind of the job last handed out), which no call of the fetch folder shows.
const std::set<std::pair<std::string, std::string>> kReadsFetchState = {
    {"tests/server/cmd_feed_test.cpp", "fetch_int.h"},
    {"tests/server/fqueue_helpers.cpp", "fetch_int.h"},
};

TEST(Tree, OutsideAFolderOnlyItsPublicHeaderIsIncluded) {
    std::vector<std::string> hits;
    for (const std::string &path : sources()) {
        std::vector<std::string> lines = lines_of(path);
        for (size_t i = 0; i < lines.size(); i++) {
            auto [folder, header] = server_include(lines[i]);
            if (folder.empty() || path.rfind("server/" + folder + "/", 0) == 0) continue;
            auto pub = kPublic.find(folder);
            ASSERT_NE(pub, kPublic.end()) << "a folder without a public header: " << folder;
            if (header == pub->second || tests_folder(path, folder) ||
                kReadsFetchState.count({path, header}))
                continue;
            hits.push_back(path + ":" + std::to_string(i + 1) + ": " + lines[i]);
        }
    }
    EXPECT_EQ(joined(hits), "");
}

// ---- The programs and the library's names ------------------------------------------
// A program that defines a function the library defines links only while the
// library's object of that name stays out of its link: one more library call
// of that object and the program has two definitions, or silently the wrong
// one. The names compared are the link names the built objects define, so a
// program's own function in a namespace of its own is no namesake.

const std::vector<std::string> kPrograms = {"web",   "vmgr",     "vfeed", "vudp",
                                            "tools", "frontend", "utils"};

std::string build_dir() { return VOPAL_BUILD_DIR; }

// The output of a command, "" when it could not be run.
std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return pclose(p) == 0 ? out : "";
}

// The symbols nm lists with options for the files (objects or archives): the
// file, relative to the build (an archive member as "archive[member]"), the
// link name and nm's type letter.
struct Symbol {
    std::string file, name, type;
};
std::vector<Symbol> symbols_of(const std::vector<std::string> &files, const std::string &options) {
    std::string command = std::string(VOPAL_NM) + " -A -P " + options;
    for (const std::string &f : files) command += " '" + build_dir() + "/" + f + "'";
    std::string text = output_of(command + " 2>/dev/null");
    if (text.empty()) ADD_FAILURE() << VOPAL_NM << " read nothing from " << files.front() << " ...";
    std::vector<Symbol> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "file: name type [value size]"
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 2));
        Symbol s{line.substr(0, colon).substr(build_dir().size() + 1), "", ""};
        if (fields >> s.name >> s.type) out.push_back(s);
    }
    return out;
}

// The functions the files define for the linker, each with the file that
// defines it: nm type T (global, not weak; inline functions and templates
// are weak, and merged).
std::map<std::string, std::string> functions_of(const std::vector<std::string> &files) {
    std::map<std::string, std::string> names;
    for (const Symbol &s : symbols_of(files, "--defined-only"))
        if (s.type == "T") names[s.name] = s.file;
    return names;
}

std::string demangled(const std::string &name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

// The objects the current build compiles for folder, from the build's own
// list of compile commands (an object left behind by a removed source is no
// part of any program).
std::vector<std::string> objects_of(const std::string &folder) {
    std::ifstream in(build_dir() + "/compile_commands.json");
    std::vector<std::string> out;
    const std::string flag = " -o ";
    for (std::string line; std::getline(in, line);) {
        size_t o = line.find(flag);
        if (line.find("\"command\"") == std::string::npos || o == std::string::npos) continue;
        size_t from = o + flag.size(), to = line.find(' ', from);
        std::string obj =
            line.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (obj.rfind(folder + "/", 0) == 0) out.push_back(obj);
    }
    return out;
}

TEST(Tree, NoProgramDefinesAFunctionOfTheLibrary) {
    std::map<std::string, std::string> lib = functions_of({"lib/libvopallib.a"});
    ASSERT_FALSE(lib.empty());
    std::vector<std::string> hits;
    for (const std::string &folder : kPrograms) {
        std::vector<std::string> objects = objects_of(folder);
        ASSERT_FALSE(objects.empty())
            << "no objects of " << folder << " in the build's compile commands";
        for (const auto &[name, file] : functions_of(objects))
            if (lib.count(name)) hits.push_back(file + ": " + demangled(name));
    }
    EXPECT_EQ(joined(hits), "");
}

// ---- One clock -----------------------------------------------------------------------------
// The code reads the time only through the library's clock (lib/clock.h, lib_gmtime, and
// my_clock for processor time), which a test can move on: a read of its own would leave
// that age behind while the others move. The calls are read from the built objects, so no
// spelling, macro or helper hides one.

// The folders whose objects read no clock of their own: all that link the library
// (vfeed and vudp do not, and keep their own clock).
const std::vector<std::string> kOneClock = {"server", "web", "vmgr",
                                            "frontend", "tools", "utils"};

// A call of the system's clocks: the C and POSIX reads, and the chrono clocks' now().
bool reads_clock(const std::string &name) {
    static const std::set<std::string> reads = {"time",  "clock_gettime", "gettimeofday",
                                                "clock", "ftime",         "timespec_get"};
    return reads.count(name) || demangled(name).find("_clock::now()") != std::string::npos;
}

TEST(Tree, TheTimeIsReadOnlyThroughTheLibrarysClock) {
    std::vector<std::string> hits;
    for (const std::string &folder : kOneClock) {
        std::vector<std::string> objects = objects_of(folder);
        ASSERT_FALSE(objects.empty())
            << "no objects of " << folder << " in the build's compile commands";
        for (const Symbol &s : symbols_of(objects, "--undefined-only"))
            if (reads_clock(s.name)) hits.push_back(s.file + ": " + demangled(s.name));
    }
    EXPECT_EQ(joined(hits), "");
}

TEST(Tree, EveryServerFolderHasItsPublicHeader) {
    for (const auto &e : fs::directory_iterator(root() / "server")) {
        if (!e.is_directory()) continue;
        std::string folder = e.path().filename().string();
        auto pub = kPublic.find(folder);
        ASSERT_NE(pub, kPublic.end()) << "a folder without a public header: " << folder;
        EXPECT_TRUE(fs::exists(e.path() / pub->second)) << folder << "/" << pub->second;
    }
}

// The rows "| `folder/` | `header` |" of the README's Layout section.
std::map<std::string, std::string> readme_public_headers() {
    std::map<std::string, std::string> rows;
    bool in_layout = false;
    for (const std::string &line : lines_of("README.md")) {
        if (line.rfind("## ", 0) == 0) in_layout = line == "## Layout";
        if (!in_layout || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> quoted;
        for (size_t at = line.find('`'); at != std::string::npos && quoted.size() < 2;) {
            size_t end = line.find('`', at + 1);
            if (end == std::string::npos) break;
            quoted.push_back(line.substr(at + 1, end - at - 1));
            at = line.find('`', end + 1);
        }
        if (quoted.size() == 2 && !quoted[0].empty() && quoted[0].back() == '/')
            rows[quoted[0].substr(0, quoted[0].size() - 1)] = quoted[1];
    }
    return rows;
}

// A reader learns a folder's public header from its name or from the README,
// so the README lists exactly those not named after their folder.
TEST(Tree, TheReadmeListsEachPublicHeaderNotNamedAfterItsFolder) {
    std::map<std::string, std::string> readme = readme_public_headers();
    std::map<std::string, std::string> want;
    for (const auto &[folder, header] : kPublic)
        if (header != folder + ".h") want[folder] = header;
    EXPECT_EQ(readme, want);
}

}  // namespace
