// Percent-coding and query strings, with the exact byte sets the gateway's
// peers rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::url {

/// One path segment toward the core: A-Z a-z 0-9 and - . _ ~ $ & + : = @ stay,
/// every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);

/// The default escaping of a whole path used to pick the routing path:
/// letters, digits, - . _ ~ / $ & + , : ; = @ stay, every other byte %XX.
std::string escapePath(std::string_view decoded);

/// Percent-decodes a path: %XX (either case) becomes the byte, '+' stays.
/// nullopt when some '%' is not followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view s);

/// One key or value of the form encoding: A-Z a-z 0-9 - _ . ~ stay, space
/// becomes '+', every other byte %XX (upper-case hex).
std::string formEscape(std::string_view s);

/// Decodes one key or value of the form encoding: '+' is a space, %XX a byte.
/// nullopt on a bad escape.
std::optional<std::string> formUnescape(std::string_view s);

/// A query as ordered (key, value) pairs.
using Query = std::vector<std::pair<std::string, std::string>>;

/// Writes a query in the form encoding: pairs sorted by key (byte order),
/// values of one key in their given order, joined by '&'. The input need not
/// be sorted; pairs with equal keys keep their relative order.
std::string encodeQuery(const Query& q);

/// Parses a query string: pairs split on '&'; empty pairs skipped; a pair that
/// holds ';' or does not decode is dropped; key and value split at the first
/// '=' (no '=' gives an empty value); '+' is a space and %XX a byte in both.
/// Pairs come back in the order of the text.
Query parseQuery(std::string_view raw);

/// The first value of key in q, or nullopt.
std::optional<std::string_view> first(const Query& q, std::string_view key);

}  // namespace ostrel::url
