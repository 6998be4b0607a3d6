/*
 * Runs a TCP relay on one io_context thread: acceptLoop takes callers, relay connects each to the
 * upstream server, files the Link under its upstream socket's local port, and runs pumpRequests,
 * pumpAnswers and idleWatch over it as coroutines. The links map, guarded by mu, is the only state
 * touched from other threads: resetNextAnswer marks a link by port, and pumpAnswers acts on the
 * mark at its next chunk. downCycle closes the listener, cuts every link and reopens at the saved
 * bound address in each cycle. listen must come before start; stop runs at the latest from the
 * destructor.
 */
#include "front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ostrel::coresim {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Each await yields the error code as part of a tuple instead of throwing, which is why every loop
// tests ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Result<tcp::endpoint> parseEndpoint(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, Error::make("missing port in address " + addr)};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  unsigned short p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return {{}, Error::make("bad port in address " + addr)};
  }
  error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (aec) return {{}, Error::make("bad host in address " + addr)};
  return {tcp::endpoint(ip, p), {}};
}

// IPv6 addresses are bracketed so that the text parses again through parseEndpoint.
std::string endpointText(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

void logLine(const char* msg, long long ms) {
  // Whole lines in one write: the simulator's other lines come from the main thread.
  std::string line = std::string(R"({"msg":")") + msg + R"(","ms":)" + std::to_string(ms) + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// One relayed connection. Everything but resetPending lives on the relay's
// single thread.
struct Link {
  Link(tcp::socket d, asio::io_context& ioc) : down(std::move(d)), up(ioc) {}
  tcp::socket down;  // the caller
  tcp::socket up;    // the simulator's server
  // Set from server threads through resetNextAnswer and cleared by pumpAnswers on the relay
  // thread, hence atomic.
  std::atomic<bool> resetPending{false};
  Clock::time_point lastRequest = Clock::now();
  // Starting equal tells idleWatch that no answer is outstanding, so idle time counts from the
  // connect.
  Clock::time_point lastAnswer = lastRequest;
  // Makes cut run once; the pumps check it after each read and stop when the other direction has
  // already cut.
  bool closed = false;

  // reset: an RST to the caller instead of an orderly close.
  void cut(bool reset) {
    if (closed) return;
    closed = true;
    error_code ec;
    // Linger on with a zero timeout makes close send an RST instead of a FIN.
    if (reset) down.set_option(asio::socket_base::linger(true, 0), ec);
    down.close(ec);
    up.close(ec);
  }
};

struct FaultFront::Impl {
  // upstream is expected to be the address the simulator's server reported.
  Impl(FaultDice& d, const std::string& upstreamAddr) : dice(d), acceptor(ioc), cycle(ioc) {
    upstream = parseEndpoint(upstreamAddr).value;
  }

  FaultDice& dice;
  asio::io_context ioc;
  tcp::endpoint upstream;
  tcp::endpoint bound;  // the listener's address, kept for reopening it
  tcp::acceptor acceptor;
  asio::steady_timer cycle;
  std::thread thread;
  bool stopping = false;

  std::mutex mu;  // guards links: resetNextAnswer comes from the server's threads
  // Keyed by the upstream socket's local port, which the server sees as the peer port in r.remote.
  std::unordered_map<std::uint16_t, std::shared_ptr<Link>> links;

  // Each step runs only if the previous one worked, and on failure the acceptor is closed again so
  // downCycle can retry. reuse_address lets the port be bound again while old connections linger.
  // The returned Error is true on failure, which is what downCycle's retry loop relies on.
  Error open(const tcp::endpoint& at) {
    error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return Error::make(ec.message());
    }
    bound = acceptor.local_endpoint(ec);
    return {};
  }

  // Takes the whole map under the lock and cuts outside it, so resetNextAnswer never waits on
  // socket closes and afterwards finds no stale links.
  void cutAll(bool reset) {
    std::unordered_map<std::uint16_t, std::shared_ptr<Link>> all;
    {
      std::lock_guard lock(mu);
      all.swap(links);
    }
    for (auto& [port, link] : all) link->cut(reset);
  }

  // Ends once the acceptor is closed; other accept errors are skipped. downCycle starts a new loop
  // after each reopen.
  asio::awaitable<void> acceptLoop() {
    while (acceptor.is_open()) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(ioc, relay(std::make_shared<Link>(std::move(sock), ioc)), asio::detached);
    }
  }

  // A failed connect, or one that finishes after stop began, resets the caller.
  asio::awaitable<void> relay(std::shared_ptr<Link> link) {
    auto [ec] = co_await link->up.async_connect(upstream, kAwait);
    if (ec || stopping) {
      link->cut(true);
      co_return;
    }
    std::uint16_t port = link->up.local_endpoint(ec).port();
    {
      std::lock_guard lock(mu);
      links[port] = link;
    }
    asio::co_spawn(ioc, pumpRequests(link), asio::detached);
    // Each connection draws its own idle limit.
    asio::co_spawn(ioc, idleWatch(link, dice.idleLimit()), asio::detached);
    // Only pumpAnswers is awaited; afterwards the entry is removed only if it still holds this
    // link, since cutAll may have emptied the map or a newer link may have taken the same port.
    co_await pumpAnswers(link);
    std::lock_guard lock(mu);
    if (auto it = links.find(port); it != links.end() && it->second == link) links.erase(it);
  }

  // Caller to server.
  asio::awaitable<void> pumpRequests(std::shared_ptr<Link> link) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await link->down.async_read_some(asio::buffer(buf), kAwait);
      if (ec || link->closed) break;
      // Stamped when caller bytes arrive, before they are forwarded, so idleWatch sees the request
      // as outstanding.
      link->lastRequest = Clock::now();
      auto [wec, m] = co_await asio::async_write(link->up, asio::buffer(buf.data(), n), kAwait);
      if (wec) break;
    }
    link->cut(false);
  }

  // Server to caller; the place where an answer is cut short.
  asio::awaitable<void> pumpAnswers(std::shared_ptr<Link> link) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await link->up.async_read_some(asio::buffer(buf), kAwait);
      if (ec || link->closed) break;
      // exchange clears the mark, so one reset request cuts one answer chunk. A 1000-byte chunk
      // passes 500 bytes, then the RST; a 1-byte chunk still passes 1.
      bool reset = link->resetPending.exchange(false);
      std::size_t pass = reset ? std::max<std::size_t>(1, n / 2) : n;
      auto [wec, m] = co_await asio::async_write(link->down, asio::buffer(buf.data(), pass), kAwait);
      if (reset) {
        link->cut(true);
        co_return;
      }
      if (wec) break;
      link->lastAnswer = Clock::now();
    }
    link->cut(false);
  }

  // Closes the connection once it has had no request outstanding for limit.
  asio::awaitable<void> idleWatch(std::shared_ptr<Link> link, Millis limit) {
    if (limit.count() == 0) co_return;
    asio::steady_timer t(ioc);
    while (!link->closed) {
      bool waiting = link->lastRequest > link->lastAnswer;  // an answer is outstanding
      // With an answer outstanding, the watch only looks again a full limit from now. Otherwise
      // the limit runs from the last answer: a 3s limit, last answer at 10s and now 11s gives a
      // sleep to 13s and a fresh check.
      Clock::time_point due = (waiting ? Clock::now() : link->lastAnswer) + limit;
      if (!waiting && Clock::now() >= due) {
        link->cut(false);
        co_return;
      }
      // Nothing cancels this timer on cut; the loop wakes at due, sees closed and ends, holding
      // the link until then.
      t.expires_at(due);
      co_await t.async_wait(kAwait);
    }
  }

  // Up for (every - down), then down: listener closed and connections cut.
  asio::awaitable<void> downCycle(Millis downFor, Millis every) {
    for (;;) {
      // Positive because checkFaultPlan requires downFor below downEvery: 2s/30s stays up 28s,
      // then down 2s.
      cycle.expires_after(every - downFor);
      auto [ec] = co_await cycle.async_wait(kAwait);
      if (ec || stopping) co_return;
      error_code ignored;
      // Closing the acceptor ends the running acceptLoop.
      acceptor.close(ignored);
      cutAll(true);
      logLine("core-sim down", downFor.count());
      cycle.expires_after(downFor);
      std::tie(ec) = co_await cycle.async_wait(kAwait);
      if (ec || stopping) co_return;
      // The port may still be held for a moment; try again until it opens.
      while (open(bound)) {
        cycle.expires_after(std::chrono::milliseconds(50));
        std::tie(ec) = co_await cycle.async_wait(kAwait);
        if (ec || stopping) co_return;
      }
      logLine("core-sim up", 0);
      asio::co_spawn(ioc, acceptLoop(), asio::detached);
    }
  }
};

FaultFront::FaultFront(FaultDice& dice, const std::string& upstream) : impl_(std::make_unique<Impl>(dice, upstream)) {}

FaultFront::~FaultFront() { stop(); }

// Port 0 resolves to the port the system picked, and the text of bound is returned as the address
// callers use.
Result<std::string> FaultFront::listen(const std::string& addr) {
  auto [at, err] = parseEndpoint(addr);
  if (err) return {"", err};
  if (Error e = impl_->open(at)) return {"", e};
  return {endpointText(impl_->bound), {}};
}

// The coroutines are spawned before run so the thread has work from the start. The lambdas hold
// Impl by reference, which the destructor keeps valid by calling stop first.
void FaultFront::start() {
  Impl& m = *impl_;
  asio::co_spawn(m.ioc, m.acceptLoop(), asio::detached);
  const FaultPlan& p = m.dice.plan();
  if (p.downFor.count() > 0) asio::co_spawn(m.ioc, m.downCycle(p.downFor, p.downEvery), asio::detached);
  m.thread = std::thread([&m] { m.ioc.run(); });
}

// The shutdown runs as a posted task so it touches the acceptor, timer and links on the relay
// thread. After the join the thread is no longer joinable, so a second call, or a call without
// start, returns at once.
void FaultFront::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  asio::post(m.ioc, [&m] {
    m.stopping = true;
    error_code ignored;
    m.acceptor.close(ignored);
    m.cycle.cancel();
    m.cutAll(false);
    m.ioc.stop();
  });
  m.thread.join();
}

void FaultFront::resetNextAnswer(std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  // An unknown port (a link already gone) is ignored.
  if (auto it = impl_->links.find(port); it != impl_->links.end()) it->second->resetPending = true;
}

}  // namespace ostrel::coresim
