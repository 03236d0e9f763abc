// Fuzzes the poll answer decoder, decodeJobEnvelope, on arbitrary reply bodies.
//
// Properties beyond not crashing: a decoded job's payload is an object in which every number is a
// double, as payload readers expect; and that payload, handed back as a result map, goes out in
// the result envelope (encodeResultEnvelope) as JSON that reads back to the same map.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "jobs/exchange.h"
#include "support.h"

using namespace vantorel;

namespace {

bool onlyDoubles(const json::Dynamic& v) {
  if (v.is_number()) return v.is_number_float() && std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (!onlyDoubles(e)) return false;
    }
  }
  return true;
}

// Equal as JSON values; numbers compare by value whatever their stored kind.
bool sameValue(const json::Dynamic& a, const json::Dynamic& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !sameValue(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto env = decodeJobEnvelope(input);
  if (!env) {
    FUZZ_CHECK(!env.error().message().empty(), "a refused answer needs a reason");
    return 0;
  }
  if (!env->Job) return 0;
  const Payload& payload = *env->Job->Payload;
  FUZZ_CHECK(payload.is_object(), input);
  FUZZ_CHECK(onlyDoubles(payload), input);

  const std::string body = encodeResultEnvelope(HandlerResult{payload, std::nullopt});
  auto doc = json::parseOnly(body);
  FUZZ_CHECK(doc.has_value(), body);
  FUZZ_CHECK(doc->is_object() && doc->contains("result") && doc->contains("success") && !doc->contains("error"), body);
  FUZZ_CHECK((*doc)["success"] == true, body);
  FUZZ_CHECK(sameValue(json::toDynamic((*doc)["result"]), payload), body);
  return 0;
}
