// The HTTPS server: TLS with ALPN (h2, http/1.1), HTTP/1.1 through Beast,
// HTTP/2 through nghttp2, one event loop per worker thread, connections pinned
// to the loop that accepted them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "netip/netip.h"

namespace ostrel::http {

struct ServerOptions {
  std::string certFile;  // PEM chain; with keyFile empty too and plain set, no TLS
  std::string keyFile;
  bool plain = false;  // plain HTTP/1.1 without TLS (the core simulator's option)
  /// Whole request (body included) and write time-outs; zero or negative: none.
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(5);
  std::size_t maxHeaderBytes = 1 << 20;
  unsigned threads = 0;  // 0: one per CPU the process may use (usableCpus)
  /// TCP peers whose connections begin with a PROXY header (v1 or v2) naming
  /// the client, read before TLS within the header time-out; empty: none.
  std::vector<netip::Prefix> proxyFrom;
  /// A file of TLS session ticket keys (see http/ticket_keys.h); empty: keys
  /// of this process's own.
  std::string ticketKeyFile;
  /// The time every deadline is kept in; empty: the steady clock. A server
  /// given a clock of its own has no timer looking at the deadlines either:
  /// they are looked at when tick() is called, so a test steps time instead
  /// of waiting for it.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Server {
 public:
  Server(Handler h, ServerOptions opt);
  /// A server that first offers each request to quick, and runs h only for
  /// those it declines.
  Server(Handler h, QuickHandler quick, ServerOptions opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listener on "host:port" (empty host: every address, IPv4 and
  /// IPv6, on one dual-stack socket). Returns the actual address as text,
  /// "127.0.0.1:8443" or "[::]:8443".
  Result<std::string> listen(const std::string& addr);

  /// The same, but when one of `passed` (listening TCP sockets a service
  /// manager handed over) is bound to addr's address and port, takes it as
  /// the listener instead of binding, and removes it from `passed`. An empty
  /// host matches a socket bound to every address, IPv6 or IPv4; port 0
  /// matches none. The socket stays the manager's as well: a shutdown stops
  /// accepting on it without touching its queue of pending connections, which
  /// the next process serves.
  Result<std::string> listen(const std::string& addr, std::vector<int>& passed);

  /// Starts serving in the background: loads the certificate and key (now,
  /// once), starts the worker threads. A failure that ends serving (a bad
  /// certificate, an accept error it does not retry) is handed to onFatal from
  /// some thread; a shutdown is not reported.
  void serve(std::function<void(const Error&)> onFatal);

  /// Reads certFile and keyFile again. Handshakes that start afterwards present
  /// the new pair; connections already open keep theirs. On failure the pair in
  /// service stays and the error says why. Only for a TLS server that serves.
  Error reloadCertificate();

  /// Reads ticketKeyFile again; handshakes that start afterwards issue and
  /// accept tickets under the new keys. On failure the keys in service stay
  /// and the error says why. Only for a TLS server that serves with the file.
  Error reloadTicketKeys();

  /// Looks at every loop's connections once now, as the timer does every
  /// 100 ms for a server on the steady clock: those past their deadline are
  /// closed (or their streams reset), idle ones trimmed. Returns once every
  /// loop has, and has run what that set going at once; does nothing before
  /// serve() or after a shutdown has ended.
  void tick();

  /// The number of worker threads (event loops).
  unsigned workers() const;

  /// Graceful stop: closes the listener at once, closes idle connections,
  /// sends GOAWAY on HTTP/2, waits for in-flight requests until deadline, then
  /// cuts what is left and joins the workers.
  void shutdown(std::chrono::steady_clock::duration deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The address a socket is bound to, written as listen returns it; empty when
/// it has none.
std::string localAddressText(int fd);

}  // namespace ostrel::http
