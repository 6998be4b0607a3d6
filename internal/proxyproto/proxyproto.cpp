/*
 * Parses a PROXY protocol header from the bytes a connection has sent so far. A first byte equal
 * to the first v2 signature byte sends the input to the binary parser, and any other first byte
 * goes to the text parser. Each parser checks the signature against as many bytes as have arrived
 * and returns a default Outcome (NeedMore) while the input is still a valid prefix. Otherwise it
 * returns Done with the header's length, or Failed with a category and a detail text. Nothing is
 * kept between calls, so the caller passes the whole input received so far each time.
 */
#include "proxyproto/proxyproto.h"

#include <array>
#include <optional>

namespace ostrel::proxyproto {

namespace {

constexpr std::string_view kV1Sig = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

Outcome fail(Failure f, std::string_view detail) {
  Outcome o;
  o.status = Status::Failed;
  o.failure = f;
  // detail is a string_view, and every caller passes a string literal, so the view outlives the
  // Outcome.
  o.detail = detail;
  return o;
}

Outcome done(const Header& h, std::size_t length) {
  Outcome o;
  o.status = Status::Done;
  o.header = h;
  o.length = length;
  return o;
}

// Decimal 0..65535 without leading zeros.
std::optional<std::uint16_t> port(std::string_view s) {
  // At most five digits keeps v within unsigned before the range check. A leading zero is allowed
  // only for "0" itself, so "080" fails.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The next field of a line of single-space separated fields.
std::string_view field(std::string_view& rest, bool last) {
  std::size_t sp = rest.find(' ');
  if (last) {
    // A space in the last field means an extra field. The empty result is then rejected by port().
    if (sp != std::string_view::npos) return {};
    std::string_view f = rest;
    rest = {};
    return f;
  }
  if (sp == std::string_view::npos) return {};
  std::string_view f = rest.substr(0, sp);
  rest.remove_prefix(sp + 1);
  return f;
}

Outcome parseV1(std::span<const std::uint8_t> in) {
  // Only the first kMaxV1 bytes are scanned, because a longer line is TooLong whatever follows.
  const std::size_t n = in.size() < kMaxV1 ? in.size() : kMaxV1;
  std::size_t lf = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = in[i];
    if (i < kV1Sig.size()) {
      // Arrived bytes are matched against "PROXY " as they come, so "PRO" waits for more while
      // "PRX" fails at once.
      if (c != static_cast<std::uint8_t>(kV1Sig[i])) return fail(Failure::Missing, "no PROXY signature");
      continue;
    }
    if (c == '\n') {
      lf = i;
      break;
    }
    // Printable ASCII only; a CR only right before the LF.
    if (c == '\r' ? (i + 1 < n && in[i + 1] != '\n') : (c < 0x20 || c > 0x7E)) {
      return fail(Failure::Malformed, "v1: byte not allowed in the line");
    }
  }
  // lf == n means no LF has arrived yet: with 107 bytes scanned this is TooLong, otherwise
  // NeedMore.
  if (lf == n) {
    if (n == kMaxV1) return fail(Failure::TooLong, "v1: no CRLF within 107 bytes");
    return {};
  }
  // An LF inside the signature has already failed, so lf is at least 6 and in[lf - 1] is in range.
  // A passing CR puts lf at 7 or more, so the line length below cannot underflow.
  if (in[lf - 1] != '\r') return fail(Failure::Malformed, "v1: line not ended by CRLF");
  // The line runs from after "PROXY " to before the CR. For "PROXY UNKNOWN\r\n", lf is 14, the
  // line is 7 bytes ("UNKNOWN"), and the header length is 15.
  std::string_view line(reinterpret_cast<const char*>(in.data()) + kV1Sig.size(), lf - 1 - kV1Sig.size());
  Header h;
  h.version = Version::V1;
  // Anything after "UNKNOWN " is ignored, and no addresses are set.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    h.local = true;
    return done(h, lf + 1);
  }
  const bool four = line.starts_with("TCP4 ");
  if (!four && !line.starts_with("TCP6 ")) return fail(Failure::Malformed, "v1: protocol not TCP4, TCP6 or UNKNOWN");
  std::string_view rest = line.substr(5);
  std::string_view src = field(rest, false);
  std::string_view dst = field(rest, false);
  std::string_view sport = field(rest, false);
  std::string_view dport = field(rest, true);
  auto s = netip::parseAddr(src);
  auto d = netip::parseAddr(dst);
  // Both addresses must be of the protocol's family, and an IPv6 address with a zone is rejected.
  auto familyOk = [four](const std::optional<netip::Addr>& a) {
    return a && (four ? a->is4() : a->is6() && a->zone().empty());
  };
  if (!familyOk(s) || !familyOk(d)) {
    return fail(Failure::Malformed, four ? "v1: address not IPv4" : "v1: address not IPv6");
  }
  auto sp = port(sport);
  auto dp = port(dport);
  if (!sp || !dp) return fail(Failure::Malformed, "v1: port not decimal 0-65535");
  h.source = *s;
  h.sourcePort = *sp;
  h.destination = *d;
  h.destinationPort = *dp;
  return done(h, lf + 1);
}

// Big-endian: the bytes 0x01 0xBB give 443.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

Outcome parseV2(std::span<const std::uint8_t> in) {
  // Only arrived bytes are compared, so a partial signature reaches the size check below and
  // waits.
  for (std::size_t i = 0; i < kV2Sig.size() && i < in.size(); ++i) {
    if (in[i] != kV2Sig[i]) return fail(Failure::Missing, "no PROXY signature");
  }
  // The 16 fixed bytes are the 12-byte signature, a version/command byte, a family byte and a
  // 2-byte payload length.
  if (in.size() < kV2Fixed) return {};
  // The byte 0x21 gives version 2 and command 1 (PROXY); command 0 is LOCAL.
  const unsigned version = in[12] >> 4;
  const unsigned command = in[12] & 0x0F;
  const std::uint8_t family = in[13];
  const std::size_t length = be16(&in[14]);
  if (version != 2) return fail(Failure::Unsupported, "v2: version not 2");
  if (command > 1) return fail(Failure::Unsupported, "v2: command not LOCAL or PROXY");
  // Rejected before waiting for the payload, so NeedMore never returns once kMaxHeader bytes are
  // in.
  if (length > kMaxV2Payload) return fail(Failure::TooLong, "v2: declared length over 2048");
  Header h;
  h.version = Version::V2;
  h.local = command == 0;
  std::size_t need = 0;
  if (!h.local) {
    // PROXY: TCP over IPv4 or IPv6 only.
    if (family == 0x11) {
      // 12 bytes are two 4-byte addresses and two 2-byte ports; 36 bytes are two 16-byte addresses
      // and the ports.
      need = 12;
    } else if (family == 0x21) {
      need = 36;
    } else {
      return fail(Failure::Unsupported, "v2: family not INET or INET6 over STREAM");
    }
    if (length < need) return fail(Failure::Malformed, "v2: length too short for the addresses");
  }
  // Waits for the whole declared block, TLVs included, so that the returned length consumes them
  // too.
  if (in.size() < kV2Fixed + length) return {};
  // LOCAL: whatever the block holds is skipped, as are TLVs after addresses.
  if (!h.local) {
    const std::uint8_t* p = in.data() + kV2Fixed;
    if (need == 12) {
      h.source = netip::Addr::v4({p[0], p[1], p[2], p[3]});
      h.destination = netip::Addr::v4({p[4], p[5], p[6], p[7]});
      h.sourcePort = be16(p + 8);
      h.destinationPort = be16(p + 10);
    } else {
      std::array<std::uint8_t, 16> s{};
      std::array<std::uint8_t, 16> d{};
      for (std::size_t i = 0; i < 16; ++i) {
        s[i] = p[i];
        d[i] = p[16 + i];
      }
      h.source = netip::Addr::v6(s);
      h.destination = netip::Addr::v6(d);
      h.sourcePort = be16(p + 32);
      h.destinationPort = be16(p + 34);
    }
  }
  return done(h, kV2Fixed + length);
}

}  // namespace

std::string_view failureName(Failure f) {
  switch (f) {
    case Failure::Missing: return "missing";
    case Failure::Malformed: return "malformed";
    case Failure::TooLong: return "too_long";
    case Failure::Unsupported: return "unsupported";
    case Failure::Timeout: return "timeout";
    case Failure::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators.
  return "malformed";
}

Outcome parse(std::span<const std::uint8_t> in) {
  // Empty input is NeedMore, because no byte has ruled out a header yet.
  if (in.empty()) return {};
  if (in[0] == kV2Sig[0]) return parseV2(in);
  return parseV1(in);
}

}  // namespace ostrel::proxyproto
