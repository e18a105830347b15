// fe_route.cpp: the choice of a server process for each client.
// Before touching this file:
// - Patterns are glob patterns matched against the client's dotted address
//   only; the front end does no reverse look-up, so a route whose host field
//   is a name never matches.
// - access.conf is read once, at the first feed test with SLAVE_FEED empty,
//   and never again (an unreadable file leaves no feeds and no routes).
#include "frontend/fe_route.h"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frontend/fe_conf.h"
#include "lib/clock.h"
#include "lib/match.h"

namespace vmulti {

namespace {
constexpr int kMaxFeeds = 1000;   // feed patterns kept
constexpr int kMaxRoutes = 1000;  // routes kept
constexpr int kMaxAddrs = 300;    // addresses of one feed name
constexpr int kSlowLookup = 4;    // seconds before a look-up is reported slow

std::vector<std::string> feeds;
struct Route {
    std::string hosts;
    int n;
};
std::vector<Route> routes;
bool access_read;
bool feed_logged;
int turn;
int same;
int nslaves = 2;
int base = 7500;

// Splits text at commas, blanks and line ends.
std::vector<std::string> pieces(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of(", \t\r\n", i);
        if (j == std::string::npos) j = text.size();
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void add_feed(const std::string &pattern) {
    if (static_cast<int>(feeds.size()) < kMaxFeeds) feeds.push_back(pattern);
}

// A feed host given by name: every address it resolves to is a pattern.
void add_feed_name(const std::string &name) {
    time_t start = lib_time();
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    int took = static_cast<int>(lib_time() - start);
    if (took > kSlowLookup)
        emsg("forward dns lookup took %d seconds, check access.conf entry (%s) and or set "
             "access_noforward true\n", took, name.c_str());
    if (rc != 0 || !res) {
        emsg("Could not lookup name in access.conf (%s) \n", name.c_str());
        return;
    }
    int n = 0;
    for (addrinfo *a = res; a && n < kMaxAddrs; a = a->ai_next, n++) {
        char num[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, num, sizeof num);
        imsg("access.conf: Adding ip number for feed name %s->%s\n", name.c_str(), num);
        add_feed(num);
    }
    freeaddrinfo(res);
}

void take_access_line(const char *raw) {
    std::string line(raw, strcspn(raw, "\r\n"));
    size_t slave_at = line.find("slave=");
    std::string text = line.substr(0, line.find('#'));
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
    while (!host.empty() && (host[0] == ' ' || host[0] == '\t')) host.erase(0, 1);
    if (host.empty()) return;
    if (slave_at != std::string::npos && static_cast<int>(routes.size()) < kMaxRoutes) {
        int n = atoi(line.c_str() + slave_at + 6);
        imsg("Route add (%s) to s%d\n", host.c_str(), n);
        routes.push_back(Route{host, n});
    }
    if (colon == std::string::npos) return;
    std::string flags = text.substr(colon + 1);
    flags = flags.substr(0, flags.find(':'));
    if (flags.find_first_of("iI") == std::string::npos) return;
    if (isdigit(static_cast<unsigned char>(host[0])) || host.find_first_of("*,[") != std::string::npos) {
        imsg("access.conf: Adding ip number for feed %s\n", host.c_str());
        // Split as the routes are: a list of addresses kept whole would
        // match no client at all.
        for (const std::string &p : pieces(host)) add_feed(p);
    } else {
        add_feed_name(host);
    }
}

void access_convert() {
    access_read = true;
    const char *path = file_config("access.conf");
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Could not read (%s) \n", path);
        return;
    }
    char line[1000];
    while (fgets(line, sizeof line, f)) take_access_line(line);
    fclose(f);
}

bool is_feed(const char *addr) {
    const char *list = config_get(K_SLAVE_FEED);
    if (*list) {
        std::string text(list, strnlen(list, 4000));
        if (!feed_logged) imsg("Slave_feed = (%s)\n", text.c_str());
        feed_logged = true;
        for (const std::string &p : pieces(text))
            if (match_wild(p.c_str(), addr)) return true;
        return false;
    }
    if (!access_read) access_convert();
    for (const std::string &p : feeds)
        if (match_wild(p.c_str(), addr)) return true;
    return false;
}

int route_of(const char *addr) {
    int found = -1;
    for (const Route &r : routes)
        for (const std::string &p : pieces(r.hosts))
            if (match_wild(p.c_str(), addr)) found = r.n;
    return found;
}

int last_number(const char *addr) {
    const char *dot = strrchr(addr, '.');
    return atoi(dot ? dot + 1 : addr);
}
}  // namespace

const char *choose_server(const char *addr, int *process, int *isfeed) {
    if (!addr) addr = "";
    int n;
    *isfeed = is_feed(addr);
    if (*isfeed) {
        n = 0;
    } else if ((n = route_of(addr)) >= 0) {
    } else if (same && nslaves > 1) {
        n = last_number(addr) % (nslaves - 1) + 1;
        imsg("slave_same: (%s) (%s) %d\n", addr, choose_servern(n), n);
    } else {
        if (nslaves < 2) n = 0;
        else n = turn % (nslaves - 1) + 1;
        turn++;
    }
    *process = n;
    return choose_servern(n);
}

const char *choose_servern(int n) {
    static char buf[300];
    const char *host = config_get(K_BIND_IN);
    snprintf(buf, sizeof buf, "%.200s:%d", *host ? host : "127.0.0.1", base + n);
    return buf;
}

const char *choose_master() { return choose_servern(0); }

void route_set_base(int n, int port) {
    nslaves = n;
    base = port;
}

void route_set_same(int flag) { same = flag; }

void route_reset() {
    feeds.clear();
    routes.clear();
    access_read = feed_logged = false;
    turn = 0;
    same = 0;
}

}  // namespace vmulti
