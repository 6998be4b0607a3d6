// The request-target of a request line or of HTTP/2's pseudo-headers.
#pragma once

#include <string_view>

#include "http/request.h"

namespace ostrel::http::detail {

/// Parses a request-target into the request's target, rawPath, path and
/// rawQuery; false when it is malformed (a bad escape included). connect: the
/// request is a CONNECT, whose target is an authority.
bool parseTarget(std::string_view target, bool connect, Request& r);

}  // namespace ostrel::http::detail
