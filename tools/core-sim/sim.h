// The core simulator's state and its /v0 API as plain functions over that
// state, so the API can be exercised without a server.
//
// Model:
//  - Subscriptions carry the core's number ("id"), the portal's subscription
//    ID, a tenant and the two service flags. Their lines are kept in link order.
//  - Lines are named by circuit ID and carry a tier, a walled state and an
//    optional walled-until time. A line is "not_activated" until it is first
//    linked to a subscription; linking activates it with the walled state that
//    the subscription's flags imply.
//  - Address assignments form a time-ordered history: public IPv4 address plus
//    port block (with the subscriber-side address), and IPv6 prefixes. The
//    reverse mapping finds the assignment in force at a moment and reports the
//    line and its current subscription.
//
// Every function of Core takes the one mutex, so concurrent requests see and
// make changes one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "netip/netip.h"
#include "timefmt/timefmt.h"
#include "url/url.h"

namespace ostrel::coresim {

inline constexpr std::string_view kNotActivated = "not_activated";
/// Portal subscription IDs longer than this are refused.
inline constexpr std::size_t kMaxPortalIdBytes = 128;

struct Subscription {
  std::int64_t id = 0;
  std::string portalId;
  std::string tenant;
  bool internetActive = false;
  bool abuseIsolated = false;
  std::vector<std::string> lines;  // circuit IDs in link order
};

struct Line {
  std::string circuitId;
  std::string tier;
  std::string walledState{kNotActivated};
  std::optional<timefmt::Time> walledUntil;
  std::optional<std::int64_t> subscription;  // the core's number
};

/// One entry of the address history.
struct Assignment {
  bool v4 = true;
  netip::Addr addr;             // public IPv4 address, or the IPv6 prefix (host bits zero)
  int prefixLen = 0;            // IPv6 only
  std::uint16_t portFirst = 0;  // IPv4 only, inclusive block
  std::uint16_t portLast = 0;
  std::string insideAddr;  // IPv4 only: the subscriber-side address
  std::string circuitId;
  timefmt::Time from;
  std::optional<timefmt::Time> until;  // none: still in force

  bool activeAt(const timefmt::Time& t) const { return from <= t && (!until || t < *until); }
};

/// A data set as loaded from a file or generated.
struct DataSet {
  std::vector<std::string> tiers;
  std::vector<Subscription> subscriptions;  // lines filled from Line::subscription
  std::vector<Line> lines;
  std::vector<Assignment> assignments;
};

/// An answer: a status and a JSON body.
struct Answer {
  int status = 200;
  json::Value body;
};

/// The walled state that a subscription's flags imply for its activated lines.
std::string walledStateFor(bool internetActive, bool abuseIsolated);

/// Whether text may serve as a portal subscription ID: 1 to 128 bytes, none of
/// them a control byte (below 0x20, or 0x7f).
bool validPortalId(std::string_view id);

class Core {
 public:
  /// Checks the data set (unique IDs and circuit IDs, known tiers, links and
  /// circuit IDs of assignments that exist) and builds the indexes.
  static Result<std::unique_ptr<Core>> create(DataSet d);

  Answer putSubscription(std::string_view portalId, std::string_view body);
  Answer getSubscription(std::string_view portalId);
  Answer linkLine(std::string_view cid, std::string_view body);
  Answer unlinkLine(std::string_view cid);
  Answer putPolicy(std::string_view cid, std::string_view body);
  Answer lineStatus(std::string_view cid, const timefmt::Time& now);
  /// Query keys: "ip" (required), "port" (required for IPv4, ignored for
  /// IPv6), "at" (RFC 3339; default now). Other keys are ignored.
  Answer reverse(const url::Query& q, const timefmt::Time& now);

  std::size_t subscriptionCount() const;
  std::size_t lineCount() const;
  /// The whole state in the data-set form that loadDataSet reads.
  json::Value dump() const;

 private:
  Core() = default;
  json::Value lineJson(const Line& l) const;
  json::Value subscriptionJson(const Subscription& s) const;
  Line* findLine(std::string_view cid);
  Subscription* findSubscription(std::int64_t id);
  const Assignment* match(const netip::Addr& a, std::optional<std::uint16_t> port, const timefmt::Time& at) const;

  mutable std::mutex mu_;
  std::vector<std::string> tiers_;
  std::map<std::int64_t, Subscription> subs_;
  std::unordered_map<std::string, std::int64_t> byPortal_;
  std::unordered_map<std::string, Line> lines_;
  std::vector<std::string> lineOrder_;
  std::int64_t nextId_ = 1;
  std::vector<Assignment> assignments_;  // never changed after create
  std::unordered_map<std::string, std::vector<std::size_t>> byLine_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> v4_;
  // prefix length -> masked prefix bytes -> entries
  std::map<int, std::unordered_map<std::string, std::vector<std::size_t>>> v6_;
};

/// The data-set form of Core::dump as text: one list entry per line.
std::string formatDataSet(const json::Value& dump);

/// Reads a data set from its JSON text.
Result<DataSet> parseDataSet(std::string_view text);
/// Reads a data set from a file.
Result<DataSet> loadDataSet(const std::string& path);
/// A deterministic synthetic data set with the given number of lines (and
/// about half as many subscriptions): spare and unlinked lines, walled
/// subscriptions, and an earlier epoch of assignments that later changed hands.
DataSet synthetic(std::size_t lines);

}  // namespace ostrel::coresim
