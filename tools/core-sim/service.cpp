/*
 * Serves the /v0 API over a Core through a router. Every route is wrapped by guard: /health and
 * /stats pass straight through, other paths need the exact bearer token, are counted in flight,
 * and get a fault rolled from the dice. A fault is either answered on the spot or left to the
 * routed handler. serve maps each Op to one Core call and writes its Answer as JSON. Dice and
 * front may each be null; counters are relaxed atomics read back by /stats.
 */
#include "service.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

#include "url/url.h"

namespace ostrel::coresim {

namespace {

using http::Handler;
using http::Request;
using http::ResponseWriter;
namespace asio = boost::asio;

// The header must be set before writeHeader. The body always ends with a newline.
void send(ResponseWriter& w, const Answer& a) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(a.status);
  std::string body = json::toString(a.body);
  body += '\n';
  w.write(body);
}

Answer error(int status, std::string_view message) {
  json::Object o;
  o.set("error", json::Value(message));
  return {status, json::Value(std::move(o))};
}

// The path parameter percent-decoded. The router hands it over decoded when it
// routed on the decoded path, and as sent (escapes kept) when it routed on the
// raw path; decoding only in the second case keeps a "%25" from being decoded twice.
std::optional<std::string> segment(const Request& r, std::string_view name) {
  std::string_view v = r.param(name);
  // A bad escape makes unescapePath give no value, which serve answers with 400.
  if (router::routingPath(r.rawPath, r.path) != r.rawPath) return std::string(v);
  return url::unescapePath(v);
}

// Reads the whole body, or reports that it exceeds kMaxBody (nullopt).
asio::awaitable<std::optional<std::string>> readBody(Request& r) {
  std::string body;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await r.body->read(buf);
    body.append(buf.data(), n);
    if (body.size() > kMaxBody) co_return std::nullopt;
    if (ec) break;  // end of body, or a body that cannot be read further
    if (n == 0) break;
  }
  co_return body;
}

asio::awaitable<void> serve(Service* s, Service::Op op, ResponseWriter& w, Request& r) {
  using Op = Service::Op;
  if (op == Op::Health) {
    json::Object o;
    o.set("status", json::Value("ok"));
    send(w, {200, json::Value(std::move(o))});
    co_return;
  }
  if (op == Op::Stats) {
    const Service::Stats st = s->stats();
    json::Object o;
    o.set("calls", json::Value(st.calls));
    o.set("in_flight", json::Value(st.inFlight));
    o.set("in_flight_max", json::Value(st.inFlightMax));
    send(w, {200, json::Value(std::move(o))});
    co_return;
  }
  if (op == Op::Reverse) {
    send(w, s->core().reverse(url::parseQuery(r.rawQuery), timefmt::now()));
    co_return;
  }
  // Subscription routes name their path parameter "id", line routes "cid".
  const char* name = op == Op::PutSubscription || op == Op::GetSubscription ? "id" : "cid";
  std::optional<std::string> id = segment(r, name);
  if (!id) {
    send(w, error(400, "bad percent-escape in path"));
    co_return;
  }
  std::string body;
  // Only these three PUT routes carry a body; the others never read one.
  if (op == Op::PutSubscription || op == Op::Link || op == Op::Policy) {
    std::optional<std::string> b = co_await readBody(r);
    if (!b) {
      send(w, error(413, "body too large"));
      co_return;
    }
    body = std::move(*b);
  }
  Core& c = s->core();
  switch (op) {
    case Op::PutSubscription: send(w, c.putSubscription(*id, body)); break;
    case Op::GetSubscription: send(w, c.getSubscription(*id)); break;
    case Op::Link: send(w, c.linkLine(*id, body)); break;
    case Op::Unlink: send(w, c.unlinkLine(*id)); break;
    case Op::Policy: send(w, c.putPolicy(*id, body)); break;
    case Op::Status: send(w, c.lineStatus(*id, timefmt::now())); break;
    // Every routed Op is handled above, so nothing reaches this case.
    default: break;
  }
}

// Waits for d, or until the request is cancelled (the caller went away);
// false when cancelled.
asio::awaitable<bool> pause(std::chrono::milliseconds d) {
  // The timer runs on the request's own executor, so cancelling the request cancels the wait.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// How long a hanging call waits for its caller to give up before it ends anyway.
constexpr std::chrono::minutes kHangLimit(5);

// Counts a call in flight for as long as it lives (its frame ends with the
// handler, also when the caller went away).
struct InFlight {
  explicit InFlight(Service* s) : s(s) { s->enter(); }
  ~InFlight() { s->leave(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  Service* s;
};

// Paths are compared exactly, so only these two skip the token check and the counting.
asio::awaitable<void> guard(Service* s, Handler next, ResponseWriter& w, Request& r) {
  if (r.path == "/health" || r.path == "/stats") {
    co_await next(w, r);
    co_return;
  }
  if (!s->authorized(r)) {
    w.header().set("WWW-Authenticate", "Bearer");
    send(w, error(401, "unauthorized"));
    co_return;
  }
  // Placed after the token check, so rejected calls are never counted.
  InFlight counted(s);
  FaultDraw fault = s->dice() ? s->dice()->next() : FaultDraw{};
  switch (fault.kind) {
    case FaultKind::None: break;
    case FaultKind::Delay:
      // A cancelled delay ends the call with no answer.
      if (!co_await pause(fault.delay)) co_return;
      break;
    case FaultKind::Error:
      w.header().set("Content-Type", "application/json");
      w.writeHeader(fault.status);
      // Written directly, without send's trailing newline.
      w.write(faultErrorBody(fault.status));
      co_return;
    case FaultKind::Garbage:
      w.header().set("Content-Type", "text/html");
      w.writeHeader(200);
      w.write(faultGarbageBody());
      co_return;
    case FaultKind::Reset:
      // Answered as usual; the front cuts the answer half way.
      if (s->front()) s->front()->resetNextAnswer(r.remote.port());
      break;
    case FaultKind::Hang:
      // A cancelled wait, meaning the caller left, writes nothing; after 5 minutes the call
      // answers 503.
      if (co_await pause(kHangLimit)) send(w, error(503, "gave up waiting"));
      co_return;
  }
  co_await next(w, r);
}

// Wrapped as a coroutine to fit the Handler signature.
asio::awaitable<void> refuse(int status, std::string_view message, ResponseWriter& w) {
  send(w, error(status, message));
  co_return;
}

}  // namespace

// The Authorization header must equal "Bearer " plus the token exactly, scheme case included.
Service::Service(Core& core, std::string token) : core_(core), expected_("Bearer " + std::move(token)) {
  // Middleware set with use wraps every route added after it in guard.
  router_.use([this](Handler next) -> Handler {
    return [this, next](ResponseWriter& w, Request& r) { return guard(this, next, w, r); };
  });
  router_.notFound([](ResponseWriter& w, Request&) { return refuse(404, "not found", w); });
  router_.methodNotAllowed([](ResponseWriter& w, Request&) { return refuse(405, "method not allowed", w); });
  auto route = [this](std::string_view method, std::string_view pattern, Op op) {
    router_.handle(method, pattern, [this, op](ResponseWriter& w, Request& r) { return serve(this, op, w, r); });
  };
  route("GET", "/health", Op::Health);
  route("GET", "/stats", Op::Stats);
  route("PUT", "/v0/subscriptions/portal/{id}", Op::PutSubscription);
  route("GET", "/v0/subscriptions/portal/{id}", Op::GetSubscription);
  route("PUT", "/v0/lines/{cid}/subscription", Op::Link);
  route("DELETE", "/v0/lines/{cid}/subscription", Op::Unlink);
  route("PUT", "/v0/lines/{cid}/policy", Op::Policy);
  route("GET", "/v0/lines/{cid}/status", Op::Status);
  route("GET", "/v0/mapping/reverse", Op::Reverse);
}

// The loop raises the maximum only while this call's count is larger; a failed
// compare_exchange_weak reloads seen. With a maximum of 7 and now 8, it stores 8; if another
// thread stored 9 first, the loop stops.
void Service::enter() {
  calls_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = inFlight_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::int64_t seen = inFlightMax_.load(std::memory_order_relaxed);
  while (now > seen && !inFlightMax_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Service::leave() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

Service::Stats Service::stats() const {
  // The three loads are separate, so they may come from slightly different moments.
  return {calls_.load(std::memory_order_relaxed), inFlight_.load(std::memory_order_relaxed),
          inFlightMax_.load(std::memory_order_relaxed)};
}

bool Service::authorized(const Request& r) const {
  auto got = r.headers.get("Authorization");
  // Lengths are compared first; CRYPTO_memcmp then compares the bytes in a time that does not
  // depend on where they first differ.
  return got && got->size() == expected_.size() && CRYPTO_memcmp(got->data(), expected_.data(), got->size()) == 0;
}

}  // namespace ostrel::coresim
