// Tests of the RADIUS client against a RADIUS server of the test's own on
// 127.0.0.1: the requests it sends, how it judges replies, retries and the
// order of servers, and the accounting record.
#include "server/auth/radius.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/server/auth_fixture.h"
#include "tests/server/radius_peer.h"

namespace {

using Replies = std::vector<std::string>;

// Runs one lookup against a single peer, storing the verdict in ok and returning the text. The
// buffer starts uninitialised, so cases that expect an empty text after a refusal rely on
// rad_lookup terminating it itself. Text after a zero byte is lost in the conversion to a string.
std::string lookup_text(RadiusPeer &server, const char *user, const char *pass, int attribute,
                        int *ok) {
    char text[kRadTextSize];
    *ok = rad_lookup(user, pass, server.where().c_str(), server.secret.c_str(), attribute, text);
    return text;
}

TEST(Radius, AccessRequestCarriesTheWholeLogin) {
    AuthEnv env;
    RadiusPeer server("sekrit");
    // Code 3 is Access-Reject. Refusing is enough here, because the test looks at the requests and
    // not at the outcome.
    server.answer = [](const RadiusRequest &r, RadiusPeer &p) { return Replies{p.reply(r, 3, "")}; };
    std::string user(40, 'u');
    int ok = 1;
    lookup_text(server, user.c_str(), "a-password-of-24-letters", 26, &ok);
    lookup_text(server, "joe", "pw", 26, &ok);
    EXPECT_EQ(ok, 0) << "an Access-Reject refuses";
    std::vector<RadiusRequest> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 1);
    EXPECT_EQ(got[0].attr(1), user) << "the user name is sent whole";
    EXPECT_EQ(server.password(got[0]), "a-password-of-24-letters")
        << "every byte of a long password reaches the server";
    // Passwords are hidden in blocks of 16 bytes, so 24 letters are padded to 32. The second block
    // is keyed with the first hidden one, which is why the password check above needs both blocks
    // to be right.
    EXPECT_EQ(got[0].attr(2).size(), 32u);
    EXPECT_EQ(server.password(got[1]), "pw");
    EXPECT_EQ(got[1].attr(2).size(), 16u);
    EXPECT_EQ(got[0].number(5), static_cast<unsigned>(server.port)) << "NAS-Port: the server port";
    EXPECT_EQ(got[0].attr(4).size(), 4u) << "NAS-IP-Address";
    EXPECT_NE(got[0].auth, got[1].auth) << "a fresh authenticator per request";
    // The identifier is a single byte, so 255 is followed by 0; the mask keeps the test right at
    // that wrap.
    EXPECT_EQ((got[0].id + 1) & 0xff, got[1].id) << "the identifier advances per request";
}

// Answers built from the request; what rad_lookup then says.
struct ReplyCase {
    const char *why;
    // The attribute type whose value the lookup should return: 11 is Filter-Id, 26 is
    // Vendor-Specific.
    int attribute;
    const char *settings;
    // Runs on the peer's thread, once for each request received; the replies go out in the order
    // of the vector.
    std::function<Replies(const RadiusRequest &, RadiusPeer &)> answer;
    int ok;
    // Compared as a C string. The raw vendor case therefore expects an empty text although data
    // was returned: its vendor id begins with a zero byte.
    const char *text;
};

// Builds the value of a Vendor-Specific attribute: four bytes of vendor id (0x137, or 311), a
// sub-type 5, a length that counts its own two header bytes, and the data. For "grp" the length is
// 5 and the value is 9 bytes. The explicit 4 is needed because the literal starts with zero bytes.
std::string vendor(const std::string &data) {
    return std::string("\0\0\x01\x37", 4) + std::string(1, '\x05') +
           std::string(1, static_cast<char>(data.size() + 2)) + data;
}

// Each row is one reply, or a pair of them, with the verdict and text the lookup must give. An
// Access-Accept (code 2) without a usable value still counts as accepted, with an empty text, as
// the row with 128 bytes shows.
TEST(Radius, RepliesAreJudged) {
    const ReplyCase cases[] = {
        {"accept gives the requested attribute", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(11, "staff,mb=5"))}; }, 1,
         "staff,mb=5"},
        {"a later occurrence wins", 11, "",
         [](auto &r, auto &p) {
             // Both values are well formed, so only the order decides: the second replaces the
             // first.
             return Replies{p.reply(r, 2, rad_attr(11, "a") + rad_attr(11, "b"))};
         },
         1, "b"},
        {"unknown attributes are skipped", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(99, "x") + rad_attr(11, "g"))}; },
         1, "g"},
        {"values of 128 bytes are skipped", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(11, std::string(128, 'v')))}; },
         1, ""},
        {"an attribute running past the end ends the list", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(11, "ok") + "\x0b\x09zz")}; },
         1, "ok"},
        {"a forged reply is ignored, the true one taken", 11, "",
         [](auto &r, auto &p) {
             // Both replies carry the right identifier and differ in one flipped bit of the
             // signature, so only the digest check can tell them apart.
             return Replies{p.reply(r, 2, rad_attr(11, "forged"), -1, 0, true),
                            p.reply(r, 2, rad_attr(11, "true"))};
         },
         1, "true"},
        {"a reply to another request is ignored", 11, "",
         [](auto &r, auto &p) {
             // The first reply is correctly signed and accepts, but its identifier is one too
             // high. Were it taken, ok would be 1; the reject that follows must decide.
             return Replies{p.reply(r, 2, rad_attr(11, "other"), (r.id + 1) & 0xff),
                            p.reply(r, 3, "")};
         },
         0, ""},
        {"a wrong length fails the server", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(11, "x"), -1, 4)}; }, 0, ""},
        {"a refusal hands back no text", 11, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 3, rad_attr(11, "no"))}; }, 0, ""},
        {"vendor data as sent, vendor id first", 26, "",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(26, vendor("grp")))}; }, 1, ""},
        {"vendor data decoded", 26, "RADIUS_VENDOR_ENCODED true\n",
         [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(26, vendor("grp")))}; }, 1,
         "grp"},
        {"a vendor sub-attribute too long is skipped", 26, "RADIUS_VENDOR_ENCODED true\n",
         [](auto &r, auto &p) {
             std::string v = vendor("grp");
             // Byte 5 is the sub-attribute's length, after four bytes of vendor id and one of
             // type. 40 claims far more than the 5 bytes that are there.
             v[5] = 40;
             return Replies{p.reply(r, 2, rad_attr(26, v))};
         },
         1, ""},
    };
    // A new environment and peer for each row keep settings and recorded requests from leaking
    // into the next.
    for (const ReplyCase &c : cases) {
        AuthEnv env(c.settings);
        RadiusPeer server("sekrit");
        server.answer = c.answer;
        // -1 is neither verdict, so a lookup that left ok unset would fail the row.
        int ok = -1;
        std::string text = lookup_text(server, "joe", "pw", c.attribute, &ok);
        EXPECT_EQ(ok, c.ok) << c.why;
        EXPECT_EQ(text, c.text) << c.why;
        // One request per row: ignored replies and the malformed one must not cause a resend,
        // since the client either goes on listening or gives up on the server.
        EXPECT_EQ(server.requests().size(), 1u) << c.why;
    }
}

TEST(Radius, ALateReplyToTheFirstTryCounts) {
    AuthEnv env;
    RadiusPeer server("sekrit");
    server.answer = [](const RadiusRequest &r, RadiusPeer &p) {
        // The peer records a request before it calls this, so the size is 1 at the first try,
        // which gets silence, and 2 at the retry. Calling requests() here works only because
        // serve() has released its mutex by then; it is not recursive.
        return p.requests().size() < 2 ? Replies{} : Replies{p.reply(r, 2, "")};
    };
    int ok = 0;
    lookup_text(server, "joe", "pw", 26, &ok);
    EXPECT_EQ(ok, 1);
    std::vector<RadiusRequest> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, got[1].id) << "a retry resends the same request";
    // A reply is signed over the identifier and authenticator, so with both unchanged an answer to
    // either copy passes the same check.
    EXPECT_EQ(got[0].auth, got[1].auth);
    EXPECT_TRUE(env.logged("radius: Trying again 1"));
}

TEST(Radius, ServersAreAskedInTurnUntilOneAccepts) {
    AuthEnv env;
    RadiusPeer refuses("sekrit"), accepts("sekrit"), spare("sekrit");
    refuses.answer = [](auto &r, auto &p) { return Replies{p.reply(r, 3, "")}; };
    accepts.answer = [](auto &r, auto &p) { return Replies{p.reply(r, 2, rad_attr(11, "g"))}; };
    spare.answer = accepts.answer;
    // The list mixes a comma with a space and a plain space, and both must separate servers. A
    // reject from the first moves the lookup on to the second.
    std::string list = refuses.where() + ", " + accepts.where() + " " + spare.where();
    char text[kRadTextSize];
    EXPECT_EQ(rad_lookup("joe", "pw", list.c_str(), "sekrit", 11, text), 1);
    EXPECT_STREQ(text, "g");
    EXPECT_EQ(refuses.requests().size(), 1u);
    EXPECT_EQ(accepts.requests().size(), 1u);
    EXPECT_EQ(spare.requests().size(), 0u) << "no server is asked after one accepted";
}

TEST(Radius, AddressesThatCannotBe) {
    AuthEnv env;
    char text[kRadTextSize];
    // 300 does not fit in an octet, so this is no valid address and must end in a failed lookup,
    // not in a request.
    EXPECT_EQ(rad_lookup("joe", "pw", "127.0.0.300", "s", 26, text), 0);
    EXPECT_TRUE(env.logged("radius: Couldn't find host 127.0.0.300"));
    EXPECT_EQ(rad_lookup("joe", "pw", "", "s", 26, text), 0) << "no server at all";
}

TEST(Radius, AccountingRecord) {
    AuthEnv env;
    RadiusPeer server("acct-secret");
    // The system picks the peer's port when it binds, so the setting can only be written once the
    // server exists.
    env.write("RADIUS_ACCT_PORT " + std::to_string(server.port) + "\n");
    server.answer = [](const RadiusRequest &r, RadiusPeer &p) {
        // The first answer names another record: it must not count.
        if (p.requests().size() == 1) return Replies{p.reply(r, 5, "", (r.id + 7) & 0xff)};
        return Replies{p.reply(r, 5, "")};
    };
    EXPECT_EQ(rad_acct("joe", 98765, "127.0.0.1:9", "acct-secret"), 1)
        << "the port after the colon is not the accounting port";
    EXPECT_EQ(rad_acct("", 5, "127.0.0.1", "acct-secret"), 1);
    std::vector<RadiusRequest> got = server.requests();
    // Request 0 is the first record, answered with an identifier 7 too high; request 1 is its
    // retry, answered properly; request 2 is the second record.
    ASSERT_EQ(got.size(), 3u) << "the wrong answer made the client try again";
    const RadiusRequest &r = got[0];
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.number(40), 2u) << "Acct-Status-Type stop";
    EXPECT_EQ(r.number(43), 98765u);
    EXPECT_EQ(r.attr(1), "joe");
    EXPECT_EQ(r.attr(4).size(), 4u);
    // Compared with request 2, as request 1 is the retry of the first record. number() gives
    // 0xffffffff unless the value has exactly 4 bytes.
    EXPECT_EQ(got[2].number(44), r.number(44) + 1) << "the session id counts the records";
    EXPECT_FALSE(got[2].has(1)) << "no user name attribute without a user";
    // RFC 2866: MD5 over the packet with a zeroed authenticator and the secret.
    std::string attrs;
    // Encodes the attributes again in the order received, which restores the bytes that were
    // signed.
    for (const auto &a : r.attrs) attrs += rad_attr(a.first, a.second);
    std::string head(4, '\0');
    head[0] = 4;
    head[1] = static_cast<char>(r.id);
    // Only the low length byte is set; the high one stays 0, which holds while the packet is
    // shorter than 256 bytes.
    head[3] = static_cast<char>(20 + attrs.size());
    EXPECT_EQ(r.auth, md5_text(head + std::string(16, '\0') + attrs + "acct-secret"));
}

TEST(Radius, Md5OfAKnownText) {
    unsigned char d[16];
    md5_calc(d, reinterpret_cast<const unsigned char *>("abc"), 3);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites, so 16 bytes need
    // 2 * 16 + 1 = 33 characters.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
