// vopal.h: the shared header of the server and the main-tree tools.
// Holds the enumerations every module indexes by (settings keys, memory tags,
// string-copy categories, log levels, mutexes, channel input states), the
// shared records and limits, and the functions the library calls that each
// program supplies for itself (the server's real ones, the tools' stand-ins).
#pragma once

#include <cstdint>

// ---- Settings keys ---------------------------------------------------------
// One enumerator per key word of the settings file, in file-table order (the
// loader's key table in conf.cpp lists the same words in the same order).
// Fixed order: stored nowhere, but conf_name and this list must match.
enum ConfKey {
    C_EXPIRE_AT, C_MYNAME, C_CONFIG, C_HISTORY, C_SPOOL, C_LOGLVL, C_WORKAREA, C_LOGDIR,
    C_DEBUG, C_LIFE, C_MANAGER, C_MODE, C_MAIL, C_SENDMAIL, C_FROM, C_EXPIRE_CHUNK, C_CONFIRM,
    C_WORKAREA_MIN, C_HISTORY_MIN, C_SPOOL_MIN, C_DF, C_REPORT, C_DISKSPACE, C_TOO_OLD,
    C_TIMEZONE, C_NODNS, C_PORT, C_NNTP_USER, C_NNTP_PASS, C_LOGUSE, C_CACHEDONLY,
    C_DEBUG_STORE, C_FEED_READER, C_DEBUG_ROTATE, C_MEMDEBUG, C_LOGDIR_MIN, C_CACHEDALL,
    C_TIMEOUT, C_HEAD_CACHE, C_HEAD_LIMIT, C_ACTIVE_STATIC, C_POSTONLY, C_ITEM_MAX, C_LIST_MIN,
    C_OPEN_RETRY, C_DB_MAX, C_NNTP_BIGREJECT, C_NOSTREAM, C_NNTP_SLOW, C_NNTP_BIGREJECT2,
    C_DB_INDEX, C_IHAVE_GUESS, C_DB_QIO, C_UPGRADE, C_DIRFAST, C_NNTP_ZERO, C_OPEN_BLOCK,
    C_NNTP_XPOSTING, C_UPDATE_GROUPS1, C_UPDATE_GROUPS2, C_UPDATE_GROUPS3, C_NOSPACECHECK,
    C_NNTP_LOGOFF, C_NWSERVER, C_CHAN_NOBUFF, C_SEND_AT, C_SEND_LATER, C_LIST_READONLY,
    C_SUCK_BATCHN, C_SUCK_BATCHSIZE, C_CANCEL_ANYONE, C_CANCEL_USERS, C_MAX_SPEED,
    C_NNTP_ANYBLOCK, C_REPLICATE, C_EXPIRE_FAST, C_EXPIRE_MINUTES, C_HIDE_QUEUE,
    C_SUCK_REQUEUE, C_GROUPS_AT, C_XOVER_CACHE, C_BODY_CHUNK, C_SUCK_TIMEOUT, C_EXPIRE_BITS,
    C_NO_NEWNEWS, C_AUTH_CASE, C_NNTP_BLOCK, C_FTS_DIR, C_FTS_EXPIRE, C_EXPIRE_SMALL,
    C_NOCONTROL, C_SUCK_STREAM, C_EXPIRE_DELAY, C_MAIL_FROM, C_LOG_AGAIN, C_LOG_NNTP,
    C_LOG_INLINE, C_POST_ROUTE, C_PIDENT, C_MAX_OUT, C_ORG_REPLACE, C_ORG, C_OUT_SIZE,
    C_POST_LOG, C_SUCK_UUCP, C_UUCP_CRLF, C_TCP_NODELAY, C_IN_SIZE, C_STR_START,
    C_DB_FLUSH_EVERY, C_DB_FLUSH_N, C_ATEXIT_DISABLE, C_DB_RAW_CACHE, C_PGP, C_SPOOL2,
    C_SPOOL3, C_SPOOL4, C_SPOOL5, C_SPOOL6, C_SPOOL7, C_SPOOL8, C_DISKSPACE2, C_DISKSPACE3,
    C_DISKSPACE4, C_DISKSPACE5, C_DISKSPACE6, C_DISKSPACE7, C_DISKSPACE8, C_XOVER_EXTRA1,
    C_XOVER_EXTRA2, C_EXPIRE_MIN, C_XOVER_ONDEMAND, C_SPOOL_FREE, C_BUCKET_SIZE, C_SORT_CHUNK,
    C_DEBUG_ROTATE_IN, C_DEBUG_ROTATE_OUT, C_STAMP_PATH, C_AUTOEXPIRE, C_DF_COLUMN, C_BIG_SIZE,
    C_INDEX_BLOCKS, C_DB_INDEX_CACHE, C_DB_DIR_CACHE, C_LIVE_NOSTREAM, C_NT_DOMAIN,
    C_EXPIRE_ANY, C_XOVER_DIR, C_MCACHE_DISABLE, C_SUCK_MAXOLD, C_NON_ASCII, C_LOG_IHAVE,
    C_SLAVE_PORTS, C_SLAVE_N, C_SLAVE_FEED, C_ACCESS_TWICE, C_POST_NOSUCK, C_SUCK_DISABLE,
    C_CONVERT_ADD, C_INN_BUG, C_SLAVE_RESTART, C_REBUILD_FASTER, C_CONVERT_FEED, C_FEED_ALLOW,
    C_IHAVE_NOCLOSE, C_AUTODIAL, C_PGPPATH, C_CACHE_ONXOVER, C_SUCK_MAXGROUPS, C_USER_SINGLE,
    C_STRIP_AUTH, C_STRIP_POSTING_HOST, C_POST_REC, C_AUTH_DLL, C_GROUP_DLL, C_UUCP_BINARY,
    C_CONFIRM_BODY, C_NEWNEWS_USERS, C_XOVER_MOVED, C_BIND_IN, C_BIND_OUT, C_NOFLUSHRETRY,
    C_STRIP_PATH, C_REJECT_ADDHIST, C_DEBUG_MEM, C_INDEX_MAP, C_INDEX_BUFFER, C_TIMING,
    C_RAS_LIST, C_RAS_NUMBER, C_RAS_USERNAME, C_RAS_PASSWORD, C_RAS_ENTRY, C_RAS_DOMAIN,
    C_LIVE_STREAM, C_EMPTY_ONGROUP, C_FEED_BUG, C_LIVE_TIMEOUT, C_IHAVE_BUG, C_SPAM_STOP,
    C_SPAM_TEST, C_SPAM_KEEPN, C_SPAM_DUP_TOTAL, C_SPAM_DUP_CROSS, C_SPAM_DUP_HITS,
    C_SPAM_FROM_CROSS, C_SPAM_FROM_HITS, C_SPAM_HOST, C_SPAM_FROM_TOTAL, C_NNTP_SUCK1,
    C_NNTP_SUCK2, C_NNTP_SUCK3, C_NNTP_SUCK4, C_NNTP_SUCK5, C_NNTP_SUCK6, C_NNTP_SUCK7,
    C_NNTP_SUCK8, C_NNTP_SUCK9, C_NNTP_SUCK10, C_NNTP_SUCK11, C_NNTP_SUCK12, C_NNTP_SUCK13,
    C_NNTP_SUCK14, C_NNTP_SUCK15, C_NNTP_SUCK16, C_NNTP_SUCK17, C_NNTP_SUCK18, C_NNTP_SUCK19,
    C_NNTP_SUCK20, C_NNTP_SUCK21, C_NNTP_SUCK22, C_NNTP_SUCK23, C_NNTP_SUCK24, C_NNTP_SUCK25,
    C_NNTP_SUCK26, C_NNTP_SUCK27, C_NNTP_SUCK28, C_NNTP_SUCK29, C_NNTP_SUCK30, C_UPDATE_AT,
    C_UPDATE_AT2, C_UPDATE_AT3, C_UPDATE_AT4, C_UPDATE_AT5, C_UPDATE_AT6, C_UPDATE_AT7,
    C_UPDATE_AT8, C_UPDATE_AT9, C_UPDATE_AT10, C_UPDATE_AT11, C_UPDATE_AT12, C_UPDATE_AT13,
    C_UPDATE_AT14, C_UPDATE_AT15, C_UPDATE_AT16, C_UPDATE_AT17, C_UPDATE_AT18, C_UPDATE_AT19,
    C_UPDATE_AT20, C_UPDATE_AT21, C_UPDATE_AT22, C_UPDATE_AT23, C_UPDATE_AT24, C_UPDATE_AT25,
    C_UPDATE_AT26, C_UPDATE_AT27, C_UPDATE_AT28, C_UPDATE_AT29, C_UPDATE_AT30, C_SPOOL_HASH,
    C_XOVER_HASH, C_FEED_TESTING, C_NIDXBF, C_IHAVE_TIMEOUT, C_GROUP_SETEND, C_ALLOW_WORLD,
    C_CONTROL_ME, C_SUCK_PERCENT, C_XOVER_DISABLE, C_XHDR_DISABLE, C_TCP_WRAPLF,
    C_CANCEL_STORE, C_SORT_LASTMB, C_SORT_FREQ, C_LOG_SYSTEM, C_LOG_FILES, C_SORT_SIZE,
    C_HIST_DEBUG, C_UUCP_SIMPLE, C_DONT_SLEEP, C_IHAVE_ACCESS, C_SPAM_NOHOST_REJECT,
    C_AUTH_NOGROUP, C_AUTH_NETSCAPE, C_CHAN_LOGALL, C_TAKETHIS_FAIL, C_CACHE_ONGROUP,
    C_STRINGS_STATIC, C_ME_CONTINUE, C_LIVE_SPOOL_SLOW, C_SPAM_DEBUG, C_MODERATED_NOCHECK,
    C_SUCK_CLOSE, C_AUTH_SHOWPROT, C_AUTH_NS4, C_POST_ADDHEAD1, C_POST_ADDHEAD2,
    C_POST_ADDHEAD3, C_AUTH_GROUPFILE, C_READONLY_ID, C_READONLY_N, C_VMGRSVC_PORT,
    C_ANON_POSTING_HOST, C_ITEM_ADD, C_SPAM_LOCALONLY, C_CANCEL_DISABLE, C_APPROVED_MANUAL,
    C_CONCURRENT_LIMIT, C_SPAM_LINES, C_SPAM_ALLOWHOSTS, C_SPAM_ALLOWIHAVE, C_MAIL_BOUNCE,
    C_AUTH_EXTERN, C_AUTH_NOSYSTEM, C_AUTH_LIB, C_VMGRSVC_DEBUG, C_VMGRCGI_DEBUG, C_DB_SPLIT,
    C_AUTH_POPHOST, C_DB_SPLIT_SIZE, C_POST_NOTRACE, C_UUCP_UNCACHED, C_CHECKGROUPS_EMAIL,
    C_ACCESS_FORWARD, C_ACCESS_FORWARD_ALL, C_INDEX_NBUFFER, C_BUCKET_NOFILL, C_REJECT_EMPTY,
    C_APPROVED_AUTO, C_HISTORY_CHUNK, C_MAX_GROUPS, C_AUTH_VIRTUAL_IP, C_AUTH_VIRTUAL_USER,
    C_XOVER_WRITE_CACHE, C_RETRY_441, C_XREF_ALWAYS, C_INPATHS, C_CANCEL_REJECT,
    C_CANCEL_REJECT_AFTER, C_BUCKET_ITEMS, C_LOG_ROTATE_NOSTART, C_SUCK_LATER, C_USE_SMTP,
    C_DB_GET_BUG, C_AUTH_STRIP_DOMAIN, C_IDENT_TIMEOUT, C_LOG_OUT_ONLY, C_MAX_OUT_TOTAL,
    C_BUCKET_FILL, C_EXPIRE_QUANTA, C_AUTH_POPCACHE, C_NOCACHED_SUBJECT, C_SUCK_FILE1,
    C_SUCK_FILE2, C_SUCK_FILE3, C_SUCK_FILE4, C_GUP_TO, C_GUP_AT, C_GUP_MASK, C_GUP_ADD,
    C_GUP_SITE, C_TIMEZONE_POST, C_LOG_ONEFILE, C_LOG_NO_IN, C_LOG_NO_OUT, C_SPAM_ALLOWGROUPS,
    C_POSTING_HOST_NUMBER, C_HISTORY_MOVED, C_FEED_NRETRY, C_LIVE_DELAY, C_HEADER_GROUPS,
    C_HEADER_CHAN_N, C_HEADER_EXPIRE, C_HEADER_BODY_MB, C_HEADER_PATH, C_HEADER_HOST,
    C_SPAM_NPOST, C_HEADER_PREFETCH, C_HEADER_TIMEOUT, C_SUCK_UUCP_FASTER, C_LOG_IGNORE,
    C_CACHE_ONNEWNEWS, C_SHOWUSERS_BYUSER, C_POST_IGNOREDUP, C_DB_SORT_PILES, C_DB_SORT,
    C_PURGE_SEEK, C_AUTH_LOGIN_MAX, C_SPOOL9, C_SPOOL10, C_SPOOL11, C_SPOOL12, C_SPOOL13,
    C_SPOOL14, C_SPOOL15, C_SPOOL16, C_SPOOL17, C_SPOOL18, C_SPOOL19, C_SPOOL20, C_SPOOL21,
    C_SPOOL22, C_SPOOL23, C_SPOOL24, C_SPOOL25, C_SPOOL26, C_SPOOL27, C_SPOOL28, C_SPOOL29,
    C_SPOOL30, C_DISKSPACE9, C_DISKSPACE10, C_DISKSPACE11, C_DISKSPACE12, C_DISKSPACE13,
    C_DISKSPACE14, C_DISKSPACE15, C_DISKSPACE16, C_DISKSPACE17, C_DISKSPACE18, C_DISKSPACE19,
    C_DISKSPACE20, C_DISKSPACE21, C_DISKSPACE22, C_DISKSPACE23, C_DISKSPACE24, C_DISKSPACE25,
    C_DISKSPACE26, C_DISKSPACE27, C_DISKSPACE28, C_DISKSPACE29, C_DISKSPACE30, C_GROUPS_AT2,
    C_GROUPS_AT3, C_GROUPS_AT4, C_GROUPS_AT5, C_AUTH_SPAWN, C_REPORT_OLD, C_RAS_MAXCALLS,
    C_CONFIRM_SUCCESS, C_GSTAT, C_LOG_IO, C_ACTIVE_REQUIRE, C_CHECK_SECOND, C_POST_SUPERSEDES,
    C_POST_SENDSYS, C_POST_VERSION, C_POST_CANCEL, C_POST_APPROVED, C_POST_NEWGROUP,
    C_POST_RMGROUP, C_POST_NO_ORIGINAL_HOST, C_POST_NONGROUPS, C_PATH_POST,
    C_CONTROL_RULES_ONLY, C_INDEX_DEBUG, C_NT_USER_BATCH, C_GETGROUPS_UNDELETE, C_AUTH_DBFILE,
    C_HEADER_EXPIRE_CAREFUL, C_MULTICAST_LIST, C_LOG_NODAILY, C_CACHED_HIDE, C_USER_CACHE,
    C_FILTER_CMD, C_NOCEM, C_NOCEM_SKIPPGP, C_SEND_AT_SITE1, C_SEND_AT_SITE2, C_SEND_AT_SITE3,
    C_SEND_AT_SITE4, C_SEND_AT_SITE5, C_SEND_AT_SITE6, C_SEND_AT_SITE7, C_SEND_AT_SITE8,
    C_SEND_AT_SITE9, C_HEADER_BODY_N, C_PILE_SEPARATE, C_SUCK_UUCP_GROUPS, C_NOCEM_GROUPS,
    C_USER_CACHE_CLEAR, C_XOVER_EXPIRE_FAST, C_UUCP_SEND_MOD, C_SUPER_IGNORE, C_SUCK_CHECK_AGE,
    C_HIST_NEVER, C_NULL_NOSTRIP, C_NNTP_WRITE_FAST, C_XOVER_DAYS, C_FULLSTOP_FIX,
    C_FEED_NOMASK, C_RING_SIZE, C_NEXT_BUG, C_PATH_REMOVE, C_LOG_COUNT, C_STRIP_AUTH_POST,
    C_SPAWN_EXPIRE, C_APPROVE_AUTHORIZED, C_NO_QUEUE, C_WELCOME, C_BIG_NGROW, C_POST_ADDHEAD4,
    C_POST_ADDHEAD5, C_SLAVE_ROUTE, C_POST_FROM, C_STAT_BUG, C_FUTURE_OK, C_REMOVE_ALL_LOST,
    C_SPAM_POST_LOCAL_OK, C_AUTH_SPAWN_IP, C_HDR_REMOVE, C_VFEED_DEBUG, C_AUTH_RADIUS_HOST,
    C_AUTH_RADIUS_SECRET, C_AUTH_RADIUS_ATTRIBUTE, C_LOG_ACCEPT, C_HISTORY_SYSOPEN,
    C_AUTH_MESSAGE, C_STRIP_ALLPATHS, C_DNS_CHECK, C_POST_QUOTED_LIMIT, C_POST_QUOTED_MESSAGE,
    C_SPAM_REJ_SIZE, C_DATE_DAY, C_GROUPS_AT6, C_GROUPS_AT7, C_GROUPS_AT8, C_GROUPS_AT9,
    C_GROUPS_AT10, C_GROUPS_AT11, C_GROUPS_AT12, C_NEWGROUP_AUTO, C_AUTH_WILD, C_PAM_TYPE,
    C_POST_QUOTED_MIN, C_IHAVE_CHAN_TIMEOUT, C_BUCKETS_SORT, C_SOCKET_NOINHERIT, C_VUDP_CMD,
    C_PULL1, C_PULL2, C_PULL3, C_PULL4, C_PULL5, C_PULL6, C_PULL7, C_PULL8, C_PULL9, C_PULL10,
    C_PULL11, C_PULL12, C_PULL13, C_PULL14, C_PULL15, C_PULL16, C_PULL17, C_PULL18, C_PULL19,
    C_PULL20, C_PULL, C_SPAM_NOREPORT, C_XOVER_NOIDLE, C_HEADER_NO_LISTGROUP,
    C_XOVER_CACHE_DISABLE, C_XOVER_SEEK_DISABLE, C_XOVER_SPREAD, C_MAX_ITEMS, C_AUTH_SPACES,
    C_ML_DISABLE, C_AUTH_READART, C_SPAM_SUBJECT_HITS, C_NT_USER_NETWORK, C_POST_FROM_ADDUSER,
    C_POST_FORCE_DATE, C_POST_OFFSET, C_CANCEL_ME, C_PGPTZ, C_LINES_ADD, C_SLAVE_BYFILE,
    C_LOG_REJ, C_TOMAIL_FROM, C_REINDEX_STACK, C_GETMAIL_FROM, C_GETMAIL_AT,
    C_TOMAIL_USER_BYTES, C_TOMAIL_USER_ITEMS, C_TOMAIL_MAX_SIZE, C_TOMAIL, C_PART_DIR,
    C_PART_BUCKETS, C_VMGRSVC_ACCESS, C_SUCK_MAXLOG, C_VOPAL_TESTING, C_SPAM_NPOST_MAX,
    C_COMPRESS_DISABLE, C_POST_PROT_MSG, C_REBUILD_CANCEL, C_RAS_SLEEP, C_SENDBF_GROW,
    C_FIX_RE, C_PART_INDEX, C_TCP_RCVBF, C_SHOW_ALL_OUTPUT, C_REPORT_BUCKETS, C_DISKIO_MIN,
    C_SUCK_NOAUTH1, C_SUCK_NOAUTH2, C_RULES_DEBUG, C_LISTEN_PORTS, C_LIMIT_USERS, C_THREAD_IN,
    C_PART_FAST, C_THREAD_WRITE, C_FILTER_SILENT, C_SPAM_REPORT_BRIEF, C_THREAD_FIX,
    C_AUTH_FRIENDLY, C_NAKED_ALLOW, C_NAKED_REMOVE, C_TOMAIL_STRIP_BODY, C_PASS_NOLIMIT,
    C_CANCEL_VERIFY_HOST, C_PASS_TIMEOUT, C_UUCP_NOFLUSH, C_PGP_OPTIONS, C_TEST_NULLS,
    C_THREAD_FAKE, C_INPUT_WINDOW, C_THREAD_TIMEOUT, C_LISTEN_EXTRA, C_MASTER_ADDRESS,
    C_SPAWN_PROG, C_SPAM_AGE, C_GROUP_NEW, C_GETMAIL_CROSSPOSTS, C_STARTUP_DELAY,
    C_POST_ADD_GROUP, C_AUTH_SPAWN_LIMITS, C_USER_BLANK_OK, C_THREAD_TIMEOUT_WAIT,
    C_POST_PROT_PINE, C_INDEX_CHANGES, C_CANCEL_RELEASE, C_XOVER_EXPIRE_NORMAL,
    C_SET_WORKINGSET, C_POST_ADD, C_HANGING_FAST, C_EXPIRE_LOST_BUCKETS, C_LOG_EVERYTHING,
    C_USE_CLOCK, C_USER_SLOW, C_READ_MID_OK, C_POST_CANCEL_AUTHORIZED, C_HIDE_VERSION,
    C_THREAD_REUSE, C_REAL_MAX, C_AUTHINFO_STRICT, C_DONT_DUP, C_SPAWN_FILTER_MAX,
    C_HEADER_NEWNUMBERS, C_DETECT_SUCK, C_TOMAIL_SUBJECT_ADD, C_AUTH_USERDOMAIN,
    C_AUTH_LOCAL_TOO, C_AUTH_POP_DOMAINS, C_POST_ADD_BLOCK, C_PIPE_USE, C_LIMIT_IP,
    C_WIDEAREA_HOST, C_WIDEAREA_MYNAME, C_POST_SPAWN, C_SPAM_IGNORE_PARTS, C_WIDEAREA_MAX,
    C_HISTORY_PAGE_SIZE, C_FILTER_SYNC, C_VMGRCGI_ACCESS_STRICT, C_BUCKET_SORT_MAX,
    C_TOMAIL_ROUTE, C_POST_CANCEL_OWNER, C_FIX_PROTECTION_DISABLE, C_VOPALCTL_PASS_MASK,
    C_POISON_GROUP, C_POST_LOG_SIZE, C_ARTICLE_430, C_DEBUG_THOUT, C_AUTH_VIRTUAL_LOGIN,
    C_AUTH_MASK, C_TOMAIL_RUN, C_PRIORITY_BOOST, C_LIMIT_CONNECTOK, C_STRIP_POSTING_HOST_AUTH,
    C_RADIUS_VENDOR_ENCODED, C_RULES_LOCAL_ONLY, C_RADIUS_ACCT, C_POSTONLY_IHAVE,
    C_RADIUS_ACCT_PORT, C_AUTH_SKIP_CACHE, C_TOMAIL_URL, C_TOMAIL_PROJECT, C_GETMAIL_STRIP,
    C_ACCESS_POST_WARN, C_TOMAIL_WEB_LINK, C_SPAM_USER_NPOST_MAX, C_SET_DTABLE, C_XOVER_XHASH,
    C_TOMAIL_FROM_FORMAT, C_GETMAIL_FAIL_KEEPN, C_POST_STRIP, C_LOG_USERS, C_HIST_MAX,
    C_TOMAIL_REPLY_FORMAT, C_XTRACE_IPNAME, C_SUCK_NOFIX, C_HIDE_KEY, C_GMT_FIX, C_INDEX_MIN,
    C_AUTH_TIMEOUT, C_VMULTI_SLAVE_ONLY, C_SMALL_FAST, C_SMALL_SPEED, C_IDX_WRITE_CACHE,
    C_IDX_WRITE_SIZE, C_TOMAIL_NNTP_LINK, C_PART_THREAD, C_PILE_NOPEN, C_FIXMOD_DISABLE,
    C_VFILTER_BINARY_LINES, C_SKIP_DUP, C_WIDEAREA_IPCHECK,
    C_LAST
};
constexpr int kConfKeys = 739;  // keys of the settings file
static_assert(C_LAST == kConfKeys, "settings enumeration out of step with the key table");

// ---- Memory tags -----------------------------------------------------------
// Index into the per-tag totals of the guarded allocator; names in memdebug.cpp.
enum MemTag {
    M_XCACHE, M_HEAD, M_XWRITE, M_STRKEEP, M_BIG, M_XKEEP, M_CHAN, M_EMSG, M_DB, M_DIR,
    M_DBMEM, M_CMD, M_VFILTER, M_DOMAIN, M_TOMAIL, M_NNTP, M_DBF, M_NCMD, M_GETMAIL, M_SUCK,
    M_USER, M_LIB, M_SARY, M_PARTS, M_ITEM, M_FILTER, M_PULL, M_STR, M_EXPIRE, M_ML,
    M_CONTROL, M_MEM, M_GROUP, M_HIST, M_STRDUP, M_RAW, M_THIN
};
constexpr int kMemTagsNamed = 37;  // tags with a report name
constexpr int kMemTags = 90;       // slots in the per-tag totals

// ---- String-copy categories ------------------------------------------------
// Index into the string-copy totals of mystrdup / mystrfree.
enum StrdupCat {
    SD_GROUP, SD_LIB, SD_STATUS, SD_IGNORE, SD_DB, SD_FILTER, SD_DOM, SD_TOMAIL, SD_NCMD,
    SD_NNTP, SD_GETMAIL, SD_HIST, SD_USER, SD_FEED, SD_CHAN, SD_SARY, SD_PARTS, SD_HEADER,
    SD_ITEM, SD_FILTER2, SD_EXPIRE, SD_ML, SD_SUCK, SD_PUSHOUT, SD_CMD
};
constexpr int kStrdupCatsNamed = 25;  // categories with a report name
constexpr int kStrdupCats = 100;      // slots in the string-copy totals

// ---- Log levels and log files ----------------------------------------------
enum LogLevel { D_ERROR, D_WARN, D_INFO, D_DEBUG, D_FLUSH, D_IN, D_OUT };
enum LogFile { L_LOG, L_IN, L_OUT };

// ---- Named mutexes ---------------------------------------------------------
enum MutexName { M_MAIN, M_LOG, M_TRACE, M_OUT, M_PART, M_PART_SEND, M_LAST };

// ---- Channel input states --------------------------------------------------
// Decides the handler of a channel's next input line; values are shown in
// status listings and must not change.
enum ChanState {
    C_CMD, C_POST, C_GETITEM, C_CHECK, C_GETLIST, C_WAIT, C_IHAVE, C_GETITEM_STATUS,
    C_GETITEM_NEXT, C_STREAM_NEXT, C_STREAM_ITEM, C_STREAM_GROUP, C_LIVE, C_ID_READ,
    C_CLOSED, C_POP_READ, C_FN, C_LISTGROUP
};

// ---- Timing-profiler points -----------------------------------------------
// Index into the profiler's sums (stat_start / stat_end); values are shown by
// number in reports and must not change.
enum StatPoint {
    X_WRITEHIST, X_WRITEXOV, X_DBFLUSH, X_MCOMPACT, X_DBADD, X_DBFEED, X_FLUSH1, X_FLUSH10,
    X_FLUSH60, X_FLUSH180, X_FLUSH800, X_SLAVESND, X_CANCEL, X_DBOPEN, X_DBADDD, X_DB_SEEK,
    X_DB_WRITE, X_NNTP_WRITE, X_CHAN_READ, X_LOOP, X_NNTP_READBF, X_IHAVE_DATA, X_DOREST,
    X_CHREAD, X_IDATA, X_IHAVE_DO, X_DBDEL, X_XSORT, X_DBTRIM, X_BSORT, X_ART_GET, X_ART_SEND,
    X_UNCOMP, X_XOPEN, X_PART, X_PART_SEND, X_PART_EXPIRE, X_DB_ADD2, X_PART_CLEAR,
    X_PART_STORE, X_XHDR, X_XOVER, X_XIDLE, X_ML, X_THINRELEASE, X_STORE, X_FILTER, X_FEEDTST,
    X_RULES, X_LIVEIDLE, X_BIG_GET, X_BIG_ADD, X_UUCP, X_FBODY, X_FLIST, X_FNEWGROUPS,
    X_FNEWNEWS, X_BACKGROUND, X_GROUPREAD, X_ITEMREAD, X_SELECT, X_FHDRS, X_HISTLUP, X_DB_IDLE,
    X_CHANGES, X_LOOKUP, X_PART_SYNC, X_PART_READ, X_LAST
};
static_assert(X_SELECT == 60 && X_LAST == 68, "profiler points out of step");

// ---- Shared records --------------------------------------------------------
// Element of a list of group names (users file group lists and the like).
struct GLIST {
    char *gname;
    GLIST *next;
};

// The bucket sorter's patch file vopalsrt.pat (vopalsrt writes it, the store
// applies it): one PHEAD, then nitem ITEM records when isok is 1. All fields
// are 32-bit integers in the host's byte order. Fixed format: never change.
constexpr int kPatchVersion = 100;  // PHEAD.version of this layout
struct ITEM {
    int32_t gid;    // group id of the record
    int32_t item;   // article number of the record
    int32_t wasat;  // offset of the record in the old bucket file
    int32_t start;  // offset of the record in the sorted file vopalsrt.itm
    int32_t len;    // length of the whole record in bytes
    int32_t next;   // no meaning on disk; a reader may chain its copies by it
};
struct PHEAD {
    int32_t version;  // kPatchVersion
    int32_t nitem;    // records parsed; when isok, the ITEM records that follow
    int32_t isok;     // 1 sorted (ITEM records follow), 0 failed (none follow)
    int32_t ibkt;     // bucket number, istart and iend: copied from the
    int32_t istart;   //   sorter's command line
    int32_t iend;
    char fill[200];   // zero bytes
    char msg[200];    // NUL-terminated summary, or the sorter's failure reason
};
static_assert(sizeof(ITEM) == 24 && sizeof(PHEAD) == 424, "patch file layout");

// ---- Supplied by each program ----------------------------------------------
// The library calls these; the server defines the real ones, each tool and
// test program its own stand-ins.
[[noreturn]] void vopal_exit(const char *reason, const char *file, int line);  // flush, close, exit 1
int vopal_memdebug();  // 1 when guarded allocations keep the debug table (asked once, at first use)
// Status lines for the memory report (memreport.cpp); the server's come from
// the history, the group table and the store's index cache.
const char *hist_status();     // "History: ..." line
const char *hist_status_s();   // the same for the exit-time memory log
const char *group_status();    // group table status line
long long fx_total();          // bytes of the store's index cache slots
// The log, the accept/reject log and the path functions reach into the server.
void chan_sendlog(const char *line);  // hands a log line to the channels watching the log
void post_seterr(const char *text);   // the posting layer keeps a rejection as its last error
const char *db_spool_dir(int area);   // a spool area's directory ("" where there is no store)

// Called by the spill buffers, the mutexes and the mail sender (big.h,
// thread.h, spawn.h); they also use slave_n, stat_start and stat_end below.
struct STRING;
int chan_isihave(int ch);       // ch is an incoming transit feed (0 for a negative ch)
void stat_mutex(int msec);      // profiler: M_MAIN was just held this long
// Queues a mail as a local post for the SMTP feed, with a first "To:" line
// when to is not null; 1 when the post file was written.
int post_local(STRING *article, const char *to, int flag);

// Called by the runtime routines (date.cpp, file.cpp; they also call slave_n
// and dom_ini_get): the group table and the store.
const char *group_namelc_x(int g, const char *file, int line);  // lower-case name; static buffer
int group_getgroupid(int g);       // the group's stable id
int diskuse_get();                 // store size in units of 10000 bytes
int db_total_space();              // spool capacity in megabytes

// Called by the network layer (nntp.h): the connection layer, commands, the
// background tick and the other server modules it reaches.
int chan_isfree(int ch);                      // the connection layer holds no state for ch
void chan_init(int ch);                       // resets ch's connection state (new channel)
void chan_newchan(int ch);                    // an accepted client passed every check
void chan_closing(int ch);                    // ch's socket is being closed
void chan_setipnum(int ch, const char *addr); // peer address as dotted text
void chan_setipname(int ch, const char *name);  // peer host name; runs the connect rules
const char *chan_getipname(int ch);           // peer host name, for log lines
int chan_cantalk(int ch);                     // the access rules let the peer talk
const char *chan_elimit();                    // the usage-limit refusal of the last check, ""
int chan_ihaveonly(int ch);                   // the peer may only feed articles
int chan_canpost(int ch);                     // the peer may post
int chan_isready(int ch);                     // at least one line has arrived on ch
int chan_inspeed(int ch);                     // input limit, bytes per second
int chan_outspeed(int ch);                    // output limit, bytes per second (0: none)
void channel_read(int ch);                    // ch is readable: read, split, dispatch
int chan_ismore(int ch);                      // complete input lines still wait on ch
void cmd_finish(int ch);                      // one step of ch's long answer, then waiting lines
void ihavein_clear(int ch);                   // drops ch's feed-intake state (on every close)
void suck_do();                               // the background tick, once per loop pass
int dom_setdom(int ch);                       // makes ch's virtual domain current
const char *dom_ini_get(int key);             // a setting as the current domain has it
void user_addrej(int ch);                     // counts a refused connection
int lib_checkspace();                         // 1 while the spool may take articles
void access_read();                           // (re)loads the access rules
int slave_n();                                // process number in a set, 0 for the master
const char *slave_port();                     // this process's port in a set, "" when none
void stat_start(int point);                   // profiler: an activity starts
void stat_end(int point);                     // profiler: it ends
