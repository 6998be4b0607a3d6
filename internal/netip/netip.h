// IP addresses: strict parsing and canonical text (RFC 5952 for IPv6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::netip {

class Addr {
 public:
  Addr() = default;
  static Addr v4(std::array<std::uint8_t, 4> b);
  static Addr v6(std::array<std::uint8_t, 16> b, std::string zone = {});

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  /// An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  /// The plain IPv4 address for an IPv4-mapped one (zone dropped); else itself.
  Addr unmap() const;
  const std::string& zone() const { return zone_; }
  /// 16 bytes; an IPv4 address fills the first 4.
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }

  /// Canonical text: dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case
  /// hex, no leading zeros, the longest run of two or more zero groups, the
  /// first of equal runs, as "::"), ::ffff:a.b.c.d for mapped addresses, and
  /// "%zone" appended when there is a zone.
  std::string toString() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  int family_ = 0;
  std::array<std::uint8_t, 16> b_{};
  std::string zone_;
};

/// IPv4 as four decimal parts 0-255 without leading zeros; IPv6 per RFC 4291
/// (groups of 1-4 hex digits of either case, "::" at most once, an optional
/// dotted IPv4 tail), optionally followed by '%' and a non-empty zone.
/// nullopt for anything else (brackets, empty text, ...).
std::optional<Addr> parseAddr(std::string_view s);

struct AddrPort {
  Addr addr;
  std::uint16_t port = 0;
};

/// "a.b.c.d:port" or "[ipv6%zone]:port", as a socket's remote address reads.
std::optional<AddrPort> parseAddrPort(std::string_view s);

/// "host:port" text of an address and port (IPv6 host in brackets).
std::string joinHostPort(const Addr& a, std::uint16_t port);

/// An address block: an address and how many of its leading bits count.
class Prefix {
 public:
  Prefix() = default;
  /// bits is clamped to the family's width; bits beyond it are cleared.
  Prefix(const Addr& a, int bits);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  /// Whether a lies in the block; an IPv4-mapped IPv6 address counts as its
  /// IPv4 form, and a zone is ignored.
  bool contains(const Addr& a) const;
  /// "a.b.c.d/n" or "v6/n".
  std::string toString() const;

 private:
  Addr addr_;
  int bits_ = 0;
};

/// An address ("10.0.0.1", "2001:db8::1": one host) or a CIDR block
/// ("10.0.0.0/8", "2001:db8::/32"), without a zone. Bits below the prefix
/// length are ignored ("10.1.2.3/8" is 10.0.0.0/8). An IPv4-mapped IPv6 block
/// of at least 96 bits becomes the IPv4 block. nullopt for anything else.
std::optional<Prefix> parsePrefix(std::string_view s);

}  // namespace ostrel::netip
