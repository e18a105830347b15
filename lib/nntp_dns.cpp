// nntp_dns.cpp: every name-to-address and address-to-name look-up of the
// process, through a cache of kDnsCache answers, and this host's own name and
// address.
// Each entry is forward (a name asked for, its address) or reverse (an address
// asked for, the name it gave). Finds look only at entries of their own kind,
// so a peer that controls its reverse name can never make that name resolve to
// its address for an outgoing connection or a bind, nor the other way round.
// The table fills in order, then the oldest slot is replaced in turn. Failures
// are cached too (forward for OPEN_RETRY minutes, reverse for 12 hours), so a
// dead name service costs one slow look-up per name and period.
// System look-ups are getaddrinfo / getnameinfo, IPv4 only; they block the
// caller (and so the main loop) while they run.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/vopal.h"

using namespace netint;

namespace {
constexpr int kNameMax = 99;               // characters of a cached name
constexpr int kOkAge = 604799;             // a success is good for 7 days
constexpr int kRevFailAge = 43199;         // a failed reverse look-up for 12 hours
constexpr int kHostMax = 190;              // this host's name
constexpr int kCheckAddrs = 190;           // addresses compared by the forward check
constexpr int kCheckTexts = 200;           // result texts allocated for it
constexpr int kAddrText = 20;              // bytes of one dotted address text
constexpr int kStatusMax = 199;

struct Dns {
    char *name = nullptr;    // kNameMax + 1 bytes, M_NNTP; "" for a failed reverse look-up
    sockaddr_in sin{};
    int ok = 0;
    time_t time = 0;
    int reverse = 0;
    int live = 0;            // 0 after dns_clear: matches nothing
};

Dns dns[kDnsCache];
int ndns;
int dns_next;
char check_msg[kNameMax + kAddrText + 40];
char status[kStatusMax + 1];
char **check_texts;
char hostname_buf[kHostMax + 1];
bool hostname_gone;
char hostip_buf[kHostMax + 1];
bool hostip_done;
String show;

int forward_fail_age() {
    int m = conf_int(C_OPEN_RETRY);
    if (m <= 0) m = 60;
    return m * 60;
}

bool same_addr(const sockaddr_in *a, const sockaddr_in *b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// The text of a dotted number, up to its first character that is not part of one.
bool parse_number(const char *text, sockaddr_in *out) {
    char buf[32];
    int n = 0;
    while (n < (int)sizeof buf - 1 && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
        buf[n] = text[n];
        n++;
    }
    buf[n] = 0;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    return inet_pton(AF_INET, buf, &out->sin_addr) == 1;
}

int system_forward(const char *name, sockaddr_in *out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    imsgf("nntp: Doing forward DNS lookup\n");
    int r = getaddrinfo(name, nullptr, &hints, &res);
    imsgf("nntp: forward DNS completed\n");
    dmsg("nntp: done lookup %p {%s}\n", (void *)res, name);
    if (r != 0 || !res) return 0;
    *out = *(sockaddr_in *)res->ai_addr;
    out->sin_port = 0;
    dmsg("nntp: lookup worked %d\n", (int)res->ai_addrlen);
    freeaddrinfo(res);
    return 1;
}

// Does the reverse name resolve back to the address? Leaves check_msg.
bool forward_check(const char *name, const sockaddr_in *addr) {
    snprintf(check_msg, sizeof check_msg, "Lookup of name failed");
    if (!check_texts) {
        check_texts = (char **)MALLOC2(kCheckTexts * (int)sizeof(char *), M_NNTP);
        for (int i = 0; i < kCheckTexts; i++) check_texts[i] = (char *)MALLOC2(kAddrText, M_NNTP);
    }
    char want[kAddrText];
    dotted(addr, want, sizeof want);
    int n = nntp_lookup(name, check_texts, kCheckAddrs);
    for (int i = 0; i < n; i++) {
        if (strcmp(check_texts[i], want) == 0) {
            check_msg[0] = 0;
            return true;
        }
    }
    if (n > 0)
        snprintf(check_msg, sizeof check_msg, "%.99s->%.19s", name, check_texts[0]);
    else
        snprintf(check_msg, sizeof check_msg, "%.99s->NOT.IN.DNS", name);
    return false;
}

void copy_name(char *dst, const char *src) {
    size_t n = strnlen(src, kNameMax);
    memcpy(dst, src, n);
    dst[n] = 0;
}
}  // namespace

namespace netint {
void set_status(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(status, sizeof status, fmt, ap);
    va_end(ap);
}
char *dns_check_msg() { return check_msg; }
}  // namespace netint

// ---- Look-ups ----------------------------------------------------------------

int nntp_getaddr(const char *name, sockaddr_in *out) {
    if (!name) {
        emsg("nntp_getaddr: Can't lookup NULL string\n");
        return 0;
    }
    if (!*name) {
        emsg("nntp_getaddr: Can't lookup empty string\n");
        return 0;
    }
    bool autodial = config_true(C_AUTODIAL);
    if (!autodial) {
        int e = dns_find_name(name);
        if (e >= 0 && dns_ageok(e)) {
            *out = dns[e].sin;
            return dns[e].ok;
        }
    }
    if (nntp_isnumber(name)) {
        if (!parse_number(name, out)) {
            emsg("nntp_getaddr() failed for name {%s} \n", name);
            return 0;
        }
        if (!autodial) dns_add(name, out, 1, 0);
        return 1;
    }
    *out = sockaddr_in{};
    int ok = system_forward(name, out);
    if (!autodial) dns_add(name, out, ok, 0);
    return ok;
}

int nntp_getname(char *name, const sockaddr_in *addr) {
    if (config_true(C_NODNS)) return 0;
    int e = dns_find_addr(addr);
    if (e >= 0 && dns_ageok(e)) {
        copy_name(name, dns[e].name);
        return dns[e].ok;
    }
    char host[NI_MAXHOST];
    sockaddr_in a = *addr;
    a.sin_family = AF_INET;
    imsgf("nntp: Doing reverse DNS lookup\n");
    int r = getnameinfo((sockaddr *)&a, sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    imsgf("nntp: Reverse DNS completed\n");
    if (r != 0) {
        dns_add("", addr, 0, 1);
        name[0] = 0;
        return 0;
    }
    if (config_true(C_DNS_CHECK) && !forward_check(host, addr)) {
        name[0] = 0;
        return 0;
    }
    dns_add(host, addr, 1, 1);
    copy_name(name, host);
    return 1;
}

int nntp_lookup(const char *name, char **results, int max) {
    imsgf("nntp: Doing forward DNS lookup (%s)\n", name);
    time_t t0 = time(nullptr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &res);
    imsgf("nntp: forward DNS completed\n");
    int took = (int)(time(nullptr) - t0);
    if (took > 4)
        emsg("forward dns lookup took %d seconds, check access.conf entry (%s) and or set "
             "access_noforward true\n",
             took, name);
    if (r != 0) return 0;
    int n = 0;
    for (addrinfo *p = res; p && n < max; p = p->ai_next)
        dotted((sockaddr_in *)p->ai_addr, results[n++], kAddrText);
    freeaddrinfo(res);
    return n;
}

// ---- The cache ---------------------------------------------------------------

int dns_add(const char *name, const sockaddr_in *addr, int ok, int reverse) {
    int e;
    if (ndns < kDnsCache) {
        e = ndns++;
    } else {
        e = dns_next;
        dns_next = (dns_next + 1) % kDnsCache;
    }
    Dns &d = dns[e];
    if (!d.name) d.name = (char *)MALLOC2(kNameMax + 1, M_NNTP);
    copy_name(d.name, name ? name : "");
    d.sin = sockaddr_in{};
    d.sin.sin_family = AF_INET;
    d.sin.sin_addr = addr->sin_addr;
    d.ok = ok;
    d.time = xtime_now;
    d.reverse = reverse;
    d.live = 1;
    return e;
}

int dns_find_name(const char *name) {
    for (int e = 0; e < ndns; e++)
        if (dns[e].live && !dns[e].reverse && strcmp(dns[e].name, name) == 0) return e;
    return -1;
}

int dns_find_addr(const sockaddr_in *addr) {
    for (int e = 0; e < ndns; e++)
        if (dns[e].live && dns[e].reverse && same_addr(&dns[e].sin, addr)) return e;
    return -1;
}

int dns_ageok(int e) {
    if (e < 0 || e >= ndns) return 0;
    long long age = xtime_now - dns[e].time;
    if (dns[e].ok) return age <= kOkAge;
    if (dns[e].reverse) return age <= kRevFailAge;
    return age < forward_fail_age();
}

void dns_clear() {
    for (int e = 0; e < kDnsCache; e++) {
        if (dns[e].name) dns[e].name[0] = 0;
        dns[e].sin.sin_addr.s_addr = 0;
        dns[e].live = 0;
    }
}

String nntp_show_dns() {
    if (!show) show = str_new();
    str_setlen(show, 0);
    str_printf(show, "DNS caching, entries %d \r\n", ndns);
    for (int e = 0; e < kDnsCache; e++) {
        Dns &d = dns[e];
        if (!d.name && d.sin.sin_addr.s_addr == 0) continue;
        const char *name = !d.name ? "(none)" : (*d.name ? d.name : "(unknown)");
        char num[kAddrText];
        dotted(&d.sin, num, sizeof num);
        str_printf(show, "[%d] ok=%d age=%d %s = %s \r\n", e, d.ok, (int)(xtime_now - d.time), name,
                   num);
    }
    return show;
}

// ---- This host -----------------------------------------------------------------

const char *nntp_hostname() {
    if (hostname_gone) return "";
    if (gethostname(hostname_buf, sizeof hostname_buf) != 0) {
        emsg("nntp: Can't get host name\n");
        hostname_buf[0] = 0;
    }
    hostname_buf[kHostMax] = 0;
    if (!hostname_buf[0]) hostname_gone = true;
    return hostname_buf;
}

int nntp_isnumber(const char *text) {
    int dots = 0;
    for (const char *p = text; *p && *p != ' '; p++) {
        if (*p == '.')
            dots++;
        else if (!((*p >= '0' && *p <= '9') || *p == '\r' || *p == '\n'))
            return 0;
    }
    return dots == 3;
}

const char *nntp_hostip() {
    if (hostip_done) return hostip_buf;
    hostip_done = true;
    char host[kHostMax + 1];
    snprintf(host, sizeof host, "%s", nntp_hostname());
    if (!*host || nntp_isnumber(host)) {
        snprintf(hostip_buf, sizeof hostip_buf, "%s", host);
        return hostip_buf;
    }
    sockaddr_in a{};
    if (nntp_getaddr(host, &a)) {
        dotted(&a, hostip_buf, sizeof hostip_buf);
        imsgf("Looking up host ip address (%s) = %s\n", host, hostip_buf);
    } else {
        emsg("Host lookup failed for myself (%s)\n", host);
        snprintf(hostip_buf, sizeof hostip_buf, "%s", host);
    }
    return hostip_buf;
}

const char *nntp_getstatus() { return status; }

void netint::reset_dns() {
    for (Dns &d : dns) {
        if (d.name) FREE2(d.name, M_NNTP);
        d = Dns{};
    }
    ndns = dns_next = 0;
    check_msg[0] = '\0';
    status[0] = '\0';
}
