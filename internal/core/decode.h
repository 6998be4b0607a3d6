// Private to the core client: typed decoding of the core's answers.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/client.h"
#include "json/json.h"

namespace ostrel::core {

/// The records, through json::decodeFields: keys matched exactly, then under
/// simple case folding; unknown keys skipped; the later of duplicate keys
/// counts; null and missing leave zero values (null empties PortalID); a wrong
/// JSON type fails, with the first failure returned and the record partly
/// filled.
Error decodeSubscription(const json::Value& v, Subscription& out);
Error decodeLine(const json::Value& v, Line& out);
/// The subscription envelope {"subscription":..., "lines":[...]}.
Error decodeEnvelope(const json::Value& v, Subscription& sub, std::vector<Line>& lines);

/// A free-form object: every number converted to a double from its text
/// (failing when out of range); null gives the empty object; any other
/// non-object fails. v is taken apart: numbers are converted in place and
/// the object is moved out, not copied.
Error decodeFreeForm(json::Value&& v, json::Object& out);

}  // namespace ostrel::core
