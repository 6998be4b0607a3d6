/*
 * Parses session ticket key files into shared key sets that wipe themselves, and hands them to
 * OpenSSL through a per-SSL_CTX ticket callback. loadTicketKeys reads the file into a bounded
 * buffer and passes the bytes to parseTicketKeys; the set it yields goes to TicketKeys::set.
 * install stores the TicketKeys object on the SSL_CTX, and onTicket takes a fresh copy of the
 * current set for every ticket it issues or opens, so a reload swaps sets without disturbing
 * handshakes in progress.
 */
#include "http/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel::http::detail {

namespace {

// Record sizes: a 16-byte name plus two 32-byte secrets, or plus two 16-byte secrets.
constexpr std::size_t kWide = 80;
constexpr std::size_t kNarrow = 48;

// Deleter for every key set: zeroes the key bytes in place before freeing them, so the secrets do
// not linger in freed memory.
void wipe(std::vector<TicketKey>* keys) {
  OPENSSL_cleanse(keys->data(), keys->size() * sizeof(TicketKey));
  delete keys;
}

// One ex-data index for the whole process, allocated on first use and shared by every SSL_CTX that
// install touches.
int exIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The HMAC key length follows the key's width: 32 bytes for an 80-byte key, 16 for a 48-byte one.
bool macKey(EVP_MAC_CTX* hctx, const TicketKey& k) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<std::uint8_t*>(k.hmac.data()),
                                        k.aes256 ? 32 : 16),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

const EVP_CIPHER* cipher(const TicketKey& k) { return k.aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(); }

// OpenSSL's ticket callback: enc 1 asks for the key that encrypts a new
// ticket, enc 0 for the key named in a ticket the client presented. Returns
// -1 on failure, 0 for an unknown name (a full handshake follows), 1 to use
// the key, 2 to use it and issue a new ticket under the first key.
int onTicket(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cctx,
             EVP_MAC_CTX* hctx, int enc) {
  auto* slot = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
  // current() copies the shared_ptr under the mutex, so a set() racing this callback cannot free
  // the keys it is using.
  TicketKeySet keys = slot ? slot->current() : nullptr;
  if (!keys || keys->empty()) return -1;
  if (enc == 1) {
    const TicketKey& k = keys->front();
    std::memcpy(name, k.name.data(), k.name.size());
    // A fresh random IV for each ticket, sized by the cipher.
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher(k))) != 1) return -1;
    if (EVP_EncryptInit_ex(cctx, cipher(k), nullptr, k.aes.data(), iv) != 1 || !macKey(hctx, k)) return -1;
    return 1;
  }
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const TicketKey& k = (*keys)[i];
    if (std::memcmp(name, k.name.data(), k.name.size()) != 0) continue;
    if (EVP_DecryptInit_ex(cctx, cipher(k), nullptr, k.aes.data(), iv) != 1 || !macKey(hctx, k)) return -1;
    // Only the first key yields 1; a match on an older key yields 2, so the client leaves with a
    // ticket under the first key.
    return i == 0 ? 1 : 2;
  }
  return 0;
}

}  // namespace

Result<TicketKeySet> parseTicketKeys(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t size = 0;
  // The 80-byte width is tried first: 240 bytes, a multiple of both, parse as three AES-256 keys,
  // not five AES-128 ones. Empty input fails here.
  if (n > 0 && n % kWide == 0) {
    size = kWide;
  } else if (n > 0 && n % kNarrow == 0) {
    size = kNarrow;
  } else {
    return {nullptr, Error::make(std::to_string(n) + " bytes is not a whole number of 80-byte (or 48-byte) keys")};
  }
  if (n / size > kMaxTicketKeys) {
    return {nullptr, Error::make("more than " + std::to_string(kMaxTicketKeys) + " keys")};
  }
  // Owned by the wiping deleter from the start, so if emplace_back throws, the partial keys are
  // still zeroed.
  std::unique_ptr<std::vector<TicketKey>, void (*)(std::vector<TicketKey>*)> keys(new std::vector<TicketKey>, wipe);
  keys->reserve(n / size);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < n; at += size) {
    TicketKey& k = keys->emplace_back();
    k.aes256 = size == kWide;
    const std::size_t secret = k.aes256 ? 32 : 16;
    std::memcpy(k.name.data(), p + at, 16);
    std::memcpy(k.hmac.data(), p + at + 16, secret);
    std::memcpy(k.aes.data(), p + at + 16 + secret, secret);
  }
  return {TicketKeySet(keys.release(), wipe), {}};
}

Result<TicketKeySet> loadTicketKeys(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::string reason = std::strerror(errno);
    // The strerror text gets a lowercase first letter so that it reads as the tail of the message.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return {nullptr, Error::make("tls session ticket keys: open " + path + ": " + reason)};
  }
  // One byte past the largest file, so that a larger one shows.
  std::array<char, kMaxTicketKeys * kWide + 1> buf;
  // buf holds 64 * 80 + 1 = 5121 bytes; a read that fills it means the file is larger than any
  // allowed file.
  std::size_t got = std::fread(buf.data(), 1, buf.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  auto [keys, err] =
      bad ? Result<TicketKeySet>{nullptr, Error::make("read failed")}
      : got == buf.size()
          ? Result<TicketKeySet>{nullptr, Error::make("more than " + std::to_string(kMaxTicketKeys) + " keys")}
          : parseTicketKeys(std::string_view(buf.data(), got));
  // The raw bytes are zeroed whatever the outcome; the parsed set has its own wiping deleter.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (err) return {nullptr, Error::make("tls session ticket keys: " + path + ": " + err.text())};
  return {std::move(keys), {}};
}

void TicketKeys::install(SSL_CTX* ctx) {
  // Stores a raw pointer to this object, which is why it must outlive the context's connections.
  SSL_CTX_set_ex_data(ctx, exIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicket);
}

void TicketKeys::set(TicketKeySet keys) {
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
}

TicketKeySet TicketKeys::current() const {
  std::lock_guard lock(mu_);
  return keys_;
}

}  // namespace ostrel::http::detail
