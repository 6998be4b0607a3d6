#include "core/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <limits>

#include "core/curl_loop.h"
#include "core/decode_owned.h"

namespace ostrel::core {

std::string Err::Error() const { return "core " + std::to_string(Status) + ": " + Body; }

CallError CallError::fromErr(Err e) {
  CallError c;
  c.failed_ = true;
  c.err_ = std::move(e);
  return c;
}

CallError CallError::other(std::string text) {
  CallError c;
  c.failed_ = true;
  c.text_ = std::move(text);
  return c;
}

std::string CallError::text() const { return err_ ? err_->Error() : text_; }

struct Client::Impl {
  std::string prefix;           // scheme://authority and the base path, as written
  std::optional<std::string> baseQuery;
  std::string unusable;         // why no call can be made, when the URL lacks scheme or host
  bool plainHTTP = false;
  long timeoutMs = 0;
  std::shared_ptr<const detail::HeaderList> plainHeaders;
  std::shared_ptr<const detail::HeaderList> bodyHeaders;
};

namespace {

long timeoutMillis(std::chrono::nanoseconds t) {
  if (t <= std::chrono::nanoseconds::zero()) return 0;
  // Round up: a positive time-out below a millisecond still limits the call.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(ms);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const std::string& coreURL, std::string token,
                                            std::chrono::nanoseconds timeout) {
  auto parsed = boost::urls::parse_uri_reference(coreURL);
  if (!parsed) return {nullptr, Error::make("core_url: " + parsed.error().message())};
  const auto& u = *parsed;

  auto impl = std::make_unique<Impl>();
  if (!u.has_scheme()) {
    impl->unusable = "unsupported protocol scheme \"\"";
  } else if (!u.has_authority() || u.encoded_host().empty()) {
    impl->unusable = "no host in request URL";
  } else {
    impl->plainHTTP = boost::urls::grammar::ci_is_equal(u.scheme(), "http");
    impl->prefix.append(u.scheme());
    impl->prefix.append("://");
    impl->prefix.append(u.encoded_authority());
    impl->prefix.append(u.encoded_path());
    if (u.has_query()) impl->baseQuery = std::string(u.encoded_query());
  }
  for (char ch : token) {
    auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      // A line break would let the token add headers of its own.
      impl->unusable = "invalid header field value for \"Authorization\"";
      break;
    }
  }
  impl->timeoutMs = timeoutMillis(timeout);
  // Empty "Accept:" and "Expect:" keep curl from adding those headers.
  std::string auth = "Authorization: Bearer " + token;
  impl->plainHeaders = std::make_shared<detail::HeaderList>(
      std::vector<std::string>{auth, "Accept:", "Expect:"});
  impl->bodyHeaders = std::make_shared<detail::HeaderList>(
      std::vector<std::string>{auth, "Content-Type: application/json", "Accept:", "Expect:"});

  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::move(impl);
  return {std::move(c), Error()};
}

Client::~Client() = default;

asio::awaitable<CallError> Client::do_(std::string_view method, std::string path,
                                       const url::Query* query, const json::Value* body,
                                       json::Value* result) {
  const Impl& im = *impl_;
  if (!im.unusable.empty()) co_return CallError::other(im.unusable);

  detail::Exchange x;
  x.method = std::string(method);
  x.url.reserve(im.prefix.size() + path.size() + 64);
  x.url = im.prefix;
  x.url += path;
  if (query != nullptr) {
    std::string q = url::encodeQuery(*query);
    if (!q.empty()) {
      x.url += '?';
      x.url += q;
    }
  } else if (im.baseQuery) {
    x.url += '?';
    x.url += *im.baseQuery;
  }
  if (body != nullptr) {
    json::write(x.body, *body);
    x.hasBody = true;
  }
  x.headers = body != nullptr ? im.bodyHeaders : im.plainHeaders;
  x.timeoutMs = im.timeoutMs;
  // curl takes an http proxy only from lower-case http_proxy; the upper-case
  // name is conventional too. NO_PROXY still applies to a proxy set here.
  if (im.plainHTTP && std::getenv("http_proxy") == nullptr) {
    if (const char* p = std::getenv("HTTP_PROXY"); p != nullptr) x.proxy = p;
  }
  x.wantBody = result != nullptr;

  auto ex = co_await asio::this_coro::executor;
  detail::CurlLoop* loop = detail::CurlLoop::of(ex);
  if (loop == nullptr) co_return CallError::other("core client: the caller's executor is not an io_context");
  // Awaiting an operation after cancellation would throw; answer as a failure instead.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return CallError::other("context canceled");

  detail::Outcome o = co_await loop->perform(std::move(x), asio::use_awaitable);
  if (o.kind == detail::Outcome::Kind::Failure) co_return CallError::other(std::move(o.failure));
  if (o.status < 200 || o.status > 299) {
    co_return CallError::fromErr(Err{static_cast<int>(o.status), std::move(o.body)});
  }
  if (result == nullptr) co_return CallError();
  json::Parsed p = json::parseFirst(o.body);
  if (p.err) co_return CallError::other(p.err.text());
  *result = std::move(p.value);
  co_return CallError();
}

namespace {

CallError fromDecode(const Error& e) { return e ? CallError::other(e.text()) : CallError(); }

std::string subscriptionPath(const std::string& portalID) {
  return "/v0/subscriptions/portal/" + url::escapePathSegment(portalID);
}

std::string linePath(const std::string& circuitID, std::string_view tail) {
  std::string p = "/v0/lines/" + url::escapePathSegment(circuitID);
  p += tail;
  return p;
}

}  // namespace

asio::awaitable<std::pair<Subscription, CallError>> Client::UpsertSubscription(
    std::string portalID, std::string tenant, bool internetActive, bool abuseIsolated) {
  json::Object body;
  body.append("abuse_isolated", json::Value(abuseIsolated));
  body.append("internet_active", json::Value(internetActive));
  body.append("tenant", json::Value(std::move(tenant)));
  json::Value bodyValue(std::move(body));
  json::Value answer;
  Subscription sub;
  CallError err = co_await do_("PUT", subscriptionPath(portalID), nullptr, &bodyValue, &answer);
  if (!err) err = fromDecode(decodeSubscription(answer, sub));
  co_return std::pair{std::move(sub), std::move(err)};
}

asio::awaitable<std::tuple<Subscription, std::vector<Line>, CallError>> Client::GetSubscription(
    std::string portalID) {
  json::Value answer;
  Subscription sub;
  std::vector<Line> lines;
  CallError err = co_await do_("GET", subscriptionPath(portalID), nullptr, nullptr, &answer);
  if (!err) err = fromDecode(decodeEnvelope(answer, sub, lines));
  co_return std::tuple{std::move(sub), std::move(lines), std::move(err)};
}

asio::awaitable<std::pair<Line, CallError>> Client::LinkLine(std::string circuitID,
                                                             std::int64_t subscriptionID) {
  json::Object body;
  body.append("subscription_id", json::Value(subscriptionID));
  json::Value bodyValue(std::move(body));
  json::Value answer;
  Line line;
  CallError err = co_await do_("PUT", linePath(circuitID, "/subscription"), nullptr, &bodyValue, &answer);
  if (!err) err = fromDecode(decodeLine(answer, line));
  co_return std::pair{std::move(line), std::move(err)};
}

asio::awaitable<std::pair<Line, CallError>> Client::UnlinkLine(std::string circuitID) {
  json::Value answer;
  Line line;
  CallError err = co_await do_("DELETE", linePath(circuitID, "/subscription"), nullptr, nullptr, &answer);
  if (!err) err = fromDecode(decodeLine(answer, line));
  co_return std::pair{std::move(line), std::move(err)};
}

asio::awaitable<std::pair<Line, CallError>> Client::PutLinePolicy(std::string circuitID,
                                                                  std::optional<std::string> tier,
                                                                  std::optional<std::string> walledState) {
  json::Object body;
  if (tier) body.append("tier", json::Value(std::move(*tier)));
  if (walledState) body.append("walled_state", json::Value(std::move(*walledState)));
  json::Value bodyValue(std::move(body));
  json::Value answer;
  Line line;
  CallError err = co_await do_("PUT", linePath(circuitID, "/policy"), nullptr, &bodyValue, &answer);
  if (!err) err = fromDecode(decodeLine(answer, line));
  co_return std::pair{std::move(line), std::move(err)};
}

asio::awaitable<std::pair<json::Object, CallError>> Client::LineStatus(std::string circuitID) {
  json::Value answer;
  json::Object out;
  CallError err = co_await do_("GET", linePath(circuitID, "/status"), nullptr, nullptr, &answer);
  if (!err) err = fromDecode(decodeFreeFormOwned(std::move(answer), out));
  co_return std::pair{std::move(out), std::move(err)};
}

asio::awaitable<std::pair<json::Object, CallError>> Client::MappingReverse(std::string ip,
                                                                           std::optional<std::uint16_t> port,
                                                                           std::optional<std::string> at) {
  url::Query q;
  if (at) q.emplace_back("at", std::move(*at));
  q.emplace_back("ip", std::move(ip));
  if (port) q.emplace_back("port", std::to_string(*port));
  json::Value answer;
  json::Object out;
  CallError err = co_await do_("GET", "/v0/mapping/reverse", &q, nullptr, &answer);
  if (!err) err = fromDecode(decodeFreeFormOwned(std::move(answer), out));
  co_return std::pair{std::move(out), std::move(err)};
}

}  // namespace ostrel::core
