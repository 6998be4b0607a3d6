// Private to the core client: the raw exchange under every Client call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/client.h"
#include "json/json.h"
#include "url/url.h"

namespace ostrel::core::detail {

/// One exchange with the core. path is already escaped; query (when given)
/// replaces the base URL's; body (when given) is sent as JSON with
/// Content-Type; a 2xx answer's first JSON value is parsed into *result (raw
/// value, decoded by the caller; without result the body is not parsed).
/// Returns Err for a status outside 2xx. client must outlive the call.
asio::awaitable<CallError> exchange(const Client& client, std::string_view method, std::string path,
                                    const url::Query* query, const json::Value* body, json::Value* result);

}  // namespace ostrel::core::detail
