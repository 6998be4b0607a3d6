// The configuration record and its loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace YAML {
class Node;
}

namespace ostrel::config {

struct Config {
  std::string ListenAddr;
  std::string TLSCert;
  std::string TLSKey;
  std::string PortalToken;
  std::string CoreURL;
  std::string CoreToken;
  std::chrono::nanoseconds RequestTimeout{0};
  std::int64_t MaxBodyBytes = 0;
  std::string LogLevel;
  bool CapportEnabled = false;
  std::string CapportPortalURL;
  std::string CapportVenueURL;
  bool PortalRoutesEnabled = false;
  /// host:port of the plain HTTP metrics listener; empty: none. Parsed and
  /// opened like ListenAddr, at start-up.
  std::string MetricsListen;
  /// The most core calls in flight at once over the whole process, and the
  /// part of them (in percent, 1 to 100) that captive-portal requests may use.
  std::int64_t CoreMaxInflight = 512;
  std::int64_t CapportCoreShare = 50;
  /// Peers (addresses or CIDR blocks) whose connections must begin with a
  /// PROXY header naming the client; empty: no connection may carry one.
  std::vector<netip::Prefix> ProxyProtocolFrom;
  /// A file of TLS session ticket keys (80 bytes each, or 48) shared by
  /// replicas; empty: each process makes its own.
  std::string TLSSessionTicketKeys;
  /// Worker threads (event loops) of the HTTPS listener; 0: one per CPU the
  /// process may use (see usableCpus). At most kMaxWorkers.
  std::int64_t Workers = 0;
  static constexpr std::int64_t kMaxWorkers = 1024;

  /// The decoding hook: fills the record from the document's top mapping.
  Error UnmarshalYAML(const YAML::Node& node);
};

/// Reads, decodes, defaults and checks the file at path.
Result<Config> Load(const std::string& path);

/// The same from the file's bytes (for tests and fuzzing).
Result<Config> LoadBytes(std::string_view bytes);

}  // namespace ostrel::config
