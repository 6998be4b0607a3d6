/*
 * Splits a request-target into the request's target, rawPath, decoded path and rawQuery. It
 * accepts origin-form, the asterisk, a CONNECT authority, or absolute-form, whose scheme and
 * authority are dropped.
 */
#include "http/target.h"

#include "url/url.h"

namespace ostrel::http::detail {

bool parseTarget(std::string_view target, bool connect, Request& r) {
  r.target.assign(target);
  std::string_view path;
  if (target.empty()) return false;
  if (target.front() == '/') {
    path = target;
  } else if (target == "*") {
    path = target;
  } else if (connect) {
    // authority-form: no path at all
    path = {};
    if (target.find_first_of("/?# ") != std::string_view::npos) return false;
    r.rawPath.clear();
    r.path = "/";
    r.rawQuery.clear();
    return true;
  } else {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::size_t q = path.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery.assign(path.substr(q + 1));
    path = path.substr(0, q);
  } else {
    r.rawQuery.clear();
  }
  // Spaces, controls and DEL in the raw path reject the target; the query is split off first and
  // not checked here.
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  r.rawPath.assign(path);
  auto decoded = url::unescapePath(path);
  if (!decoded) return false;
  r.path = decoded->empty() ? "/" : std::move(*decoded);
  return true;
}

}  // namespace ostrel::http::detail
