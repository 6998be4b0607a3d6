#include "support/fake_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeCore::Impl {
  struct Rule {
    std::string method;
    std::string path;
    bool prefix = false;
    FakeAnswer answer;
  };

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRequest> reqs;
  std::deque<FakeAnswer> queue;
  std::vector<Rule> rules;
  FakeAnswer fallback{200, "{}"};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};

  FakeAnswer record(FakeRequest r) {
    std::lock_guard lk(mu);
    FakeAnswer a = fallback;
    if (!queue.empty()) {
      a = std::move(queue.front());
      queue.pop_front();
    } else {
      for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        bool methodOk = it->method.empty() || it->method == r.method;
        bool pathOk = it->prefix ? r.path.compare(0, it->path.size(), it->path) == 0 : r.path == it->path;
        if (methodOk && pathOk) {
          a = it->answer;
          break;
        }
      }
    }
    reqs.push_back(std::move(r));
    cv.notify_all();
    return a;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::size_t n = ++accepted;
      ++open;
      asio::co_spawn(ioc, session(std::move(sock), n), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket s, std::size_t conn) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
      if (ec) break;
      const auto& req = parser.get();
      FakeRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) {
        r.hasQuery = true;
        r.query = r.target.substr(q + 1);
      }
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.connection = conn;
      bool keepAlive = req.keep_alive();
      FakeAnswer a = record(std::move(r));

      if (a.delay.count() > 0) {
        asio::steady_timer t(ioc, a.delay);
        co_await t.async_wait(kTuple);
      }
      if (a.mode == FakeAnswer::Mode::Close) break;
      if (a.mode == FakeAnswer::Mode::Hang) {
        char sink[4096];
        for (;;) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
        }
        break;
      }
      if (a.raw) {
        co_await asio::async_write(s, asio::buffer(*a.raw), kTuple);
        break;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      bool typed = false;
      for (const auto& [k, v] : a.headers) {
        res.insert(k, v);
        if (equalFold(k, "Content-Type")) typed = true;
      }
      if (!typed && !a.body.empty()) res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      res.keep_alive(keepAlive);
      res.content_length(a.body.size());
      auto [wec, wn] = co_await http::async_write(s, res, kTuple);
      if (wec || !keepAlive) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    --open;
  }
};

FakeCore::FakeCore() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([im = impl_.get()] { im->ioc.run(); });
}

FakeCore::~FakeCore() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeCore::port() const { return impl_->port; }

std::string FakeCore::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCore::on(std::string method, std::string path, FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({std::move(method), std::move(path), false, std::move(a)});
}

void FakeCore::onPrefix(std::string method, std::string prefix, FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({std::move(method), std::move(prefix), true, std::move(a)});
}

void FakeCore::push(FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->queue.push_back(std::move(a));
}

void FakeCore::setDefault(FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(a);
}

std::vector<FakeRequest> FakeCore::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs;
}

std::size_t FakeCore::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs.size();
}

FakeRequest FakeCore::last() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs.empty() ? FakeRequest{} : impl_->reqs.back();
}

bool FakeCore::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->reqs.size() >= n; });
}

std::size_t FakeCore::connectionsAccepted() const { return impl_->accepted.load(); }

std::size_t FakeCore::connectionsOpen() const { return impl_->open.load(); }

void FakeCore::reset() {
  std::lock_guard lk(impl_->mu);
  impl_->reqs.clear();
  impl_->queue.clear();
  impl_->rules.clear();
  impl_->fallback = FakeAnswer{200, "{}"};
}

}  // namespace ostrel::testing
