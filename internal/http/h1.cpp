// HTTP/1.1: an InputReader that keeps a read pending (so a client that goes
// away cancels its request at once) and one loop that takes each request
// through its steps: read the header, check it, run the handler, write the
// answer, discard what is left of an unread body.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "http/conn.h"
#include "http/h1_input.h"
#include "http/response.h"
#include "http/target.h"
#include "loop/feed_gate.h"

namespace ostrel::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::string_view;

constexpr std::uint64_t kMaxDrain = 256 * 1024;  // raw bytes of an unread body discarded to keep the connection
constexpr auto kLinger = std::chrono::milliseconds(500);
// A chunked body is parsed a whole line at a time: a chunk-size line with its
// extensions, and from the last chunk on the whole trailer section, wait in the
// input buffer until they end. Their own limits.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailers = 16 * 1024;

// Fills the Request straight from the parser's callbacks; body bytes go to
// whatever buffer the current read supplied.
class Parser : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& r) : req_(r) {}

  std::string target;
  int version = 11;
  int hosts = 0;
  bool transferEncoding = false;
  std::string codings;  // every Transfer-Encoding field, joined as one list
  bool expectContinue = false;
  char* out = nullptr;
  std::size_t outCap = 0;
  std::size_t outLen = 0;
  bool discard = false;

 private:
  void on_request_impl(bhttp::verb, string_view method, string_view tgt, int ver, error_code&) override {
    req_.method.assign(method.data(), method.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::host) ++hosts;
    if (f == bhttp::field::expect && asciiEqualFold(v, "100-continue")) expectContinue = true;
    if (f == bhttp::field::transfer_encoding) {
      if (transferEncoding) codings.append(", ");
      codings.append(v);
      transferEncoding = true;
    }
    req_.headers.add(std::string_view(name.data(), name.size()), v);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view b) {
    if (discard) {
      outLen += b.size();
      return b.size();
    }
    std::size_t n = std::min(b.size(), outCap - outLen);
    std::memcpy(out + outLen, b.data(), n);
    outLen += n;
    return n;
  }

  Request& req_;
};

class H1;

// The body of the request being served, parsed as the handler reads it.
// Chunk-size lines, their extensions and the trailer section sit whole in the
// input buffer until they end: each has a small limit of its own.
class H1Body : public BodyReader {
 public:
  H1Body(H1& h, Parser& p, Clock::time_point writeDeadline) : h_(h), p_(p), writeDeadline_(writeDeadline) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> buf) override;

  bool sentContinue = false;
  /// Raw bytes of the body taken from the input (chunk lines and trailers included).
  std::uint64_t consumed = 0;
  /// The body cannot be read further (the connection cannot be reused).
  bool failed() const { return static_cast<bool>(err_); }

 private:
  H1& h_;
  Parser& p_;
  Clock::time_point writeDeadline_;
  error_code err_;
  FeedGate gate_;
};

// Whether the unparsed bytes of a chunked body start with the last chunk
// ("0" line), after the CRLF that ends the previous chunk's data.
bool atLastChunk(std::string_view in) {
  if (in.starts_with("\r\n")) in.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < in.size() && in[digits] == '0') ++digits;
  if (digits == 0) return false;
  return digits == in.size() || !std::isxdigit(static_cast<unsigned char>(in[digits]));
}

// Whether a header line starts with a blank, continuing the line before
// (obs-fold). afterLf: the bytes parsed before ended a line.
bool obsFold(std::string_view parsed, bool afterLf) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  if (afterLf && !parsed.empty() && blank(parsed[0])) return true;
  for (std::size_t i = parsed.find('\n'); i != std::string_view::npos && i + 1 < parsed.size();
       i = parsed.find('\n', i + 1)) {
    if (blank(parsed[i + 1])) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status that refuses a request for its Transfer-Encoding list, or 0 when
// it is plain chunked. Only a list that ends in chunked says where the body
// ends (else 400); codings before it are ones we do not decode (501).
int transferCodingStatus(std::string_view list) {
  bool chunked = false;
  bool others = false;
  while (!list.empty()) {
    std::size_t comma = std::min(list.find(','), list.size());
    std::string_view coding = trimBlanks(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
    if (coding.empty()) continue;
    if (chunked) return 400;  // chunked must come last, and once
    if (asciiEqualFold(coding, "chunked")) {
      chunked = true;
    } else {
      others = true;
    }
  }
  if (!chunked) return 400;
  return others ? 501 : 0;
}

// One request and its answer; the parser fills req, so neither moves.
struct RequestCycle {
  RequestCycle() : parser(req) {}
  RequestCycle(const RequestCycle&) = delete;
  RequestCycle& operator=(const RequestCycle&) = delete;

  Request req;
  Parser parser;
  BufferedWriter w;
  std::optional<H1Body> body;
  Clock::time_point readDeadline;
  Clock::time_point writeDeadline;
  bool close = false;
};

class H1 : public Session {
 public:
  explicit H1(Conn& c) : c_(c), in_(c, [this] { peerGone(); }) {}

  // Runs again after each park, and goes on where the wait for a request
  // parked.
  asio::awaitable<void> serve() override {
    in_.start();
    co_await loop();
    if (std::exchange(parking_, false)) {
      c_.park();
      co_return;
    }
    c_.closeNow();
    in_.wake();
  }

  void beginShutdown() override {
    draining_ = true;
    if (in_.parked()) c_.graceAtShutdown();  // what the wait for a request does when woken
    if (in_.idle()) in_.wake();
  }

  void cut() override {
    if (handlerRunning_) c_.cancelRunning();
    c_.closeNow();
    in_.wake();
  }

  // Once per wait for a request, at the second tick that finds it waiting
  // (so idle for a whole tick); both releases leave bytes already read alone.
  // The connection then parks: the reader stops, the wait for a request
  // returns, and what is left is one wait for the socket (see Conn::park).
  void trimIdle() override {
    if (!in_.idle() || ++idleTicks_ != 2) return;
    in_.release();
    std::string().swap(out_);
    c_.t.releaseBuffers();
    in_.park();
  }

 private:
  friend class H1Body;

  // The steps of one request, in order.
  asio::awaitable<bool> waitRequest();
  asio::awaitable<bool> readHeader(RequestCycle& x);
  /// 0, or the status that refuses the request.
  int check(RequestCycle& x);
  asio::awaitable<bool> runHandler(RequestCycle& x);
  asio::awaitable<error_code> respond(RequestCycle& x);
  asio::awaitable<bool> drain(RequestCycle& x);
  asio::awaitable<void> loop();

  bool mustClose(const RequestCycle& x) const;
  void buildAnswer(const RequestCycle& x);
  asio::awaitable<void> reject(int status);
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> linger();
  bool closesAtOnce(const RequestCycle& x);

  void peerGone() {
    // The client went away: whatever runs for it is cancelled.
    if (handlerRunning_) c_.cancelRunning();
  }

  Conn& c_;
  InputReader in_;
  std::string out_;
  bool draining_ = false;
  bool handlerRunning_ = false;
  bool first_ = true;     // no request has been read yet
  bool waiting_ = false;  // in a wait for a request, perhaps parked
  bool parking_ = false;  // the wait for a request returned to park
  int idleTicks_ = 0;     // ticks that found the current wait for a request
};

asio::awaitable<std::pair<error_code, std::size_t>> H1Body::read(std::span<char> buf) {
  if (err_) co_return std::pair{err_, std::size_t{0}};
  if (p_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  if (buf.empty()) co_return std::pair{error_code{}, std::size_t{0}};
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  }
  InputReader& in = h_.in_;
  if (p_.expectContinue && !sentContinue) {
    sentContinue = true;
    error_code ec = co_await h_.c_.t.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
    if (ec) {
      err_ = ec;
      co_return std::pair{err_, std::size_t{0}};
    }
  }
  for (;;) {
    p_.out = buf.data();
    p_.outCap = buf.size();
    p_.outLen = 0;
    error_code ec;
    std::size_t n = gate_.put(p_, in.input(), ec);
    in.consume(n);
    consumed += n;
    if (p_.is_done()) h_.c_.setDeadline(writeDeadline_);
    if (p_.outLen > 0) co_return std::pair{error_code{}, p_.outLen};
    if (p_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (ec && ec != bhttp::error::need_more) {
      err_ = ec;
      co_return std::pair{err_, std::size_t{0}};
    }
    if (n > 0) continue;
    if (gate_.stalled()) {
      // The parser holds out for the end of a line: bound what it may wait on.
      std::string_view stuck(static_cast<const char*>(in.input().data()), in.pending());
      bool trailers = atLastChunk(stuck);
      if (in.pending() > (trailers ? kMaxTrailers : kMaxChunkLine)) {
        err_ = trailers ? bhttp::error::header_limit : bhttp::error::bad_chunk;
        co_return std::pair{err_, std::size_t{0}};
      }
    }
    if (in.ended()) {
      err_ = bhttp::error::partial_message;
      co_return std::pair{err_, std::size_t{0}};
    }
    co_await in.waitData();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
  }
}

asio::awaitable<void> H1::lingerClose() {
  c_.t.shutdownWrite();
  co_await linger();
}

// After the FIN: what the client still sends is read and dropped until its end
// of stream or kLinger, so that a close with bytes unread, which resets the
// connection, cannot take the answer with it.
asio::awaitable<void> H1::linger() {
  in_.discardAll();
  c_.setDeadline(c_.now() + kLinger);
  while (!in_.ended() && !c_.t.closed()) co_await in_.waitData();
}

// Whether the connection may close right after its last answer, without the
// linger: the client asked for the close, so it sends nothing after this
// request, and nothing of it or after it is left to read.
bool H1::closesAtOnce(const RequestCycle& x) {
  return !draining_ && !x.parser.keep_alive() && x.parser.is_done() && in_.pending() == 0 && c_.t.nothingUnread();
}

asio::awaitable<void> H1::reject(int status) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  std::string out =
      "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  error_code ec = co_await c_.t.writeAll(out);
  if (!ec) co_await lingerClose();
}

// Keep-alive: waits for the first bytes of the next request; false when the
// connection ends instead, or parks (parking_). Once the server shuts down, a
// request that arrives within a short grace is still served (and is the
// last); after it the connection's deadline closes it. A wait resumed after a
// park keeps its deadline.
asio::awaitable<bool> H1::waitRequest() {
  if (!waiting_) {
    if (in_.pending() > 0) co_return true;
    waiting_ = true;
    in_.shrink();
    if (!first_) c_.setDeadline(c_.after(c_.shared.opt.readTimeout));
    idleTicks_ = 0;
    in_.setIdle(true);
  }
  while (in_.pending() == 0 && !in_.ended()) {
    if (draining_) c_.graceAtShutdown();
    if (in_.parked()) {
      parking_ = true;
      co_return false;
    }
    co_await in_.waitData();
  }
  waiting_ = false;
  in_.setIdle(false);
  // The reader may have stopped for a park just as the request came.
  in_.start();
  co_return in_.pending() > 0;
}

// The request line and header fields, within the header time-out and limit.
asio::awaitable<bool> H1::readHeader(RequestCycle& x) {
  const ServerOptions& opt = c_.shared.opt;
  x.readDeadline = c_.after(opt.readTimeout);
  c_.setDeadline(std::min(c_.after(opt.headerTimeout), x.readDeadline));
  x.req.remote = c_.remote;
  x.req.remoteAddr = c_.remoteAddr;
  const std::size_t limit = std::min<std::size_t>(opt.maxHeaderBytes + 4096, std::numeric_limits<std::uint32_t>::max());
  Parser& p = x.parser;
  p.header_limit(static_cast<std::uint32_t>(limit));
  p.body_limit(boost::none);
  std::size_t stalledAt = static_cast<std::size_t>(-1);
  bool afterLf = false;
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (in_.pending() > 0 && in_.pending() != stalledAt) n = p.put(in_.input(), ec);
    // The parser joins a folded line to the one before; a proxy in front may
    // not, and then the two see different fields.
    std::string_view parsed(static_cast<const char*>(in_.input().data()), n);
    bool folded = obsFold(parsed, afterLf);
    if (n > 0) afterLf = parsed.back() == '\n';
    in_.consume(n);
    if (folded) {
      co_await reject(400);
      co_return false;
    }
    stalledAt = n == 0 ? in_.pending() : static_cast<std::size_t>(-1);
    if (p.is_header_done()) co_return true;
    if ((ec && ec != bhttp::error::need_more) || (n == 0 && in_.full(limit))) {
      co_await reject(ec == bhttp::error::header_limit || !ec || ec == bhttp::error::need_more ? 431 : 400);
      co_return false;
    }
    if (n > 0) continue;
    if (in_.ended() || c_.t.closed()) co_return false;
    co_await in_.waitData(limit);
  }
}

// What the header says about the request: where its body ends, a
// well-formed target, one Host, a usable length. No wait: an answer that
// refuses the request is written by the caller.
int H1::check(RequestCycle& x) {
  Parser& p = x.parser;
  Request& req = x.req;
  if (p.transferEncoding) {
    // A length beside it, or an HTTP/1.0 request with it, is faulty framing;
    // the next request would start wherever one reader thinks this ends.
    int status = p.version < 11 || p.content_length() ? 400 : transferCodingStatus(p.codings);
    if (status == 0 && !p.chunked()) status = 400;
    if (status != 0) return status;
  }
  bool ok = parseTarget(p.target, req.method == "CONNECT", req) && !(p.version >= 11 && p.hosts != 1) && p.hosts <= 1;
  if (ok && p.chunked()) {
    req.contentLength.reset();
  } else if (ok && p.content_length()) {
    std::uint64_t cl = *p.content_length();
    ok = cl <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    req.contentLength = static_cast<std::int64_t>(cl);
  } else {
    req.contentLength = 0;
  }
  return ok ? 0 : 400;
}

// Runs the handler; false when the connection is done with (the handler
// failed, or the connection was closed under it).
asio::awaitable<bool> H1::runHandler(RequestCycle& x) {
  x.writeDeadline = c_.after(c_.shared.opt.writeTimeout);
  c_.setDeadline(x.parser.is_done() ? x.writeDeadline : std::min(x.readDeadline, x.writeDeadline));
  x.req.body = &x.body.emplace(*this, x.parser, x.writeDeadline);
  handlerRunning_ = true;
  if (in_.ended()) {
    // The client went away before the handler could start.
    asio::post(c_.worker.ioc, [this, self = c_.shared_from_this()] { peerGone(); });
  }
  // The handler runs inside this coroutine, so cancelling what the connection
  // waits on cancels the handler; one the quick handler answers never starts.
  std::exception_ptr ep;
  try {
    if (!c_.shared.quick || !c_.shared.quick(x.w, x.req)) co_await c_.shared.handler(x.w, x.req);
  } catch (...) {
    ep = std::current_exception();
  }
  handlerRunning_ = false;
  co_await asio::this_coro::reset_cancellation_state();
  co_return !ep && !c_.t.closed();
}

// Whether the connection ends after this answer. An unread body is discarded
// after the answer only when that is sure to end within kMaxDrain.
bool H1::mustClose(const RequestCycle& x) const {
  const Parser& p = x.parser;
  if (!p.keep_alive() || draining_) return true;
  if (std::any_of(x.w.headers.all().begin(), x.w.headers.all().end(), [](const auto& f) {
        return asciiEqualFold(f.first, "Connection") && asciiEqualFold(f.second, "close");
      })) {
    return true;
  }
  if (p.is_done()) return false;
  // Asked to wait for a 100 that never came: the client may or may not send
  // the body, so where the next request starts is unknown.
  if (p.expectContinue && !x.body->sentContinue) return true;
  if (x.body->failed()) return true;
  if (auto left = p.content_length_remaining()) return *left > kMaxDrain;
  return false;
}

void H1::buildAnswer(const RequestCycle& x) {
  using namespace std::string_view_literals;
  const BufferedWriter& w = x.w;
  int status = w.finalStatus();
  char digits[20];
  auto number = [&digits](std::size_t n) {
    return std::string_view(digits,
                            static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  };
  // The status line of the last answer on this thread, kept for the next:
  // most answers in a row have the same status.
  thread_local int lineStatus = 0;
  thread_local std::string line;
  if (status != lineStatus) {
    line.assign("HTTP/1.1 "sv).append(number(static_cast<std::size_t>(status))).push_back(' ');
    std::string_view text = statusText(status);
    if (text.empty()) {
      line.append("status code "sv).append(number(static_cast<std::size_t>(status)));
    } else {
      line.append(text);
    }
    line.append("\r\n"sv);
    lineStatus = status;
  }
  out_.assign(line);
  const bool hasDate = forEachAnswerField(w.headers, [this](std::string_view name, std::string_view value) {
    out_.append(name).append(": "sv).append(value).append("\r\n"sv);
  });
  if (!hasDate) out_.append(httpDateField());
  bool withBody = bodyAllowed(status);
  if (withBody) out_.append("Content-Length: "sv).append(number(w.body.size())).append("\r\n"sv);
  if (x.close) {
    out_.append("Connection: close\r\n"sv);
  } else if (x.parser.version == 10) {
    out_.append("Connection: keep-alive\r\n"sv);
  }
  out_.append("\r\n"sv);
  if (withBody && x.req.method != "HEAD"sv) out_.append(w.body);
}

// Writes the answer, before any unread body is discarded: a client that waits
// for it before sending the body gets it.
// Not a coroutine itself: what it returns is the write.
asio::awaitable<error_code> H1::respond(RequestCycle& x) {
  x.close = mustClose(x);
  c_.setDeadline(x.writeDeadline);
  buildAnswer(x);
  // The last answer leaves with close_notify and the FIN (see lingerClose).
  if (x.close) c_.t.holdUntilShutdown();
  return c_.t.writeAll(out_);
}

// Discards the rest of an unread body so the connection stays usable: at
// most kMaxDrain raw bytes within the header time-out, else false.
asio::awaitable<bool> H1::drain(RequestCycle& x) {
  Parser& p = x.parser;
  c_.setDeadline(std::min(x.readDeadline, c_.after(c_.shared.opt.headerTimeout)));
  p.discard = true;
  std::uint64_t start = x.body->consumed;
  while (!p.is_done() && x.body->consumed - start <= kMaxDrain) {
    auto [ec, n] = co_await x.body->read(scratch());
    if (ec) break;
  }
  co_return p.is_done();
}

asio::awaitable<void> H1::loop() {
  for (;; first_ = false) {
    if (!co_await waitRequest()) co_return;
    // On the heap, not in this frame: a connection waiting for its next
    // request then holds no room for one.
    auto xp = std::make_unique<RequestCycle>();
    RequestCycle& x = *xp;
    if (!co_await readHeader(x)) co_return;
    if (int status = check(x); status != 0) {
      co_await reject(status);
      co_return;
    }
    if (!co_await runHandler(x)) co_return;
    bool unread = !x.parser.is_done();
    error_code ec = co_await respond(x);
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);
    if (ec) co_return;
    if (x.close || (unread && !co_await drain(x))) {
      c_.t.shutdownWrite();
      if (!x.close || !closesAtOnce(x)) co_await linger();
      co_return;
    }
  }
}

}  // namespace

std::unique_ptr<Session> makeH1(Conn& c) { return std::make_unique<H1>(c); }

}  // namespace ostrel::http::detail
