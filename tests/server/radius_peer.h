// radius_peer.h: a RADIUS server for the tests: a UDP socket on 127.0.0.1
// served by a thread, which records every request it gets and sends back
// what the test's answer function builds for it (nothing, one reply, or
// several). Replies are signed with the shared secret as RFC 2865 says,
// unless a test asks for a bad signature or length.
#pragma once

#include <arpa/inet.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RadiusRequest {
    int code = 0, id = 0;
    std::string auth;                              // 16 bytes
    std::vector<std::pair<int, std::string>> attrs;
    std::string attr(int type) const {
        for (const auto &a : attrs)
            if (a.first == type) return a.second;
        return "";
    }
    int has(int type) const {
        for (const auto &a : attrs)
            if (a.first == type) return 1;
        return 0;
    }
    unsigned int number(int type) const {
        std::string v = attr(type);
        if (v.size() != 4) return 0xffffffffu;
        return (static_cast<unsigned char>(v[0]) << 24) | (static_cast<unsigned char>(v[1]) << 16) |
               (static_cast<unsigned char>(v[2]) << 8) | static_cast<unsigned char>(v[3]);
    }
};

inline std::string md5_text(const std::string &in) {
    unsigned char d[16];
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const uint8_t *>(in.data()), in.size());
    MD5Final(d, &c);
    return std::string(reinterpret_cast<char *>(d), 16);
}

// One attribute: type, length, value.
inline std::string rad_attr(int type, const std::string &value) {
    return std::string(1, static_cast<char>(type)) +
           std::string(1, static_cast<char>(value.size() + 2)) + value;
}

struct RadiusPeer {
    std::string secret;
    int sock = -1, port = 0;
    std::mutex m;
    std::vector<RadiusRequest> got;
    // Builds the replies to one request ({} sends nothing).
    std::function<std::vector<std::string>(const RadiusRequest &, RadiusPeer &)> answer;
    std::atomic<bool> stop{false};
    std::thread th;

    explicit RadiusPeer(std::string s) : secret(std::move(s)) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        th = std::thread([this] { serve(); });
    }
    ~RadiusPeer() {
        stop = true;
        th.join();
        close(sock);
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<RadiusRequest> requests() {
        std::lock_guard<std::mutex> l(m);
        return got;
    }

    // The password hidden in a request, as the server sees it.
    std::string password(const RadiusRequest &r) const {
        std::string hidden = r.attr(2), out, prev = r.auth;
        for (size_t b = 0; b + 16 <= hidden.size(); b += 16) {
            std::string k = md5_text(secret + prev);
            for (int i = 0; i < 16; i++) out += static_cast<char>(hidden[b + i] ^ k[i]);
            prev = hidden.substr(b, 16);
        }
        return out.substr(0, out.find('\0'));
    }

    // A signed reply; id -1 takes the request's, length_delta skews the
    // length field, bad_digest spoils the signature.
    std::string reply(const RadiusRequest &r, int code, const std::string &attrs, int id = -1,
                      int length_delta = 0, bool bad_digest = false) const {
        std::string p(4, '\0');
        p[0] = static_cast<char>(code);
        p[1] = static_cast<char>(id < 0 ? r.id : id);
        int len = static_cast<int>(20 + attrs.size()) + length_delta;
        p[2] = static_cast<char>((len >> 8) & 0xff);
        p[3] = static_cast<char>(len & 0xff);
        std::string digest = md5_text(p + r.auth + attrs + secret);
        if (bad_digest) digest[0] = static_cast<char>(digest[0] ^ 1);
        return p + digest + attrs;
    }

    void serve() {
        unsigned char buf[9000];
        while (!stop) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 20) continue;
            RadiusRequest r;
            r.code = buf[0];
            r.id = buf[1];
            r.auth.assign(reinterpret_cast<char *>(buf + 4), 16);
            for (ssize_t at = 20; at + 2 <= n && buf[at + 1] >= 2 && at + buf[at + 1] <= n;
                 at += buf[at + 1])
                r.attrs.emplace_back(buf[at],
                                     std::string(reinterpret_cast<char *>(buf + at + 2), buf[at + 1] - 2));
            {
                std::lock_guard<std::mutex> l(m);
                got.push_back(r);
            }
            if (!answer) continue;
            for (const std::string &out : answer(r, *this))
                sendto(sock, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
};
