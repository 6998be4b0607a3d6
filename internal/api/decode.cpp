// Strict decoding of request bodies: the body records as field tables over
// json::decodeFields, unknown keys refused, and the trailing-byte rule.
#include <array>
#include <string>

#include "api/server.h"

namespace ostrel::api {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error wrongType(std::string_view field, json::FieldType want, const json::Value&) {
  switch (want) {
    case json::FieldType::Object: return Error::make("json: request body is not an object");
    case json::FieldType::Bool: return Error::make("json: cannot decode into boolean field " + std::string(field));
    case json::FieldType::String: return Error::make("json: cannot decode into text field " + std::string(field));
    case json::FieldType::Int64: return Error::make("json: cannot decode into integer field " + std::string(field));
  }
  return Error::make("json: cannot decode field " + std::string(field));
}

Error unknownKey(std::string_view key) { return Error::make("json: unknown field \"" + std::string(key) + "\""); }

constexpr json::Rules kBodyRules{
    .record = "body", .refuseUnknown = true, .wrongType = wrongType, .unknownKey = unknownKey};

}  // namespace

Error decodeBody(std::string_view body, std::span<const BodyField> fields) {
  json::Parsed p = json::parseFirst(body);
  if (p.err) return p.err;
  if (Error err = json::decodeFields(p.value, fields, kBodyRules)) return err;
  std::size_t i = p.consumed;
  while (i < body.size() && isBlank(body[i])) ++i;
  if (i == body.size() || body[i] == ']' || body[i] == '}') return {};
  return Error::make("trailing data");
}

asio::awaitable<Error> decodeStrictFields(Request& r, std::span<const BodyField> fields) {
  // The body is limited by the root step's cap (Server::serve); reading stops at its end or first failure,
  // which for the trailing-byte rule both count as the end of input.
  std::string body;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await r.body->read(buf);
    body.append(buf.data(), n);
    if (ec || n == 0) break;
  }
  co_return decodeBody(body, fields);
}

}  // namespace ostrel::api
