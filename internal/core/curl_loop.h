// Private to the core client: one libcurl multi handle per io_context, driven
// by that loop's reactor (curl's socket and timer callbacks mapped onto Asio
// waits), with a small pool of reusable easy handles.
//
// Rules kept here: curl is never called from inside its own callbacks (they
// only record interest and arm Asio waits; a zero time-out is posted), socket
// waits are re-armed after every curl_multi_socket_action, and Asio never
// closes a descriptor curl uses (curl's sockets are opened and closed through
// our own open/close callbacks, which deregister them from the reactor first).
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::core::detail {

namespace asio = boost::asio;

/// A curl header list that lives as long as the transfers using it.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& lines);
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

/// What one exchange sends.
struct Exchange {
  std::string url;
  std::string method;
  std::string body;
  bool hasBody = false;
  std::shared_ptr<const HeaderList> headers;
  std::string proxy;     // empty: curl's own choice from the environment
  long timeoutMs = 0;    // 0: no limit
  bool wantBody = true;  // read a 2xx answer's body (else stop at its first byte)
};

/// How one exchange ended.
struct Outcome {
  enum class Kind { Answer, Failure };
  Kind kind = Kind::Failure;
  long status = 0;
  std::string body;  // 2xx: the whole body; otherwise at most kErrorBodyCap bytes
  std::string failure;
};

inline constexpr std::size_t kErrorBodyCap = 4096;
/// A successful answer larger than this is refused rather than buffered.
inline constexpr std::size_t kAnswerCap = 64u << 20;

class CurlLoop : public asio::execution_context::service {
 public:
  using key_type = CurlLoop;
  static asio::execution_context::id id;

  explicit CurlLoop(asio::io_context& ctx);
  ~CurlLoop() override;

  /// The loop of the io_context behind ex, created there on first use; null
  /// when ex does not run on an io_context.
  static CurlLoop* of(const asio::any_io_executor& ex);

  template <class Token>
  auto perform(Exchange x, Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, Exchange ex) {
          start(std::move(ex), asio::any_completion_handler<void(Outcome)>(std::move(handler)));
        },
        token, std::move(x));
  }

  /// Figures for tests: transfers in flight, sockets known, idle easy handles.
  std::size_t activeTransfers() const { return active_.size(); }
  std::size_t knownSockets() const { return socks_.size(); }

 private:
  struct Transfer;
  struct Sock;

  void shutdown() override;
  void start(Exchange x, asio::any_completion_handler<void(Outcome)> handler);
  void cancel(std::uint64_t id);
  void finish(Transfer& t, Outcome o);
  void complete(asio::any_completion_handler<void(Outcome)> h, Outcome o);
  void socketAction(curl_socket_t fd, int flags);
  void drainDone();
  void arm(curl_socket_t fd);
  void onReady(curl_socket_t fd, std::uint64_t epoch, int flag, const boost::system::error_code& ec);
  void dropSock(Sock& s, bool closeFd);
  CURL* takeEasy();
  void giveBack(CURL* easy);

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  static curl_socket_t onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int onClose(void* clientp, curl_socket_t fd);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* userp);

  asio::io_context::executor_type exec_;
  asio::steady_timer timer_;
  std::uint64_t timerSeq_ = 0;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::unique_ptr<Sock>> socks_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idle_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextEpoch_ = 1;
};

}  // namespace ostrel::core::detail
