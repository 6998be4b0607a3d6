// The root step (audit and body cap) and its quick side, auth, the 404 answer
// and the JSON answer form shared by every north response.
#include <openssl/crypto.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "api/server.h"
#include "metrics/metrics.h"

namespace ostrel::api {

void writeJSONText(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

namespace {

// The compact value and "\n", as every JSON answer ends.
std::string jsonText(const json::Value& v) {
  std::string out;
  json::write(out, v);
  out.push_back('\n');
  return out;
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const json::Value& v) { writeJSONText(w, status, jsonText(v)); }

std::string errText(std::string_view message) {
  json::Object o;
  o.set("error", json::Value(message));
  return jsonText(json::Value(std::move(o)));
}

void writeErr(ResponseWriter& w, int status, std::string_view message) { writeJSONText(w, status, errText(message)); }

void refuseText(ResponseWriter& w, Request& r, int status, Refusal reason, std::string_view body) {
  if (r.marks.refusal) *r.marks.refusal = reasonText(reason);
  writeJSONText(w, status, body);
}

void refuse(ResponseWriter& w, Request& r, int status, Refusal reason, std::string_view message) {
  refuseText(w, r, status, reason, errText(message));
}

namespace {

// Puts back a member of the request that a middleware replaced, however the
// handler below it ends.
template <class T>
class Restore {
 public:
  Restore(T& slot, T v) : slot_(slot), old_(std::exchange(slot, v)) {}
  ~Restore() { slot_ = old_; }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  T& slot_;
  T old_;
};

}  // namespace

Handler Server::audit(Handler next) const {
  // A root with no routes picks next for every request.
  auto root = std::make_shared<router::Router>();
  root->notFound(next);
  root->methodNotAllowed(std::move(next));
  return [this, root](ResponseWriter& w, Request& r) { return serve(*root, w, r); };
}

// One request's account from its start to its answer: the status that
// passes through w, the refusal reason the handlers write into the cell
// planted in the request meanwhile, and at close the metric and audit line.
class Server::Audit {
 public:
  Audit(const Server& s, ResponseWriter& inner, Request& r)
      : w(inner), s_(s), r_(r), cell_(r.marks.refusal, &reason_) {}
  void close() { s_.account(r_, w.status, reason_, start_); }

  statusWriter w;

 private:
  const Server& s_;
  const Request& r_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string reason_;
  Restore<std::string*> cell_;
};

asio::awaitable<void> Server::serve(const router::Router& root, ResponseWriter& w, Request& r) const {
  // The root of every handler: from here on (the flag belongs to the whole
  // spawned chain) cancellation, whether the client left or the server cut
  // the request, is a value every await returns and never an exception, so a
  // cancelled core call is answered like any failure and the audit line below
  // is always written.
  co_await asio::this_coro::throw_if_cancelled(false);
  // 1. The account opens.
  Audit a(*this, w, r);
  // 2. A declared body past the cap is refused unread; 3. any other request
  // is routed, its body capped.
  if (!refuseOversized(a.w, r)) {
    cappedBody capped(r.body, cfg_.MaxBodyBytes);
    Restore<http::BodyReader*> guard(r.body, &capped);
    co_await root.pick(r)(a.w, r);
  }
  // 4. The account closes.
  a.close();
}

bool Server::serveQuick(const router::Router& root, ResponseWriter& w, Request& r) const {
  // The steps of serve; a quick handler never reads the body, so it is not
  // capped.
  Audit a(*this, w, r);
  if (!refuseOversized(a.w, r) && !root.answerQuick(a.w, r)) return false;
  a.close();
  return true;
}

void Server::account(const Request& r, int status, std::string& reason,
                     std::chrono::steady_clock::time_point start) const {
  const auto took = std::chrono::steady_clock::now() - start;
  if (reason.empty() && (status == 401 || status == 403 || status == 404 || status == 413)) {
    reason = reasonText(Refusal::Status);
  }
  metrics::Registry::global().request(r.marks.routeLabel, r.method, status, reason, took);
  if (!log_->enabled(log::Level::Info)) return;
  const auto dur = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  if (reason.empty()) {
    log_->info("oss",
               {{"verdict", "admitted"}, {"method", r.method}, {"path", r.path}, {"status", status}, {"dur_ms", dur}});
  } else {
    log_->info("oss", {{"verdict", "refused"},
                       {"method", r.method},
                       {"path", r.path},
                       {"status", status},
                       {"dur_ms", dur},
                       {"reason", reason}});
  }
}

cappedBody::cappedBody(http::BodyReader* inner, std::int64_t cap)
    : inner_(inner), remaining_(std::max<std::int64_t>(cap, 0)) {}

asio::awaitable<std::pair<http::error_code, std::size_t>> cappedBody::read(std::span<char> buf) {
  const http::error_code tooLarge = asio::error::message_size;
  if (failed_) co_return std::pair{tooLarge, std::size_t{0}};
  if (buf.empty()) co_return std::pair{http::error_code{}, std::size_t{0}};
  // Ask for one byte more than may pass, to learn whether the body goes on.
  const auto room = static_cast<std::uint64_t>(remaining_) + 1;
  if (buf.size() > room) buf = buf.first(static_cast<std::size_t>(room));
  auto [ec, n] = co_await inner_->read(buf);
  if (static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(remaining_)) {
    remaining_ -= static_cast<std::int64_t>(n);
    co_return std::pair{ec, n};
  }
  const auto allowed = static_cast<std::size_t>(remaining_);
  remaining_ = 0;
  failed_ = true;
  co_return std::pair{tooLarge, allowed};
}

Handler Server::auth(Handler next) const {
  auto n = std::make_shared<const Handler>(std::move(next));
  return [this, n](ResponseWriter& w, Request& r) { return runAuth(n, w, r); };
}

QuickHandler Server::authQuick(QuickHandler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) { return !admit(w, r) || next(w, r); };
}

namespace {

// Equal texts of equal length, in a time that depends on the length alone.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool Server::admit(ResponseWriter& w, Request& r) const {
  std::string_view token = r.headers.get("Authorization").value_or(std::string_view{});
  constexpr std::string_view bearer = "Bearer ";
  if (token.starts_with(bearer)) token.remove_prefix(bearer.size());
  if (!token.empty() && constantTimeEqual(token, cfg_.PortalToken)) return true;
  refuseText(w, r, 401, Refusal::BadToken, unauthorizedBody_);
  return false;
}

asio::awaitable<void> Server::runAuth(std::shared_ptr<const Handler> next, ResponseWriter& w, Request& r) const {
  if (admit(w, r)) co_await (*next)(w, r);
}

bool Server::refuseOversized(ResponseWriter& w, Request& r) const {
  if (!r.contentLength || *r.contentLength <= cfg_.MaxBodyBytes) return false;
  refuseText(w, r, 413, Refusal::BodyTooLarge, tooLargeBody_);
  return true;
}

void Server::refuseUnlisted(ResponseWriter& w, Request& r) const {
  refuseText(w, r, 404, Refusal::Unlisted, notFoundBody_);
}

}  // namespace ostrel::api
