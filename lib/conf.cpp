// conf.cpp: the settings file loader and the settings store.
//
// The file: one key word and its value per line; the key is the first word,
// upper-cased; "#" starts a comment. The store: one value pointer and one
// boolean per key, indexed by the C_ enumerator. Text handed out by
// config_get stays readable for the life of the process: a reload keeps every
// earlier value copy (reusing it when the text is unchanged).
// Loading starts on the first read; a missing or empty file at the first load
// ends the process (status 1, message on standard output, since no log exists
// yet); at a reload it keeps the running settings and logs an error.
#include "lib/conf.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "lib/memdebug.h"

namespace {

// File words in enumeration order; five differ from their enumerator's name
// (PATH_STAMP, REBUILD_FAST, NNTP_FEEDER, POST_INGOREDUP, PART_FAST_BUGGY).
const char *const conf_name[] = {
    "EXPIRE_AT", "MYNAME", "CONFIG", "HISTORY", "SPOOL", "LOGLVL", "WORKAREA", "LOGDIR",
    "DEBUG", "LIFE", "MANAGER", "MODE", "MAIL", "SENDMAIL", "FROM", "EXPIRE_CHUNK", "CONFIRM",
    "WORKAREA_MIN", "HISTORY_MIN", "SPOOL_MIN", "DF", "REPORT", "DISKSPACE", "TOO_OLD",
    "TIMEZONE", "NODNS", "PORT", "NNTP_USER", "NNTP_PASS", "LOGUSE", "CACHEDONLY",
    "DEBUG_STORE", "FEED_READER", "DEBUG_ROTATE", "MEMDEBUG", "LOGDIR_MIN", "CACHEDALL",
    "TIMEOUT", "HEAD_CACHE", "HEAD_LIMIT", "ACTIVE_STATIC", "POSTONLY", "ITEM_MAX", "LIST_MIN",
    "OPEN_RETRY", "DB_MAX", "NNTP_BIGREJECT", "NOSTREAM", "NNTP_SLOW", "NNTP_BIGREJECT2",
    "DB_INDEX", "IHAVE_GUESS", "DB_QIO", "UPGRADE", "DIRFAST", "NNTP_ZERO", "OPEN_BLOCK",
    "NNTP_XPOSTING", "UPDATE_GROUPS1", "UPDATE_GROUPS2", "UPDATE_GROUPS3", "NOSPACECHECK",
    "NNTP_LOGOFF", "NWSERVER", "CHAN_NOBUFF", "SEND_AT", "SEND_LATER", "LIST_READONLY",
    "SUCK_BATCHN", "SUCK_BATCHSIZE", "CANCEL_ANYONE", "CANCEL_USERS", "MAX_SPEED",
    "NNTP_ANYBLOCK", "REPLICATE", "EXPIRE_FAST", "EXPIRE_MINUTES", "HIDE_QUEUE",
    "SUCK_REQUEUE", "GROUPS_AT", "XOVER_CACHE", "BODY_CHUNK", "SUCK_TIMEOUT", "EXPIRE_BITS",
    "NO_NEWNEWS", "AUTH_CASE", "NNTP_BLOCK", "FTS_DIR", "FTS_EXPIRE", "EXPIRE_SMALL",
    "NOCONTROL", "SUCK_STREAM", "EXPIRE_DELAY", "MAIL_FROM", "LOG_AGAIN", "LOG_NNTP",
    "LOG_INLINE", "POST_ROUTE", "PIDENT", "MAX_OUT", "ORG_REPLACE", "ORG", "OUT_SIZE",
    "POST_LOG", "SUCK_UUCP", "UUCP_CRLF", "TCP_NODELAY", "IN_SIZE", "STR_START",
    "DB_FLUSH_EVERY", "DB_FLUSH_N", "ATEXIT_DISABLE", "DB_RAW_CACHE", "PGP", "SPOOL2",
    "SPOOL3", "SPOOL4", "SPOOL5", "SPOOL6", "SPOOL7", "SPOOL8", "DISKSPACE2", "DISKSPACE3",
    "DISKSPACE4", "DISKSPACE5", "DISKSPACE6", "DISKSPACE7", "DISKSPACE8", "XOVER_EXTRA1",
    "XOVER_EXTRA2", "EXPIRE_MIN", "XOVER_ONDEMAND", "SPOOL_FREE", "BUCKET_SIZE", "SORT_CHUNK",
    "DEBUG_ROTATE_IN", "DEBUG_ROTATE_OUT", "PATH_STAMP", "AUTOEXPIRE", "DF_COLUMN", "BIG_SIZE",
    "INDEX_BLOCKS", "DB_INDEX_CACHE", "DB_DIR_CACHE", "LIVE_NOSTREAM", "NT_DOMAIN",
    "EXPIRE_ANY", "XOVER_DIR", "MCACHE_DISABLE", "SUCK_MAXOLD", "NON_ASCII", "LOG_IHAVE",
    "SLAVE_PORTS", "SLAVE_N", "SLAVE_FEED", "ACCESS_TWICE", "POST_NOSUCK", "SUCK_DISABLE",
    "CONVERT_ADD", "INN_BUG", "SLAVE_RESTART", "REBUILD_FAST", "CONVERT_FEED", "FEED_ALLOW",
    "IHAVE_NOCLOSE", "AUTODIAL", "PGPPATH", "CACHE_ONXOVER", "SUCK_MAXGROUPS", "USER_SINGLE",
    "STRIP_AUTH", "STRIP_POSTING_HOST", "POST_REC", "AUTH_DLL", "GROUP_DLL", "UUCP_BINARY",
    "CONFIRM_BODY", "NEWNEWS_USERS", "XOVER_MOVED", "BIND_IN", "BIND_OUT", "NOFLUSHRETRY",
    "STRIP_PATH", "REJECT_ADDHIST", "DEBUG_MEM", "INDEX_MAP", "INDEX_BUFFER", "TIMING",
    "RAS_LIST", "RAS_NUMBER", "RAS_USERNAME", "RAS_PASSWORD", "RAS_ENTRY", "RAS_DOMAIN",
    "LIVE_STREAM", "EMPTY_ONGROUP", "FEED_BUG", "LIVE_TIMEOUT", "IHAVE_BUG", "SPAM_STOP",
    "SPAM_TEST", "SPAM_KEEPN", "SPAM_DUP_TOTAL", "SPAM_DUP_CROSS", "SPAM_DUP_HITS",
    "SPAM_FROM_CROSS", "SPAM_FROM_HITS", "SPAM_HOST", "SPAM_FROM_TOTAL", "NNTP_FEEDER",
    "NNTP_SUCK2", "NNTP_SUCK3", "NNTP_SUCK4", "NNTP_SUCK5", "NNTP_SUCK6", "NNTP_SUCK7",
    "NNTP_SUCK8", "NNTP_SUCK9", "NNTP_SUCK10", "NNTP_SUCK11", "NNTP_SUCK12", "NNTP_SUCK13",
    "NNTP_SUCK14", "NNTP_SUCK15", "NNTP_SUCK16", "NNTP_SUCK17", "NNTP_SUCK18", "NNTP_SUCK19",
    "NNTP_SUCK20", "NNTP_SUCK21", "NNTP_SUCK22", "NNTP_SUCK23", "NNTP_SUCK24", "NNTP_SUCK25",
    "NNTP_SUCK26", "NNTP_SUCK27", "NNTP_SUCK28", "NNTP_SUCK29", "NNTP_SUCK30", "UPDATE_AT",
    "UPDATE_AT2", "UPDATE_AT3", "UPDATE_AT4", "UPDATE_AT5", "UPDATE_AT6", "UPDATE_AT7",
    "UPDATE_AT8", "UPDATE_AT9", "UPDATE_AT10", "UPDATE_AT11", "UPDATE_AT12", "UPDATE_AT13",
    "UPDATE_AT14", "UPDATE_AT15", "UPDATE_AT16", "UPDATE_AT17", "UPDATE_AT18", "UPDATE_AT19",
    "UPDATE_AT20", "UPDATE_AT21", "UPDATE_AT22", "UPDATE_AT23", "UPDATE_AT24", "UPDATE_AT25",
    "UPDATE_AT26", "UPDATE_AT27", "UPDATE_AT28", "UPDATE_AT29", "UPDATE_AT30", "SPOOL_HASH",
    "XOVER_HASH", "FEED_TESTING", "NIDXBF", "IHAVE_TIMEOUT", "GROUP_SETEND", "ALLOW_WORLD",
    "CONTROL_ME", "SUCK_PERCENT", "XOVER_DISABLE", "XHDR_DISABLE", "TCP_WRAPLF",
    "CANCEL_STORE", "SORT_LASTMB", "SORT_FREQ", "LOG_SYSTEM", "LOG_FILES", "SORT_SIZE",
    "HIST_DEBUG", "UUCP_SIMPLE", "DONT_SLEEP", "IHAVE_ACCESS", "SPAM_NOHOST_REJECT",
    "AUTH_NOGROUP", "AUTH_NETSCAPE", "CHAN_LOGALL", "TAKETHIS_FAIL", "CACHE_ONGROUP",
    "STRINGS_STATIC", "ME_CONTINUE", "LIVE_SPOOL_SLOW", "SPAM_DEBUG", "MODERATED_NOCHECK",
    "SUCK_CLOSE", "AUTH_SHOWPROT", "AUTH_NS4", "POST_ADDHEAD1", "POST_ADDHEAD2",
    "POST_ADDHEAD3", "AUTH_GROUPFILE", "READONLY_ID", "READONLY_N", "VMGRSVC_PORT",
    "ANON_POSTING_HOST", "ITEM_ADD", "SPAM_LOCALONLY", "CANCEL_DISABLE", "APPROVED_MANUAL",
    "CONCURRENT_LIMIT", "SPAM_LINES", "SPAM_ALLOWHOSTS", "SPAM_ALLOWIHAVE", "MAIL_BOUNCE",
    "AUTH_EXTERN", "AUTH_NOSYSTEM", "AUTH_LIB", "VMGRSVC_DEBUG", "VMGRCGI_DEBUG", "DB_SPLIT",
    "AUTH_POPHOST", "DB_SPLIT_SIZE", "POST_NOTRACE", "UUCP_UNCACHED", "CHECKGROUPS_EMAIL",
    "ACCESS_FORWARD", "ACCESS_FORWARD_ALL", "INDEX_NBUFFER", "BUCKET_NOFILL", "REJECT_EMPTY",
    "APPROVED_AUTO", "HISTORY_CHUNK", "MAX_GROUPS", "AUTH_VIRTUAL_IP", "AUTH_VIRTUAL_USER",
    "XOVER_WRITE_CACHE", "RETRY_441", "XREF_ALWAYS", "INPATHS", "CANCEL_REJECT",
    "CANCEL_REJECT_AFTER", "BUCKET_ITEMS", "LOG_ROTATE_NOSTART", "SUCK_LATER", "USE_SMTP",
    "DB_GET_BUG", "AUTH_STRIP_DOMAIN", "IDENT_TIMEOUT", "LOG_OUT_ONLY", "MAX_OUT_TOTAL",
    "BUCKET_FILL", "EXPIRE_QUANTA", "AUTH_POPCACHE", "NOCACHED_SUBJECT", "SUCK_FILE1",
    "SUCK_FILE2", "SUCK_FILE3", "SUCK_FILE4", "GUP_TO", "GUP_AT", "GUP_MASK", "GUP_ADD",
    "GUP_SITE", "TIMEZONE_POST", "LOG_ONEFILE", "LOG_NO_IN", "LOG_NO_OUT", "SPAM_ALLOWGROUPS",
    "POSTING_HOST_NUMBER", "HISTORY_MOVED", "FEED_NRETRY", "LIVE_DELAY", "HEADER_GROUPS",
    "HEADER_CHAN_N", "HEADER_EXPIRE", "HEADER_BODY_MB", "HEADER_PATH", "HEADER_HOST",
    "SPAM_NPOST", "HEADER_PREFETCH", "HEADER_TIMEOUT", "SUCK_UUCP_FASTER", "LOG_IGNORE",
    "CACHE_ONNEWNEWS", "SHOWUSERS_BYUSER", "POST_INGOREDUP", "DB_SORT_PILES", "DB_SORT",
    "PURGE_SEEK", "AUTH_LOGIN_MAX", "SPOOL9", "SPOOL10", "SPOOL11", "SPOOL12", "SPOOL13",
    "SPOOL14", "SPOOL15", "SPOOL16", "SPOOL17", "SPOOL18", "SPOOL19", "SPOOL20", "SPOOL21",
    "SPOOL22", "SPOOL23", "SPOOL24", "SPOOL25", "SPOOL26", "SPOOL27", "SPOOL28", "SPOOL29",
    "SPOOL30", "DISKSPACE9", "DISKSPACE10", "DISKSPACE11", "DISKSPACE12", "DISKSPACE13",
    "DISKSPACE14", "DISKSPACE15", "DISKSPACE16", "DISKSPACE17", "DISKSPACE18", "DISKSPACE19",
    "DISKSPACE20", "DISKSPACE21", "DISKSPACE22", "DISKSPACE23", "DISKSPACE24", "DISKSPACE25",
    "DISKSPACE26", "DISKSPACE27", "DISKSPACE28", "DISKSPACE29", "DISKSPACE30", "GROUPS_AT2",
    "GROUPS_AT3", "GROUPS_AT4", "GROUPS_AT5", "AUTH_SPAWN", "REPORT_OLD", "RAS_MAXCALLS",
    "CONFIRM_SUCCESS", "GSTAT", "LOG_IO", "ACTIVE_REQUIRE", "CHECK_SECOND", "POST_SUPERSEDES",
    "POST_SENDSYS", "POST_VERSION", "POST_CANCEL", "POST_APPROVED", "POST_NEWGROUP",
    "POST_RMGROUP", "POST_NO_ORIGINAL_HOST", "POST_NONGROUPS", "PATH_POST",
    "CONTROL_RULES_ONLY", "INDEX_DEBUG", "NT_USER_BATCH", "GETGROUPS_UNDELETE", "AUTH_DBFILE",
    "HEADER_EXPIRE_CAREFUL", "MULTICAST_LIST", "LOG_NODAILY", "CACHED_HIDE", "USER_CACHE",
    "FILTER_CMD", "NOCEM", "NOCEM_SKIPPGP", "SEND_AT_SITE1", "SEND_AT_SITE2", "SEND_AT_SITE3",
    "SEND_AT_SITE4", "SEND_AT_SITE5", "SEND_AT_SITE6", "SEND_AT_SITE7", "SEND_AT_SITE8",
    "SEND_AT_SITE9", "HEADER_BODY_N", "PILE_SEPARATE", "SUCK_UUCP_GROUPS", "NOCEM_GROUPS",
    "USER_CACHE_CLEAR", "XOVER_EXPIRE_FAST", "UUCP_SEND_MOD", "SUPER_IGNORE", "SUCK_CHECK_AGE",
    "HIST_NEVER", "NULL_NOSTRIP", "NNTP_WRITE_FAST", "XOVER_DAYS", "FULLSTOP_FIX",
    "FEED_NOMASK", "RING_SIZE", "NEXT_BUG", "PATH_REMOVE", "LOG_COUNT", "STRIP_AUTH_POST",
    "SPAWN_EXPIRE", "APPROVE_AUTHORIZED", "NO_QUEUE", "WELCOME", "BIG_NGROW", "POST_ADDHEAD4",
    "POST_ADDHEAD5", "SLAVE_ROUTE", "POST_FROM", "STAT_BUG", "FUTURE_OK", "REMOVE_ALL_LOST",
    "SPAM_POST_LOCAL_OK", "AUTH_SPAWN_IP", "HDR_REMOVE", "VFEED_DEBUG", "AUTH_RADIUS_HOST",
    "AUTH_RADIUS_SECRET", "AUTH_RADIUS_ATTRIBUTE", "LOG_ACCEPT", "HISTORY_SYSOPEN",
    "AUTH_MESSAGE", "STRIP_ALLPATHS", "DNS_CHECK", "POST_QUOTED_LIMIT", "POST_QUOTED_MESSAGE",
    "SPAM_REJ_SIZE", "DATE_DAY", "GROUPS_AT6", "GROUPS_AT7", "GROUPS_AT8", "GROUPS_AT9",
    "GROUPS_AT10", "GROUPS_AT11", "GROUPS_AT12", "NEWGROUP_AUTO", "AUTH_WILD", "PAM_TYPE",
    "POST_QUOTED_MIN", "IHAVE_CHAN_TIMEOUT", "BUCKETS_SORT", "SOCKET_NOINHERIT", "VUDP_CMD",
    "PULL1", "PULL2", "PULL3", "PULL4", "PULL5", "PULL6", "PULL7", "PULL8", "PULL9", "PULL10",
    "PULL11", "PULL12", "PULL13", "PULL14", "PULL15", "PULL16", "PULL17", "PULL18", "PULL19",
    "PULL20", "PULL", "SPAM_NOREPORT", "XOVER_NOIDLE", "HEADER_NO_LISTGROUP",
    "XOVER_CACHE_DISABLE", "XOVER_SEEK_DISABLE", "XOVER_SPREAD", "MAX_ITEMS", "AUTH_SPACES",
    "ML_DISABLE", "AUTH_READART", "SPAM_SUBJECT_HITS", "NT_USER_NETWORK", "POST_FROM_ADDUSER",
    "POST_FORCE_DATE", "POST_OFFSET", "CANCEL_ME", "PGPTZ", "LINES_ADD", "SLAVE_BYFILE",
    "LOG_REJ", "TOMAIL_FROM", "REINDEX_STACK", "GETMAIL_FROM", "GETMAIL_AT",
    "TOMAIL_USER_BYTES", "TOMAIL_USER_ITEMS", "TOMAIL_MAX_SIZE", "TOMAIL", "PART_DIR",
    "PART_BUCKETS", "VMGRSVC_ACCESS", "SUCK_MAXLOG", "VOPAL_TESTING", "SPAM_NPOST_MAX",
    "COMPRESS_DISABLE", "POST_PROT_MSG", "REBUILD_CANCEL", "RAS_SLEEP", "SENDBF_GROW",
    "FIX_RE", "PART_INDEX", "TCP_RCVBF", "SHOW_ALL_OUTPUT", "REPORT_BUCKETS", "DISKIO_MIN",
    "SUCK_NOAUTH1", "SUCK_NOAUTH2", "RULES_DEBUG", "LISTEN_PORTS", "LIMIT_USERS", "THREAD_IN",
    "PART_FAST_BUGGY", "THREAD_WRITE", "FILTER_SILENT", "SPAM_REPORT_BRIEF", "THREAD_FIX",
    "AUTH_FRIENDLY", "NAKED_ALLOW", "NAKED_REMOVE", "TOMAIL_STRIP_BODY", "PASS_NOLIMIT",
    "CANCEL_VERIFY_HOST", "PASS_TIMEOUT", "UUCP_NOFLUSH", "PGP_OPTIONS", "TEST_NULLS",
    "THREAD_FAKE", "INPUT_WINDOW", "THREAD_TIMEOUT", "LISTEN_EXTRA", "MASTER_ADDRESS",
    "SPAWN_PROG", "SPAM_AGE", "GROUP_NEW", "GETMAIL_CROSSPOSTS", "STARTUP_DELAY",
    "POST_ADD_GROUP", "AUTH_SPAWN_LIMITS", "USER_BLANK_OK", "THREAD_TIMEOUT_WAIT",
    "POST_PROT_PINE", "INDEX_CHANGES", "CANCEL_RELEASE", "XOVER_EXPIRE_NORMAL",
    "SET_WORKINGSET", "POST_ADD", "HANGING_FAST", "EXPIRE_LOST_BUCKETS", "LOG_EVERYTHING",
    "USE_CLOCK", "USER_SLOW", "READ_MID_OK", "POST_CANCEL_AUTHORIZED", "HIDE_VERSION",
    "THREAD_REUSE", "REAL_MAX", "AUTHINFO_STRICT", "DONT_DUP", "SPAWN_FILTER_MAX",
    "HEADER_NEWNUMBERS", "DETECT_SUCK", "TOMAIL_SUBJECT_ADD", "AUTH_USERDOMAIN",
    "AUTH_LOCAL_TOO", "AUTH_POP_DOMAINS", "POST_ADD_BLOCK", "PIPE_USE", "LIMIT_IP",
    "WIDEAREA_HOST", "WIDEAREA_MYNAME", "POST_SPAWN", "SPAM_IGNORE_PARTS", "WIDEAREA_MAX",
    "HISTORY_PAGE_SIZE", "FILTER_SYNC", "VMGRCGI_ACCESS_STRICT", "BUCKET_SORT_MAX",
    "TOMAIL_ROUTE", "POST_CANCEL_OWNER", "FIX_PROTECTION_DISABLE", "VOPALCTL_PASS_MASK",
    "POISON_GROUP", "POST_LOG_SIZE", "ARTICLE_430", "DEBUG_THOUT", "AUTH_VIRTUAL_LOGIN",
    "AUTH_MASK", "TOMAIL_RUN", "PRIORITY_BOOST", "LIMIT_CONNECTOK", "STRIP_POSTING_HOST_AUTH",
    "RADIUS_VENDOR_ENCODED", "RULES_LOCAL_ONLY", "RADIUS_ACCT", "POSTONLY_IHAVE",
    "RADIUS_ACCT_PORT", "AUTH_SKIP_CACHE", "TOMAIL_URL", "TOMAIL_PROJECT", "GETMAIL_STRIP",
    "ACCESS_POST_WARN", "TOMAIL_WEB_LINK", "SPAM_USER_NPOST_MAX", "SET_DTABLE", "XOVER_XHASH",
    "TOMAIL_FROM_FORMAT", "GETMAIL_FAIL_KEEPN", "POST_STRIP", "LOG_USERS", "HIST_MAX",
    "TOMAIL_REPLY_FORMAT", "XTRACE_IPNAME", "SUCK_NOFIX", "HIDE_KEY", "GMT_FIX", "INDEX_MIN",
    "AUTH_TIMEOUT", "VMULTI_SLAVE_ONLY", "SMALL_FAST", "SMALL_SPEED", "IDX_WRITE_CACHE",
    "IDX_WRITE_SIZE", "TOMAIL_NNTP_LINK", "PART_THREAD", "PILE_NOPEN", "FIXMOD_DISABLE",
    "VFILTER_BINARY_LINES", "SKIP_DUP", "WIDEAREA_IPCHECK",
    nullptr};
// Only the count is checked, with one extra for the closing null pointer. Two words swapped inside
// the table would still compile, and each key would then read the other's setting, so a new word
// goes at the position its enumerator has.
static_assert(sizeof(conf_name) / sizeof(conf_name[0]) == kConfKeys + 1,
              "key table out of step with the settings enumeration");

// Must stay at least as large as the number of words in conf_name: parse_line uses the index from
// find_key as a subscript without testing it again. Slots beyond the last word can be asked for
// and read as unset.
constexpr int kStore = 1000;        // slots of the value and boolean stores
constexpr int kLineRead = 597;      // characters per read; a longer line continues
// What lies beyond is dropped before the line is split, so key, blanks and value share these 499
// characters.
constexpr int kLineCopy = 499;      // characters of a line looked at
constexpr int kKeyMax = 100;        // characters of a key
constexpr int kValueMax = 399;      // characters of a value
constexpr int kBoolScan = 30;       // characters of a value the boolean test reads
constexpr int kDirMax = 298;        // config_getu's copy

// A null pointer means the key is unset, while an empty string means it was given without a value;
// config_has tells the two apart, config_get does not.
const char *conf_value[kStore];
// Kept separately from the text: a key switched on by default has 1 here while its conf_value is
// still null.
int conf_true_v[kStore];
// Set at the start of a load, not at its end, and also by the two loaders that read no file.
bool gotconfig;
bool loaded_ok;                     // a load has succeeded: later failures keep it
// Every value copy ever handed out: a caller may keep what config_get gave it
// across a reload, so no copy is freed. The list itself is never destroyed,
// so that the copies stay reachable until the process has ended.
std::vector<const char *> &kept = *new std::vector<const char *>;
// Empty means not decided yet; default_path then picks a name and keeps it until config_set_path
// or config_reset changes it.
std::string path;
// Both limits are cached by conf_item_max; -1 means not worked out yet.
int item_max = -1;
int real_max = -1;

// A relative name made whole against the current directory: the programs
// the server starts get it, and they may run elsewhere.
std::string whole_path(const char *p) {
    // An empty name stays empty instead of turning into the directory itself, because default_path
    // takes an empty path as a sign to choose one. Otherwise "vopal.conf" used from /srv/news
    // becomes "/srv/news/vopal.conf", and a later change of directory no longer affects it.
    if (!*p || *p == '/') return p;
    char cwd[4096];
    // When the current directory cannot be found the relative name is used as it stands.
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

const char *default_path() {
    // The environment is looked at only while no name is set, so a name given through
    // config_set_path wins over VOPAL_CONFIG, and a variable that is set but empty counts as
    // absent.
    if (path.empty()) {
        const char *env = getenv("VOPAL_CONFIG");
        if (env && *env) path = whole_path(env);
        else path = "/etc/vopal.conf";
    }
    // The pointer belongs to path and is good only until the name is changed or reset.
    return path.c_str();
}

// Returns false both for a file that cannot be opened and for one without a single line, which
// config_load treats alike. A file holding just one blank line counts as read and yields the
// defaults.
bool read_file(const char *file, std::vector<std::string> &lines) {
    // The "e" asks for close-on-exec, so that a program started while the file is open does not
    // inherit the descriptor.
    FILE *f = fopen(file, "re");
    if (!f) return false;
    char buf[kLineRead + 1];
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        // The last line of a file may lack its newline, and n is 0 when the piece read starts with
        // a NUL byte, so both are tested before the last character is touched.
        if (n && buf[n - 1] == '\n') buf[--n] = 0;
        lines.emplace_back(buf, n);
    }
    fclose(f);
    return !lines.empty();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A copy that survives reloads; the text of an unchanged value is shared.
const char *keep_value(const char *old, const std::string &text) {
    // Compares the characters, not the pointers. Only the value now in the slot is compared: a
    // setting that goes from "a" to "b" and back to "a" over two reloads ends up with a third
    // copy.
    if (old && text == old) return old;
    char *copy = mystrdup(text.c_str(), SD_DB);
    kept.push_back(copy);
    return copy;
}

// Expects the word already in upper case, since the comparison is exact; both callers convert it
// first. Returns the slot, or -1 for an unknown word.
int find_key(const std::string &key) {
    // Neither of these spellings is in the table, so they have to be caught before the search;
    // both lead to the same slot.
    if (key == "NNTP_SUCK" || key == "NNTP_SUCK1") return C_NNTP_SUCK1;
    for (int i = 0; conf_name[i]; i++)
        if (key == conf_name[i]) return i;
    return -1;
}

// Looks for the words anywhere in the first 30 characters, in any case. When none is found *b
// keeps what it had, which for a key met for the first time is 0. The tests run in order and the
// last match wins, so "false" gives 0 and "TRUE" gives 1.
void set_bool_from(int *b, const std::string &value) {
    std::string head = value.substr(0, kBoolScan);
    for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (head.find("false") != std::string::npos) *b = 0;
    if (head.find("true") != std::string::npos) *b = 1;
    if (head.find("on") != std::string::npos) *b = 1;
}

// A complete set of settings built aside from the running one, which stays untouched until install
// copies it over. Every key starts out unset and false, so a key removed from the file falls back
// to its default at the reload. With 1000 strings it is large, and the loaders allocate it on the
// heap.
struct Fresh {
    std::string value[kStore];
    bool has[kStore] = {};
    int truth[kStore] = {};
};

// Splits one line into key and value and records them in f. For "  timing  False " the key becomes
// "TIMING", the flag 0 and the value "False". A key that occurs twice keeps the text of its later
// line.
void parse_line(Fresh &f, const std::string &raw, int lineno) {
    std::string line = raw.substr(0, kLineCopy);
    size_t p = 0;
    while (p < line.size() && is_blank(line[p])) p++;
    // k marks the end of the whole word even when the key is cut to 100 characters below, so the
    // rest of an overlong word never slips into the value.
    size_t k = p;
    while (k < line.size() && !is_blank(line[k])) k++;
    std::string key = line.substr(p, std::min(k - p, static_cast<size_t>(kKeyMax)));
    for (char &c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Blank lines end here too, as their key is empty. Only the first character of the first word
    // is tested, so a "#" further along the line remains part of the value.
    if (key.empty() || key[0] == '#') return;
    int idx = find_key(key);
    // The web manager keeps its own settings (vmgrsvc_*, vmgrcgi_*) in the
    // server's file, which it edits; they are the manager's to read.
    if (idx < 0 && key.compare(0, 4, "VMGR") == 0) return;
    // An unknown word is reported on standard output and skipped; the remaining lines still load.
    if (idx < 0) {
        printf("lib: Configuration line problem line %d {%s} len=%d char=%d (%s)\n", lineno,
               line.c_str(), static_cast<int>(line.size()),
               line.empty() ? 0 : static_cast<unsigned char>(line[0]), key.c_str());
        return;
    }
    while (k < line.size() && is_blank(line[k])) k++;
    // A key with nothing after it leaves k at the end of the line, where substr gives an empty
    // string. The key then still counts as given, so its default text is not applied.
    std::string value = line.substr(k, kValueMax);
    f.has[idx] = true;
    set_bool_from(&f.truth[idx], value);
    while (!value.empty() && is_blank(value.back())) value.pop_back();
    f.value[idx] = value;
}

// Marks the key as given, so that config_has answers 1 for a default text just as for one from the
// file.
void default_text(Fresh &f, int key, const char *text) {
    if (f.has[key]) return;
    f.has[key] = true;
    f.value[key] = text;
}

// Sets only the flag: config_has still answers 0 and config_get still gives an empty text. Any
// line for the key in the file blocks the default, so a key listed here but written as "TIMING 5"
// reads as false, because 5 holds none of the words set_bool_from knows.
void default_true(Fresh &f, std::initializer_list<int> keys) {
    for (int key : keys)
        if (!f.has[key]) f.truth[key] = 1;
}

std::string host_name() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    // gethostname need not terminate a name that it had to cut to fit the buffer.
    buf[sizeof buf - 1] = 0;
    return buf;
}

// Runs after all lines are parsed, because each default depends on whether the file named the key.
void apply_defaults(Fresh &f) {
    default_text(f, C_MANAGER, "usenet");
    // The outer test spares the host name lookup when the file gives a name; default_text would
    // check the key again anyway.
    if (!f.has[C_MYNAME]) default_text(f, C_MYNAME, host_name().c_str());
    default_text(f, C_FROM, "VOPAL");
    default_text(f, C_DF, "df");
    // Assigned directly instead of through default_true, so naming FTS_DIR turns this flag on even
    // if the file sets it to false.
    if (f.has[C_FTS_DIR]) f.truth[C_FTS_EXPIRE] = 1;
    default_true(f, {C_TCP_NODELAY, C_LOG_NNTP, C_LIVE_STREAM, C_REJECT_ADDHIST, C_AUTH_NOGROUP,
                     C_LOG_FILES, C_POST_REC, C_GSTAT, C_XREF_ALWAYS, C_HIDE_QUEUE, C_POST_CANCEL,
                     C_POST_PROT_PINE, C_COMPRESS_DISABLE, C_AUTHINFO_STRICT,
                     C_SPAM_IGNORE_PARTS});
    // atoi gives 0 for text that does not start with a number, so SLAVE_N set to "4" turns the two
    // defaults on while "0" or a blank value leaves them alone.
    if (f.has[C_SLAVE_N] && atoi(f.value[C_SLAVE_N].c_str()) > 0)
        default_true(f, {C_SLAVE_BYFILE, C_INDEX_CHANGES});
    default_true(f, {C_THREAD_TIMEOUT, C_XOVER_EXPIRE_NORMAL, C_REINDEX_STACK, C_SPAWN_EXPIRE,
                     C_CONTROL_ME, C_ACCESS_FORWARD});
    // Holds whatever the file says; only the flag is cleared, the text stays readable through
    // config_get.
    f.truth[C_DB_SPLIT] = 0;
    default_true(f, {C_THREAD_REUSE, C_TIMING});
    // A reader's cancel, Supersedes and Approved header count only for what
    // that reader may own or after a login, unless the site says otherwise.
    default_true(f, {C_POST_CANCEL_OWNER, C_APPROVE_AUTHORIZED});
}

// Makes f the running settings.
void install(const Fresh &f) {
    // Walks all slots, not just those with a word, so nothing from the earlier settings is left
    // behind. The old pointer goes to keep_value, which hands it back when the text is the same.
    for (int k = 0; k < kStore; k++) {
        conf_value[k] = f.has[k] ? keep_value(conf_value[k], f.value[k]) : nullptr;
        conf_true_v[k] = f.truth[k];
    }
    // Also reached from config_load_defaults and config_load_empty, so after either of them a
    // config_load that finds no file keeps the settings instead of ending the process.
    loaded_ok = true;
}

void ensure_loaded() {
    if (!gotconfig) config_load();
}

}  // namespace

// Never returns null: an unset key and a number outside the store both give an empty string, so
// the result can go straight to atoi or a "%s", and the -1 of a failed conf_lookup does no harm.
const char *config_get(int key) {
    ensure_loaded();
    if (key < 0 || key >= kStore || !conf_value[key]) return "";
    return conf_value[key];
}

// Gives the flag alone, which is 0 for an unset key without a default and for a number outside the
// store.
int config_true(int key) {
    ensure_loaded();
    return key >= 0 && key < kStore ? conf_true_v[key] : 0;
}

int config_has(int key) {
    ensure_loaded();
    return key >= 0 && key < kStore && conf_value[key] != nullptr;
}

// Does not start a load itself, unlike the readers above.
int config_loaded() { return gotconfig; }

// The store as a file without lines would leave it, for a program that
// takes no settings (vposter without -c).
void config_load_defaults() {
    item_max = -1;
    // Keeps ensure_loaded from reading the file at the next config_get.
    gotconfig = true;
    auto *fresh = new Fresh;
    apply_defaults(*fresh);
    install(*fresh);
    delete fresh;
}

// The web reader has a settings file of its own and must never stop for
// want of the server's: the server's settings all read as unset there.
void config_load_empty() {
    // With no settings in the store conf_item_max falls back to its built-in limits, so values
    // cached from earlier settings must go.
    item_max = -1;
    real_max = -1;
    gotconfig = true;
    auto *fresh = new Fresh;
    // apply_defaults is left out on purpose here: every text reads as empty and every flag as 0,
    // including those that are normally on.
    install(*fresh);
    delete fresh;
}

void config_load() {
    // Makes conf_item_max read ITEM_MAX again from the settings about to be loaded.
    item_max = -1;
    // Set before any work, so that a setting read while the load is running finds the present
    // store instead of starting a second load inside the first.
    gotconfig = true;
    const char *file = default_path();
    std::vector<std::string> lines;
    if (!read_file(file, lines)) {
        // Nothing has been changed in the store at this point, so returning is enough to keep the
        // running settings.
        if (loaded_ok) {
            emsg("lib: settings file {%s} missing or empty, keeping the running settings\n", file);
            return;
        }
        printf("Unable to find config file {%s} \n", file);
        fflush(stdout);
        exit(1);
    }
    auto *fresh = new Fresh;
    // Entries are counted from 0 but reported from 1.
    for (size_t i = 0; i < lines.size(); i++) parse_line(*fresh, lines[i], static_cast<int>(i) + 1);
    apply_defaults(*fresh);
    install(*fresh);
    delete fresh;
}

// Gives a setting as a directory name ending in "/", so that a file name can be appended. The
// buffer is shared by all calls: a second call overwrites the first result, and a caller needing
// two directories must copy one.
const char *config_getu(int key) {
    static char buf[kDirMax + 2];
    // At most 298 characters are copied, which leaves room for the added slash at index 298 and
    // the NUL at index 299 of the 300-byte buffer.
    snprintf(buf, kDirMax + 1, "%s", config_get(key));
    size_t n = strlen(buf);
    // An unset directory stays empty; adding the slash would turn it into the root directory.
    if (n && buf[n - 1] != '/') {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    return buf;
}

// The smaller of two limits, REAL_MAX (10000000 when unset, zero or negative) and ITEM_MAX
// (1000000 likewise). With ITEM_MAX 20000000 and no REAL_MAX the result is 10000000; with neither
// it is 1000000.
int conf_item_max() {
    if (real_max < 0) {
        real_max = atoi(config_get(C_REAL_MAX));
        if (real_max <= 0) real_max = 10000000;
    }
    if (item_max < 0) {
        item_max = atoi(config_get(C_ITEM_MAX));
        if (item_max <= 0) item_max = 1000000;
    }
    return item_max < real_max ? item_max : real_max;
}

const char *get_dconfig() { return default_path(); }
const char *file_vopal_config() { return default_path(); }

// Only records the name; settings already loaded stay until the next config_load. Null or an empty
// string goes back to the choice made by default_path.
void config_set_path(const char *p) {
    path = whole_path(p ? p : "");
    if (path.size() > 599) path.resize(599);
}

// Back to the state at program start: the next read loads again, the environment is consulted
// again for the name, and a missing file once more ends the process.
void config_reset() {
    path.clear();
    gotconfig = false;
    loaded_ok = false;
    item_max = -1;
    real_max = -1;
    for (int k = 0; k < kStore; k++) {
        // Only the slot is cleared. The copy stays in kept, so text handed out before the reset
        // can still be read.
        conf_value[k] = nullptr;
        conf_true_v[k] = 0;
    }
}

// Bounded by the number of words and not by kStore, since the table is shorter than the store.
// Gives the word used in the file, which for a few keys is not the enumerator's name, and null
// outside the table.
const char *conf_keyword(int key) { return key >= 0 && key < kConfKeys ? conf_name[key] : nullptr; }

// Accepts any case and the two extra spellings find_key knows. A null word is treated as an empty
// one, which matches nothing and gives -1. No settings are loaded for this.
int conf_lookup(const char *word) {
    std::string key(word ? word : "");
    for (char &c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return find_key(key);
}
