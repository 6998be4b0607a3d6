// Drives the north handler tree in memory: a request built from a method and
// target, a recording response writer, a logger writing to a memory file, and
// the handler run to completion on its own io_context.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.h"
#include "http/request.h"
#include "log/logger.h"
#include "support/run_on.h"
#include "url/url.h"

namespace ostrel::api::testing {

/// Records the answer the way the server would send it.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    ++writes;
  }

  http::Headers headers;
  int status = 0;
  std::string body;
  int writes = 0;
};

/// A body handed out in chunks of at most `chunk` bytes, then eof.
class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<std::pair<http::error_code, std::size_t>> read(std::span<char> buf) override {
    ++reads;
    if (pos_ == data_.size()) co_return std::pair{http::error_code(asio::error::eof), std::size_t{0}};
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    bytesRead += n;
    co_return std::pair{http::error_code{}, n};
  }
  int reads = 0;
  std::size_t bytesRead = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

using ostrel::testing::runOn;

inline void runVoid(asio::io_context& ioc, asio::awaitable<void> a) {
  bool done = false;
  std::exception_ptr ex;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) {
    ex = e;
    done = true;
  });
  ioc.restart();
  ioc.run();
  if (ex) std::rethrow_exception(ex);
  if (!done) throw std::runtime_error("handler did not finish");
}

/// A logger whose lines can be read back.
class LogCapture {
 public:
  explicit LogCapture(log::Level min = log::Level::Info) {
    fd_ = memfd_create("ostrel-log", 0);
    if (fd_ < 0) throw std::runtime_error("memfd_create");
    logger = std::make_shared<log::Logger>(min, fd_, [] { return timefmt::Time{1714550400, 0}; });
  }
  ~LogCapture() { close(fd_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every line written so far, without the line feeds; then forgets them.
  std::vector<std::string> take() {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("reset log");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
      std::size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  std::shared_ptr<log::Logger> logger;

 private:
  int fd_ = -1;
};

/// One request toward the tree.
struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> body = {};       // none: no body at all
  bool chunked = false;                       // body without a declared length
  std::optional<std::int64_t> declared = {};  // overrides the declared length
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string remoteAddr = "192.0.2.10:40000";
};

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  http::Headers headers;
  int writes = 0;
};

/// Fills a Request as the HTTP layer would.
inline void prepare(const Call& c, http::Request& r) {
  r.method = c.method;
  r.target = c.target;
  const auto q = c.target.find('?');
  r.rawPath = c.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : c.target.substr(q + 1);
  r.path = url::unescapePath(r.rawPath).value_or(r.rawPath);
  if (r.path.empty()) r.path = "/";
  for (const auto& [k, v] : c.headers) r.headers.add(k, v);
  if (c.declared) {
    r.contentLength = c.declared;
  } else if (c.chunked) {
    r.contentLength = std::nullopt;
  } else {
    r.contentLength = c.body ? static_cast<std::int64_t>(c.body->size()) : 0;
  }
  r.remoteAddr = c.remoteAddr;
}

inline Answer answerOf(const Recorder& w) {
  Answer a;
  a.status = w.status;
  a.body = w.body;
  a.contentType = std::string(w.headers.get("Content-Type").value_or(""));
  a.headers = w.headers;
  a.writes = w.writes;
  return a;
}

inline Answer serve(asio::io_context& ioc, const http::Handler& h, const Call& c) {
  http::Request r;
  prepare(c, r);
  StringBody body(c.body.value_or(""));
  r.body = &body;
  Recorder w;
  runVoid(ioc, h(w, r));
  return answerOf(w);
}

/// Serves the calls at once, each started in turn on the same loop, and gives
/// their answers in the same order.
inline std::vector<Answer> serveTogether(asio::io_context& ioc, const http::Handler& h,
                                         const std::vector<Call>& calls) {
  struct One {
    http::Request r;
    std::unique_ptr<StringBody> body;
    Recorder w;
  };
  std::vector<std::unique_ptr<One>> all;
  int left = static_cast<int>(calls.size());
  std::exception_ptr ex;
  for (const Call& c : calls) {
    auto& o = *all.emplace_back(std::make_unique<One>());
    prepare(c, o.r);
    o.body = std::make_unique<StringBody>(c.body.value_or(""));
    o.r.body = o.body.get();
    asio::co_spawn(ioc, h(o.w, o.r), [&](std::exception_ptr e) {
      if (e) ex = e;
      --left;
    });
  }
  ioc.restart();
  ioc.run();
  if (ex) std::rethrow_exception(ex);
  if (left != 0) throw std::runtime_error("a handler did not finish");
  std::vector<Answer> out;
  for (const auto& o : all) out.push_back(answerOf(o->w));
  return out;
}

/// A log line from "level" on (the time depends on the zone), its duration blanked.
inline std::string logTail(const std::string& line) {
  auto at = line.find(",\"level\"");
  std::string t = at == std::string::npos ? line : "{" + line.substr(at + 1);
  constexpr std::string_view key = "\"dur_ms\":";
  if (auto d = t.find(key); d != std::string::npos) {
    auto start = d + key.size();
    auto end = t.find_first_not_of("0123456789", start);
    t.replace(start, end - start, "N");
  }
  return t;
}

inline config::Config testConfig() {
  config::Config c;
  c.PortalToken = "s3cret";
  c.MaxBodyBytes = 65536;
  c.CapportEnabled = true;
  c.CapportPortalURL = "https://portal.example/?a=1&b=2";
  c.PortalRoutesEnabled = true;
  return c;
}

}  // namespace ostrel::api::testing
