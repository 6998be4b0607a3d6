// The configuration file: one YAML document whose top node is a mapping.
//
// What the reader accepts, beyond what YAML itself fixes:
// - texts: any scalar, as written (plain, quoted or block); null is empty;
// - max_body_bytes, core_max_inflight, capport_core_share: a plain decimal integer with an optional sign and no
//   leading zeros. 0x10, 0o10 and 010 are refused rather than guessed at,
//   since YAML 1.1 and 1.2 read them differently;
// - booleans: the YAML 1.1 set, each in lower, Capitalised or UPPER case:
//   true/false, yes/no, on/off, y/n. Quoted scalars are texts, not booleans or
//   integers;
// - a key given twice in any mapping, at any depth, is an error;
// - only the first document counts.
#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "timefmt/timefmt.h"

namespace ostrel::config {
namespace {

constexpr std::size_t kMaxFileBytes = 16 << 20;

const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kBoolTag = "tag:yaml.org,2002:bool";
const std::string kNullTag = "tag:yaml.org,2002:null";

std::string lineOf(const YAML::Mark& m) {
  return m.is_null() ? std::string() : "line " + std::to_string(m.line + 1) + ": ";
}

Error yamlError(const YAML::Mark& m, const std::string& what) { return Error::make("yaml: " + lineOf(m) + what); }

// A key in double quotes, printable whatever the file holds.
std::string quoteKey(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Finds the first key that stands twice in one mapping, at any depth, from
// the parser's events: aliases are single events, so a document that reuses
// anchors many times over costs no more than its own length.
class DuplicateKeys : public YAML::EventHandler {
 public:
  std::optional<Error> found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, "null", true); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, {}, false); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
    node(mark, value, true);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(mark, {}, false);
    frames_.push_back({false, true, {}});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(mark, {}, false);
    frames_.push_back({true, true, {}});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool isMap;
    bool atKey;
    std::map<std::string, int, std::less<>> keys;  // key text -> line (1-based)
  };

  // A node starts; when it is a scalar key of a mapping, look for its twin.
  void node(const YAML::Mark& mark, std::string_view text, bool comparable) {
    if (frames_.empty() || !frames_.back().isMap) {
      return;
    }
    Frame& f = frames_.back();
    bool atKey = f.atKey;
    f.atKey = !f.atKey;
    if (!atKey || !comparable || found) {
      return;
    }
    int line = mark.line + 1;
    auto [it, inserted] = f.keys.try_emplace(std::string(text), line);
    if (!inserted) {
      found =
          yamlError(mark, "mapping key " + quoteKey(text) + " already defined at line " + std::to_string(it->second));
    }
  }

  std::vector<Frame> frames_;
};

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

bool isNull(const YAML::Node& v) { return v.IsNull() || (v.IsScalar() && v.Tag() == kNullTag); }

// Plain scalars, or scalars carrying the type's own tag, may be typed values;
// quoted and otherwise tagged scalars are texts.
bool plainOr(const YAML::Node& v, const std::string& tag) { return v.IsScalar() && (v.Tag() == "?" || v.Tag() == tag); }

Error wrongType(const YAML::Node& v, std::string_view key, const char* want) {
  std::string got = v.IsScalar() ? quoteKey(v.Scalar()) : kindName(v);
  return yamlError(v.Mark(), "cannot decode " + got + " into " + want + " (key " + std::string(key) + ")");
}

Error decodeText(const YAML::Node& v, std::string_view key, std::string& out) {
  if (isNull(v)) {
    out.clear();
    return {};
  }
  if (!v.IsScalar()) {
    return wrongType(v, key, "a text");
  }
  out = v.Scalar();
  return {};
}

Error decodeInt(const YAML::Node& v, std::string_view key, std::int64_t& out) {
  if (isNull(v)) {
    out = 0;
    return {};
  }
  if (plainOr(v, kIntTag)) {
    std::string_view s = v.Scalar();
    std::string_view digits = s.substr(!s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0);
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);  // from_chars takes no plus sign
    }
    bool plain = !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (plain && ec == std::errc() && end == s.data() + s.size()) {
      out = n;
      return {};
    }
    if (plain && ec == std::errc::result_out_of_range) {
      return yamlError(v.Mark(),
                       quoteKey(v.Scalar()) + " is out of range for a 64-bit integer (key " + std::string(key) + ")");
    }
  }
  return wrongType(v, key, "a decimal integer");
}

bool yaml11Bool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF",   "n",  "N"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

Error decodeBool(const YAML::Node& v, std::string_view key, std::optional<bool>& out) {
  if (isNull(v)) {
    out.reset();
    return {};
  }
  bool b = false;
  if (plainOr(v, kBoolTag) && yaml11Bool(v.Scalar(), b)) {
    out = b;
    return {};
  }
  return wrongType(v, key, "a boolean");
}

// The record's plain keys, decoded straight into the record (the raw view).
struct RawField {
  const char* key;
  std::string Config::*text = nullptr;
  std::int64_t Config::*integer = nullptr;
  bool Config::*boolean = nullptr;
};

const RawField kRaw[] = {
    {"listen_addr", &Config::ListenAddr},
    {"tls_cert", &Config::TLSCert},
    {"tls_key", &Config::TLSKey},
    {"portal_token", &Config::PortalToken},
    {"core_url", &Config::CoreURL},
    {"core_token", &Config::CoreToken},
    {"max_body_bytes", nullptr, &Config::MaxBodyBytes},
    {"log_level", &Config::LogLevel},
    {"capport_enabled", nullptr, nullptr, &Config::CapportEnabled},
    {"capport_portal_url", &Config::CapportPortalURL},
    {"capport_venue_url", &Config::CapportVenueURL},
    {"metrics_listen", &Config::MetricsListen},
    {"tls_session_ticket_keys", &Config::TLSSessionTicketKeys},
    {"workers", nullptr, &Config::Workers},
};

Error decodeRaw(const RawField& f, const YAML::Node& v, Config& c) {
  if (f.text != nullptr) {
    return decodeText(v, f.key, c.*f.text);
  }
  if (f.integer != nullptr) {
    return decodeInt(v, f.key, c.*f.integer);
  }
  std::optional<bool> b;
  Error err = decodeBool(v, f.key, b);
  c.*f.boolean = b.value_or(false);
  return err;
}

// core_max_inflight (a positive count) and capport_core_share (a percentage
// from 1 to 100); null leaves the default.
Error decodeBudget(const YAML::Node& v, std::string_view key, std::int64_t& out) {
  if (isNull(v)) {
    return {};
  }
  std::int64_t n = 0;
  if (Error err = decodeInt(v, key, n)) {
    return err;
  }
  const bool share = key == "capport_core_share";
  if (n < 1 || (share && n > 100)) {
    return Error::make(std::string(key) + ": " + std::to_string(n) +
                       (share ? " is not a percentage from 1 to 100" : " is not a positive count"));
  }
  out = n;
  return {};
}

// A list of addresses and CIDR blocks; null or an empty list is none.
Error decodePrefixes(const YAML::Node& v, std::string_view key, std::vector<netip::Prefix>& out) {
  out.clear();
  if (isNull(v)) {
    return {};
  }
  if (!v.IsSequence()) {
    return wrongType(v, key, "a list of addresses");
  }
  for (const auto& item : v) {
    if (!item.IsScalar() || isNull(item)) {
      return wrongType(item, key, "an address or CIDR prefix");
    }
    auto p = netip::parsePrefix(item.Scalar());
    if (!p) {
      return Error::make(std::string(key) + ": " + lineOf(item.Mark()) + quoteKey(item.Scalar()) +
                         " is not an IP address or CIDR prefix");
    }
    out.push_back(*p);
  }
  return {};
}

Error parseError(const YAML::Exception& e) {
  return yamlError(e.mark, e.msg.empty() ? std::string("cannot parse") : e.msg);
}

// System error text as the file layer words it: "open x: no such file or directory".
Error systemError(const char* op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error::make(std::string(op) + " " + path + ": " + reason);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, systemError("open", path, errno)};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {{}, systemError("read", path, e)};
    }
    if (n == 0) {
      break;
    }
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return {{}, systemError("read", path, EFBIG)};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace

Error Config::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsMap()) {
    return yamlError(node.Mark(),
                     std::string("cannot decode ") + kindName(node) + " into the configuration (a mapping is needed)");
  }
  // The hook view: the raw keys, then request_timeout and portal_routes_enabled.
  std::string requestTimeout;
  std::optional<bool> portalRoutes;
  // Each entry by value: the iterator hands out a temporary pair of nodes.
  for (const auto kv : node) {
    if (!kv.first.IsScalar()) {
      continue;
    }
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    Error err;
    if (key == "request_timeout") {
      err = decodeText(v, key, requestTimeout);
    } else if (key == "core_max_inflight" || key == "capport_core_share") {
      err = decodeBudget(v, key, key == "core_max_inflight" ? CoreMaxInflight : CapportCoreShare);
    } else if (key == "portal_routes_enabled") {
      err = decodeBool(v, key, portalRoutes);
    } else if (key == "proxy_protocol_from") {
      err = decodePrefixes(v, key, ProxyProtocolFrom);
    } else {
      for (const RawField& f : kRaw) {
        if (key == f.key) {
          err = decodeRaw(f, v, *this);
          break;
        }
      }
    }
    if (err) {
      return err;
    }
  }
  PortalRoutesEnabled = portalRoutes.value_or(true);
  if (!requestTimeout.empty()) {
    auto [d, err] = timefmt::parseDuration(requestTimeout);
    if (err) {
      return err.wrap("request_timeout");
    }
    RequestTimeout = d;
  }
  if (Workers < 0 || Workers > kMaxWorkers) {
    return Error::make("workers: " + std::to_string(Workers) + " is not a count from 1 to " +
                       std::to_string(kMaxWorkers) + " (0 or absent: one per usable CPU)");
  }
  return {};
}

Result<Config> LoadBytes(std::string_view bytes) {
  Config cfg;
  try {
    // Duplicates first, from the event stream; a syntax error anywhere in the
    // document wins over a duplicate key.
    DuplicateKeys dups;
    {
      std::istringstream in{std::string(bytes)};
      YAML::Parser parser(in);
      parser.HandleNextDocument(dups);
    }
    if (dups.found) {
      return {{}, *dups.found};
    }
    YAML::Node doc = YAML::Load(std::string(bytes));
    // No document, or a null one, leaves the record all zero; the hook does not run.
    if (!isNull(doc)) {
      if (Error err = cfg.UnmarshalYAML(doc)) {
        return {{}, err};
      }
    }
  } catch (const YAML::Exception& e) {
    return {{}, parseError(e)};
  } catch (const std::exception& e) {
    return {{}, Error::make(std::string("yaml: ") + e.what())};
  }

  if (cfg.ListenAddr.empty()) {
    cfg.ListenAddr = ":8443";
  }
  if (cfg.RequestTimeout.count() == 0) {
    cfg.RequestTimeout = std::chrono::seconds(10);
  }
  if (cfg.MaxBodyBytes == 0) {
    cfg.MaxBodyBytes = 65536;
  }
  if (cfg.LogLevel.empty()) {
    cfg.LogLevel = "info";
  }

  std::string missing;
  for (auto [name, value] : {std::pair{"portal_token", &cfg.PortalToken}, std::pair{"core_url", &cfg.CoreURL},
                             std::pair{"core_token", &cfg.CoreToken}}) {
    if (value->empty()) {
      missing.append(missing.empty() ? "" : " ").append(name);
    }
  }
  if (!missing.empty()) {
    return {{}, Error::make("missing required config: [" + missing + "]")};
  }
  if (cfg.CapportEnabled && cfg.CapportPortalURL.empty()) {
    return {{}, Error::make("capport_enabled requires capport_portal_url")};
  }
  return {std::move(cfg), {}};
}

Result<Config> Load(const std::string& path) {
  auto [bytes, err] = readFile(path);
  if (err) {
    return {{}, err};
  }
  return LoadBytes(bytes);
}

}  // namespace ostrel::config
