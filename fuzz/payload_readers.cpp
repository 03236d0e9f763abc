// Fuzzes the request a payload makes (decodeJobRequest) on arbitrary input: the input's first JSON
// value is the payload, and each member the handlers read is checked against its plain rule, with
// the payload as a document of dynamic values beside it.
//
// Properties beyond not crashing, each checked against the plain rule rather than the code's way
// of getting there: a number's text reads back as the same double; an integer is the number
// truncated toward zero and clamped to 64 bits, or a strictly decimal text clamped likewise, and 0
// for anything else; a list element or a probe's integer member is the number as the wire writer
// writes it when that is a plain integer within 64 bits, else 0; a text member is the text or
// empty; list readers give one record per element of an array and nothing for any other value.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "jobs/payload.h"
#include "support.h"

using namespace vantorel;

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// What a list element or a record member that wants an int64 holds: the number re-encoded, if
// that text is a plain integer that fits 64 bits. The text carries the shortest digits that read
// back as the double, padded with zeros, so above 2^53 it is not the double's exact value
// (5555555355555555553 reads as a double and comes back as 5555555355555555000), and -2^63 comes
// back as -9223372036854776000, beyond the range.
int64_t wholeOrZero(const json::Dynamic& v) {
  if (!v.is_number_float()) return 0;
  const std::string text = json::formatDouble(v.get<double>());
  if (text.find_first_not_of("-0123456789") != std::string::npos) return 0;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : n;
}

// The single member whose name folds to key (ASCII case) in an object with ASCII names only;
// absent when there are none, several, or names this simple folding does not cover.
std::optional<json::Dynamic> onlyMember(const json::Dynamic& obj, std::string_view key, bool& ambiguous) {
  ambiguous = false;
  std::optional<json::Dynamic> found;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& name = it.key();
    bool same = name.size() == key.size();
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ambiguous = true;
        return std::nullopt;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (same && c != key[i]) same = false;
    }
    if (!same) continue;
    if (found) {
      ambiguous = true;
      return std::nullopt;
    }
    found = it.value();
  }
  return found;
}

std::string show(const json::Dynamic& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

// A value read as a text member and as the integer member; v is null when the member is missing.
void checkScalars(const json::Dynamic* missingOr, const std::string& text, int64_t n) {
  if (missingOr == nullptr) {
    FUZZ_CHECK(text.empty() && n == 0, "missing");
    return;
  }
  const json::Dynamic& v = *missingOr;
  if (v.is_string()) {
    FUZZ_CHECK(text == v.get<std::string>(), text);
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    const bool decimal = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    if (!decimal) {
      FUZZ_CHECK(n == 0, text);
      return;
    }
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);  // clamps and sets ERANGE
    FUZZ_CHECK(n == (errno == ERANGE ? (negative ? kMin : kMax) : parsed), text);
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == d, text);
    if (d >= kTwo63) {
      FUZZ_CHECK(n == kMax, text);
    } else if (d < -kTwo63) {
      FUZZ_CHECK(n == kMin, text);
    } else {
      // Exact: below 2^53 the truncated value converts back without loss, above it d is whole.
      FUZZ_CHECK(static_cast<double>(n) == std::trunc(d), text);
    }
  } else {
    FUZZ_CHECK(n == 0, show(v));
  }
}

// The three lists of a request whose payload held v as each of them (within their caps).
void checkLists(const json::Dynamic& v, const std::vector<int64_t>& ints, const std::vector<Route>& routes,
                const std::vector<Probe>& probes) {
  const size_t expected = v.is_array() ? v.size() : 0;
  FUZZ_CHECK(ints.size() == expected && routes.size() == expected && probes.size() == expected, show(v));

  for (size_t i = 0; i < expected; ++i) {
    const json::Dynamic& e = v[i];
    FUZZ_CHECK(ints[i] == wholeOrZero(e), show(e));
    if (!e.is_object()) {
      FUZZ_CHECK(routes[i] == Route{} && probes[i] == Probe{}, show(e));
      continue;
    }
    bool ambiguous = false;
    auto text = [&](std::string_view key, const std::string& got) {
      auto m = onlyMember(e, key, ambiguous);
      if (ambiguous) return;
      FUZZ_CHECK(got == (m && m->is_string() ? m->get<std::string>() : std::string()), show(e));
    };
    auto whole = [&](std::string_view key, int64_t got) {
      auto m = onlyMember(e, key, ambiguous);
      if (ambiguous) return;
      FUZZ_CHECK(got == (m ? wholeOrZero(*m) : 0), show(e));
    };
    text("domain", routes[i].Domain);
    text("target", routes[i].Target);
    text("url", probes[i].URL);
    whole("retries", probes[i].Retries);
    whole("timeoutsec", probes[i].TimeoutSec);
    whole("intervalsec", probes[i].IntervalSec);
    whole("startsec", probes[i].StartSec);
    auto statuses = onlyMember(e, "expectedstatus", ambiguous);
    if (!ambiguous) {
      std::vector<int64_t> want;
      if (statuses && statuses->is_array()) {
        for (const auto& s : *statuses) want.push_back(wholeOrZero(s));
      }
      FUZZ_CHECK(probes[i].ExpectedStatus == want, show(e));
    }
  }
}

// The request of a payload whose members text, serviceCount and the three lists all hold the value
// v written as JSON.
JobRequest readAsEveryMember(const std::string& v) {
  auto r = decodeJobRequest("{\"domain\":" + v + ",\"serviceCount\":" + v + ",\"reservedPorts\":" + v +
                            ",\"probes\":" + v + ",\"routes\":" + v + "}");
  FUZZ_CHECK(r.has_value(), v);
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = json::parseFirst(input);
  auto request = decodeJobRequest(input);
  FUZZ_CHECK(request.has_value() == (doc && (doc->is_object() || doc->is_null())), input);
  if (!request) return 0;
  const JobRequest& r = *request;
  const json::Dynamic p = json::toDynamic(*doc);

  // Every member of the payload, whatever its name, read as each kind of member.
  for (auto it = p.begin(); it != p.end(); ++it) {
    const JobRequest as = readAsEveryMember(show(it.value()));
    checkScalars(&it.value(), as.domain, as.serviceCount);
    if (as.overLimit.empty()) checkLists(it.value(), as.reservedPorts, as.routes, as.probes);
  }

  // The payload's own members read in place as they read on their own.
  auto member = [&p](const char* key) -> const json::Dynamic* {
    const auto it = p.find(key);
    return it == p.end() ? nullptr : &*it;
  };
  const std::pair<const char*, const std::string*> texts[] = {
      {"appInstanceId", &r.appInstanceId}, {"composeYaml", &r.composeYaml}, {"publicUrl", &r.publicUrl},
      {"domain", &r.domain},               {"target", &r.target},
  };
  for (const auto& [key, text] : texts) {
    const json::Dynamic* v = member(key);
    FUZZ_CHECK(*text == (v ? readAsEveryMember(show(*v)).domain : std::string()), key);
  }
  const json::Dynamic* count = member("serviceCount");
  FUZZ_CHECK(r.serviceCount == (count ? readAsEveryMember(show(*count)).serviceCount : 0), input);
  if (!r.overLimit.empty()) return 0;
  const json::Dynamic* ports = member("reservedPorts");
  const json::Dynamic* probes = member("probes");
  const json::Dynamic* routes = member("routes");
  FUZZ_CHECK(r.reservedPorts == (ports ? readAsEveryMember(show(*ports)).reservedPorts : std::vector<int64_t>{}), input);
  FUZZ_CHECK(r.probes == (probes ? readAsEveryMember(show(*probes)).probes : std::vector<Probe>{}), input);
  FUZZ_CHECK(r.routes == (routes ? readAsEveryMember(show(*routes)).routes : std::vector<Route>{}), input);
  return 0;
}
