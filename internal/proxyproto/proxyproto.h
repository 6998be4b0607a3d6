// The PROXY protocol header, versions 1 (text) and 2 (binary), that a load
// balancer sends before the bytes of the connection it forwards, naming the
// client it accepted the connection from.
//
// The parser is strict and incremental: it looks at the bytes received so far
// and says whether they are a complete header (and how long it is, so that
// nothing after it is consumed), a valid beginning of one, or no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "netip/netip.h"

namespace ostrel::proxyproto {

/// A version 1 header is at most 107 bytes, CRLF included.
inline constexpr std::size_t kMaxV1 = 107;
/// The fixed part of a version 2 header.
inline constexpr std::size_t kV2Fixed = 16;
/// The most address and TLV bytes a version 2 header may declare.
inline constexpr std::size_t kMaxV2Payload = 2048;
/// The longest header accepted, of either version.
inline constexpr std::size_t kMaxHeader = kV2Fixed + kMaxV2Payload;

enum class Version : std::uint8_t { V1, V2 };

/// Why bytes are not a header. Each has a label (failureName) for metrics.
enum class Failure : std::uint8_t {
  Missing,      // the bytes begin neither version's signature
  Malformed,    // a signature, then something the grammar does not allow
  TooLong,      // v1 without CRLF within 107 bytes; v2 declaring too much
  Unsupported,  // v2 version, command, family or transport we do not take
  Timeout,      // not complete within the time allowed (set by the reader)
  Closed,       // the peer ended the connection before the header did (set by the reader)
};
inline constexpr std::size_t kFailureCount = 6;
std::string_view failureName(Failure f);

struct Header {
  Version version = Version::V1;
  /// LOCAL (v2) or UNKNOWN (v1): the sender speaks for itself (a health
  /// check), and the connection's own peer stands.
  bool local = false;
  /// The client's address and port, and the address it connected to; set
  /// when not local.
  netip::Addr source;
  std::uint16_t sourcePort = 0;
  netip::Addr destination;
  std::uint16_t destinationPort = 0;
};

enum class Status : std::uint8_t { NeedMore, Done, Failed };

struct Outcome {
  Status status = Status::NeedMore;
  Header header;                       // when Done
  std::size_t length = 0;              // when Done: the header's bytes, the first this many of the input
  Failure failure = Failure::Missing;  // when Failed
  std::string_view detail;             // when Failed: a short text for a diagnostics line
};

/// Looks at the first bytes a connection sent. NeedMore means every byte so
/// far fits a header and more must come; it never comes back once the input
/// holds kMaxHeader bytes.
Outcome parse(std::span<const std::uint8_t> in);

}  // namespace ostrel::proxyproto
