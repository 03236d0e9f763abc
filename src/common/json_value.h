// The two JSON value types, declared only: headers that merely name them stay free of nlohmann's
// full header; code that builds or inspects values includes <nlohmann/json.hpp> itself.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vantorel::json {

// A parsed document; object members keep their document order.
using Value = nlohmann::ordered_json;
// A dynamic value of a job payload or result map: objects are maps sorted by key in byte order,
// and every number read from a payload is a double.
using Dynamic = nlohmann::json;

}  // namespace vantorel::json
