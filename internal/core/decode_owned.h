// Private to the core client: decoding that may take the parsed answer apart.
#pragma once

#include "base/error.h"
#include "json/json.h"

namespace ostrel::core {

/// decodeFreeForm for a value that nothing else refers to: numbers are
/// converted in place and the object is moved out instead of copied.
Error decodeFreeFormOwned(json::Value&& v, json::Object& out);

}  // namespace ostrel::core
