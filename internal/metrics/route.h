// Route labels for north requests: a route's handler, wrapped at registration,
// marks the request with its pattern's id; the audit middleware reads the mark
// when it counts the answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "metrics/metrics.h"

namespace ostrel::metrics {

/// The request-value key of the route mark; apart from the north API's own keys.
inline constexpr int kRouteKey = 0x6d72;

/// h, marking each request it takes with pattern's route id. The wrapper adds
/// no coroutine frame: it returns h's own awaitable.
inline http::Handler routed(std::string_view pattern, http::Handler h) {
  const auto id = static_cast<std::intptr_t>(Registry::global().route(pattern));
  return [id, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    r.setValue(kRouteKey, reinterpret_cast<void*>(id));
    return h(w, r);
  };
}

/// The route id marked on r, or kUnmatchedRoute when no route took it.
inline int routeOf(const http::Request& r) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(r.value(kRouteKey)));
}

}  // namespace ostrel::metrics
