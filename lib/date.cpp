// date.cpp: clock, local zone, Date texts, the Date parser and Message-IDs.
//
// Time is converted with the _r forms and timegm only: the parsed fields are
// UTC once the zone is applied, whatever zone the host runs in. The zone
// rules are loaded (tzset) at the first lib_tzinit and again after
// lib_tz_reset; the local offset is taken from the current local time on
// every use, so it follows daylight-saving changes. The current time is
// always lib_time's, so a test's shift moves the Date texts with lib_gmtime.
// Message-ID uniqueness: within a process the (second, count) pair never
// repeats, the count restarting each new second and the second never going
// back when the clock does; across processes the process id and a random
// value drawn per process tell them apart, even when two start in the same
// second or a process id comes round again.
#include "lib/date.h"

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/hooks.h"
#include "lib/vopal.h"
#include "lib/words.h"

namespace {

constexpr int kDateBuf = 69;        // date texts: at most 68 characters
constexpr int kZoneBuf = 400;       // TIMEZONE_POST can hold a whole settings value
constexpr int kHostBuf = 201;       // lib_hostnamex: at most 200 characters
constexpr int kMsgIdBuf = 299;      // Message-IDs: at most 298 characters
constexpr int kDateCopy = 200;      // parsedate works on the first 199 characters
constexpr int kZoneNameMax = 30;
constexpr int kTimeTokenMax = 190;
constexpr long kZoneLimit = 97200;  // 27 hours: a zone beyond it is taken as a typo
constexpr long kCookieLife = 2592000;  // 30 days

time_t kept_now;
bool tz_loaded;
long local_west;  // seconds west of UTC, from the last lib_tzinit

char zone_buf[kZoneBuf];
char strdate_buf[kDateBuf];
char strdate2_buf[kDateBuf];
char email_buf[kDateBuf];
char hour_buf[16];
char now_buf[32];
char cookie_buf[kDateBuf];
char host_buf[kHostBuf];
char msgid_buf[kMsgIdBuf];

time_t msgid_second = -1;  // second of the last id
int msgid_count;           // ids already made in that second
pid_t msgid_pid = -1;      // process the random value was drawn for
uint32_t msgid_random;

const char *const kMonthName[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kMonthRead[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
const char *const kDayName[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Zone names of Date values, minutes west of UTC (negative: east). The
// daylight-time names (bst, ndt, adt, edt, cdt, mdt, pdt, ydt, akdt, hadt,
// ces, cest, mezt, msd, wadt, cadt, eadt, nzdt) carry their summer offset.
struct ZoneName {
    const char *name;
    int west;
};
const ZoneName kZones[] = {
    {"gmt", 0},     {"ut", 0},      {"utc", 0},     {"cut", 0},     {"z", 0},
    {"wet", 0},     {"bst", -60},   {"nst", 210},   {"ndt", 150},   {"ast", 240},
    {"adt", 180},   {"est", 300},   {"edt", 240},   {"cst", 360},   {"cdt", 300},
    {"mst", 420},   {"mdt", 360},   {"pst", 480},   {"pdt", 420},   {"yst", 540},
    {"ydt", 480},   {"akst", 540},  {"akdt", 480},  {"hst", 600},   {"hast", 600},
    {"hadt", 540},  {"ces", -120},  {"cest", -120}, {"mez", -60},   {"mezt", -120},
    {"cet", -60},   {"met", -60},   {"eet", -120},  {"msk", -180},  {"msd", -240},
    {"wast", -480}, {"wadt", -540}, {"hkt", -480},  {"cct", -480},  {"jst", -540},
    {"kst", -540},  {"kdt", -600},  {"cast", -570}, {"cadt", -630}, {"east", -600},
    {"eadt", -660}, {"nzst", -720}, {"nzdt", -780},
};

bool local_tm(time_t t, struct tm *out) { return localtime_r(&t, out) != nullptr; }

// Zone text for a local broken-down time: the TIMEZONE_POST setting when
// set, else "GMT" or the offset east of UTC as "+hhmm" / "-hhmm".
const char *zone_text(long east) {
    const char *set = config_get(C_TIMEZONE_POST);
    if (*set) {
        lprintf(zone_buf, sizeof zone_buf, "%s", set);
        return zone_buf;
    }
    if (east == 0) return "GMT";
    long a = east < 0 ? -east : east;
    lprintf(zone_buf, sizeof zone_buf, "%c%02ld%02ld", east < 0 ? '-' : '+', a / 3600,
            (a % 3600) / 60);
    return zone_buf;
}

void format_date(char *buf, const struct tm &tm, const char *zone, bool weekday) {
    if (weekday)
        lprintf(buf, kDateBuf, "%s, %d %s %d %02d:%02d:%02d %s", kDayName[tm.tm_wday],
                tm.tm_mday, kMonthName[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec, zone);
    else
        lprintf(buf, kDateBuf, "%d %s %d %02d:%02d:%02d %s", tm.tm_mday, kMonthName[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

long setting_number(int key) {
    const char *v = config_get(key);
    long n = 0;
    std::from_chars(v + (*v == '+'), v + strlen(v), n);
    return n;
}

void sleep_ns(long long ns) {
    if (ns <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    nanosleep(&ts, nullptr);
}

// Per-process random part of Message-IDs. getrandom without blocking: early
// at boot the pool may not be ready, and then the clock's nanoseconds stand in
// (the process id already separates processes running at once).
uint32_t draw_random() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16);
}

// The host part of a new Message-ID.
void msgid_host(char *host, int size) {
    lprintf(host, size, "%s", lib_hostnamex());
    char *cut = strchr(host, '|');
    if (!cut) cut = strchr(host, '!');
    if (cut) *cut = 0;
    const char *global = config_get(C_MYNAME);
    const char *domain = lib_hooks.dom_ini_get(C_MYNAME);
    if (domain && strcmp(domain, global) != 0) lprintf(host, size, "%s", domain);
    if (!strchr(host, '.')) lprintf(host, size, "%s", global);
}

// ---- parsedate's pieces --------------------------------------------------------

// strtok over a copy: each call takes the next run of non-separators.
struct Tokens {
    char *p;
    char *next(const char *seps) {
        p += strspn(p, seps);
        if (!*p) return nullptr;
        char *start = p;
        p += strcspn(p, seps);
        if (*p) *p++ = 0;
        return start;
    }
};
// CR counts as a blank: header values often still carry it.
constexpr const char *kFirstSeps = ", \t\n\r";
constexpr const char *kSeps = " \t\n\r";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of p; -1 when there are none or they overflow.
int digits_value(const char *p, const char *end) {
    const char *q = p;
    while (q < end && is_digit(*q)) q++;
    int v = 0;
    if (q == p || std::from_chars(p, q, v).ec != std::errc()) return -1;
    return v;
}

// Time reader: "h:m[:s]" or 2, 3 or 4 digits ("09", "930", "0930"). 1/0.
int get_hour(const char *token, int *hours, int *minutes, int *seconds) {
    *hours = *minutes = *seconds = 0;
    size_t len = strnlen(token, kTimeTokenMax + 1);
    if (len > kTimeTokenMax) return 0;
    const char *end = token + len;
    const char *colon = strchr(token, ':');
    if (colon) {
        const char *colon2 = strchr(colon + 1, ':');
        *hours = digits_value(token, colon);
        *minutes = digits_value(colon + 1, colon2 ? colon2 : end);
        if (colon2) *seconds = digits_value(colon2 + 1, end);
        return *hours >= 0 && *minutes >= 0 && *seconds >= 0;
    }
    for (const char *p = token; p < end; p++)
        if (!is_digit(*p)) return 0;
    switch (len) {
        case 2: *hours = (token[0] - '0') * 10 + (token[1] - '0'); return 1;
        case 3:
            *hours = token[0] - '0';
            *minutes = (token[1] - '0') * 10 + (token[2] - '0');
            return 1;
        case 4:
            *hours = (token[0] - '0') * 10 + (token[1] - '0');
            *minutes = (token[2] - '0') * 10 + (token[3] - '0');
            return 1;
        default: return 0;
    }
}

// Seconds to add to local fields to get UTC for a zone name or letter; 0
// for a name not known.
long tzone_find(const char *name) {
    char lc[kZoneNameMax + 1];
    int len = 0;
    for (; len < kZoneNameMax && name[len]; len++)
        lc[len] = static_cast<char>(tolower(static_cast<unsigned char>(name[len])));
    lc[len] = 0;
    if (len == 1) {  // military zones
        if (lc[0] >= 'a' && lc[0] <= 'm') return -3600L * (lc[0] - 'a' + 1);
        if (lc[0] >= 'n' && lc[0] <= 'y') return 3600L * (lc[0] - 'm');
        return 0;
    }
    for (const ZoneName &z : kZones)
        if (strcmp(z.name, lc) == 0) return z.west * 60L;
    return 0;
}

// Zone value of a token: "+0100" gives -3600, "-0500" and "EST" 18000.
long get_zone(const char *token) {
    const char *p = token;
    int sign = 1;
    if (*p == '+') p++;
    if (*p == '-') {
        sign = -1;
        p++;
    }
    if (!is_digit(*p)) return tzone_find(p);
    int h, m, s;
    if (!get_hour(p, &h, &m, &s)) return 0;
    return -sign * (h * 3600L + m * 60L + s);
}

int month_of(const char *token) {
    if (strlen(token) < 3) return -1;
    for (int i = 0; i < 12; i++)
        if (strncmpnc(token, kMonthRead[i], 3) == 0) return i;
    return -1;
}

// Year token as years since 1900: two digits below 50 are 20xx, a full year
// loses 1900; -1 when the token holds no number or reads as 1900.
int year_of(const char *token) {
    int y = digits_value(token, token + strlen(token));
    if (y < 0) return -1;
    if (y < 50) y += 100;
    else if (y > 200) y -= 1900;
    return y == 0 ? -1 : y;
}

}  // namespace

// ---- Clock -------------------------------------------------------------------

time_t lib_gmtime() {
    kept_now = lib_time();
    return kept_now;
}

time_t lib_gmtimex() { return kept_now; }
time_t lib_fixtime(time_t t) { return t; }
long my_clock() { return static_cast<long>(clock()); }
void lib_sleep(int seconds) { sleep_ns(seconds * 1000000000LL); }
void lib_msleep(int milliseconds) { sleep_ns(milliseconds * 1000LL * 1000LL); }
void lib_usleep(int microseconds) { sleep_ns(microseconds * 1000LL); }

// ---- Time zone ---------------------------------------------------------------

void lib_tzinit() {
    if (!tz_loaded) {
        tzset();
        tz_loaded = true;
    }
    struct tm tm;
    if (local_tm(lib_time(), &tm)) local_west = -tm.tm_gmtoff;
}

void lib_tz_reset() { tz_loaded = false; }

time_t lib_gmt_to_local(time_t t) {
    lib_tzinit();
    return t - local_west;
}

const char *lib_timezone() {
    time_t now = lib_time();
    return zone_text(static_cast<long>(lib_gmt_to_local(now) - now));
}

// ---- Date texts ----------------------------------------------------------------

const char *lib_strdate() {
    lib_tzinit();
    struct tm tm;
    if (!local_tm(lib_time() + 60 * setting_number(C_POST_OFFSET), &tm)) {
        lprintf(strdate_buf, sizeof strdate_buf, "LOCALTIMEnull");
        return strdate_buf;
    }
    // The zone of the stamped moment itself, which POST_OFFSET may carry
    // across a daylight-saving change.
    format_date(strdate_buf, tm, zone_text(tm.tm_gmtoff), config_true(C_DATE_DAY));
    return strdate_buf;
}

const char *lib_strdate2(long offset) {
    lib_tzinit();
    struct tm tm;
    if (!local_tm(lib_time() + offset, &tm))
        vopal_exit("localtime call failed, check system time settings", __FILE__, __LINE__);
    format_date(strdate2_buf, tm, zone_text(tm.tm_gmtoff), false);
    return strdate2_buf;
}

const char *lib_email_date() {
    lib_tzinit();
    time_t now = lib_time();
    struct tm tm;
    if (local_tm(now, &tm)) {
        format_date(email_buf, tm, zone_text(tm.tm_gmtoff), true);
    } else {
        gmtime_r(&now, &tm);
        format_date(email_buf, tm, "GMT", true);
    }
    return email_buf;
}

const char *lib_hour() {
    lib_tzinit();
    struct tm tm = {};
    local_tm(lib_time(), &tm);
    lprintf(hour_buf, sizeof hour_buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return hour_buf;
}

const char *lib_now() {
    lib_tzinit();
    time_t now = lib_time();
    char full[64];
    if (!ctime_r(&now, full)) full[0] = 0;
    ncpy(now_buf, full, 24);
    return now_buf;
}

const char *cookie_date() { return cookie_date_plus(kCookieLife); }

const char *cookie_date_plus(long seconds) {
    time_t t = lib_time() + seconds;
    struct tm tm = {};
    gmtime_r(&t, &tm);
    lprintf(cookie_buf, sizeof cookie_buf, "%s, %d-%s-%d %02d:%02d:%02d GMT", kDayName[tm.tm_wday],
            tm.tm_mday, kMonthName[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
            tm.tm_sec);
    return cookie_buf;
}

// ---- Host name and Message-IDs -----------------------------------------------

const char *lib_hostnamex() {
    if (!host_buf[0]) lprintf(host_buf, sizeof host_buf, "%s", config_get(C_MYNAME));
    const char *stamp = lib_hooks.dom_ini_get(C_STAMP_PATH);
    if (stamp && *stamp) lprintf(host_buf, sizeof host_buf, "%s", stamp);
    return host_buf;
}

const char *lib_messageid() {
    time_t now = lib_time();
    if (now <= msgid_second) {  // same second, or the clock went back
        msgid_count++;
    } else {
        msgid_second = now;
        msgid_count = 0;
    }
    pid_t pid = getpid();
    if (pid != msgid_pid) {  // first id, or a forked child
        msgid_pid = pid;
        msgid_random = draw_random();
    }
    char host[kHostBuf];
    msgid_host(host, sizeof host);
    char suffix[16] = "";
    if (lib_hooks.slave_n() > 0) lprintf(suffix, sizeof suffix, "_%d", lib_hooks.slave_n());
    char count[16] = "";
    if (msgid_count > 0) lprintf(count, sizeof count, "$%d", msgid_count);
    lprintf(msgid_buf, sizeof msgid_buf, "<%lx%s%s.%x%08x@%s>",
            static_cast<unsigned long>(msgid_second), count, suffix,
            static_cast<unsigned>(pid), msgid_random, host);
    return msgid_buf;
}

void lib_msgid_reset() {
    host_buf[0] = '\0';
    msgid_second = -1;
    msgid_count = 0;
    msgid_pid = -1;
}

// ---- Parsing -------------------------------------------------------------------

namespace {
time_t parse_copy(char *copy) {
    Tokens tok{copy};
    const char *t = tok.next(kFirstSeps);
    if (t && !is_digit(*t)) t = tok.next(kSeps);  // a weekday
    if (!t) return 0;
    int day = digits_value(t, t + strlen(t));
    if (day < 1 || day > 31) return 0;
    t = tok.next(kSeps);
    int month = t ? month_of(t) : -1;
    if (month < 0) return 0;
    t = tok.next(kSeps);
    int year = t ? year_of(t) : -1;
    if (year < 0) return 0;
    t = tok.next(kSeps);
    int hour, minute, second;
    if (!t || !get_hour(t, &hour, &minute, &second)) return 0;
    if (hour > 23 || minute > 59 || second > 60) return 0;

    long zone = 0;
    if ((t = tok.next(kSeps))) {
        zone = get_zone(t);
        // "GMT +0100" adds the offset to the name; in "-0500 EST" the name
        // only repeats the number and must not count twice.
        bool named = !is_digit(t[*t == '+' || *t == '-' ? 1 : 0]);
        if (named && (t = tok.next(kSeps))) zone += get_zone(t);
    }
    if (zone > kZoneLimit || zone < -kZoneLimit) zone = 0;

    struct tm tm = {};
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year;
    tm.tm_hour = hour + static_cast<int>(zone / 3600);
    tm.tm_min = minute + static_cast<int>((zone % 3600) / 60);
    tm.tm_sec = second;
    return timegm(&tm);
}
}  // namespace

time_t parsedate(const char *text) {
    if (!text) return 0;
    char copy[kDateCopy];
    size_t n = strnlen(text, kDateCopy - 1);
    memcpy(copy, text, n);
    copy[n] = '\0';
    if (n == 0) return 0;  // no date (an absent Expires): nothing to parse, nor to keep
    // One article's Date is parsed for its age and again for its history
    // line: the last text and its value are kept (per thread).
    thread_local char last[kDateCopy] = "";
    thread_local time_t last_value = 0;
    if (strcmp(copy, last) == 0) return last_value;
    memcpy(last, copy, n + 1);  // before the parse, which cuts the copy into words
    last_value = parse_copy(copy);
    return last_value;
}

