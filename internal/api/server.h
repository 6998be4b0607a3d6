// The Server record and the operations of the north side, shared by the
// source files of this folder and by its tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "base/error.h"
#include "config/config.h"
#include "core/client.h"
#include "http/request.h"
#include "json/fields.h"
#include "json/json.h"
#include "log/logger.h"
#include "router/router.h"
#include "timefmt/timefmt.h"

namespace ostrel::api {

namespace asio = boost::asio;
using http::Handler;
using http::QuickHandler;
using http::Request;
using http::ResponseWriter;

using Clock = std::function<timefmt::Time()>;

/// Where the portal routes are mounted.
inline constexpr std::string_view kV1Prefix = "/v1";

// ---- JSON answers and refusals ----------------------------------------------

/// Content-Type application/json, the status, the compact value and "\n" in
/// one write.
void writeJSON(ResponseWriter& w, int status, const json::Value& v);
/// writeJSON with the value already written, "\n" included.
void writeJSONText(ResponseWriter& w, int status, std::string_view body);
/// The refusal body {"error": message}.
void writeErr(ResponseWriter& w, int status, std::string_view message);
/// The text writeErr writes for message.
std::string errText(std::string_view message);
/// Records the refusal reason where the request's mark points (when the audit
/// planted it) and writes the refusal body.
void refuse(ResponseWriter& w, Request& r, int status, Refusal reason, std::string_view message);
/// refuse with the refusal body already written (errText).
void refuseText(ResponseWriter& w, Request& r, int status, Refusal reason, std::string_view body);

/// Remembers the last status passed through it; offers nothing but the three
/// writer operations.
class statusWriter final : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    status = code;
    inner_.writeHeader(code);
  }
  void write(std::string_view bytes) override { inner_.write(bytes); }

  int status = 200;

 private:
  ResponseWriter& inner_;
};

/// The request body limited to cap bytes (a negative cap counts as 0): the
/// read that would pass the cap returns the bytes up to it with a failure, and
/// every later read fails.
class cappedBody final : public http::BodyReader {
 public:
  cappedBody(http::BodyReader* inner, std::int64_t cap);
  asio::awaitable<std::pair<http::error_code, std::size_t>> read(std::span<char> buf) override;

 private:
  http::BodyReader* inner_;
  std::int64_t remaining_;
  bool failed_ = false;
};

// ---- Handler helpers ----------------------------------------------------------

/// One field of a request-body record, by its JSON key. The records hold
/// optional members: a missing key leaves one empty, null empties it.
using BodyField = json::Field;

struct SubscriptionBody {
  std::optional<std::string> tenant;
  std::optional<bool> internetActive;
  std::optional<bool> abuseIsolated;
  std::array<BodyField, 3> fields() {
    return {{{"tenant", &tenant}, {"internet_active", &internetActive}, {"abuse_isolated", &abuseIsolated}}};
  }
};

struct WallBody {
  std::optional<bool> internetActive;
  std::optional<bool> abuseIsolated;
  std::array<BodyField, 2> fields() {
    return {{{"internet_active", &internetActive}, {"abuse_isolated", &abuseIsolated}}};
  }
};

struct TierBody {
  std::optional<std::string> tier;
  std::array<BodyField, 1> fields() { return {{{"tier", &tier}}}; }
};

/// Strict decoding of a whole body already read: one JSON object or null,
/// decoded by json::decodeFields with unknown keys refused (keys matched
/// exactly, then under json::equalFold; the later of duplicate keys counts),
/// then the trailing-byte rule ("trailing data").
Error decodeBody(std::string_view body, std::span<const BodyField> fields);

/// Reads the (capped) body until its end or a read failure and decodes it
/// with decodeBody.
asio::awaitable<Error> decodeStrictFields(Request& r, std::span<const BodyField> fields);

template <class Record>
asio::awaitable<Error> decodeStrict(Request& r, Record& rec) {
  auto f = rec.fields();
  co_return co_await decodeStrictFields(r, f);
}

/// The circuit ID of the path: the "cid" parameter percent-decoded once more,
/// or as the router gave it when that fails.
std::string cidParam(const Request& r);

/// Whether circuitID is, byte for byte, the circuit ID of one of lines.
bool memberLine(const std::vector<core::Line>& lines, std::string_view circuitID);

/// The north subscription object.
json::Object subscriptionNorth(std::string_view subID, const core::Subscription& sub);

/// The line answer of the link, unlink and tier endpoints.
json::Object lineNorth(const core::Line& line);

// ---- The Server record ----------------------------------------------------------

class Server {
 public:
  Server(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log, Clock clock);

  // Middlewares.
  /// The root step (the audit and the body cap) around next alone.
  Handler audit(Handler next) const;
  Handler auth(Handler next) const;
  /// auth's quick side: the refusal of a missing or wrong token at once, else
  /// next's.
  QuickHandler authQuick(QuickHandler next) const;

  void routes(router::Router& r) const;
  void routesSeeding(router::Router& r) const;
  void routesPolicy(router::Router& r) const;
  void routesLookup(router::Router& r) const;

  // Answers that never suspend (bindAnswer).
  void answerHealth(ResponseWriter& w, Request& r) const;
  /// The 404 of a request no route takes.
  void refuseUnlisted(ResponseWriter& w, Request& r) const;

  asio::awaitable<void> handlePutSubscription(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handleGetSubscription(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handleLinkLine(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handleUnlinkLine(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handlePutWall(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handlePutTier(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handleLookupPublicEndpoint(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> handleCapport(ResponseWriter& w, Request& r) const;

  /// Answers a failed core call: 404 for a core 404, else the ERROR line and 502.
  void southErr(ResponseWriter& w, Request& r, const core::CallError& err) const;
  /// The status of the core's reply when the failure is an Err, else 0.
  static int coreStatus(const core::CallError& err);

  const config::Config& cfg() const { return cfg_; }

  /// The root of the handler tree as one step: the audit and the body cap
  /// around root's routing, without a handler between them.
  asio::awaitable<void> serve(const router::Router& root, ResponseWriter& w, Request& r) const;
  /// serve's quick side: the same steps and the same account for a request
  /// that root's quick side answers; false, with nothing written or counted,
  /// for the others.
  bool serveQuick(const router::Router& root, ResponseWriter& w, Request& r) const;

  using Method = asio::awaitable<void> (Server::*)(ResponseWriter&, Request&) const;
  /// A handler calling method m on this record that first marks the request
  /// with the route label of pattern, which the audit counts the answer under.
  Handler bindRoute(std::string_view pattern, Method m) const;
  /// Registers method m on r, the sub-router mounted at kV1Prefix, under
  /// pattern; the request metrics label it with the whole path pattern.
  void routeV1(router::Router& r, std::string_view method, std::string_view pattern, Method m) const;

  using Answer = void (Server::*)(ResponseWriter&, Request&) const;
  struct Bound {
    Handler handler;
    QuickHandler quick;
  };
  /// A handler and a quick handler that both give answer m; with a pattern
  /// they first mark the request with its route label, as bindRoute does.
  Bound bindAnswer(Answer m, std::string_view pattern = {}) const;

 private:
  class Audit;
  void give(Answer m, int routeLabel, ResponseWriter& w, Request& r) const;
  asio::awaitable<void> giveAsHandler(Answer m, int routeLabel, ResponseWriter& w, Request& r) const;
  /// Whether r carries the portal token; when not, it is refused with 401.
  bool admit(ResponseWriter& w, Request& r) const;
  asio::awaitable<void> runAuth(std::shared_ptr<const Handler> next, ResponseWriter& w, Request& r) const;
  // The end of the audit: the request metric and, when info lines are
  // written, the audit line; one clock reading serves both.
  void account(const Request& r, int status, std::string& reason, std::chrono::steady_clock::time_point start) const;
  // Refuses, unread, a request whose declared body is longer than the cap;
  // false for any other.
  bool refuseOversized(ResponseWriter& w, Request& r) const;

  config::Config cfg_;
  std::shared_ptr<core::Client> core_;
  std::shared_ptr<log::Logger> log_;
  Clock clock_;
  // The bodies of the refusals that do not vary.
  std::string notFoundBody_ = errText("not found");
  std::string unauthorizedBody_ = errText("unauthorized");
  std::string tooLargeBody_ = errText("request body too large");
};

/// The root handler, its quick side and the /v1 sub-router (whether or not
/// it was mounted).
struct Tree {
  Handler handler;
  QuickHandler quick;
  router::Router v1;
};
/// Builds the tree; clock defaults to timefmt::now.
Tree newTree(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log,
             Clock clock = {});

/// The root handler and the /v1 sub-router of newTree.
std::pair<Handler, router::Router> newRouter(config::Config cfg, std::shared_ptr<core::Client> core,
                                             std::shared_ptr<log::Logger> log, Clock clock = {});

}  // namespace ostrel::api
