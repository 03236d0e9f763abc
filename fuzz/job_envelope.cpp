// Fuzzes the poll answer reader, decodeJobEnvelope, on arbitrary reply bodies.
//
// Properties beyond not crashing: the answer reads exactly as the document reader the agent used
// before read it (kept in the unit tests' tree as the reference): the same refusal with the same
// message, the same job id and type, and the same request, its lists cut at their caps with the
// first one past its cap named. A reply with invalid UTF-8 bytes, which is read without a repaired
// copy, reads as its repaired copy does. And the payload, handed back as a result map, goes out in the
// result envelope (encodeResultEnvelope) as JSON that reads back to the same map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../tests/unit/job_request_oracle.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "jobs/exchange.h"
#include "jobs/payload.h"
#include "support.h"

using namespace vantorel;

namespace {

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

// The list cut at its cap, and whether it was longer.
template <typename T>
bool cut(std::vector<T>& list, size_t cap) {
  if (list.size() <= cap) return false;
  list.resize(cap);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto env = decodeJobEnvelope(input);
  if (!validUTF8(input)) {
    auto repaired = decodeJobEnvelope(toValidUTF8(input));
    FUZZ_CHECK(env.has_value() == repaired.has_value(), input);
    if (!env) {
      FUZZ_CHECK(env.error().message() == repaired.error().message(), env.error().message());
    } else if (env->Job && repaired->Job) {
      const JobRequest& a = env->Job->request;
      const JobRequest& b = repaired->Job->request;
      FUZZ_CHECK(env->Job->ID == repaired->Job->ID && env->Job->Type == repaired->Job->Type, input);
      FUZZ_CHECK(a.appInstanceId == b.appInstanceId && a.composeYaml == b.composeYaml && a.domain == b.domain &&
                     a.target == b.target && a.probes == b.probes && a.routes == b.routes,
                 input);
    } else {
      FUZZ_CHECK(env->Job.has_value() == repaired->Job.has_value(), input);
    }
  }
  auto want = oracle::decodeJobEnvelope(input);
  FUZZ_CHECK(env.has_value() == want.has_value(), input);
  if (!want) {
    FUZZ_CHECK(env.error().message() == want.error().message(), env.error().message());
    return 0;
  }
  FUZZ_CHECK(env->Job.has_value() == want->has_value(), input);
  if (!*want) return 0;
  const Job& job = *env->Job;
  const oracle::Job& ref = **want;
  FUZZ_CHECK(job.ID == ref.ID && job.Type == ref.Type, input);

  JobRequest r = oracle::request(ref.payload);
  const bool portsOver = cut(r.reservedPorts, kMaxReservedPorts);
  const bool probesOver = cut(r.probes, kMaxProbes);
  bool statusesOver = false;
  for (auto& p : r.probes) statusesOver = cut(p.ExpectedStatus, kMaxExpectedStatuses) || statusesOver;
  const bool routesOver = cut(r.routes, kMaxRoutes);
  const JobRequest& got = job.request;
  FUZZ_CHECK(got.appInstanceId == r.appInstanceId && got.composeYaml == r.composeYaml &&
                 got.publicUrl == r.publicUrl && got.domain == r.domain && got.target == r.target,
             input);
  FUZZ_CHECK(got.serviceCount == r.serviceCount, input);
  FUZZ_CHECK(got.reservedPorts == r.reservedPorts && got.probes == r.probes && got.routes == r.routes, input);
  // A reply of fuzzing size cannot hold a text's cap of values, nor the ports' cap.
  FUZZ_CHECK(got.overLimit.contains("reservedPorts") == portsOver, input);
  FUZZ_CHECK(got.overLimit.contains("probes") == (probesOver || statusesOver), input);
  FUZZ_CHECK(got.overLimit.contains("routes") == routesOver, input);
  FUZZ_CHECK(got.overLimit.size() == size_t{portsOver} + size_t{probesOver || statusesOver} + size_t{routesOver}, input);

  const std::string body = encodeResultEnvelope(HandlerResult{ref.payload, std::nullopt});
  auto doc = json::parseOnly(body);
  FUZZ_CHECK(doc.has_value(), body);
  FUZZ_CHECK(doc->is_object() && doc->contains("result") && doc->contains("success") && !doc->contains("error"), body);
  FUZZ_CHECK((*doc)["success"] == true, body);
  FUZZ_CHECK(sameValue(json::toDynamic((*doc)["result"]), ref.payload), body);
  return 0;
}
