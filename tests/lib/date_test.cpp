// Tests of the clock, zone texts, Date texts, the Date parser and Message-IDs.
#include "lib/date.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/conf.h"
#include "tests/lib/hooks.h"
#include "tests/testutil.h"

namespace {

// A settings file and a time zone for one test; the zone is put back after.
struct DateSite {
    // Declared first, so it is destroyed last: the settings file is still there while the
    // destructor body runs.
    testutil::TempDir dir;
    std::string saved_tz;
    // Tells an unset TZ from one set to an empty text. saved_tz is empty in both cases, but the
    // destructor must unset the first and restore the second.
    bool had_tz;
    // TZ is saved before zone() overwrites it, and the settings are loaded before the zone rules
    // are read. The extra text is appended after the MYNAME line, so each setting in it must bring
    // its own line feed.
    explicit DateSite(const std::string &extra = "", const char *tz = "UTC0") {
        const char *old = getenv("TZ");
        had_tz = old != nullptr;
        // The text is copied because the pointer getenv gives may no longer hold the old value
        // once setenv has run.
        if (old) saved_tz = old;
        std::string conf = dir.file("vopal.conf");
        testutil::write_file(conf, "MYNAME news.example.com\n" + extra);
        config_set_path(conf.c_str());
        config_load();
        zone(tz);
    }
    ~DateSite() {
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        else unsetenv("TZ");
        // Drops the rules loaded for the test's zone, so that the next reading goes by the TZ just
        // put back.
        lib_tz_reset();
        // The hooks are globals that outlive the test. Clearing them here also covers a test that
        // leaves early through a failed ASSERT.
        hook_slave_n = 0;
        hook_dom_myname = nullptr;
        hook_dom_stamp = nullptr;
    }
    // POSIX zone strings need no zone files: "EST5" is UTC-5, "IST-5:30" UTC+5:30.
    static void zone(const char *tz) {
        // Changing TZ alone is not enough: the library goes on using the rules it has loaded until
        // lib_tz_reset drops them.
        setenv("TZ", tz, 1);
        lib_tz_reset();
        lib_tzinit();
    }
};

// Works out expected values without the code under test. timegm takes the fields as UTC, so the
// result is the same under any TZ. struct tm counts years from 1900 and months from 0: December
// 2026 is stored as 126 and 11.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// why is printed when a row fails; want is the instant in UTC seconds, with 0 for a text the
// parser must refuse.
struct ParseCase {
    const char *why, *text;
    time_t want;
};

// Date header values of the shapes real articles carry.
const ParseCase kRealDates[] = {
    {"numeric zone and comment", "Tue, 15 Dec 2026 11:36:15 -0500 (EST)", utc(2026, 12, 15, 16, 36, 15)},
    {"GMT without weekday", "15 Dec 2026 16:36:15 GMT", utc(2026, 12, 15, 16, 36, 15)},
    {"east of UTC", "Mon, 3 Jun 2002 10:22:33 +0200", utc(2002, 6, 3, 8, 22, 33)},
    {"double blank and named comment", "Mon,  3 Jun 2002 10:22:33 +0200 (CEST)", utc(2002, 6, 3, 8, 22, 33)},
    {"comma without blank", "Mon,3 Jun 2002 10:22:33 CEST", utc(2002, 6, 3, 8, 22, 33)},
    {"missing seconds", "3 Jun 2002 10:22 +0200", utc(2002, 6, 3, 8, 22, 0)},
    {"two-digit year, obsolete zone", "Wed, 12 Feb 97 14:33:12 EST", utc(1997, 2, 12, 19, 33, 12)},
    {"daylight PDT", "Sun, 14 Jul 96 09:00:00 PDT", utc(1996, 7, 14, 16, 0, 0)},
    {"daylight EDT", "Fri, 01 Aug 2003 12:00:00 EDT", utc(2003, 8, 1, 16, 0, 0)},
    {"daylight BST", "Sat, 10 Jul 2004 20:00:00 BST", utc(2004, 7, 10, 19, 0, 0)},
    {"daylight NZDT", "Mon, 15 Nov 2010 08:00:00 NZDT", utc(2010, 11, 14, 19, 0, 0)},
    {"daylight EADT", "Wed, 4 Jan 2012 14:00:00 EADT", utc(2012, 1, 4, 3, 0, 0)},
    {"half-hour zone with comment", "Thu, 13 Feb 1969 23:32 -0330 (Newfoundland Time)",
     utc(1969, 2, 14, 3, 2, 0)},
    {"RFC example", "Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
    {"two-digit year, GMT", "21 Nov 97 09:55:06 GMT", utc(1997, 11, 21, 9, 55, 6)},
    {"west of UTC", "Fri, 21 Nov 1997 09:55:06 -0600", utc(1997, 11, 21, 15, 55, 6)},
    {"Z", "1 Jan 2030 00:00:00 Z", utc(2030, 1, 1, 0, 0, 0)},
    {"UT", "Mon, 25 Dec 2000 23:59:59 UT", utc(2000, 12, 25, 23, 59, 59)},
    {"zone with a colon", "Tue, 15 Dec 2026 11:36:15 +05:30", utc(2026, 12, 15, 6, 6, 15)},
    {"lower case names", "tue, 15 dec 2026 11:36:15 est", utc(2026, 12, 15, 16, 36, 15)},
    {"header line's CR", "Tue, 15 Dec 2026 11:36:15 EST\r", utc(2026, 12, 15, 16, 36, 15)},
    {"military letter", "Tue, 15 Dec 2026 11:36:15 A", utc(2026, 12, 15, 10, 36, 15)},
    {"unknown zone counts 0", "Tue, 15 Dec 2026 11:36:15 XYZ", utc(2026, 12, 15, 11, 36, 15)},
    {"GMT followed by an offset", "Tue, 15 Dec 2026 11:36:15 GMT +0100", utc(2026, 12, 15, 10, 36, 15)},
    {"offset then its zone name", "Tue, 15 Dec 2026 11:36:15 -0500 EST", utc(2026, 12, 15, 16, 36, 15)},
    {"zone past 27 hours ignored", "Tue, 15 Dec 2026 11:36:15 +2800", utc(2026, 12, 15, 11, 36, 15)},
    {"full month name, 99", "15 December 99 12:00", utc(1999, 12, 15, 12, 0, 0)},
    {"year 30 is 2030", "1 Jan 30 00:00:00", utc(2030, 1, 1, 0, 0, 0)},
    {"three-digit time", "15 Dec 2026 930 GMT", utc(2026, 12, 15, 9, 30, 0)},
    {"leading blanks", "   15 Dec 2026 10:00:00 GMT", utc(2026, 12, 15, 10, 0, 0)},
    {"zone moves across midnight", "1 Jan 2000 23:30 -0100", utc(2000, 1, 2, 0, 30, 0)},
};

// A refusal is the value 0, not a separate flag, so a caller cannot tell it from the instant 1 Jan
// 1970 00:00:00 UTC.
const ParseCase kGarbage[] = {
    {"empty", "", 0},
    {"one word", "garbage", 0},
    {"weekday only", "Tue,", 0},
    {"day only", "Tue, 15", 0},
    {"bad month", "Tue, 15 Foo 2026 10:00", 0},
    {"no time", "15 Dec 2026", 0},
    {"five-digit time", "15 Dec 2026 12345 GMT", 0},
    {"year 1900", "1 Jan 1900 00:00", 0},
    {"day 0", "0 Dec 2026 10:00", 0},
    {"day 32", "32 Dec 2026 10:00", 0},
    {"hour 25", "15 Dec 2026 25:00", 0},
    {"minute 61", "15 Dec 2026 10:61", 0},
    {"year not a number", "15 Dec abc 10:00", 0},
    {"time not a number", "15 Dec 2026 ab:cd", 0},
    {"time with letters", "15 Dec 2026 1a00", 0},
    {"time with an empty part", "15 Dec 2026 10:", 0},
    {"two weekdays", "Tue, Wed, 15 Dec 2026 10:00", 0},
};

// A zone's offset is subtracted from the written time: 11:36:15 -0500 is 16:36:15 UTC, and
// 11:36:15 +05:30 is 06:06:15 UTC. A zone that is unknown or out of range counts as 0 instead of
// spoiling the date. Two-digit years fall on both sides of 2000: 97 is 1997 while 30 is 2030.
TEST(Parsedate, ReadsRealWorldDates) {
    DateSite site;
    for (const ParseCase &c : kRealDates) EXPECT_EQ(parsedate(c.text), c.want) << c.why;
}

// Runs the whole table again under other host zones. A parser that read the fields as local time
// would be off by the host's offset here, yet pass under UTC0. The zones cover west and east, a
// half-hour offset, and daylight time in the northern and the southern summer.
TEST(Parsedate, FieldsAreUtcWhateverTheHostZone) {
    DateSite site;
    for (const char *tz : {"EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        DateSite::zone(tz);
        for (const ParseCase &c : kRealDates)
            EXPECT_EQ(parsedate(c.text), c.want) << c.why << " in " << tz;
    }
}

TEST(Parsedate, GarbageGivesZero) {
    DateSite site;
    for (const ParseCase &c : kGarbage) EXPECT_EQ(parsedate(c.text), c.want) << c.why;
    EXPECT_EQ(parsedate(nullptr), 0);
    // One unbroken run of digits, far longer than the 199 characters the parser reads, so neither
    // a blank nor the end of the text comes within its reach.
    std::string huge(100000, '9');
    EXPECT_EQ(parsedate(huge.c_str()), 0);
    std::string nul_cut("15 Dec 2026 10:00 GMT");
    // Index 11 is the blank after the year, so c_str() reads as "15 Dec 2026", the same text as
    // the "no time" row, though the string object still holds the rest.
    nul_cut[11] = 0;  // the text ends at its NUL: no time left
    EXPECT_EQ(parsedate(nul_cut.c_str()), 0);
}

// The value last parsed is kept: asking again, or for another text in
// between, gives each text its own value.
TEST(Parsedate, RepeatedAndAlternatingTextsKeepTheirValues) {
    DateSite site;
    for (const ParseCase &a : kRealDates) {
        // Takes every ordered pair, a row with itself included. Some rows differ only in their
        // last characters, such as "11:36:15 A" and "11:36:15 XYZ", so a kept value matched on
        // less than the whole text would give the wrong answer.
        for (const ParseCase &b : kRealDates) {
            EXPECT_EQ(parsedate(a.text), a.want) << a.why;
            EXPECT_EQ(parsedate(a.text), a.want) << a.why << ", again";
            // A refused text must give its own 0 and not the value kept from the text before it.
            EXPECT_EQ(parsedate(""), 0);
            EXPECT_EQ(parsedate(b.text), b.want) << b.why << " after " << a.why;
        }
    }
}

TEST(Parsedate, ReadsOnlyTheFirst199Characters) {
    DateSite site;
    std::string head = "15 Dec 2026 10:00:00";
    // head has 20 characters, so pad has 178 and the two make 198. The blank of " EST" is then
    // character 199 and its E is character 200, the first one not read.
    std::string pad(199 - head.size() - 1, ' ');
    EXPECT_EQ(parsedate((head + pad + " EST").c_str()), utc(2026, 12, 15, 10, 0, 0))
        << "a zone past the copy is not seen";
    // With the zone straight after the time, only blanks are cut off, and 10:00:00 EST gives
    // 15:00:00 UTC.
    EXPECT_EQ(parsedate((head + " EST" + pad).c_str()), utc(2026, 12, 15, 15, 0, 0));
}

// The sign of a POSIX zone string is the opposite of the one in the Date text: "IST-5:30" lies
// east and gives "+0530", which is 5 * 3600 + 30 * 60 = 19800 seconds. An offset of 0 is written
// as "GMT", not as "+0000".
TEST(DateZone, OffsetTextFollowsTheHostZone) {
    DateSite site;
    struct Case {
        const char *tz, *want;
        long east;
    };
    const Case cases[] = {
        {"IST-5:30", "+0530", 19800},
        {"EST5", "-0500", -18000},
        {"UTC0", "GMT", 0},
        {"NPT-5:45", "+0545", 20700},
    };
    for (const Case &c : cases) {
        DateSite::zone(c.tz);
        EXPECT_STREQ(lib_timezone(), c.want) << c.tz;
        // None of these zones has a daylight rule, so a single instant is enough to show the
        // offset.
        EXPECT_EQ(lib_gmt_to_local(1000000) - 1000000, c.east) << c.tz;
    }
}

TEST(DateZone, SettingOverridesAndRulesReloadOnlyAfterReset) {
    {
        // The setting's text is given back as it stands, in place of the "+0530" that the zone
        // would yield. The block ends this site, and so puts TZ back, before the next one saves
        // it.
        DateSite site("TIMEZONE_POST EST\n", "IST-5:30");
        EXPECT_STREQ(lib_timezone(), "EST");
    }
    DateSite site("", "IST-5:30");
    setenv("TZ", "EST5", 1);  // not seen until the rules are reloaded
    EXPECT_STREQ(lib_timezone(), "+0530");
    lib_tz_reset();
    EXPECT_STREQ(lib_timezone(), "-0500");
}

// Parses back a Date text written now (after an offset) and checks the
// instant it names, allowing for the clock passing a second boundary.
void expect_names_now(const char *text, long offset) {
    // offset moves the clock to the instant the text should name; for example -86400 would stand
    // for a text dated one day back.
    time_t now = time(nullptr) + offset;
    time_t got = parsedate(text);
    EXPECT_LE(std::labs(static_cast<long>(got - now)), 2L) << text;
}

// A Date text of the shape "[Wdy, ]d Mon yyyy hh:mm:ss zone", zone being
// GMT or a numeric offset.
bool date_shaped(const char *text, bool weekday) {
    struct tm tm = {};
    // strptime returns the first character it did not read, so on success rest is the blank and
    // the zone after the seconds.
    const char *rest = strptime(text, weekday ? "%a, %d %b %Y %H:%M:%S" : "%d %b %Y %H:%M:%S", &tm);
    // strptime may skip blanks before %d, so the first character is tested on its own when no
    // weekday is wanted.
    if (!rest || (!weekday && !isdigit(static_cast<unsigned char>(text[0])))) return false;
    if (strcmp(rest, " GMT") == 0) return true;
    // Six characters are a blank, a sign and four digits, as in " +0530".
    return strlen(rest) == 6 && rest[0] == ' ' && (rest[1] == '+' || rest[1] == '-') &&
           strspn(rest + 2, "0123456789") == 4;
}

TEST(DateText, ArticleDatesNameTheRightInstant) {
    for (const char *tz : {"UTC0", "IST-5:30", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        {
            // POST_OFFSET counts minutes: 30 moves lib_strdate by 1800 seconds. It leaves
            // lib_strdate2 and lib_email_date alone, as the offsets expected of them show.
            DateSite site("POST_OFFSET 30\n", tz);
            EXPECT_TRUE(date_shaped(lib_strdate(), false)) << lib_strdate();
            expect_names_now(lib_strdate(), 1800);
            // 60 days back can lie on the other side of a daylight change.
            EXPECT_TRUE(date_shaped(lib_strdate2(-5184000), false)) << lib_strdate2(-5184000);
            // 5184000 seconds are 60 days of 86400. The zone in the text must be the one in force
            // on that earlier day, or the instant comes out an hour off.
            expect_names_now(lib_strdate2(-5184000), -5184000);
            EXPECT_TRUE(date_shaped(lib_email_date(), true)) << lib_email_date();
            expect_names_now(lib_email_date(), 0);
        }
        DateSite site("DATE_DAY true\n", tz);
        EXPECT_TRUE(date_shaped(lib_strdate(), true)) << lib_strdate();
        expect_names_now(lib_strdate(), 0);
    }
}

TEST(DateText, CookieAndClockTexts) {
    // The host zone is 19800 seconds from UTC, so a cookie date written in local time would fail
    // the 2-second checks.
    DateSite site("", "IST-5:30");
    const char *c = cookie_date();
    struct tm tm = {};
    const char *end = strptime(c, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    ASSERT_NE(end, nullptr) << c;
    // strptime stops after the literal GMT, so a NUL here shows that nothing follows it.
    EXPECT_EQ(*end, 0) << c;
    // 2592000 seconds are 30 days, the lifetime cookie_date gives when none is asked for.
    EXPECT_LE(std::labs(static_cast<long>(timegm(&tm) - (time(nullptr) + 2592000))), 2L);
    ASSERT_NE(strptime(cookie_date_plus(-86400), "%a, %d-%b-%Y %H:%M:%S GMT", &tm), nullptr);
    EXPECT_LE(std::labs(static_cast<long>(timegm(&tm) - (time(nullptr) - 86400))), 2L);

    // 24 characters is the length of a ctime text without its line feed.
    EXPECT_EQ(strlen(lib_now()), 24u);
    const char *hour = lib_hour();
    EXPECT_TRUE(strlen(hour) == 5 && hour[2] == ':' && strspn(hour, "0123456789:") == 5) << hour;
    time_t t = lib_gmtime();
    EXPECT_EQ(lib_gmtimex(), t);
    EXPECT_EQ(lib_fixtime(12345), 12345);
}

// Pieces of "<second[$count][_slave].pidrandom@host>".
struct IdParts {
    // count and slave keep their lead character, as in "$1" and "_3", so an empty text means the
    // part is absent. tail and host are stored without the '.' and the '@' before them.
    std::string second, count, slave, tail, host;
};
bool split_id(const std::string &id, IdParts *p) {
    const char *hex = "0123456789abcdef";
    size_t at = id.find('@');
    if (id.size() < 4 || id[0] != '<' || id.back() != '>' || at == std::string::npos) return false;
    p->host = id.substr(at + 1, id.size() - at - 2);
    std::string local = id.substr(1, at - 1);
    // i is the place reached in local, moved on by take. The hex run ends by itself at '$', '_' or
    // '.', as none of them is a hex digit.
    size_t i = strspn(local.c_str(), hex);
    p->second = local.substr(0, i);
    // Takes an optional part. When its lead character is not at i, out stays empty and i stays
    // where it is, so the next part is looked for in the same place. The order of the calls
    // therefore fixes the order of the parts.
    auto take = [&](char lead, std::string *out) {
        out->clear();
        if (i >= local.size() || local[i] != lead) return;
        size_t n = strspn(local.c_str() + i + 1, "0123456789");
        *out = local.substr(i, n + 1);
        i += n + 1;
    };
    take('$', &p->count);
    take('_', &p->slave);
    if (i >= local.size() || local[i] != '.') return false;
    p->tail = local.substr(i + 1);
    return !p->second.empty() && !p->tail.empty() &&
           strspn(p->tail.c_str(), hex) == p->tail.size();
}

// Three ids made within one second, the first of its second (retried when a
// second boundary falls between them: the retry starts the count anew, as
// the first id of a process does, else its first id would carry the count
// of the second the failed try ended in).
void three_ids(std::string ids[3]) {
    // When no try succeeds, ids keeps the last set, and the caller's own checks report it.
    for (int tries = 0; tries < 5; tries++) {
        lib_msgid_reset();
        for (int i = 0; i < 3; i++) ids[i] = lib_messageid();
        IdParts a, c;
        // Comparing the first id with the third is enough, since the one between them was made
        // between their times.
        if (split_id(ids[0], &a) && split_id(ids[2], &c) && a.second == c.second) return;
    }
}

TEST(MessageId, CountWithinASecondThenSlaveSuffix) {
    DateSite site;
    std::string ids[3];
    three_ids(ids);
    IdParts p[3];
    for (int i = 0; i < 3; i++) ASSERT_TRUE(split_id(ids[i], &p[i])) << ids[i];
    EXPECT_EQ(p[0].count, "");
    EXPECT_EQ(p[1].count, "$1");
    EXPECT_EQ(p[2].count, "$2");
    for (int i = 1; i < 3; i++) {
        EXPECT_EQ(p[i].second, p[0].second);
        EXPECT_EQ(p[i].tail, p[0].tail) << "only the count differs";
        EXPECT_EQ(p[i].slave, "");
    }
    EXPECT_EQ(p[0].host, "news.example.com");
    char pid_hex[32];
    snprintf(pid_hex, sizeof pid_hex, "%x", static_cast<unsigned>(getpid()));
    // The process id in hex has no leading zeros, so the tail's length varies with it; eight more
    // hex digits follow.
    EXPECT_EQ(p[0].tail.size(), strlen(pid_hex) + 8);
    EXPECT_EQ(p[0].tail.compare(0, strlen(pid_hex), pid_hex), 0);

    // From here on each id also names the slave. The second id is looked at because the first of a
    // second carries no count.
    hook_slave_n = 3;
    three_ids(ids);
    ASSERT_TRUE(split_id(ids[1], &p[1])) << ids[1];
    EXPECT_FALSE(p[1].count.empty()) << "the count goes on within the second";
    EXPECT_EQ(p[1].slave, "_3");
    // The count must come directly before the slave part, and that directly before the '.'.
    EXPECT_NE(ids[1].find(p[1].count + "_3."), std::string::npos) << ids[1];
}

TEST(MessageId, HostPart) {
    DateSite site("MYNAME news.example.com\n");
    struct Case {
        const char *why, *stamp, *domain_name, *want;
    };
    // In order: a stamp, once seen, stays until another replaces it.
    const Case cases[] = {
        {"MYNAME", nullptr, nullptr, "news.example.com"},
        {"stamp cut at |", "stamp.example.net|other", nullptr, "stamp.example.net"},
        {"stamp cut at !", "path.example.org!not-for-mail", nullptr, "path.example.org"},
        {"stamp kept after it is unset", "", nullptr, "path.example.org"},
        {"stamp without a dot", "localstamp", nullptr, "news.example.com"},
        {"virtual domain's name", nullptr, "virt.example.org", "virt.example.org"},
        {"domain name without a dot", nullptr, "virt", "news.example.com"},
    };
    // A name serves as host only when it has a dot; otherwise MYNAME is used. A stamp is first cut
    // at '|' or '!'. The rows share the stamp the library remembers, so moving one changes what
    // the rows after it expect.
    for (const Case &c : cases) {
        hook_dom_stamp = c.stamp;
        hook_dom_myname = c.domain_name;
        IdParts p;
        std::string id = lib_messageid();
        ASSERT_TRUE(split_id(id, &p)) << c.why << ": " << id;
        EXPECT_EQ(p.host, c.want) << c.why;
    }
}

TEST(MessageId, UniqueWithinAProcess) {
    DateSite site;
    std::set<std::string> seen;
    // The loop makes many ids in one second, so the count has to keep them apart. The set drops
    // repeats, and a smaller size shows one.
    for (int i = 0; i < 20000; i++) seen.insert(lib_messageid());
    EXPECT_EQ(seen.size(), 20000u);
}

// Each child makes its first ids and sends them back through a pipe.
std::string ids_from_child(int count) {
    // Without a pipe the result is empty, and the caller's check of the line count reports it.
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        for (int i = 0; i < count; i++) out += std::string(lib_messageid()) + "\n";
        ssize_t w = write(fds[1], out.data(), out.size());
        // _exit skips the exit handlers and the stdio buffers copied by fork; with exit, test
        // output still buffered could be printed twice.
        _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    // The parent must give up its own write end, or read would never see the end of the data and
    // the loop would hang.
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

TEST(MessageId, ProcessesStartedInTheSameSecondDiffer) {
    DateSite site;
    for (int tries = 0; tries < 5; tries++) {
        // Both children begin with copies of the same parent memory, so whatever the parent
        // already held for making ids is alike in both.
        std::string a = ids_from_child(3), b = ids_from_child(3);
        std::set<std::string> all;
        std::string seconds;
        size_t lines = 0;
        for (const std::string *text : {&a, &b}) {
            size_t at = 0, nl;
            while ((nl = text->find('\n', at)) != std::string::npos) {
                std::string id = text->substr(at, nl - at);
                IdParts p;
                ASSERT_TRUE(split_id(id, &p)) << id;
                if (seconds.empty()) seconds = p.second;
                // "mixed" is not a hex text, so no later second can equal it, and the mark stays
                // until the end of this try.
                if (p.second != seconds) seconds = "mixed";
                all.insert(id);
                lines++;
                at = nl + 1;
            }
        }
        ASSERT_EQ(lines, 6u);
        if (seconds == "mixed") continue;  // a second boundary fell between them: again
        EXPECT_EQ(all.size(), 6u) << a << b;
        return;
    }
    FAIL() << "never got two children into one second";
}

TEST(DateClock, SleepsLastAboutAsAsked) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // 20 ms and 10 ms make 30; the limit of 29 leaves room for rounding. There is no upper limit,
    // because a busy machine may wake the process late. The monotonic clock is not moved when the
    // time of day is set.
    lib_msleep(20);
    lib_usleep(10000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(ms, 29.0);
    EXPECT_GE(my_clock(), 0);
}

}  // namespace
