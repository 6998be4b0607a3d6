/*
 * Parses and formats IP addresses, address and port pairs, and CIDR prefixes in text. parseAddr
 * picks IPv4 when the text has no colon; otherwise it splits off a "%zone" and hands the rest to
 * parse6, which calls parse4 for a dotted tail. Addr::toString writes IPv6 in compressed lowercase
 * form, and IPv4-mapped addresses as "::ffff:" followed by dotted IPv4. Prefix masks its address
 * once at construction, so contains only compares the candidate's masked bytes after unmapping it.
 */
#include "netip/netip.h"

#include <charconv>

namespace ostrel::netip {
namespace {

// Four decimal parts 0-255, no leading zeros, nothing before or after.
std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    // At most three digits are read per part, so "1234" stops after "123" and then fails the dot
    // test, while 256 to 999 are caught by the check below.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // Rejects an empty part, a value above 255, and a leading zero such as "01"; a lone "0"
    // passes.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) {
      return std::nullopt;
    }
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// RFC 4291 text without a zone: hex groups, "::" at most once, an optional
// dotted IPv4 tail in the last 32 bits.
std::optional<std::array<std::uint8_t, 16>> parse6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;  // bytes filled
  // A leading "::" sets the ellipsis at byte 0, before any group is read.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    std::size_t n = 0;
    // The scan may reach five digits so that an overlong group fails the n > 4 test instead of
    // being split in two.
    while (n < s.size() && isHex(s[n]) && n <= 4) {
      ++n;
    }
    // A '.' right after the digits means they start a dotted IPv4 tail, which parse4 reads from
    // all the remaining text.
    if (n < s.size() && s[n] == '.') {
      // The IPv4 tail: the last 32 bits, after six groups or with "::".
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) {
        return std::nullopt;
      }
      auto v4 = parse4(s);
      if (!v4) {
        return std::nullopt;
      }
      for (std::size_t k = 0; k < 4; ++k) {
        ip[i + k] = (*v4)[k];
      }
      i += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) {
      return std::nullopt;
    }
    unsigned v = 0;
    // One to four hex digits fit in 16 bits; the group is stored high byte first.
    std::from_chars(s.data(), s.data() + n, v, 16);
    ip[i] = static_cast<std::uint8_t>(v >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) {
      break;
    }
    if (s[0] != ':' || s.size() == 1) {
      return std::nullopt;  // a group must be followed by ':' and more text
    }
    s.remove_prefix(1);
    // A second ':' is the ellipsis, recorded as the count of bytes filled before it; a second
    // ellipsis refuses the text.
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;
      }
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) {
    return std::nullopt;  // more than eight groups
  }
  if (i < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    std::size_t tail = i - static_cast<std::size_t>(ellipsis);
    for (std::size_t k = 0; k < tail; ++k) {
      ip[15 - k] = ip[i - 1 - k];
    }
    for (std::size_t k = static_cast<std::size_t>(ellipsis); k < 16 - tail; ++k) {
      ip[k] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

// b points at four bytes; a four-byte buffer holds the longest part, "255".
void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      out.push_back('.');
    }
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(b[k]));
    out.append(buf, r.ptr);
  }
}

}  // namespace

Addr Addr::v4(std::array<std::uint8_t, 4> b) {
  Addr a;
  a.family_ = 4;
  for (std::size_t k = 0; k < 4; ++k) {
    a.b_[k] = b[k];
  }
  return a;
}

Addr Addr::v6(std::array<std::uint8_t, 16> b, std::string zone) {
  Addr a;
  a.family_ = 6;
  a.b_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// IPv4-mapped form: ten zero bytes, then two 0xFF bytes, then the IPv4 address.
bool Addr::is4In6() const {
  if (!is6()) {
    return false;
  }
  for (std::size_t k = 0; k < 10; ++k) {
    if (b_[k] != 0) {
      return false;
    }
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

Addr Addr::unmap() const {
  if (!is4In6()) {
    return *this;
  }
  return v4({b_[12], b_[13], b_[14], b_[15]});
}

std::string Addr::toString() const {
  std::string out;
  if (is4()) {
    appendDotted(out, b_.data());
    return out;
  }
  if (!is6()) {
    return out;
  }
  if (is4In6()) {
    out = "::ffff:";
    appendDotted(out, b_.data() + 12);
  } else {
    unsigned groups[8];
    for (std::size_t g = 0; g < 8; ++g) {
      groups[g] = static_cast<unsigned>(b_[2 * g]) << 8 | b_[2 * g + 1];
    }
    // The longest run of two or more zero groups, the first of equal runs.
    int bestStart = -1;
    int bestLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) {
        ++g;
      }
      if (g - start > bestLen) {
        bestStart = start;
        bestLen = g - start;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out.append("::");
        g += bestLen - 1;
        continue;
      }
      // No ':' is written right after "::", nor before group 0; with no run, bestStart + bestLen
      // is 0, so every later group gets one.
      if (g > 0 && g != bestStart + bestLen) {
        out.push_back(':');
      }
      char buf[8];
      // Hex digits come out lowercase with no leading zeros.
      auto r = std::to_chars(buf, buf + sizeof buf, groups[g], 16);
      out.append(buf, r.ptr);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out.append(zone_);
  }
  return out;
}

std::optional<Addr> parseAddr(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    auto b = parse4(s);
    if (!b) {
      return std::nullopt;
    }
    return Addr::v4(*b);
  }
  std::string zone;
  std::size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    zone.assign(s.substr(pct + 1));
    if (zone.empty()) {
      return std::nullopt;
    }
    s = s.substr(0, pct);
  }
  auto b = parse6(s);
  if (!b) {
    return std::nullopt;
  }
  return Addr::v6(*b, std::move(zone));
}

std::optional<AddrPort> parseAddrPort(std::string_view s) {
  // The last colon is taken, because an IPv6 host holds colons of its own; "[::1]:80" splits into
  // "[::1]" and "80".
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  auto addr = parseAddr(host);
  // IPv6 only in brackets, IPv4 only without.
  if (!addr || addr->is6() != bracketed) {
    return std::nullopt;
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value at most 65535 * 10 + 9, so it cannot wrap.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return AddrPort{std::move(*addr), static_cast<std::uint16_t>(value)};
}

std::string joinHostPort(const Addr& a, std::uint16_t port) {
  std::string out;
  if (a.is6()) {
    out.push_back('[');
    out += a.toString();
    out.push_back(']');
  } else {
    out += a.toString();
  }
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

// bits is clamped to 0..32 for IPv4 and 0..128 for IPv6; an IPv4 address sits in the first four
// bytes, as Addr::v4 stores it.
Prefix::Prefix(const Addr& a, int bits) : addr_(a.is4() ? a : Addr::v6(a.bytes())) {
  const int width = a.is4() ? 32 : 128;
  bits_ = bits < 0 ? 0 : (bits > width ? width : bits);
  std::array<std::uint8_t, 16> b = addr_.bytes();
  for (int i = 0; i < 16; ++i) {
    const int keep = bits_ - 8 * i;
    if (keep >= 8) {
      continue;
    }
    b[static_cast<std::size_t>(i)] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  addr_ = a.is4() ? Addr::v4({b[0], b[1], b[2], b[3]}) : Addr::v6(b);
}

bool Prefix::contains(const Addr& a) const {
  const Addr x = a.unmap();
  if (!addr_.valid() || x.is4() != addr_.is4()) {
    return false;
  }
  const auto& want = addr_.bytes();
  const auto& got = x.bytes();
  int left = bits_;
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((got[i] & mask) != want[i]) {
      return false;
    }
  }
  return true;
}

std::string Prefix::toString() const { return addr_.toString() + "/" + std::to_string(bits_); }

std::optional<Prefix> parsePrefix(std::string_view s) {
  std::size_t slash = s.find('/');
  auto a = parseAddr(s.substr(0, slash));
  if (!a || !a->zone().empty()) {
    return std::nullopt;
  }
  int bits = a->is4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view n = s.substr(slash + 1);
    // The length must be one to three decimal digits without a leading zero, so it fits an int.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos ||
        (n.size() > 1 && n[0] == '0')) {
      return std::nullopt;
    }
    std::from_chars(n.data(), n.data() + n.size(), bits);
    if (bits > (a->is4() ? 32 : 128)) {
      return std::nullopt;
    }
  }
  if (a->is4In6() && bits >= 96) {
    return Prefix(a->unmap(), bits - 96);
  }
  return Prefix(*a, bits);
}

}  // namespace ostrel::netip
