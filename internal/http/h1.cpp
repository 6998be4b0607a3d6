// HTTP/1.1: one reader that keeps a read pending (so a client that goes away
// cancels its request at once) and one processor that parses, runs the
// handler and writes the answer, one request after another.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/conn.h"

namespace ostrel::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::string_view;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBuffered = 64 * 1024;       // read ahead while a request runs
constexpr std::size_t kMaxDrain = 256 * 1024;         // unread body discarded to keep the connection
constexpr auto kLinger = std::chrono::milliseconds(500);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Fills the Request straight from the parser's callbacks; body bytes go to
// whatever buffer the current read supplied.
class Parser : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& r) : req_(r) {}

  std::string target;
  int version = 11;
  int hosts = 0;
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
    if (f == bhttp::field::expect && iequals(v, "100-continue")) expectContinue = true;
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

class H1Body : public BodyReader {
 public:
  H1Body(H1& h, Parser& p, Clock::time_point writeDeadline) : h_(h), p_(p), writeDeadline_(writeDeadline) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> buf) override;
  bool sentContinue = false;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  H1& h_;
  Parser& p_;
  Clock::time_point writeDeadline_;
  error_code err_;
  // Beast 1.81 asserts when the last-chunk line is fed again unchanged, or
  // again with fewer than 5 bytes: after need_more, put() waits for more.
  std::size_t stalledAt_ = kNone;
};

class H1 : public Session {
 public:
  explicit H1(Conn& c) : c_(c), dataEv_(c.worker.ioc.get_executor()), spaceEv_(c.worker.ioc.get_executor()) {}

  asio::awaitable<void> serve() override {
    asio::co_spawn(c_.worker.ioc, reader(c_.shared_from_this()), asio::detached);
    co_await loop();
    c_.closeNow();
    spaceEv_.notify();
  }

  void beginShutdown() override {
    draining_ = true;
    if (idle_) dataEv_.notify();
  }

  void cut() override {
    if (handlerRunning_) cancel_.emit(asio::cancellation_type::terminal);
    c_.closeNow();
    dataEv_.notify();
    spaceEv_.notify();
  }

 private:
  friend class H1Body;

  asio::awaitable<void> reader([[maybe_unused]] std::shared_ptr<Conn> self) {
    while (!c_.t.closed()) {
      if (pending() >= kMaxBuffered && !wantData_) {
        readerPaused_ = true;
        co_await spaceEv_.wait();
        readerPaused_ = false;
        continue;
      }
      auto buf = scratch();
      error_code ec;
      std::size_t n = c_.t.tryRead(buf.data(), buf.size(), ec);
      if (n > 0) {
        if (!discardInput_) in_.append(buf.data(), n);
        dataEv_.notify();
        continue;
      }
      if (ec == asio::error::would_block) {
        ec = co_await c_.t.waitRead(idle_ && pending() == 0);
        if (!ec) continue;
      }
      break;
    }
    readDone_ = true;
    if (handlerRunning_) cancel_.emit(asio::cancellation_type::terminal);
    dataEv_.notify();
  }

  asio::awaitable<void> waitData() {
    wantData_ = true;
    if (readerPaused_) spaceEv_.notify();
    co_await dataEv_.wait();
    wantData_ = false;
  }

  void consume(std::size_t n) {
    if (n == 0) return;
    // An offset, not an erase per request: many small pipelined requests
    // must not cost a copy of the whole buffer each.
    inOff_ += n;
    if (inOff_ == in_.size()) {
      in_.clear();
      inOff_ = 0;
    } else if (inOff_ >= kMaxBuffered / 2) {
      in_.erase(0, inOff_);
      inOff_ = 0;
    }
    if (readerPaused_ && pending() < kMaxBuffered) spaceEv_.notify();
  }

  asio::awaitable<void> lingerClose() {
    discardInput_ = true;
    in_.clear();
    inOff_ = 0;
    c_.t.shutdownWrite();
    c_.setDeadline(Clock::now() + kLinger);
    while (!readDone_ && !c_.t.closed()) co_await waitData();
  }

  asio::awaitable<void> reject(int status) {
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    std::string out = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    error_code ec = co_await c_.t.writeAll(out);
    if (!ec) co_await lingerClose();
  }

  asio::awaitable<void> loop();
  void buildAnswer(const Request& req, const BufferedWriter& w, bool close, int version);

  Conn& c_;
  std::size_t pending() const { return in_.size() - inOff_; }
  asio::const_buffer input() const { return asio::buffer(in_.data() + inOff_, pending()); }

  std::string in_;
  std::size_t inOff_ = 0;  // start of the unparsed bytes in in_
  std::string out_;
  bool readDone_ = false;
  bool readerPaused_ = false;
  bool wantData_ = false;
  bool discardInput_ = false;
  bool idle_ = false;
  bool draining_ = false;
  bool handlerRunning_ = false;
  Event dataEv_;
  Event spaceEv_;
  asio::cancellation_signal cancel_;
};

asio::awaitable<std::pair<error_code, std::size_t>> H1Body::read(std::span<char> buf) {
  if (err_) co_return std::pair{err_, std::size_t{0}};
  if (p_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  if (buf.empty()) co_return std::pair{error_code{}, std::size_t{0}};
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  }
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
    error_code ec = bhttp::error::need_more;
    std::size_t n = 0;
    if (h_.pending() > 0 && (stalledAt_ == kNone || (h_.pending() > stalledAt_ && h_.pending() >= 5))) {
      ec.clear();
      n = p_.put(h_.input(), ec);
    }
    h_.consume(n);
    stalledAt_ = n == 0 && ec == bhttp::error::need_more ? h_.pending() : kNone;
    if (p_.is_done()) h_.c_.setDeadline(writeDeadline_);
    if (p_.outLen > 0) co_return std::pair{error_code{}, p_.outLen};
    if (p_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (ec && ec != bhttp::error::need_more) {
      err_ = ec;
      co_return std::pair{err_, std::size_t{0}};
    }
    if (n > 0) continue;
    if (h_.readDone_) {
      err_ = bhttp::error::partial_message;
      co_return std::pair{err_, std::size_t{0}};
    }
    co_await h_.waitData();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
  }
}

void H1::buildAnswer(const Request& req, const BufferedWriter& w, bool close, int version) {
  int status = w.finalStatus();
  out_.clear();
  out_.append("HTTP/1.1 ");
  out_.append(std::to_string(status));
  out_.push_back(' ');
  std::string_view text = statusText(status);
  if (text.empty()) {
    out_.append("status code ").append(std::to_string(status));
  } else {
    out_.append(text);
  }
  out_.append("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : w.headers.all()) {
    if (name.empty() || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection")) {
      continue;
    }
    if (name.find_first_of(":\r\n \t") != std::string::npos) continue;
    if (iequals(name, "Date")) hasDate = true;
    out_.append(name).append(": ");
    for (char ch : value) out_.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    out_.append("\r\n");
  }
  if (!hasDate) out_.append("Date: ").append(httpDate()).append("\r\n");
  bool withBody = bodyAllowed(status);
  if (withBody) out_.append("Content-Length: ").append(std::to_string(w.body.size())).append("\r\n");
  if (close) {
    out_.append("Connection: close\r\n");
  } else if (version == 10) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  if (withBody && req.method != "HEAD") out_.append(w.body);
}

asio::awaitable<void> H1::loop() {
  const ServerOptions& opt = c_.shared.opt;
  bool first = true;
  for (;;) {
    if (pending() == 0) {
      if (in_.capacity() > kMaxBuffered) std::string().swap(in_);
      if (!first) c_.setDeadline(c_.after(opt.readTimeout));
      idle_ = true;
      while (pending() == 0 && !readDone_ && !draining_) co_await waitData();
      idle_ = false;
      if (pending() == 0) co_return;
    }
    first = false;
    Clock::time_point readDeadline = c_.after(opt.readTimeout);
    c_.setDeadline(std::min(c_.after(opt.headerTimeout), readDeadline));

    Request req;
    req.remote = c_.remote;
    req.remoteAddr = c_.remoteAddr;
    Parser p(req);
    p.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opt.maxHeaderBytes + 4096, std::numeric_limits<std::uint32_t>::max())));
    p.body_limit(boost::none);
    std::size_t stalledAt = static_cast<std::size_t>(-1);
    for (;;) {
      error_code ec;
      std::size_t n = 0;
      if (pending() > 0 && pending() != stalledAt) n = p.put(input(), ec);
      consume(n);
      stalledAt = n == 0 ? pending() : static_cast<std::size_t>(-1);
      if (p.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) {
        co_await reject(ec == bhttp::error::header_limit ? 431 : 400);
        co_return;
      }
      if (n > 0) continue;
      if (readDone_ || c_.t.closed()) co_return;
      co_await waitData();
    }

    if (!parseTarget(p.target, req.method == "CONNECT", req) || (p.version >= 11 && p.hosts != 1) ||
        p.hosts > 1) {
      co_await reject(400);
      co_return;
    }
    if (p.chunked()) {
      req.contentLength.reset();
    } else if (auto cl = p.content_length()) {
      if (*cl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        co_await reject(400);
        co_return;
      }
      req.contentLength = static_cast<std::int64_t>(*cl);
    } else {
      req.contentLength = 0;
    }
    bool close = !p.keep_alive() || draining_;
    Clock::time_point writeDeadline = c_.after(opt.writeTimeout);
    c_.setDeadline(p.is_done() ? writeDeadline : std::min(readDeadline, writeDeadline));

    H1Body body(*this, p, writeDeadline);
    req.body = &body;
    BufferedWriter w;
    handlerRunning_ = true;
    if (readDone_) {
      // The client went away before the handler could start.
      asio::post(c_.worker.ioc, [this, self = c_.shared_from_this()] {
        if (handlerRunning_) cancel_.emit(asio::cancellation_type::terminal);
      });
    }
    auto [ep] = co_await asio::co_spawn(c_.worker.ioc, c_.shared.handler(w, req),
                                        asio::bind_cancellation_slot(cancel_.slot(), kTuple));
    handlerRunning_ = false;
    cancel_.slot().clear();
    if (ep || c_.t.closed()) co_return;

    if (!p.is_done()) {
      if (p.expectContinue && !body.sentContinue) {
        close = true;
      } else {
        // Discard a bounded rest so the connection stays usable.
        p.discard = true;
        std::size_t drained = 0;
        while (!p.is_done() && drained <= kMaxDrain) {
          auto [ec, n] = co_await body.read(scratch());
          drained += p.outLen;
          if (ec) break;
        }
        if (!p.is_done()) close = true;
      }
    }
    if (draining_) close = true;
    if (std::any_of(w.headers.all().begin(), w.headers.all().end(), [](const auto& f) {
          return iequals(f.first, "Connection") && iequals(f.second, "close");
        })) {
      close = true;
    }
    c_.setDeadline(writeDeadline);
    buildAnswer(req, w, close, p.version);
    error_code ec = co_await c_.t.writeAll(out_);
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);
    if (ec) co_return;
    if (close) {
      co_await lingerClose();
      co_return;
    }
  }
}

}  // namespace

std::unique_ptr<Session> makeH1(Conn& c) { return std::make_unique<H1>(c); }

}  // namespace ostrel::http::detail
