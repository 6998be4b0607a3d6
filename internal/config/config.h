// The configuration record and its loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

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

  /// The decoding hook: fills the record from the document's top mapping.
  Error UnmarshalYAML(const YAML::Node& node);
};

/// Reads, decodes, defaults and checks the file at path.
Result<Config> Load(const std::string& path);

/// The same from the file's bytes (for tests and fuzzing).
Result<Config> LoadBytes(std::string_view bytes);

}  // namespace ostrel::config
