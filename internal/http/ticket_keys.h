// TLS session ticket keys from a file, so that replicas which share the file
// resume each other's sessions (TLS 1.2 and 1.3 alike).
//
// The file holds one or more keys back to back, each 80 bytes: a 16-byte
// name, a 32-byte HMAC-SHA256 secret and a 32-byte AES-256 key (or 48 bytes:
// name, 16-byte HMAC secret, AES-128 key, when the size is not a multiple of
// 80). The first key encrypts new tickets; every key decrypts, and a ticket
// under any key but the first is replaced by one under the first.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::http::detail {

struct TicketKey {
  std::array<std::uint8_t, 16> name{};
  std::array<std::uint8_t, 32> hmac{};
  std::array<std::uint8_t, 32> aes{};
  bool aes256 = true;  // false: a 48-byte key, 16-byte HMAC secret and AES-128
};

/// Wiped when the last user lets go.
using TicketKeySet = std::shared_ptr<const std::vector<TicketKey>>;

/// At most this many keys in a file.
inline constexpr std::size_t kMaxTicketKeys = 64;

/// The keys in a file's bytes. The error never quotes the bytes.
Result<TicketKeySet> parseTicketKeys(std::string_view bytes);

/// Reads and parses the file at path.
Result<TicketKeySet> loadTicketKeys(const std::string& path);

/// The keys in service for one SSL_CTX, replaced whole by a reload while
/// handshakes use the set they started with.
class TicketKeys {
 public:
  /// Makes ctx issue and accept tickets under this object's keys; the object
  /// must outlive ctx's connections.
  void install(SSL_CTX* ctx);
  void set(TicketKeySet keys);
  TicketKeySet current() const;

 private:
  mutable std::mutex mu_;
  TicketKeySet keys_;
};

}  // namespace ostrel::http::detail
