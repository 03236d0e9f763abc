// Readers that turn job payload values into texts, integers and records. None of them fails: a
// missing key or a value of the wrong kind gives an empty or zero result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/exchange.h"

namespace vantorel {

struct Route {
  std::string Domain;
  std::string Target;
  bool operator==(const Route&) const = default;
};

struct Probe {
  std::string URL;
  std::vector<int64_t> ExpectedStatus;
  int64_t Retries = 0;
  int64_t TimeoutSec = 0;
  int64_t IntervalSec = 0;
  int64_t StartSec = 0;
  bool operator==(const Probe&) const = default;
};

// The default text form of a value ("%v"): texts unchanged, numbers as 42, 2.5, 1e+06, booleans,
// "<nil>" for null, lists as [a b], objects as map[k:v].
std::string defaultText(const json::Dynamic& v);

// The value at key in its default text form; "" when the key is missing.
std::string stringValue(const Payload& payload, std::string_view key);
// The value at key as an integer: numbers truncated toward zero, texts parsed strictly; 0 otherwise.
int64_t intValue(const Payload& payload, std::string_view key);
// The value (the caller looked the key up; a missing key is null) as a list of integers.
std::vector<int64_t> intSlice(const json::Dynamic& v);
std::vector<Route> decodeRoutes(const json::Dynamic& v);
std::vector<Probe> decodeProbes(const json::Dynamic& v);

// The value at key, or null when the payload has no such key.
const json::Dynamic& lookup(const Payload& payload, std::string_view key);

}  // namespace vantorel
