// The request model shared by HTTP/1.1 and HTTP/2: middlewares and handlers are
// written once against Request and ResponseWriter and never see the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

namespace asio = boost::asio;
using boost::system::error_code;

/// Header fields in the order received or set; names compare case-insensitively.
class Headers {
 public:
  /// The first value of name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  /// Replaces every field called name by one with value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  static constexpr std::size_t kUsualFields = 8;
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// The request body, read on demand. `read` fills at most buf.size() bytes and
/// returns how many; at the end of the body it returns 0 with asio::error::eof.
/// Any other error means the body cannot be read further.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> buf) = 0;
};

class ResponseWriter;
struct Request;

/// A handler runs as a coroutine on the connection's event loop. The request's
/// cancellation (client gone, HTTP/2 RST_STREAM) arrives as terminal
/// cancellation through the coroutine's cancellation slot.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct Request {
  std::string method;    // as received, case kept
  std::string target;    // the request-target as sent
  std::string rawPath;   // path part of the target as sent, escapes kept
  std::string path;      // rawPath percent-decoded; "/" when rawPath is empty
  std::string rawQuery;  // after the first '?', without it
  Headers headers;
  /// The declared body length: Content-Length when sent, 0 for a request that
  /// has no body at all (no Content-Length or Transfer-Encoding in HTTP/1.1,
  /// END_STREAM on HEADERS in HTTP/2), nullopt when the length is not declared
  /// (chunked, or HTTP/2 DATA without content-length).
  std::optional<std::int64_t> contentLength;
  asio::ip::tcp::endpoint remote;  // the TCP peer
  std::string remoteAddr;          // the peer as text: "a.b.c.d:port" or "[v6]:port"
  BodyReader* body = nullptr;      // never null while a handler runs

  /// The part of the routing path still to be matched; set by the router
  /// (a mounted sub-router sees the rest after its prefix).
  std::string routePath;
  /// Path parameters set by the router, by name.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view param(std::string_view name) const;

  /// What the handler tree marks on a request while it runs, for the account
  /// of its answer: the route label of the pattern that took it (0 when none
  /// did), and where a refusal writes its reason (null outside the audit).
  struct Marks {
    int routeLabel = 0;
    std::string* refusal = nullptr;
  };
  Marks marks;
  /// Where a quick side that declined stopped (see QuickHandler): the handler
  /// that takes the request on from there, or null to start from the root.
  const Handler* resume = nullptr;
};

/// Buffers one answer; the server sends it when the handler returns (HEAD
/// answers go without their body).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  /// The first call fixes the status; later calls are ignored. Writing a body
  /// without it sends 200.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view bytes) = 0;
};

/// The part of a handler tree that answers without suspending: true when it
/// answered the request at once. False leaves the writer untouched and the
/// request for the tree's Handler, which takes it on where the quick side
/// stopped (Request::resume, with what it worked out on the way such as the
/// routing) or, with resume null, from the start. A quick handler never reads
/// the body.
using QuickHandler = std::function<bool(ResponseWriter&, Request&)>;

}  // namespace ostrel::http
