/*
 * Handles the PROXY header that a trusted load balancer sends before TLS. expectsProxyHeader
 * checks the TCP peer against the proxyFrom blocks. readProxyHeader peeks at the socket, gives
 * what it sees to proxyproto::parse, and takes off the socket only the bytes the header holds, so
 * that TLS starts at the first byte after it. A valid header naming a client replaces the
 * connection's remote endpoint and its text. Each failure goes through refuse, which logs and
 * counts it unless the worker is draining.
 */
#include "http/proxy_intake.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <string>

#include "http/conn.h"
#include "http/diag.h"
#include "metrics/metrics.h"
#include "netip/netip.h"
#include "proxyproto/proxyproto.h"

namespace ostrel::http::detail {

namespace {

// Awaiting with this token gives the error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

netip::Addr toNetip(const asio::ip::address& a) {
  if (a.is_v4()) return netip::Addr::v4(a.to_v4().to_bytes());
  return netip::Addr::v6(a.to_v6().to_bytes());
}

asio::ip::address toAsio(const netip::Addr& a) {
  const auto& b = a.bytes();
  if (a.is4()) return asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  return asio::ip::address_v6(b);
}

bool trusted(const ServerOptions& opt, const tcp::endpoint& peer) {
  // With no proxyFrom blocks, no peer needs a header and no address is converted.
  if (opt.proxyFrom.empty()) return false;
  const netip::Addr a = toNetip(peer.address());
  for (const auto& p : opt.proxyFrom) {
    if (p.contains(a)) return true;
  }
  return false;
}

metrics::ProxyFailure metricReason(proxyproto::Failure f) {
  using proxyproto::Failure;
  switch (f) {
    case Failure::Missing: return metrics::ProxyFailure::Missing;
    case Failure::Malformed: return metrics::ProxyFailure::Malformed;
    case Failure::TooLong: return metrics::ProxyFailure::TooLong;
    case Failure::Unsupported: return metrics::ProxyFailure::Unsupported;
    case Failure::Timeout: return metrics::ProxyFailure::Timeout;
    case Failure::Closed: return metrics::ProxyFailure::Closed;
  }
  // Reached only by a value outside the listed cases, which is counted as malformed.
  return metrics::ProxyFailure::Malformed;
}

bool refuse(Conn& c, proxyproto::Failure f, std::string_view detail) {
  // A connection cut by the shutdown before its header ended is no failure.
  if (c.worker.draining) return false;
  diag("http: PROXY header error from " + c.remoteAddr + ": " + std::string(proxyproto::failureName(f)) + ": " +
       std::string(detail));
  metrics::Registry::global().proxyHeaderFailed(metricReason(f));
  // Always false, so a caller can co_return its result as readProxyHeader's answer.
  return false;
}

// Takes exactly n bytes that a peek has shown to be there.
bool consume(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0, meaning the peer closed, or any error other than EINTR ends the take with
    // false.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool expectsProxyHeader(Conn& c) {
  if (trusted(c.shared.opt, c.remote)) return true;
  // Counted on the north listener only, not on the metrics listener.
  if (!c.shared.opt.plain) metrics::Registry::global().connectionSource(metrics::PeerSource::Direct);
  return false;
}

asio::awaitable<bool> readProxyHeader(Conn& c) {
  using proxyproto::Failure;
  using proxyproto::Status;
  // Bytes are looked at before they are taken, so that the first byte after
  // the header is left for TLS; bytes of an unfinished header are taken.
  std::array<std::uint8_t, proxyproto::kMaxHeader> buf;
  // have counts the bytes already taken into buf; each peek fills only the room after them.
  std::size_t have = 0;
  const int fd = c.t.socket().native_handle();
  for (;;) {
    // A closed transport is reported as a timeout, here and after a wait.
    if (c.t.closed()) co_return refuse(c, Failure::Timeout, "no complete header in time");
    // MSG_PEEK leaves the bytes queued; the earlier ones were taken, so the peek shows only new
    // bytes.
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await c.t.socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec || c.t.closed()) co_return refuse(c, Failure::Timeout, "no complete header in time");
      continue;
    }
    // An orderly close (0) and any other recv error both count as Closed.
    if (n <= 0) co_return refuse(c, Failure::Closed, "connection ended before the header did");
    const auto got = static_cast<std::size_t>(n);
    // The parser sees the whole header so far: the bytes taken plus the ones just peeked.
    const proxyproto::Outcome o = proxyproto::parse(std::span<const std::uint8_t>(buf.data(), have + got));
    if (o.status == Status::Failed) co_return refuse(c, o.failure, o.detail);
    if (o.status == Status::NeedMore) {
      // Every peeked byte still belongs to the header, so all are taken and the next peek reads
      // past them.
      if (!consume(fd, buf.data() + have, got)) co_return refuse(c, Failure::Closed, "read failed");
      have += got;
      continue;
    }
    // o.length counts from the header's start, so only the rest is taken: with have 20, a peek of
    // 80 and length 52, 32 bytes are taken and 48 are left for TLS.
    if (!consume(fd, buf.data() + have, o.length - have)) co_return refuse(c, Failure::Closed, "read failed");
    const proxyproto::Header& h = o.header;
    metrics::PeerSource source = metrics::PeerSource::Local;
    // A LOCAL header keeps the TCP peer and is counted as Local.
    if (!h.local) {
      c.remote = tcp::endpoint(toAsio(h.source), h.sourcePort);
      c.remoteAddr = endpointText(c.remote);
      source = h.version == proxyproto::Version::V1 ? metrics::PeerSource::ProxyV1 : metrics::PeerSource::ProxyV2;
    }
    if (!c.shared.opt.plain) metrics::Registry::global().connectionSource(source);
    co_return true;
  }
}

}  // namespace ostrel::http::detail
