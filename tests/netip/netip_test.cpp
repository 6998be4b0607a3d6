#include "netip/netip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ostrel::netip {
namespace {

TEST(NetipParse, ValidAndCanonical) {
  struct Case {
    const char* in;
    const char* canonical;
    int family;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"10.0.100.9", "10.0.100.9", 4},
      {"2001:db8::1", "2001:db8::1", 6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"FE80::1%Eth0.5", "fe80::1%Eth0.5", 6},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", 6},
      {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
      {"::ffff:192.0.2.1%z", "::ffff:192.0.2.1%z", 6},
      {"::192.0.2.1", "::c000:201", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      // Runs: a single zero group is not shortened; the longest run wins; of
      // equal runs the first.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 6},
      {"1:0:0:0:0:0:0:0", "1::", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 6},
  };
  for (const Case& c : cases) {
    auto a = parseAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.canonical) << c.in;
    EXPECT_EQ(a->is4() ? 4 : 6, c.family) << c.in;
  }
}

TEST(NetipParse, Invalid) {
  const char* bad[] = {
      "",
      "192.0.2.01",
      "192.0.2",
      "192.0.2.1.5",
      "256.0.0.1",
      "192.0.2.1 ",
      " 192.0.2.1",
      "1.2.3.-4",
      "1..2.3",
      "1.2.3.4.",
      "0x1.2.3.4",
      "1.2.3.4%eth0",
      "1234.1.1.1",
      "[2001:db8::1]",
      "2001:db8::1%",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::2",
      "1::2:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",
      "::1:2:3:4:5:6:7:8",
      "12345::1",
      "g::1",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::ffff:192.0.2.01",
      "::ffff:192.0.2",
      "::ffff:1.2.3.4:5",
      "::1.2.3.4.5",
      "1.2.3.4::",
      "::ffff:256.1.1.1",
      "2001:db8::1 ",
      "+1.2.3.4",
  };
  for (const char* s : bad) {
    EXPECT_FALSE(parseAddr(s)) << "accepted: " << s;
  }
}

TEST(NetipAddr, MappedAndUnmap) {
  auto m = parseAddr("::ffff:192.0.2.10%eth0");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is6());
  EXPECT_TRUE(m->is4In6());
  Addr u = m->unmap();
  EXPECT_TRUE(u.is4());
  EXPECT_EQ(u.zone(), "");
  EXPECT_EQ(u.toString(), "192.0.2.10");
  EXPECT_EQ(u, *parseAddr("192.0.2.10"));

  for (const char* s : {"::1", "::fffe:192.0.2.10", "1::ffff:192.0.2.10", "192.0.2.10"}) {
    auto a = parseAddr(s);
    ASSERT_TRUE(a) << s;
    EXPECT_FALSE(a->is4In6()) << s;
    EXPECT_EQ(a->unmap(), *a) << s;
  }
  EXPECT_NE(*parseAddr("::ffff:192.0.2.10"), *parseAddr("192.0.2.10"));
  EXPECT_NE(*parseAddr("fe80::1%a"), *parseAddr("fe80::1%b"));
  EXPECT_FALSE(Addr().valid());
  EXPECT_EQ(Addr().toString(), "");
}

TEST(NetipAddrPort, Parse) {
  struct Case {
    const char* in;
    const char* addr;
    std::uint16_t port;
  } good[] = {
      {"192.0.2.10:40000", "192.0.2.10", 40000}, {"1.2.3.4:0", "1.2.3.4", 0},
      {"1.2.3.4:65535", "1.2.3.4", 65535},       {"[::1]:80", "::1", 80},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80}, {"[::ffff:192.0.2.10]:40000", "::ffff:192.0.2.10", 40000},
  };
  for (const Case& c : good) {
    auto ap = parseAddrPort(c.in);
    ASSERT_TRUE(ap) << c.in;
    EXPECT_EQ(ap->addr.toString(), c.addr) << c.in;
    EXPECT_EQ(ap->port, c.port) << c.in;
    EXPECT_EQ(joinHostPort(ap->addr, ap->port), c.in);
  }
  for (const char* s :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+80", "1.2.3.4:8a", "::1:80", "[1.2.3.4]:80",
        "[::1]", "[::1]80", "[::1:80", "::1]:80", "[]:80", "@", "[fe80::1%]:80", "1.2.3.4:99999999999999999999"}) {
    EXPECT_FALSE(parseAddrPort(s)) << "accepted: " << s;
  }
}

// Random addresses of every shape read back from their text as the same
// address, and their text is already canonical.
TEST(NetipAddr, TextRoundTrip) {
  std::mt19937_64 rng(20240501);
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) {
      // Many zero bytes, so that runs of zero groups of every length occur.
      x = (rng() % 3 == 0) ? static_cast<std::uint8_t>(rng()) : 0;
    }
    int shape = static_cast<int>(rng() % 4);
    if (shape == 1) {  // IPv4-mapped
      for (int k = 0; k < 10; ++k) {
        b[static_cast<std::size_t>(k)] = 0;
      }
      b[10] = b[11] = 0xFF;
    }
    std::string zone = (shape >= 2) ? "eth" + std::to_string(rng() % 100) : "";
    Addr a = (shape == 3) ? Addr::v4({b[0], b[1], b[2], b[3]}) : Addr::v6(b, zone);
    std::string text = a.toString();
    auto back = parseAddr(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, a) << text;
    EXPECT_EQ(back->toString(), text);
    auto ap = parseAddrPort(joinHostPort(a, 443));
    ASSERT_TRUE(ap) << text;
    EXPECT_EQ(ap->addr, a);
  }
}

}  // namespace
}  // namespace ostrel::netip
