/*
 * Tests the PROXY protocol header parser: complete version 1 and version 2 headers, every
 * truncation of them, and refused inputs sorted by Failure. run hands parse a byte span. v2 builds
 * a binary header from a version/command byte, a family/transport byte and a body, with an
 * optional false length. Each Outcome carries a status of Done, NeedMore or Failed, the bytes
 * consumed, the decoded header, the failure kind and a detail text.
 */
#include "proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::proxyproto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters of s byte for byte, with no terminator.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The span points into b, which lives for the whole call.
Outcome run(const Bytes& b) { return parse(std::span<const std::uint8_t>(b.data(), b.size())); }

// A version 2 header: signature, version/command, family, length, then body.
Bytes v2(std::uint8_t verCmd, std::uint8_t family, const Bytes& body, std::optional<std::size_t> declared = {}) {
  // Twelve fixed signature bytes come first. In verCmd the high nibble is the version and the low
  // nibble the command: 0x21 is PROXY and 0x20 is LOCAL. In family the high nibble is the address
  // family and the low nibble the transport: 0x11 is inet stream, 0x21 is inet6 stream and 0x31 is
  // unix stream.
  Bytes b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, verCmd, family};
  // declared lets a test claim a length other than the body's real size, to be refused before the
  // body arrives.
  std::size_t len = declared.value_or(body.size());
  // The length goes out big-endian in two bytes; for example, 12 becomes 0x00 0x0C.
  b.push_back(static_cast<std::uint8_t>(len >> 8));
  b.push_back(static_cast<std::uint8_t>(len));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// 192.0.2.10:40000 -> 198.51.100.1:443
const Bytes kInet = {192, 0, 2, 10, 198, 51, 100, 1, 0x9C, 0x40, 0x01, 0xBB};

// 36 bytes in all: a 16-byte source, a 16-byte destination (2001:db8::1), then the source and
// destination ports, each big-endian.
Bytes inet6Body() {
  Bytes b(36, 0);
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x05;  // 2001:db8::5
  b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 0x01;
  b[32] = 0x00, b[33] = 0x50;  // 80
  b[34] = 0x01, b[35] = 0xBB;
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One complete header and what parse must report. source holds the address text, a space and the
// decimal port.
struct Good {
  const char* name;
  Bytes header;
  Version version;
  bool local;
  const char* source;  // "addr port" text, empty when local
};

// The TLV is a type byte followed by a two-byte length of 3 that covers 'abc'. The UNKNOWN line of
// 107 bytes is 14 + 91 + 2, the longest allowed; "v1 longest" adds up to 104 bytes. "v2 longest"
// fills the body to exactly kMaxV2Payload. LOCAL headers ignore the family and the body, even a
// 216-byte unix block.
std::vector<Good> goodCases() {
  Bytes tlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};  // a NOOP TLV after the addresses
  return {
      {"v1 tcp4", bytes("PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n"), Version::V1, false, "192.0.2.10 40000"},
      {"v1 tcp6", bytes("PROXY TCP6 2001:DB8::5 2001:db8::1 80 443\r\n"), Version::V1, false, "2001:db8::5 80"},
      {"v1 tcp6 mapped", bytes("PROXY TCP6 ::ffff:192.0.2.1 ::1 0 65535\r\n"), Version::V1, false,
       "::ffff:192.0.2.1 0"},
      {"v1 unknown", bytes("PROXY UNKNOWN\r\n"), Version::V1, true, ""},
      {"v1 unknown with text", bytes("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), Version::V1, true, ""},
      {"v1 unknown of 107 bytes", bytes("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"), Version::V1, true, ""},
      {"v1 longest",
       bytes("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 "
             "65535\r\n"),
       Version::V1, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
      {"v2 proxy inet", v2(0x21, 0x11, kInet), Version::V2, false, "192.0.2.10 40000"},
      {"v2 proxy inet6", v2(0x21, 0x21, inet6Body()), Version::V2, false, "2001:db8::5 80"},
      {"v2 proxy inet with tlv", v2(0x21, 0x11, concat(kInet, tlv)), Version::V2, false, "192.0.2.10 40000"},
      {"v2 local unspec", v2(0x20, 0x00, {}), Version::V2, true, ""},
      {"v2 local with a block", v2(0x20, 0x11, kInet), Version::V2, true, ""},
      {"v2 local unix family", v2(0x20, 0x31, Bytes(216, 0)), Version::V2, true, ""},
      {"v2 longest", v2(0x21, 0x11, concat(kInet, Bytes(kMaxV2Payload - 12, 0))), Version::V2, false,
       "192.0.2.10 40000"},
  };
}

// A TLS record start follows each header, and length must equal the header size alone, so the
// parser stops at the header's last byte.
TEST(ProxyParse, CompleteHeaders) {
  const Bytes next = {0x16, 0x03, 0x01, 0x00, 0x05};  // what follows: a TLS record
  for (const auto& c : goodCases()) {
    SCOPED_TRACE(c.name);
    Outcome o = run(concat(c.header, next));
    ASSERT_EQ(o.status, Status::Done) << o.detail;
    EXPECT_EQ(o.length, c.header.size());  // nothing after the header is taken
    EXPECT_EQ(o.header.version, c.version);
    EXPECT_EQ(o.header.local, c.local);
    // Only the validity of the destination is checked, not its value.
    if (!c.local) {
      EXPECT_EQ(o.header.source.toString() + " " + std::to_string(o.header.sourcePort), c.source);
      EXPECT_TRUE(o.header.destination.valid());
    }
  }
}

// Every proper prefix, including the empty one, must give NeedMore. The parser may neither fail
// nor succeed on a prefix of a valid header, so signatures are judged only as far as the bytes go.
TEST(ProxyParse, EveryShorterPrefixAsksForMore) {
  for (const auto& c : goodCases()) {
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      // The cast gives the signed offset that iterator arithmetic takes.
      Outcome o = run(Bytes(c.header.begin(), c.header.begin() + static_cast<long>(n)));
      ASSERT_EQ(o.status, Status::NeedMore) << c.name << " cut at " << n << ": " << o.detail;
    }
  }
}

// Missing means neither signature matches, even case-folded. Malformed covers bad fields, bad
// separators, and a bare CR or NUL, refused as soon as it arrives. TooLong covers a v1 line past
// 107 bytes (14 + 93 with no CRLF, or 14 + 92 + 2) and a v2 declared length over kMaxV2Payload.
// Unsupported covers versions other than 2, commands other than LOCAL and PROXY, and PROXY with a
// family other than inet or inet6 over a stream. The short bodies are 11 bytes where inet needs 12
// and 12 where inet6 needs 36.
TEST(ProxyParse, Refused) {
  struct Bad {
    const char* name;
    Bytes in;
    Failure want;
  };
  const Bad cases[] = {
      {"tls hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01}, Failure::Missing},
      {"http request", bytes("GET / HTTP/1.1\r\n"), Failure::Missing},
      {"lower-case v1", bytes("proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n"), Failure::Missing},
      {"v1 sig then no space", bytes("PROXYTCP4"), Failure::Missing},
      {"v2 signature bent", {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x55}, Failure::Missing},
      {"v1 udp", bytes("PROXY UDP4 1.2.3.4 1.2.3.5 1 2\r\n"), Failure::Malformed},
      {"v1 tcp4 with v6", bytes("PROXY TCP4 ::1 ::1 1 2\r\n"), Failure::Malformed},
      {"v1 tcp6 with v4", bytes("PROXY TCP6 1.2.3.4 1.2.3.5 1 2\r\n"), Failure::Malformed},
      {"v1 zone", bytes("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"), Failure::Malformed},
      {"v1 leading zero address", bytes("PROXY TCP4 01.2.3.4 1.2.3.5 1 2\r\n"), Failure::Malformed},
      {"v1 port too big", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n"), Failure::Malformed},
      {"v1 port leading zero", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 080 2\r\n"), Failure::Malformed},
      {"v1 port hex", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 0x50 2\r\n"), Failure::Malformed},
      {"v1 port signed", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 +80 2\r\n"), Failure::Malformed},
      {"v1 two spaces", bytes("PROXY TCP4 1.2.3.4  1.2.3.5 1 2\r\n"), Failure::Malformed},
      {"v1 trailing space", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 1 2 \r\n"), Failure::Malformed},
      {"v1 field missing", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n"), Failure::Malformed},
      {"v1 field extra", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n"), Failure::Malformed},
      {"v1 bare LF", bytes("PROXY TCP4 1.2.3.4 1.2.3.5 1 2\n"), Failure::Malformed},
      {"v1 CR alone, early", bytes("PROXY TCP4 1.2.3.4\rX"), Failure::Malformed},
      {"v1 NUL, early", {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 0x00}, Failure::Malformed},
      {"v1 tab", bytes("PROXY TCP4\t1.2.3.4 1.2.3.5 1 2\r\n"), Failure::Malformed},
      {"v1 no CRLF in 107", bytes("PROXY UNKNOWN " + std::string(93, 'x')), Failure::TooLong},
      {"v1 CRLF just past 107", bytes("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"), Failure::TooLong},
      {"v2 version 1", v2(0x11, 0x11, kInet), Failure::Unsupported},
      {"v2 version 3", v2(0x31, 0x11, kInet), Failure::Unsupported},
      {"v2 command 2", v2(0x22, 0x11, kInet), Failure::Unsupported},
      {"v2 proxy unspec", v2(0x21, 0x00, {}), Failure::Unsupported},
      {"v2 proxy udp", v2(0x21, 0x12, kInet), Failure::Unsupported},
      {"v2 proxy unix", v2(0x21, 0x31, Bytes(216, 0)), Failure::Unsupported},
      {"v2 inet too short", v2(0x21, 0x11, Bytes(11, 0)), Failure::Malformed},
      {"v2 inet6 too short", v2(0x21, 0x21, kInet), Failure::Malformed},
      // Refused on the fixed part alone, before the declared bytes arrive.
      {"v2 declares too much", v2(0x21, 0x11, {}, kMaxV2Payload + 1), Failure::TooLong},
      {"v2 local declares too much", v2(0x20, 0x00, {}, 0xFFFF), Failure::TooLong},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.in);
    ASSERT_EQ(o.status, Status::Failed) << c.name;
    EXPECT_EQ(o.failure, c.want) << c.name << ": " << o.detail;
    // Every failure must carry a non-empty detail.
    EXPECT_FALSE(o.detail.empty()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::proxyproto
