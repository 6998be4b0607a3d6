/*
 * Tests the address parser and printer, IPv4-in-IPv6 mapping, address:port text and prefixes, all
 * driven from literal tables of inputs and expected results. parseAddr must accept only strict
 * text and print a canonical form: lower-case hex, the longest zero run shortened, a dotted tail
 * only for the ::ffff form, and the zone kept as sent. parseAddrPort and joinHostPort must mirror
 * each other exactly, and a randomized round trip checks that printed text parses back to the same
 * address and is already canonical. parsePrefix clears host bits, and contains never mixes
 * families except for the mapped form of an IPv4 address.
 */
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
  // ASSERT_TRUE leaves the whole test at the first refused input, because the lines after it
  // dereference the result.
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
  // An empty optional means the text was refused.
  for (const char* s : bad) {
    EXPECT_FALSE(parseAddr(s)) << "accepted: " << s;
  }
}

// unmap yields the plain IPv4 address and drops the zone. Any address that is not exactly 80 zero
// bits, then ffff, then four bytes unmaps to itself.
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

  // Each of these misses the mapped shape. fffe is the wrong marker, 1:: has a nonzero first
  // group, and a native IPv4 address is not IPv6 at all.
  for (const char* s : {"::1", "::fffe:192.0.2.10", "1::ffff:192.0.2.10", "192.0.2.10"}) {
    auto a = parseAddr(s);
    ASSERT_TRUE(a) << s;
    EXPECT_FALSE(a->is4In6()) << s;
    EXPECT_EQ(a->unmap(), *a) << s;
  }
  // Equality compares family and bytes, so the mapped and native forms differ even though unmap
  // would make them equal.
  EXPECT_NE(*parseAddr("::ffff:192.0.2.10"), *parseAddr("192.0.2.10"));
  // The zone takes part in equality.
  EXPECT_NE(*parseAddr("fe80::1%a"), *parseAddr("fe80::1%b"));
  // A default Addr is invalid and prints as the empty string.
  EXPECT_FALSE(Addr().valid());
  EXPECT_EQ(Addr().toString(), "");
}

// IPv6 addresses need brackets, and the port must be plain decimal from 0 to 65535. Each good
// input rejoins through joinHostPort to exactly its own text.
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
  // ::1:80 is refused because an unbracketed colon is ambiguous. An IPv4 address inside brackets,
  // an empty zone and a port of many digits that would overflow are refused too.
  for (const char* s :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+80", "1.2.3.4:8a", "::1:80", "[1.2.3.4]:80",
        "[::1]", "[::1]80", "[::1:80", "::1]:80", "[]:80", "@", "[fe80::1%]:80", "1.2.3.4:99999999999999999999"}) {
    EXPECT_FALSE(parseAddrPort(s)) << "accepted: " << s;
  }
}

// Random addresses of every shape read back from their text as the same
// address, and their text is already canonical.
TEST(NetipAddr, TextRoundTrip) {
  // The fixed seed makes the 20000 cases repeat from run to run.
  std::mt19937_64 rng(20240501);
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b{};
    // Each byte is drawn at random one time in three, so long zero runs are common.
    for (auto& x : b) {
      // Many zero bytes, so that runs of zero groups of every length occur.
      x = (rng() % 3 == 0) ? static_cast<std::uint8_t>(rng()) : 0;
    }
    // Shape 0 is a plain IPv6 address, 1 is ::ffff-mapped, 2 is IPv6 with a zone, and 3 is IPv4
    // from the first four bytes. Shape 3 builds a zone string, but only v6 takes one.
    int shape = static_cast<int>(rng() % 4);
    // Zeroing bytes 0 to 9 and setting bytes 10 and 11 to 0xFF gives ::ffff:a.b.c.d, with random
    // low bytes.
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
    // Printing the parsed copy again must give the same text, so the printer's output is a fixed
    // point of parse then print.
    EXPECT_EQ(back->toString(), text);
    // joinHostPort must bracket every IPv6 form, zone included, for parseAddrPort to read it back.
    auto ap = parseAddrPort(joinHostPort(a, 443));
    ASSERT_TRUE(ap) << text;
    EXPECT_EQ(ap->addr, a);
  }
}

TEST(NetipPrefix, ParseAndCanonical) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.255.255/12", "172.16.0.0/12"},
      {"2001:DB8::1/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // a mapped block is its IPv4 block
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0/8", nullptr},
      {"fe80::1%eth0", nullptr},
      {"fe80::%eth0/64", nullptr},
      {"[2001:db8::]/32", nullptr},
      {"", nullptr},
      {"/8", nullptr},
      {" 10.0.0.0/8", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.in);
    // A null want means parsePrefix must refuse the text.
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.in << " -> " << p->toString();
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->toString(), c.want) << c.in;
    }
  }
}

TEST(NetipPrefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.6", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // a dual-stack listener's form
      {"::/0", "::ffff:10.1.1.1", false},
      {"2001:db8::/32", "2001:db8:1234::5", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8:8000::/33", "2001:db8:7fff::", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.prefix);
    auto a = parseAddr(c.addr);
    ASSERT_TRUE(p && a) << c.prefix << " " << c.addr;
    EXPECT_EQ(p->contains(*a), c.in) << c.prefix << " contains " << c.addr;
  }
  // A default Prefix contains no address.
  EXPECT_FALSE(Prefix().contains(*parseAddr("10.0.0.1")));
}

}  // namespace
}  // namespace ostrel::netip
