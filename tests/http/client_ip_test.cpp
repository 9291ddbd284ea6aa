#include "http/client_ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request_builder.h"

namespace latchkey::http {
namespace {

TEST(TrustedProxiesTest, Parse) {
  struct Case {
    const char* name;
    const char* list;
    bool ok;
  };
  const Case cases[] = {
      {"empty trusts none", "", true},
      {"blanks only", "  ", true},
      {"addresses and ranges with blanks", " 10.0.0.1 , 192.168.0.0/16,::1,  2001:db8::/32 ", true},
      {"empty entries are skipped", "10.0.0.1,,10.0.0.2,", true},
      {"host name", "10.0.0.1,proxy.internal", false},
      {"prefix too long for IPv4", "10.0.0.0/33", false},
      {"prefix too long for IPv6", "::/129", false},
      {"prefix not a number", "10.0.0.0/x", false},
      {"empty prefix", "10.0.0.0/", false},
      {"negative prefix", "10.0.0.0/-1", false},
      {"zoned address", "fe80::1%eth0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = TrustedProxies::Parse(c.list);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : ErrorText(parsed.error()));
  }
  EXPECT_TRUE(TrustedProxies::Parse("").value().Empty());
  auto bad = TrustedProxies::Parse("10.0.0.1, nope");
  ASSERT_FALSE(bad);
  EXPECT_NE(ErrorText(bad.error()).find("\"nope\""), std::string::npos) << ErrorText(bad.error());
}

TEST(TrustedProxiesTest, Contains) {
  auto trusted = TrustedProxies::Parse("10.0.0.1, 192.168.0.0/16, 172.16.0.0/12, ::1, 2001:db8::/32, 0.0.0.0/32");
  ASSERT_TRUE(trusted) << ErrorText(trusted.error());
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.0.0.2", false},
      {"192.168.255.1", true},
      {"192.169.0.1", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::1", true},
      {"::2", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::ffff:10.0.0.1", true},
      {"not-an-ip", false},
      {"", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(trusted->Contains(c.ip), c.want);
  }
}

TEST(ResolveClientIPTest, FollowsForwardingHeadersOnlyFromTrustedPeers) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* trusted;
    const char* peer;
    Lines forwarded_for;  // one header line each
    Lines real_ip;
    std::string want;
  };
  const Case cases[] = {
      {"no trusted proxies: the peer", "", "203.0.113.7", {"198.51.100.4"}, {"198.51.100.5"}, "203.0.113.7"},
      {"untrusted peer: headers ignored", "10.0.0.1", "203.0.113.7", {"198.51.100.4"}, {}, "203.0.113.7"},
      {"trusted proxy, single entry", "10.0.0.1", "10.0.0.1", {"198.51.100.4"}, {}, "198.51.100.4"},
      {"entries are trimmed", "10.0.0.1", "10.0.0.1", {"  198.51.100.4  "}, {}, "198.51.100.4"},
      {"last untrusted entry wins", "10.0.0.1", "10.0.0.1", {"203.0.113.9, 198.51.100.4"}, {}, "198.51.100.4"},
      {"trusted entries are skipped",
       "10.0.0.0/8",
       "10.0.0.1",
       {"203.0.113.9, 198.51.100.4, 10.0.0.2"},
       {},
       "198.51.100.4"},
      {"all trusted: the first entry", "10.0.0.0/8", "10.0.0.1", {"10.0.0.3, 10.0.0.2"}, {}, "10.0.0.3"},
      // A proxy that adds a line of its own: the client wrote the first one.
      {"all lines form one list", "10.0.0.1", "10.0.0.1", {"198.51.100.66", "203.0.113.5"}, {}, "203.0.113.5"},
      {"lines and entries together",
       "10.0.0.0/8",
       "10.0.0.1",
       {"198.51.100.66, 203.0.113.5", "10.0.0.7", "10.0.0.8"},
       {},
       "203.0.113.5"},
      {"empty elements are no entries", "10.0.0.1", "10.0.0.1", {"203.0.113.9, ,", ""}, {}, "203.0.113.9"},
      {"bad last entry: the peer", "10.0.0.1", "10.0.0.1", {"203.0.113.9, garbage"}, {"198.51.100.7"}, "10.0.0.1"},
      {"bad entry behind a trusted hop: that hop",
       "10.0.0.0/8",
       "10.0.0.1",
       {"203.0.113.9, garbage, 10.0.0.5"},
       {},
       "10.0.0.5"},
      {"an entry with a port is no address", "10.0.0.1", "10.0.0.1", {"203.0.113.9:4711"}, {}, "10.0.0.1"},
      {"bad entry left of the result does not matter",
       "10.0.0.1",
       "10.0.0.1",
       {"garbage, 203.0.113.9"},
       {},
       "203.0.113.9"},
      {"no X-Forwarded-For: X-Real-IP", "10.0.0.1", "10.0.0.1", {}, {"198.51.100.7"}, "198.51.100.7"},
      {"X-Real-IP is trimmed", "10.0.0.1", "10.0.0.1", {}, {" 198.51.100.7 "}, "198.51.100.7"},
      // Whoever sent X-Forwarded-For, X-Real-IP does not override it.
      {"X-Real-IP beside X-Forwarded-For is ignored",
       "10.0.0.1",
       "10.0.0.1",
       {"198.51.100.4"},
       {"198.51.100.7"},
       "198.51.100.4"},
      {"empty X-Forwarded-For still hides X-Real-IP", "10.0.0.1", "10.0.0.1", {""}, {"198.51.100.7"}, "10.0.0.1"},
      {"X-Real-IP with a list: the peer", "10.0.0.0/8", "10.0.0.1", {}, {"198.51.100.7, 10.0.0.9"}, "10.0.0.1"},
      {"two X-Real-IP lines: the peer", "10.0.0.1", "10.0.0.1", {}, {"198.51.100.7", "198.51.100.8"}, "10.0.0.1"},
      {"X-Real-IP that is no address: the peer", "10.0.0.1", "10.0.0.1", {}, {"also bad"}, "10.0.0.1"},
      {"no headers: the peer", "10.0.0.1", "10.0.0.1", {}, {}, "10.0.0.1"},
      {"IPv6 proxy and client", "::1", "::1", {"2001:db8::5"}, {}, "2001:db8::5"},
      {"IPv6 peer in a range", "2001:db8::/32", "2001:db8::1", {"192.0.2.1, 2001:db8::2"}, {}, "192.0.2.1"},
      {"IPv4-mapped peer counts as IPv4", "10.0.0.1", "::ffff:10.0.0.1", {"198.51.100.4"}, {}, "198.51.100.4"},
      {"IPv4-mapped untrusted peer in plain form", "", "::ffff:203.0.113.7", {}, {}, "203.0.113.7"},
      {"forwarded IPv6 in plain form", "10.0.0.1", "10.0.0.1", {"2001:0DB8:0000::0001"}, {}, "2001:db8::1"},
      {"forwarded IPv4-mapped in plain form", "10.0.0.1", "10.0.0.1", {"::FFFF:198.51.100.4"}, {}, "198.51.100.4"},
      {"forwarded leading zeros read as decimal", "10.0.0.1", "10.0.0.1", {"198.051.100.004"}, {}, "198.51.100.4"},
      {"X-Real-IP in plain form", "10.0.0.1", "10.0.0.1", {}, {"2001:DB8::A"}, "2001:db8::a"},
      {"zoned peer without its zone", "", "fe80::1%eth0", {}, {}, "fe80::1"},
      {"zoned trusted peer", "fe80::/10", "fe80::1%2", {"198.51.100.4"}, {}, "198.51.100.4"},
      {"zoned forwarded entry is no address", "10.0.0.1", "10.0.0.1", {"fe80::1%eth0"}, {}, "10.0.0.1"},
      {"unreadable peer", "10.0.0.1", "", {"198.51.100.4"}, {}, ""},
      {"peer that is no address", "", "garbage", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trusted = TrustedProxies::Parse(c.trusted);
    ASSERT_TRUE(trusted);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& line : c.forwarded_for) headers.emplace_back("X-Forwarded-For", line);
    for (const auto& line : c.real_ip) headers.emplace_back("X-Real-IP", line);
    Request req = testing::MakeRequest("GET", "/", "", headers);
    EXPECT_EQ(ResolveClientIP(req, c.peer, *trusted), c.want);
  }
}

TEST(NormalizeIPTest, OneTextPerAddress) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.000.113.007", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:cb00:7107", "203.0.113.7"},
      {"::1", "::1"},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {"0001.2.3.4", ""},
      {"+1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeIP(c.in), c.want) << c.in;
}

TEST(AddressBlockTest, IPv6ClientsCountByTheirNetwork) {
  struct Case {
    const char* ip;
    int prefix;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.7", 64, "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2ff:3:4:5:6", 60, "2001:db8:1:2f0::/60"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 1, "::/1"},
      {"::ffff:203.0.113.7", 64, "203.0.113.7"},
      {"", 64, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressBlock(c.ip, c.prefix), c.want) << c.ip << "/" << c.prefix;
}

}  // namespace
}  // namespace latchkey::http
