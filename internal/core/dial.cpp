/*
 * Readies a new TCP connection in up to three awaitable steps: connect, tunnel and handshake. Each
 * step returns an error text, or "" on success. Every wait uses as_tuple, so errors come back as
 * values and nothing throws. connect and tunnel ask closed after their waits and end with "" once
 * it is true. The tunnel reads the proxy's answer into the connection's buffer, and the handshake
 * runs TLS over the same socket.
 */
#include "core/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ostrel::core::detail {

namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Any colon marks an IPv6 literal, which gets brackets: ("::1", 443) gives [::1]:443, while
// ("core", 80) gives core:80.
std::string hostPort(const std::string& host, std::uint16_t port) {
  std::string s = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return s + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<std::string> connect(tcp::socket& sock, std::optional<tcp::resolver>& resolver, const std::string& host,
                                     std::uint16_t port, const std::function<bool()>& closed) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // An address literal is connected to directly; only a name goes through the resolver.
  if (!ec) {
    auto [cec] = co_await sock.async_connect(tcp::endpoint(addr, port), kTuple);
    ec = cec;
  } else {
    resolver.emplace(sock.get_executor());
    auto [rec, found] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
    // Checked before rec, so a lookup ended by closing the connection is not reported as a
    // failure.
    if (closed()) co_return "";
    if (rec) co_return "lookup " + host + ": " + rec.message();
    auto [cec, ep] = co_await asio::async_connect(sock, found, kTuple);
    ec = cec;
  }
  if (closed()) co_return "";
  if (ec) co_return "connect " + hostPort(host, port) + ": " + ec.message();
  // Failures to set these options go into ec and are not reported; the step has already succeeded.
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);  // reads in the clear are taken when the socket is readable
  co_return "";
}

asio::awaitable<std::string> tunnel(tcp::socket& sock, beast::flat_buffer& buf, const DialTarget& to,
                                    const std::function<bool()>& closed) {
  std::string target = hostPort(to.host, to.port);
  // proxyAuth is either empty or a complete header line ending in CRLF, so the final CRLF always
  // closes the header block.
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + to.proxyAuth + "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
  if (closed()) co_return "";
  if (wec) co_return "proxy CONNECT: " + wec.message();
  beast::http::response_parser<beast::http::empty_body> p;
  p.skip(true);  // an answer to CONNECT has no body
  auto [rec, rn] = co_await beast::http::async_read(sock, buf, p, kTuple);
  if (closed()) co_return "";
  if (rec) co_return "proxy CONNECT: " + rec.message();
  unsigned st = p.get().result_int();
  if (st < 200 || st > 299) co_return "proxy CONNECT: answered " + std::to_string(st);
  // The TLS stream reads from sock and not from buf, so any bytes the proxy sent after its answer
  // would never reach the handshake; they fail the step instead.
  if (buf.size() != 0) co_return "proxy CONNECT: unexpected bytes after the answer";
  co_return "";
}

asio::awaitable<std::string> handshake(TlsStream& tls, const std::string& host, SessionCache& cache) {
  SSL* ssl = tls.native_handle();
  cache.attach(ssl);
  boost::system::error_code aec;
  asio::ip::make_address(host, aec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A name gets SNI and a host name check that refuses partial wildcards. An address literal gets
  // no SNI and is checked against the certificate's IP entries.
  if (aec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (!hec) co_return "";
  std::string text = "tls handshake with " + host + ": " + hec.message();
  long v = SSL_get_verify_result(ssl);
  // When certificate verification is what failed, its reason is added to the handshake error.
  if (v != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
  co_return text;
}

}  // namespace ostrel::core::detail
