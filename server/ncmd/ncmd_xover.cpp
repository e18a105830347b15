// ncmd_xover.cpp: XOVER, XHDR, XPAT and xvfind (ncmd_xover.h).
//
// Before touching it:
// - A step takes the article numbers it will handle from the store's list
//   first and reads the articles afterwards: other clients' commands move the
//   store's list between steps, and reading heads may reorganise it.
// - XOVER steps are bounded by 4000 articles, by the client's queue
//   (1000000 bytes) and, every 200 articles, by 3 seconds and by the
//   channel's output speed in bytes; XHDR steps by 200 articles.
// - The overview step's output String is reused and released once it has
//   grown beyond 200000 bytes.
#include "server/ncmd/ncmd_xover.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/match.h"
#include "lib/maxchan.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/ncmd/ncmd.h"
#include "server/ncmd/ncmd_art.h"
#include "server/ncmd/ncmd_int.h"
#include "server/ncmd/seq.h"
#include "server/proc/proc.h"
#include "server/fetch/suck.h"

namespace {

constexpr int kStepArticles = 4000;     // tuning: XOVER articles per step
constexpr int kStepCheck = 200;         // tuning: the clock and size are looked at this often
constexpr int kStepSeconds = 3;         // tuning: longest XOVER step
constexpr int kQueueMax = 1000000;      // tuning: client queue that pauses a step
constexpr int kOutKeep = 200000;        // tuning: a larger output String is released
constexpr int kOutPiece = 65536;        // tuning: output goes to the channel in pieces this big
constexpr int kHdrArticles = 200;       // tuning: XHDR articles per step
constexpr int kHdrValue = 580;          // fixed: longer header values are cut to 579
constexpr int kTerms = 10;              // fixed: xvfind search terms
constexpr int kTermSize = 300;          // fixed: a term's buffer
constexpr int kTermChars = 280;         // fixed: characters of a term
constexpr int kFindScan = 590;          // fixed: characters of a line searched
constexpr int kArg = 300;               // fixed: range, header and pattern words (299)
constexpr long long kSecondNs = 1000000000LL;  // fixed: nanoseconds in a second

String outbf;
char (*xfind)[kTermSize];
char *busy_search[kMaxChan];
char *busy_hdr[kMaxChan];
char *busy_xpat[kMaxChan];
int busy_senddot[kMaxChan];

void set_copy(char *&slot, const char *text) {
    if (slot) mystrfree(slot, SD_NCMD);
    slot = text ? mystrdup(text, SD_NCMD) : nullptr;
}

char *word(const char *line, int n, char *out) {
    ncpy(out, get_word_long(line, n), kArg - 1);
    return out;
}

void lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// The range's group must be readable; on failure the refusal is sent.
int range_readable(int ch, const char *line, int word_no, int *g, int *first, int *last) {
    char range[kArg];
    word(line, word_no, range);
    if (!ncmd_range(ch, range, g, first, last)) return 0;
    if (!authent_group(ch, *g)) {
        auth_deny(ch);
        return 0;
    }
    return 1;
}

// xvfind: the words after the verb and the range are the search terms.
int parse_terms(const char *line) {
    if (!xfind) xfind = static_cast<char(*)[kTermSize]>(MALLOC2(kTerms * kTermSize, M_NCMD));
    std::vector<char> copy(line, line + strlen(line) + 1);
    char *parts[kTerms + 8];
    int n = token_split(copy.data(), parts, " \r\n\t", kTerms + 8);
    int nterms = 0;
    for (int i = 2; i < n && nterms < kTerms; i++) {
        ncpy(xfind[nterms], lib_unescape(parts[i]), kTermChars);
        lower(xfind[nterms]);
        nterms++;
    }
    return nterms;
}

// The list's next number above n: entries at or below the number taken
// last (a placeholder) are passed over.
int next_above(int n) {
    int next;
    do next = g_list_next();
    while (next >= 0 && next <= n);
    return next;
}

void charge(int ch, int bytes) {
    if (bytes <= 0) return;
    if (!config_true(C_ML_DISABLE)) {
        char reason[600];
        ml_add(ch, 1, bytes, reason);
    }
    ncmd_pipe(ch, bytes, "xover");
}

void send_out(int ch) {
    int bytes = str_len(outbf);
    if (bytes > 0) chan_write(ch, outbf);
    charge(ch, bytes);
    if (outbf->total > kOutKeep) {
        str_free(outbf);
        outbf = str_new();
    } else {
        str_setlen(outbf, 0);
    }
}

void end_xover(int ch) {
    busy_senddot[ch] = 0;
    str_addsn(outbf, ".\r\n");
    nntp_setbusy(ch, 0);
    set_copy(busy_search[ch], nullptr);
    send_out(ch);
}

bool header_present(String head, const char *name) {
    size_t n = strlen(name);
    const char *p = str_s(head), *end = p + str_len(head);
    while (p < end && *p != '\r' && *p != '\n') {
        if (static_cast<size_t>(end - p) > n && strncasecmp(p, name, n) == 0 && p[n] == ':')
            return true;
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) break;
        p = nl + 1;
    }
    return false;
}

// The value XHDR sends for one article; null when the article is left out.
const char *header_value(int g, int num, int field, const char *name, int flag) {
    if (field >= 0) return item_getahead_x(g, num, field, flag);
    String head = item_head(g, num);
    if (!head || !header_present(head, name)) return nullptr;
    return get_ahead(head, name);
}

int start_xover(int ch, int g, int first, int last) {
    busy_senddot[ch] = 0;
    cmd_complete(ch, g, 0, first, last, M_XOVER);
    chan_write_s(ch, "224 data follows\r\n");
    return 1;
}

int start_xhdr(int ch, const char *line, int pattern) {
    if (config_true(C_XHDR_DISABLE)) {
        chan_write_s(ch, "500 command not recognized\r\n");
        return 0;
    }
    if (!pattern) seq_next(ch, S_XHDR, strlen(line) > 4);
    char hdr[kArg];
    word(line, 1, hdr);
    int g, first, last;
    if (!range_readable(ch, line, 2, &g, &first, &last)) return 0;
    char buf[600];
    snprintf(buf, sizeof buf, "221 %s fields follow\r\n", hdr);
    chan_write_s(ch, buf);
    cmd_complete(ch, g, 0, first, last, M_XHDR);
    set_copy(busy_hdr[ch], hdr);
    char pat[kArg];
    if (pattern) ncpy(pat, get_rest(line, 3), kArg - 1);
    set_copy(busy_xpat[ch], pattern ? pat : nullptr);
    xhdr_finish(ch);
    return 1;
}

}  // namespace

int ncmd_xover(int ch, const char *line) {
    if (config_true(C_XOVER_DISABLE)) {
        chan_write_s(ch, "500 command not recognized\r\n");
        return 0;
    }
    seq_next(ch, S_XOVER, strlen(line) > 5);
    set_copy(busy_search[ch], nullptr);
    int g, first, last;
    if (!range_readable(ch, line, 1, &g, &first, &last)) return 0;
    start_xover(ch, g, first, last);
    stat_start(X_XOVER);
    xover_finish(ch);
    stat_end(X_XOVER);
    if (config_true(C_CACHE_ONXOVER) && !group_iscached(g)) {
        if (is_slave()) {
            group_setcached_slave(g);
        } else {
            if (!group_inupdate(g)) suck_queue_anyonex(group_name(g), 0, __FILE__, __LINE__);
            group_setupdate(g, 1);
        }
    }
    if (config_true(C_CACHE_ONXOVER) && !ncmd_skip_used()) group_used(ch, g, first, 0);
    return 1;
}

int ncmd_xvfind(int ch, const char *line) {
    int g, first, last;
    if (!range_readable(ch, line, 1, &g, &first, &last)) return 0;
    set_copy(busy_search[ch], line);
    start_xover(ch, g, first, last);
    xover_finish(ch);
    return 1;
}

void xover_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    if (!outbf) outbf = str_new();
    int limit = chan_outspeed(ch);
    if (limit <= 0 || limit > kQueueMax) limit = kQueueMax;
    dmsg("xover_finish step 1\n");
    if (busy_senddot[ch]) {
        end_xover(ch);
        return;
    }
    int g = b->p1;
    int nterms = busy_search[ch] ? parse_terms(busy_search[ch]) : 0;
    bool more = false;
    std::vector<int> nums = ncmd_step_numbers(g, b->from, b->to, kStepArticles, &more);
    size_t todo = more ? nums.size() - 1 : nums.size();
    long long started = lib_mono_ns();
    int gid = group_getgroupid(g);
    long long sent = 0;  // bytes of this step already handed to the channel
    size_t i = 0;
    for (; i < todo; i++) {
        if (i > 0 && i % kStepCheck == 0 &&
            (lib_mono_ns() - started > kStepSeconds * kSecondNs || sent + str_len(outbf) > limit))
            break;
        if (nntp_outsz(ch) > kQueueMax) break;
        if (db_iscancel(gid, nums[i])) continue;
        String line = item_xover(g, nums[i], i > 0);
        if (i == 0) {
            dmsg("xover, first %d seconds\n",
                 static_cast<int>((lib_mono_ns() - started) / kSecondNs));
            started = lib_mono_ns();
        }
        if (!line) continue;
        if (!busy_search[ch]) {
            str_add(outbf, line);
            user_addinfo(ch, 0, 1, str_len(line));
        } else if (cmd_find(str_s(line), xfind, nterms)) {
            str_add(outbf, line);
        }
        // Handing the output over in pieces keeps the String small: no
        // regrowth and copying of a large buffer on every step.
        if (str_len(outbf) >= kOutPiece) {
            sent += str_len(outbf);
            send_out(ch);
        }
    }
    dmsg("xover_finish step 4, done %d, %d/%d,  %d seconds\n", static_cast<int>(i), b->from,
         b->to, static_cast<int>((lib_mono_ns() - started) / kSecondNs));
    if (i < nums.size()) {
        b->from = nums[i];
        send_out(ch);
        return;
    }
    if (config_true(C_CHAN_NOBUFF)) {
        send_out(ch);
        busy_senddot[ch] = 1;
        return;
    }
    end_xover(ch);
}

int ncmd_xhdr(int ch, const char *line) { return start_xhdr(ch, line, 0); }
int ncmd_xpat(int ch, const char *line) { return start_xhdr(ch, line, 1); }

void xhdr_finish(int ch) {
    NcmdBusy *b = ncmd_busy(ch);
    if (!b) return;
    const char *name = busy_hdr[ch] ? busy_hdr[ch] : "";
    int field = item_isxover(name);
    int g = b->p1;
    bool more = false;
    std::vector<int> nums = ncmd_step_numbers(g, b->from, b->to, kHdrArticles, &more);
    size_t todo = more ? nums.size() - 1 : nums.size();
    for (size_t i = 0; i < todo; i++) {
        const char *v = header_value(g, nums[i], field, name, i > 0);
        if (!v) continue;
        char value[kHdrValue + 1];
        if (!*v) {
            snprintf(value, sizeof value, "(none)");
        } else if (strlen(v) > kHdrValue) {
            wmsg("ncmd: Header truncated %s %d {%s} \n", group_name(g), nums[i], v);
            ncpy(value, v, kHdrValue - 1);
        } else {
            snprintf(value, sizeof value, "%s", v);
        }
        if (busy_xpat[ch] && !match_wild(busy_xpat[ch], value)) continue;
        char out[kHdrValue + 40];
        snprintf(out, sizeof out, "%d %s\r\n", nums[i], value);
        chan_write_buff(ch, out);
    }
    chan_write_flush(ch);
    if (todo < nums.size()) {
        b->from = nums[todo];
        return;
    }
    ncmd_end_answer(ch);
    set_copy(busy_hdr[ch], nullptr);
    set_copy(busy_xpat[ch], nullptr);
}

int cmd_find(const char *line, char terms[][300], int nterms) {
    char low[kFindScan + 1];
    ncpy(low, line, kFindScan);
    lower(low);
    for (int i = 0; i < nterms; i++)
        if (terms[i][0] && strstr(low, terms[i])) return 1;
    return 0;
}

std::vector<int> ncmd_step_numbers(int g, int from, int to, size_t max, bool *more) {
    std::vector<int> nums;
    int n = g_list_start(g);
    if (n >= 0 && n < from) n = g_list_search(from);
    for (; n >= 0 && n <= to; n = next_above(n)) {
        if (nums.size() == max) {
            *more = true;
            nums.push_back(n);
            return nums;
        }
        nums.push_back(n);
    }
    *more = false;
    return nums;
}

void ncmd_xover_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        set_copy(busy_search[ch], nullptr);
        set_copy(busy_hdr[ch], nullptr);
        set_copy(busy_xpat[ch], nullptr);
        busy_senddot[ch] = 0;
    }
}
