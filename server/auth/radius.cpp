// radius.cpp: the RADIUS client: Access-Request and Accounting-Request over
// UDP, reply checks and the reading of reply attributes.
// Before touching this file:
// - Packets are in network byte order: code (1), identifier (1), length (2,
//   the whole packet), authenticator (16), then attributes of type (1),
//   length (1, counting these two) and value. Every length read from a reply
//   is checked against the bytes received before anything is copied.
// - Request authenticators come from getrandom(); the reply authenticator
//   is MD5(code, identifier, length, request authenticator, attributes,
//   secret) and a reply that does not verify is never believed.
// - User-Password is hidden as RFC 2865 says, in 16-byte blocks chained
//   through MD5, so that the whole password is checked by the server.
// - Each try waits at most one second in all, however many stray replies
//   arrive, so an exchange can never hold the main loop longer than 5 s.
// - Neither the password nor the secret reaches any log line.
#include "server/auth/radius.h"

#include <arpa/inet.h>
#include <md5.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/nntp.h"

namespace {
constexpr int kCodeAccessRequest = 1;   // fixed by RFC 2865
constexpr int kCodeAccessAccept = 2;
constexpr int kCodeAcctRequest = 4;     // fixed by RFC 2866
constexpr int kCodeAcctResponse = 5;
constexpr int kHeader = 20;             // fixed: code, id, length, authenticator
constexpr int kAuthLen = 16;            // fixed: authenticator and MD5 size
constexpr int kTries = 5;               // tries per server
constexpr int kTryMs = 1000;            // wait for the answer to one try
constexpr int kMaxServers = 5;          // servers of one look-up
constexpr int kReplyMax = 8192;         // largest reply read
constexpr int kValueMax = 128;          // values this long or longer are skipped
constexpr int kUserMax = 253;           // fixed: longest attribute value
constexpr int kPasswordMax = 128;       // fixed by RFC 2865: longest hidden password
constexpr int kAcctMax = 5000;          // accounting packet and secret together
constexpr int kPortFirst = 1026;        // local ports tried for the client socket
constexpr int kPortLast = 64000;
constexpr int kAuthPort = 1645;         // fixed: "radius" when the service is not listed
constexpr int kAcctPort = 1646;         // fixed: "radacct" when the service is not listed

enum AttrType { T_TEXT, T_INT, T_ADDR, T_DATE };
struct DicInput {
    const char *name;
    int id, type;
};
// The attributes of RFC 2865 and RFC 2866 (and a few neighbours) that a
// reply may carry; any other number is logged as unknown and skipped.
const DicInput dicinput[] = {
    {"User-Name", 1, T_TEXT},           {"User-Password", 2, T_TEXT},
    {"CHAP-Password", 3, T_TEXT},       {"NAS-IP-Address", 4, T_ADDR},
    {"NAS-Port", 5, T_INT},             {"Service-Type", 6, T_INT},
    {"Framed-Protocol", 7, T_INT},      {"Framed-IP-Address", 8, T_ADDR},
    {"Framed-IP-Netmask", 9, T_ADDR},   {"Framed-Routing", 10, T_INT},
    {"Filter-Id", 11, T_TEXT},          {"Framed-MTU", 12, T_INT},
    {"Framed-Compression", 13, T_INT},  {"Login-IP-Host", 14, T_ADDR},
    {"Login-Service", 15, T_INT},       {"Login-TCP-Port", 16, T_INT},
    {"Reply-Message", 18, T_TEXT},      {"Callback-Number", 19, T_TEXT},
    {"Callback-Id", 20, T_TEXT},        {"Expiration", 21, T_DATE},
    {"Framed-Route", 22, T_TEXT},       {"Framed-IPX-Network", 23, T_INT},
    {"State", 24, T_TEXT},              {"Class", 25, T_TEXT},
    {"Vendor-Specific", 26, T_TEXT},    {"Session-Timeout", 27, T_INT},
    {"Idle-Timeout", 28, T_INT},        {"Termination-Action", 29, T_INT},
    {"Called-Station-Id", 30, T_TEXT},  {"Calling-Station-Id", 31, T_TEXT},
    {"NAS-Identifier", 32, T_TEXT},     {"Proxy-State", 33, T_TEXT},
    {"Login-LAT-Service", 34, T_TEXT},  {"Login-LAT-Node", 35, T_TEXT},
    {"Login-LAT-Group", 36, T_TEXT},    {"Framed-AppleTalk-Link", 37, T_INT},
    {"Framed-AppleTalk-Network", 38, T_INT}, {"Framed-AppleTalk-Zone", 39, T_TEXT},
    {"Acct-Status-Type", 40, T_INT},    {"Acct-Delay-Time", 41, T_INT},
    {"Acct-Input-Octets", 42, T_INT},   {"Acct-Output-Octets", 43, T_INT},
    {"Acct-Session-Id", 44, T_TEXT},    {"Acct-Authentic", 45, T_INT},
    {"Acct-Session-Time", 46, T_INT},   {"Acct-Input-Packets", 47, T_INT},
    {"Acct-Output-Packets", 48, T_INT}, {"Acct-Terminate-Cause", 49, T_INT},
    {"Acct-Multi-Session-Id", 50, T_TEXT}, {"Acct-Link-Count", 51, T_INT},
    {"CHAP-Challenge", 60, T_TEXT},     {"NAS-Port-Type", 61, T_INT},
    {"Port-Limit", 62, T_INT},          {"Login-LAT-Port", 63, T_TEXT},
    {"Connect-Info", 77, T_TEXT},       {"Huntgroup-Name", 221, T_TEXT},
};

int request_counter;   // advances per Access-Request
int acct_counter;      // 8 bits, advances per accounting record

// One exchange: the socket, where it goes, and what the reply is checked against.
struct Exchange {
    int sock = -1;
    sockaddr_in to{};
    int port = 0;
    std::string host;
    unsigned char auth[kAuthLen]{};
    int id = 0;
    int extra_code = 0;
    std::string extra_info;
    ~Exchange() {
        if (sock >= 0) close(sock);
    }
};

const DicInput *find_attr(int id) {
    for (const DicInput &d : dicinput)
        if (d.id == id) return &d;
    return nullptr;
}

void put16(std::vector<unsigned char> &p, size_t at, int v) {
    p[at] = static_cast<unsigned char>((v >> 8) & 0xff);
    p[at + 1] = static_cast<unsigned char>(v & 0xff);
}

void add_attr(std::vector<unsigned char> &p, int type, const void *value, size_t len) {
    p.push_back(static_cast<unsigned char>(type));
    p.push_back(static_cast<unsigned char>(len + 2));
    const unsigned char *v = static_cast<const unsigned char *>(value);
    p.insert(p.end(), v, v + len);
}

void add_int(std::vector<unsigned char> &p, int type, unsigned int v) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    add_attr(p, type, b, 4);
}

void random_vector(unsigned char *out) {
    ssize_t got = getrandom(out, kAuthLen, 0);
    if (got != kAuthLen) {
        // getrandom on Linux only fails this way before the pool is ready.
        emsg("radius: getrandom failed (%s)\n", strerror(errno));
        memset(out, 0, kAuthLen);
    }
}

// Four dot-separated groups of one to three digits; 0 when a group is above
// 255 or the text is not of that form (the caller then looks the name up).
unsigned int ipstr2long(const char *text, int *numeric) {
    *numeric = 0;
    std::string_view s(text);
    std::string_view groups[4];
    for (int part = 0; part < 4; part++) {
        size_t d = s.find('.');
        if ((part < 3) != (d != std::string_view::npos)) return 0;
        groups[part] = s.substr(0, d);
        const std::string_view &g = groups[part];
        if (g.empty() || g.size() > 3 || g.find_first_not_of("0123456789") != std::string_view::npos)
            return 0;
        s = d == std::string_view::npos ? std::string_view() : s.substr(d + 1);
    }
    *numeric = 1;
    unsigned int v = 0;
    for (const std::string_view &g : groups) {
        int n = 0;
        std::from_chars(g.data(), g.data() + g.size(), n);
        if (n > 255) return 0;
        v = (v << 8) | static_cast<unsigned>(n);
    }
    return v;
}

int service_port(const char *service, int fallback) {
    servent *s = getservbyname(service, "udp");
    return s ? ntohs(static_cast<uint16_t>(s->s_port)) : fallback;
}

unsigned int nas_address() {
    in_addr a{};
    if (inet_pton(AF_INET, nntp_hostip(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

// A UDP socket on the first free local port from kPortFirst up.
int bound_socket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        emsg("radius: socket() %s\n", strerror(errno));
        return -1;
    }
    sockaddr_in local{};
    if (!nntp_bind_out(&local)) local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_family = AF_INET;
    for (int port = kPortFirst; port <= kPortLast; port++) {
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) return s;
        if (errno != EADDRINUSE && errno != EACCES) break;
    }
    emsg("radius: socket() %s\n", strerror(errno));
    close(s);
    return -1;
}

int rad_open(const char *server, int accounting, Exchange &x) {
    std::string text(server);
    size_t colon = text.find(':');
    x.host = text.substr(0, colon);
    if (accounting) {
        int acct = atoi(config_get(C_RADIUS_ACCT_PORT));
        x.port = acct > 0 ? acct : service_port("radacct", kAcctPort);
    } else {
        x.port = service_port("radius", kAuthPort);
        if (colon != std::string::npos) {
            int p = atoi(text.c_str() + colon + 1);
            if (p > 0 && p < 65536) x.port = p;
        }
    }
    int numeric = 0;
    unsigned int addr = ipstr2long(x.host.c_str(), &numeric);
    x.to.sin_family = AF_INET;
    if (numeric) {
        x.to.sin_addr.s_addr = htonl(addr);
    } else if (nntp_getaddr(x.host.c_str(), &x.to)) {
        addr = ntohl(x.to.sin_addr.s_addr);
    }
    if (addr == 0) {
        emsg("radius: Couldn't find host %s\n", x.host.c_str());
        return 0;
    }
    x.to.sin_family = AF_INET;
    x.to.sin_port = htons(static_cast<uint16_t>(x.port));
    x.sock = bound_socket();
    return x.sock >= 0;
}

void md5_of(unsigned char *out, const std::vector<unsigned char> &parts) {
    md5_calc(out, parts.data(), static_cast<int>(parts.size()));
}

// RFC 2865 5.2: the password padded to 16-byte blocks, each XORed with
// MD5(secret + previous block), the first with the request authenticator.
std::vector<unsigned char> hide_password(const char *password, const char *secret,
                                         const unsigned char *auth) {
    size_t n = strlen(password);
    if (n > kPasswordMax) n = kPasswordMax;
    size_t blocks = n == 0 ? 1 : (n + kAuthLen - 1) / kAuthLen;
    std::vector<unsigned char> out(blocks * kAuthLen, 0);
    memcpy(out.data(), password, n);
    const unsigned char *prev = auth;
    size_t slen = strlen(secret);
    for (size_t b = 0; b < blocks; b++) {
        std::vector<unsigned char> in(secret, secret + slen);
        in.insert(in.end(), prev, prev + kAuthLen);
        unsigned char digest[kAuthLen];
        md5_of(digest, in);
        for (int i = 0; i < kAuthLen; i++) out[b * kAuthLen + i] ^= digest[i];
        prev = out.data() + b * kAuthLen;
    }
    return out;
}

std::vector<unsigned char> rad_request(const char *user, const char *password, const char *secret,
                                       Exchange &x) {
    x.id = ((request_counter++ % 256) + getpid()) & 0xff;
    random_vector(x.auth);
    std::vector<unsigned char> p(kHeader, 0);
    p[0] = kCodeAccessRequest;
    p[1] = static_cast<unsigned char>(x.id);
    memcpy(p.data() + 4, x.auth, kAuthLen);
    size_t ulen = strlen(user);
    if (ulen > kUserMax) ulen = kUserMax;
    add_attr(p, 1, user, ulen);
    std::vector<unsigned char> hidden = hide_password(password, secret, x.auth);
    add_attr(p, 2, hidden.data(), hidden.size());
    add_int(p, 5, static_cast<unsigned>(x.port));
    add_int(p, 4, nas_address());
    put16(p, 2, static_cast<int>(p.size()));
    return p;
}

// Copies a value as text: it ends at its first NUL, like the C string it is.
std::string value_text(const unsigned char *v, int len) {
    const void *nul = memchr(v, 0, len);
    int n = nul ? static_cast<int>(static_cast<const unsigned char *>(nul) - v) : len;
    return std::string(reinterpret_cast<const char *>(v), n);
}

// The text of a Vendor-Specific value: the first sub-attribute's data.
int vendor_text(const unsigned char *v, int len, std::string *out) {
    if (len < 8) return 0;
    int sublen = v[5];
    if (sublen < 2 || sublen > len - 4) return 0;
    *out = value_text(v + 6, sublen - 2);
    return 1;
}

void rad_radrecv(const unsigned char *a, int n, Exchange &x) {
    int at = 0;
    while (at + 2 <= n) {
        int type = a[at], len = a[at + 1];
        if (len < 2 || at + len > n) break;
        const unsigned char *v = a + at + 2;
        int vlen = len - 2;
        at += len;
        const DicInput *d = find_attr(type);
        if (!d) {
            imsg("radius: Received unknown attribute %d\n", type);
            continue;
        }
        if (vlen >= kValueMax) {
            imsg("radius: attribute %d too long, %d >= %d\n", type, vlen, kValueMax);
            continue;
        }
        if (d->type == T_TEXT) {
            std::string text;
            if (type == 26 && config_true(C_RADIUS_VENDOR_ENCODED)) {
                if (!vendor_text(v, vlen, &text)) continue;
            } else {
                text = value_text(v, vlen);
            }
            if (type == x.extra_code) x.extra_info = text.substr(0, kRadTextSize - 1);
        } else if (d->type == T_INT || d->type == T_ADDR) {
            if (vlen < 4) continue;  // a short number is of no use to anyone
        } else {
            imsg("radius:     %s (Unknown Type %d)\n", d->name, d->type);
        }
    }
}

enum Decoded { D_BAD_SERVER, D_IGNORE, D_ACCEPT, D_REFUSE };

Decoded rad_decode(const unsigned char *r, int n, const char *secret, Exchange &x) {
    int len = n >= 4 ? (r[2] << 8) | r[3] : -1;
    if (n < kHeader || len != n) {
        emsg("Received invalid reply length from server (want %d/ got %d)\n", len, n);
        return D_BAD_SERVER;
    }
    std::vector<unsigned char> in(r, r + 4);
    in.insert(in.end(), x.auth, x.auth + kAuthLen);
    in.insert(in.end(), r + kHeader, r + n);
    in.insert(in.end(), secret, secret + strlen(secret));
    unsigned char digest[kAuthLen];
    md5_of(digest, in);
    if (memcmp(digest, r + 4, kAuthLen) != 0) {
        wmsg("Warning: Received invalid reply digest from server\n");
        return D_IGNORE;
    }
    // The identifier is checked before the attributes are read, so that a
    // stray answer leaves nothing behind.
    if (r[1] != x.id) {
        imsg("radius: Wrong id, read next one\n");
        return D_IGNORE;
    }
    rad_radrecv(r + kHeader, n - kHeader, x);
    return r[0] == kCodeAccessAccept ? D_ACCEPT : D_REFUSE;
}

// Waits for a datagram until deadline; its length, 0 when none came.
int receive_until(int sock, long long deadline, unsigned char *buf, int size) {
    for (;;) {
        long long left = deadline - lib_mono_ms();
        if (left <= 0) return 0;
        pollfd p{sock, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t got = recv(sock, buf, size, 0);
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED) return 0;
    }
}

int send_packet(Exchange &x, const std::vector<unsigned char> &p) {
    ssize_t sent = sendto(x.sock, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&x.to),
                          sizeof x.to);
    if (sent == static_cast<ssize_t>(p.size())) return 1;
    emsg("radius: Sent %d bytes %s\n", static_cast<int>(sent), strerror(errno));
    return 0;
}

int rad_lookup_one(const char *user, const char *password, const char *server, const char *secret,
                   int attribute, std::string *text) {
    Exchange x;
    text->clear();
    if (!rad_open(server, 0, x)) return 0;
    x.extra_code = attribute;
    std::vector<unsigned char> req = rad_request(user, password, secret, x);
    static unsigned char reply[kReplyMax];
    for (int t = 0; t < kTries; t++) {
        if (t > 0) imsg("radius: Trying again %d\n", t);
        if (!send_packet(x, req)) return 0;
        long long deadline = lib_mono_ms() + kTryMs;
        for (;;) {
            int n = receive_until(x.sock, deadline, reply, sizeof reply);
            if (n == 0) break;
            Decoded d = rad_decode(reply, n, secret, x);
            if (d == D_BAD_SERVER) return 0;
            if (d == D_IGNORE) continue;
            if (d == D_ACCEPT) *text = x.extra_info;
            return d == D_ACCEPT;
        }
    }
    return 0;
}

std::vector<unsigned char> acct_request(const char *user, int bytes, Exchange &x) {
    acct_counter = (acct_counter + 1) & 0xff;
    x.id = ((getpid() & 0xff) + acct_counter) & 0xff;
    std::vector<unsigned char> p(kHeader, 0);
    p[0] = kCodeAcctRequest;
    p[1] = static_cast<unsigned char>(x.id);
    add_int(p, 40, 2);
    add_int(p, 44, static_cast<unsigned>(static_cast<int>(static_cast<signed char>(acct_counter))));
    add_int(p, 4, nas_address());
    add_int(p, 43, static_cast<unsigned>(bytes));
    size_t ulen = strlen(user);
    if (ulen > kUserMax) ulen = kUserMax;
    if (ulen > 0) add_attr(p, 1, user, ulen);
    put16(p, 2, static_cast<int>(p.size()));
    return p;
}
}  // namespace

int rad_lookup(const char *user, const char *password, const char *servers, const char *secret,
               int attribute, char *text) {
    text[0] = 0;
    std::string list(servers ? servers : "");
    std::string_view rest(list);
    for (int n = 0; n < kMaxServers && !rest.empty();) {
        size_t sep = rest.find_first_of(", \t");
        std::string server(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (server.empty()) continue;
        n++;
        std::string got;
        if (rad_lookup_one(user, password, server.c_str(), secret, attribute, &got)) {
            snprintf(text, kRadTextSize, "%s", got.c_str());
            return 1;
        }
    }
    return 0;
}

int rad_acct(const char *user, int bytes, const char *server, const char *secret) {
    Exchange x;
    if (!rad_open(server, 1, x)) return 0;
    std::vector<unsigned char> p = acct_request(user ? user : "", bytes, x);
    size_t slen = strlen(secret);
    if (p.size() + slen > kAcctMax) {
        emsg("radius: accounting record for %s too long\n", user);
        return 0;
    }
    std::vector<unsigned char> in(p);
    in.insert(in.end(), secret, secret + slen);
    md5_of(p.data() + 4, in);
    static unsigned char reply[kReplyMax];
    for (int t = 0; t < kTries; t++) {
        if (t > 0) imsg("radius: Accounting start retry %d (%s:%d)\n", t, x.host.c_str(), x.port);
        if (!send_packet(x, p)) return 0;
        long long deadline = lib_mono_ms() + kTryMs;
        for (;;) {
            int n = receive_until(x.sock, deadline, reply, sizeof reply);
            if (n == 0) break;
            if (n >= kHeader && reply[0] == kCodeAcctResponse && reply[1] == x.id) return 1;
        }
    }
    return 0;
}

void md5_calc(unsigned char *output, const unsigned char *input, int length) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, input, static_cast<size_t>(length));
    MD5Final(output, &ctx);
}
