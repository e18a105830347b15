// wacount.cpp: the wide-area master's login counter (declared in auth.h).
// A user's records all lie in the chain mhash[mlogin_hash(user)], newest
// first; the order matters, since a login walks the chain and counts the
// other servers it meets before its own as conflicts. Each record owns copies
// of its three texts (SD_CMD) and is itself a block of M_CMD.
#include "server/auth/auth.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"

namespace {
constexpr int kChains = 1000;      // fixed by the hash's range
constexpr int kConflictMax = 599;  // bound of the conflict list in the answer

struct MLOGIN {
    char *user;
    char *userip;
    char *machine;
    int n;
    // Set once, from the login that created the record. Later logins from the same server only
    // raise n, so when this channel closes, mcount_clearchan drops the record with its whole
    // count.
    int chan;
    MLOGIN *next;
};

MLOGIN *mhash[kChains];

void mcount_free(MLOGIN *m) {
    mystrfree(m->user, SD_CMD);
    mystrfree(m->userip, SD_CMD);
    mystrfree(m->machine, SD_CMD);
    FREE2(m, M_CMD);
}

// Joins entries with "," while the list stays within its bound.
void conflict_add(std::string &list, const char *what) {
    // The comma is counted in the bound. An entry that does not fit is skipped whole, so a shorter
    // one after it may still be added.
    std::string more = list.empty() ? what : "," + std::string(what);
    if (list.size() + more.size() <= static_cast<size_t>(kConflictMax)) list += more;
}

// Leaves next unset: the caller must link the record into its chain before anything walks it.
MLOGIN *record_new(const char *user, const char *userip, const char *machine, int ch) {
    auto *m = static_cast<MLOGIN *>(MALLOC2(sizeof(MLOGIN), M_CMD));
    m->user = mystrdup(user, SD_CMD);
    m->userip = mystrdup(userip, SD_CMD);
    m->machine = mystrdup(machine, SD_CMD);
    m->n = 1;
    m->chan = ch;
    return m;
}

// An unset, zero, negative or non-numeric setting gives 2.
int widearea_max() {
    int max = atoi(config_get(C_WIDEAREA_MAX));
    return max > 0 ? max : 2;
}
}  // namespace

int mlogin_hash(const char *user) { return str_hash(user, kChains); }

// Walks the chain twice, because the server limit can only be tested once all the user's records
// are counted. With a limit of 2, no address check and records B, A (newest first), a login from B
// meets its own record at once and is counted. One from C passes both, so the answer is wrong_host
// with on=B,A and no record is added.
int mcount_login(int ch, const char *pchan, const char *user, const char *machine,
                 const char *userip) {
    const char *result = "count";
    std::string conflicts;
    int max = widearea_max(), nmach = 0, nbadip = 0;
    bool ipcheck = config_true(C_WIDEAREA_IPCHECK);
    imsg("mlogin_add(%.100s %.100s,%.100s,%.100s)\n", pchan, user, machine, userip);
    int h = mlogin_hash(user);
    MLOGIN *remembered = nullptr, *taken = nullptr;
    for (MLOGIN *m = mhash[h]; m; m = m->next) {
        // Different users can share a chain, so the name is compared on each record.
        if (strcmp(m->user, user) != 0) continue;
        nmach++;
        if (strcmp(m->userip, userip) == 0) continue;
        nbadip++;
        if (ipcheck) {
            result = "wrong_host";
            conflict_add(conflicts, m->userip);
            remembered = m;
        }
    }
    imsg("mcount user (%.100s) nmach %d max %d h=%d nbadip=%d\n", user, nmach, max, h, nbadip);
    for (MLOGIN *m = mhash[h]; m; m = m->next) {
        if (strcmp(m->user, user) != 0) continue;
        if (strcmp(m->machine, machine) == 0) {
            m->n++;
            taken = m;
            break;
        }
        if (nmach >= max) {
            result = "wrong_host";
            conflict_add(conflicts, m->machine);
            remembered = m;
        }
    }
    if (!taken) {
        // A refused login from a server without a record leaves the table unchanged. The answer
        // then takes its count from the last conflicting record met.
        if (conflicts.empty() || !remembered) {
            taken = record_new(user, userip, machine, ch);
            taken->next = mhash[h];
            mhash[h] = taken;
        } else {
            taken = remembered;
        }
    }
    // Without conflicts, on= names the reporting server itself.
    if (conflicts.empty()) conflicts.assign(taken->machine, strnlen(taken->machine, 100));
    char line[1000];
    snprintf(line, sizeof line, "%s=%d chan=%.100s user=%.100s on=%.100s\r\n", result, taken->n,
             pchan, taken->user, conflicts.c_str());
    chan_write_s(ch, line);
    return 1;
}

int mcount_logout(int ch, const char *user, const char *machine) {
    imsg("mcount_logout(%.100s,%.100s)\n", user, machine);
    // These values stand when the user has no record: the answer is count=0 with the server name
    // as it was passed in.
    int count = 0;
    std::string on = machine;
    // link points at the pointer that leads to the record, so the chain's head and a later record
    // are unlinked the same way.
    for (MLOGIN **link = &mhash[mlogin_hash(user)]; *link; link = &(*link)->next) {
        MLOGIN *m = *link;
        if (strcmp(m->user, user) != 0) continue;
        if (strcmp(m->machine, machine) != 0) {
            count = m->n;
            on = m->machine;
            continue;
        }
        count = --m->n;
        // Copied, since mcount_free releases the record's text before the answer is written.
        on = m->machine;
        if (m->n < 1) {
            *link = m->next;
            mcount_free(m);
            // The loop step must not run after an unlink: *link is already the following record,
            // or null at the chain's end.
            break;
        }
    }
    char line[400];
    snprintf(line, sizeof line, "count=%d user=%.100s on=%.100s\r\n", count, user, on.c_str());
    chan_write_s(ch, line);
    return 1;
}

void mcount_reset() {
    for (MLOGIN *&head : mhash) {
        while (head) {
            // Read before the free, which releases the block holding it.
            MLOGIN *next = head->next;
            mcount_free(head);
            head = next;
        }
    }
}

void mcount_clearchan(int ch) {
    for (MLOGIN *&head : mhash) {
        // The step is left out of the loop header: after a removal, link already leads to the next
        // record, and advancing would skip it.
        for (MLOGIN **link = &head; *link;) {
            MLOGIN *m = *link;
            if (m->chan != ch) {
                link = &m->next;
                continue;
            }
            imsg("mcount: removing %.100s %.100s\n", m->machine, m->user);
            *link = m->next;
            mcount_free(m);
        }
    }
}
