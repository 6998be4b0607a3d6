/*
 * Turns core_url into a reusable request prefix and runs each core call through it. New parses the
 * URL once into a target prefix, fixed headers and an Upstream, or records why no call can be
 * made. Each call then goes through prepare, the pool of the caller's io_context, answerOf and a
 * typed decoder. The public methods only build the path, query and JSON body and pick the
 * operation counted in the metrics. Every outcome comes back as a CallError: Failure::Status with
 * the core's Err for a non-2xx answer, or another Failure with its text.
 */
#include "core/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstdlib>

#include "core/decode.h"
#include "core/dial_target.h"
#include "core/exchange.h"
#include "core/pool.h"
#include "core/upstream.h"
#include "metrics/metrics.h"

namespace ostrel::core {

// A 404 answer with body "gone" reads as "core 404: gone".
std::string Err::Error() const { return "core " + std::to_string(Status) + ": " + Body; }

// The only way to make a Failure::Status error, so asErr() is set exactly when failure() is
// Status; outcomeOf relies on this.
CallError CallError::fromErr(Err e) {
  CallError c;
  c.why_ = Failure::Status;
  c.err_ = std::move(e);
  return c;
}

CallError CallError::other(Failure why, std::string text) {
  CallError c;
  c.why_ = why;
  c.text_ = std::move(text);
  return c;
}

std::string CallError::text() const { return err_ ? err_->Error() : text_; }

struct Client::Impl {
  std::string targetPrefix;  // the base path; with an http proxy, scheme://authority first
  std::optional<std::string> baseQuery;
  std::string fixedHeaders;  // Host, Authorization (and Proxy-Authorization), each with CRLF
  std::string unusable;      // why no call can be made, when set
  std::shared_ptr<const detail::Upstream> upstream;

  /// One exchange (detail::exchange); counted in the metrics under op when
  /// given. query is the encoded query that replaces the base URL's, when
  /// given.
  asio::awaitable<CallError> exchange(std::optional<Operation> op, std::string_view method, std::string path,
                                      std::optional<std::string> query, const json::Value* body, json::Value* result,
                                      RouteClass rc = RouteClass::V1) const;
  /// Checks the call and writes its request into call; an error when none can be made.
  CallError prepare(detail::Call& call, std::string_view method, const std::string& path,
                    const std::optional<std::string>& query, const json::Value* body, bool wantBody,
                    RouteClass rc) const;
  /// A call answered with a line.
  asio::awaitable<std::pair<Line, CallError>> lineCall(Operation op, std::string_view method, std::string path,
                                                       const json::Value* body) const;
  /// A GET answered with a free-form object.
  asio::awaitable<std::pair<json::Object, CallError>> freeFormCall(Operation op, std::string path,
                                                                   std::optional<std::string> query,
                                                                   RouteClass rc = RouteClass::V1) const;
};

namespace detail {

struct ClientAccess {
  static const Client::Impl& impl(const Client& c) { return *c.impl_; }
};

// A null query keeps the base URL's query, and a given one replaces it. With no operation, the
// call is not timed in the metrics.
asio::awaitable<CallError> exchange(const Client& client, std::string_view method, std::string path,
                                    const url::Query* query, const json::Value* body, json::Value* result) {
  std::optional<std::string> q;
  if (query != nullptr) q = url::encodeQuery(*query);
  return ClientAccess::impl(client).exchange(std::nullopt, method, std::move(path), std::move(q), body, result);
}

}  // namespace detail

namespace {

// Rules of the usual URL syntax that the URL parser lets through: an authority
// is followed by the path, query or fragment ("http://h:8x/" is not a host
// with port 8 and path "x/"), a port has at most the value 65535, and a
// percent-escape in a host name stands for a byte outside ASCII.
std::string checkAuthority(const boost::urls::url_view& u) {
  // With no authority there is no host or port to check; New reports the missing host itself.
  if (!u.has_authority()) return {};
  auto path = u.encoded_path();
  if (!path.empty() && path.front() != '/') {
    std::string_view rest(path.data(), path.size());
    rest = rest.substr(0, rest.find('/'));
    if (u.has_port()) return "invalid port \":" + std::string(u.port()) + std::string(rest) + "\" after host";
    return "invalid character in host name \"" + std::string(u.encoded_host()) + std::string(rest) + "\"";
  }
  if (u.has_port()) {
    auto port = u.port();
    std::size_t i = 0;
    while (i + 1 < port.size() && port[i] == '0') ++i;
    if (port.size() - i > 5 || (port.size() - i == 5 && port.substr(i) > "65535")) {
      return "invalid port \":" + std::string(port) + "\" after host";
    }
  }
  if (u.host_type() == boost::urls::host_type::name) {
    auto host = u.encoded_host();
    // An escape from %00 to %7F stands for an ASCII byte and is refused, except "%25". For
    // example, "%41" is refused, while "%C3" passes. The bound i + 2 < size keeps all three
    // characters in range.
    for (std::size_t i = 0; i + 2 < host.size(); ++i) {
      if (host[i] != '%') continue;
      char hi = host[i + 1];
      if (hi >= '0' && hi <= '7' && host.substr(i, 3) != "%25") {
        return "invalid URL escape \"" + std::string(host.substr(i, 3)) + "\"";
      }
    }
  }
  return {};
}

// Any space, control byte or DEL in the path would break the request line, so such a path fails
// the call before anything is sent.
bool badTarget(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Recorded in call.idempotent for the pool; POST and PATCH count as not idempotent.
bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

// Each character must be a letter, a digit or one of the token symbols; an empty method is
// refused.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) &&
        std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const std::string& coreURL, std::string token,
                                            std::chrono::nanoseconds timeout, Limits limits) {
  // A reference parser, so a bare path or a relative URL also parses; the missing scheme or host
  // is caught below.
  auto parsed = boost::urls::parse_uri_reference(coreURL);
  if (!parsed) return {nullptr, Error::make("core_url: " + parsed.error().message())};
  const auto& u = *parsed;
  if (std::string bad = checkAuthority(u); !bad.empty()) return {nullptr, Error::make("core_url: " + bad)};

  // Past the parse and authority checks New always succeeds: a bad scheme, a missing host, a proxy
  // failure or an Upstream failure goes into unusable, and prepare returns it on every call as
  // Failure::Request.
  auto impl = std::make_unique<Impl>();
  detail::DialTarget target;
  if (!u.has_scheme()) {
    impl->unusable = "unsupported protocol scheme \"\"";
  } else if (!u.has_authority() || u.encoded_host().empty()) {
    impl->unusable = "no host in request URL";
  } else if (!boost::urls::grammar::ci_is_equal(u.scheme(), "http") &&
             !boost::urls::grammar::ci_is_equal(u.scheme(), "https")) {
    impl->unusable = "unsupported protocol scheme \"" + std::string(u.scheme()) + "\"";
  } else {
    target.tls = boost::urls::grammar::ci_is_equal(u.scheme(), "https");
    target.port = target.tls ? 443 : 80;
    if (u.has_port() && !u.port().empty()) target.port = static_cast<std::uint16_t>(std::stoul(std::string(u.port())));
    std::string host = u.host_address();
    // The brackets of an IPv6 literal are dropped for dialing, while the Host header below keeps
    // them through encoded_host_and_port.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    target.host = std::move(host);
    // The proxy choice comes from the process environment; a failure there makes the client
    // unusable instead of failing New.
    detail::applyProxy(target, [](const char* name) -> const char* { return std::getenv(name); });
    if (!target.failure.empty()) impl->unusable = target.failure;
    if (target.viaProxy && !target.tls) {
      impl->targetPrefix = "http://";
      impl->targetPrefix.append(u.encoded_host_and_port());
    }
    impl->targetPrefix.append(u.encoded_path());
    if (u.has_query()) impl->baseQuery = std::string(u.encoded_query());
    impl->fixedHeaders = "Host: ";
    impl->fixedHeaders.append(u.encoded_host_and_port());
    impl->fixedHeaders += "\r\n";
  }
  for (char ch : token) {
    auto b = static_cast<unsigned char>(ch);
    // A tab is allowed in the token; any other control byte or DEL is not.
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      // A line break would let the token add headers of its own.
      impl->unusable = "invalid header field value for \"Authorization\"";
      break;
    }
  }
  // Added even when the client is unusable; prepare then refuses the call before the request is
  // built.
  impl->fixedHeaders += "Authorization: Bearer " + token + "\r\n";
  // Proxy credentials go only into requests sent in plain HTTP through the proxy, where the proxy
  // reads the request's headers.
  if (target.viaProxy && !target.tls) impl->fixedHeaders += target.proxyAuth;
  if (impl->unusable.empty()) {
    // The Upstream is made only when nothing failed before, so an unusable client has a null
    // upstream.
    auto [t, terr] = detail::Upstream::make(std::move(target), timeout, limits);
    if (terr) {
      impl->unusable = terr.text();
    } else {
      impl->upstream = std::move(t);
    }
  }

  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::move(impl);
  return {std::move(c), Error()};
}

Client::~Client() = default;

CallError Client::Impl::prepare(detail::Call& call, std::string_view method, const std::string& path,
                                const std::optional<std::string>& query, const json::Value* body, bool wantBody,
                                RouteClass rc) const {
  const Impl& im = *this;
  if (!im.unusable.empty()) return CallError::other(Failure::Request, im.unusable);
  if (!validMethod(method)) return CallError::other(Failure::Request, "invalid method \"" + std::string(method) + "\"");
  if (badTarget(path)) return CallError::other(Failure::Request, "invalid request path");

  std::string& rq = call.request;
  std::string bodyText;
  if (body != nullptr) json::write(bodyText, *body);
  // The 128 extra bytes cover the spaces, the version, the CRLFs and the body headers, so the
  // request is usually built without regrowing.
  rq.reserve(method.size() + im.targetPrefix.size() + path.size() + (query ? query->size() : 0) +
             im.fixedHeaders.size() + bodyText.size() + 128);
  rq.append(method);
  rq += ' ';
  rq += im.targetPrefix;
  rq += path;
  // A given query replaces the base one, and a given empty query drops both. With core_url
  // "…/api?v=1" and query "ip=x", the target ends "?ip=x"; with no query it ends "?v=1".
  if (query) {
    if (!query->empty()) {
      rq += '?';
      rq += *query;
    }
  } else if (im.baseQuery) {
    rq += '?';
    rq += *im.baseQuery;
  }
  rq += " HTTP/1.1\r\n";
  rq += im.fixedHeaders;
  if (body != nullptr) {
    rq += "Content-Type: application/json\r\nContent-Length: ";
    rq += std::to_string(bodyText.size());
    rq += "\r\n\r\n";
    rq += bodyText;
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    rq += "Content-Length: 0\r\n\r\n";
  } else {
    rq += "\r\n";
  }
  // The pool reads these fields along with the request.
  call.idempotent = idempotent(method);
  call.wantBody = wantBody;
  call.head = method == "HEAD";
  call.capport = rc == RouteClass::Capport;
  return CallError();
}

namespace {

// How a call ended, for the metrics.
metrics::CoreOutcome outcomeOf(const CallError& err) {
  // A Status failure is sorted by its code. Failures that never got an answer, other than cancel,
  // busy and timeout, all count as transport errors.
  switch (err.failure()) {
    case Failure::None: return metrics::CoreOutcome::Ok;
    case Failure::Status: return metrics::outcomeForStatus(err.asErr()->Status);
    case Failure::Cancelled: return metrics::CoreOutcome::Cancelled;
    case Failure::Busy: return metrics::CoreOutcome::Busy;
    case Failure::Timeout: return metrics::CoreOutcome::Timeout;
    case Failure::Request:
    case Failure::Transport:
    case Failure::Malformed:
    case Failure::TooLarge:
    case Failure::Decode: return metrics::CoreOutcome::TransportError;
  }
  return metrics::CoreOutcome::TransportError;
}

// What the pool made of a sent call; a 2xx body is parsed into *result.
CallError answerOf(detail::Call& call, json::Value* result) {
  // The call dies with this frame, so its text and body are moved out, not copied.
  if (call.failed()) return CallError::other(call.failure, std::move(call.failureText));
  // Any non-2xx status becomes an Err carrying the body the pool kept.
  if (call.status < 200 || call.status > 299) return CallError::fromErr(Err{call.status, std::move(call.body)});
  if (result == nullptr) return CallError();
  json::Parsed p = json::parseFirst(call.body);
  // A 2xx body that is not valid JSON becomes Failure::Decode, not Failure::Status.
  if (p.err) return CallError::other(Failure::Decode, p.err.text());
  *result = std::move(p.value);
  return CallError();
}

}  // namespace

// One coroutine from the caller's request to the decoded answer: a call is
// made often enough that a frame less counts.
asio::awaitable<CallError> Client::Impl::exchange(std::optional<Operation> op, std::string_view method,
                                                  std::string path, std::optional<std::string> query,
                                                  const json::Value* body, json::Value* result, RouteClass rc) const {
  // The timer starts before prepare, so a call refused there is still counted, as a transport
  // error.
  std::optional<metrics::CoreTimer> timer;
  if (op) timer.emplace(*op);
  detail::Call call;
  CallError err = prepare(call, method, path, query, body, result != nullptr, rc);
  if (!err) {
    auto ex = co_await asio::this_coro::executor;
    detail::Pools* pools = detail::Pools::of(ex);
    // Awaiting an operation after cancellation would throw; answer as a failure instead.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (pools == nullptr) {
      err = CallError::other(Failure::Request, "core client: the caller's executor is not an io_context");
    } else if (cs.cancelled() != asio::cancellation_type::none) {
      err = CallError::other(Failure::Cancelled, "context canceled");
    } else {
      // The Call lives on this frame, and the frame stays suspended until the pool completes the
      // exchange, so the pool never outlives it.
      co_await pools->get(upstream).exchange(call, asio::use_awaitable);
      err = answerOf(call, result);
    }
  }
  if (timer) timer->finish(outcomeOf(err));
  co_return err;
}

namespace {

// An empty Error means the decoder succeeded.
CallError fromDecode(const Error& e) { return e ? CallError::other(Failure::Decode, e.text()) : CallError(); }

std::string subscriptionPath(const std::string& portalID) {
  // The portal id is escaped as one path segment, so a '/' inside it cannot add segments.
  return "/v0/subscriptions/portal/" + url::escapePathSegment(portalID);
}

// Whether form encoding writes s as it is: letters, digits and "-_.~" only.
bool formPlain(std::string_view s) {
  for (char ch : s) {
    const bool alnum = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!alnum && ch != '-' && ch != '_' && ch != '.' && ch != '~') return false;
  }
  return true;
}

std::string linePath(const std::string& circuitID, std::string_view tail) {
  std::string p = "/v0/lines/" + url::escapePathSegment(circuitID);
  p += tail;
  return p;
}

}  // namespace

asio::awaitable<std::pair<Line, CallError>> Client::Impl::lineCall(Operation op, std::string_view method,
                                                                   std::string path, const json::Value* body) const {
  json::Value answer;
  Line line;
  CallError err = co_await exchange(op, method, std::move(path), std::nullopt, body, &answer);
  if (!err) err = fromDecode(decodeLine(answer, line));
  co_return std::pair{std::move(line), std::move(err)};
}

asio::awaitable<std::pair<json::Object, CallError>> Client::Impl::freeFormCall(Operation op, std::string path,
                                                                               std::optional<std::string> query,
                                                                               RouteClass rc) const {
  json::Value answer;
  json::Object out;
  CallError err = co_await exchange(op, "GET", std::move(path), std::move(query), nullptr, &answer, rc);
  if (!err) err = fromDecode(decodeFreeForm(std::move(answer), out));
  co_return std::pair{std::move(out), std::move(err)};
}

asio::awaitable<std::pair<Subscription, CallError>> Client::UpsertSubscription(std::string portalID, std::string tenant,
                                                                               bool internetActive,
                                                                               bool abuseIsolated) {
  json::Object body;
  body.append("abuse_isolated", json::Value(abuseIsolated));
  body.append("internet_active", json::Value(internetActive));
  body.append("tenant", json::Value(std::move(tenant)));
  json::Value bodyValue(std::move(body));
  json::Value answer;
  Subscription sub;
  CallError err = co_await impl_->exchange(Operation::UpsertSubscription, "PUT", subscriptionPath(portalID),
                                           std::nullopt, &bodyValue, &answer);
  if (!err) err = fromDecode(decodeSubscription(answer, sub));
  co_return std::pair{std::move(sub), std::move(err)};
}

asio::awaitable<std::tuple<Subscription, std::vector<Line>, CallError>> Client::GetSubscription(std::string portalID) {
  json::Value answer;
  Subscription sub;
  std::vector<Line> lines;
  CallError err = co_await impl_->exchange(Operation::GetSubscription, "GET", subscriptionPath(portalID), std::nullopt,
                                           nullptr, &answer);
  if (!err) err = fromDecode(decodeEnvelope(answer, sub, lines));
  co_return std::tuple{std::move(sub), std::move(lines), std::move(err)};
}

asio::awaitable<std::pair<Line, CallError>> Client::LinkLine(std::string circuitID, std::int64_t subscriptionID) {
  json::Object body;
  body.append("subscription_id", json::Value(subscriptionID));
  json::Value bodyValue(std::move(body));
  // co_await here, not a plain return, because bodyValue is a local whose address exchange keeps;
  // returning the awaitable would leave it pointing at a destroyed object.
  co_return co_await impl_->lineCall(Operation::LinkLine, "PUT", linePath(circuitID, "/subscription"), &bodyValue);
}

asio::awaitable<std::pair<Line, CallError>> Client::UnlinkLine(std::string circuitID) {
  // Returned directly, since no local of this frame is referenced: path and method are passed by
  // value or as literals.
  return impl_->lineCall(Operation::UnlinkLine, "DELETE", linePath(circuitID, "/subscription"), nullptr);
}

asio::awaitable<std::pair<Line, CallError>> Client::PutLinePolicy(std::string circuitID,
                                                                  std::optional<std::string> tier,
                                                                  std::optional<std::string> walledState) {
  json::Object body;
  // Only the given fields go into the body; with neither given, the body is an empty object.
  if (tier) body.append("tier", json::Value(std::move(*tier)));
  if (walledState) body.append("walled_state", json::Value(std::move(*walledState)));
  json::Value bodyValue(std::move(body));
  co_return co_await impl_->lineCall(Operation::PutLinePolicy, "PUT", linePath(circuitID, "/policy"), &bodyValue);
}

asio::awaitable<std::pair<json::Object, CallError>> Client::LineStatus(std::string circuitID) {
  return impl_->freeFormCall(Operation::LineStatus, linePath(circuitID, "/status"), std::nullopt);
}

asio::awaitable<std::pair<json::Object, CallError>> Client::MappingReverse(std::string ip,
                                                                           std::optional<std::uint16_t> port,
                                                                           std::optional<std::string> at,
                                                                           RouteClass rc) {
  std::string query;
  if (!at && formPlain(ip)) {
    // What url::encodeQuery makes of it (keys in order, nothing to escape),
    // without the list it sorts: the lookup asks this once per request.
    query.reserve(ip.size() + 14);
    query = "ip=";
    query += ip;
    if (port) {
      query += "&port=";
      query += std::to_string(*port);
    }
  } else {
    // Pushed in key order (at, ip, port), so the result matches the short path whenever both could
    // apply.
    url::Query q;
    if (at) q.emplace_back("at", std::move(*at));
    q.emplace_back("ip", std::move(ip));
    if (port) q.emplace_back("port", std::to_string(*port));
    query = url::encodeQuery(q);
  }
  // The query is always given and never empty, so a query in core_url never reaches this call.
  return impl_->freeFormCall(Operation::MappingReverse, "/v0/mapping/reverse", std::move(query), rc);
}

}  // namespace ostrel::core
