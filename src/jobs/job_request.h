// What a job's payload asks for, as typed records: the routes, the probes and the request of both
// job types, with the caps that bound each list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

// Far above any real job, and low enough that a reply of the largest accepted size stays within a
// few times its own size in memory whatever its shape.
inline constexpr std::size_t kMaxProbes = 1000;
inline constexpr std::size_t kMaxRoutes = 1000;
inline constexpr std::size_t kMaxReservedPorts = 65536;
inline constexpr std::size_t kMaxExpectedStatuses = 1000;
// The values inside a list or object given where a text is wanted (a real job sends a text).
inline constexpr std::size_t kMaxTextEntries = 65536;

// What a job's payload asks for: the members of both job types (the type may come after the
// payload in the reply). A handler reads the members of its own type.
struct JobRequest {
  // install_app
  std::string appInstanceId;
  std::string composeYaml;
  std::string publicUrl;
  int64_t serviceCount = 0;
  std::vector<int64_t> reservedPorts;
  std::vector<Probe> probes;
  std::vector<Route> routes;
  // apply_website
  std::string domain;
  std::string target;
  // The members past their caps, by name, each with its error; such a list holds the entries up
  // to its cap. A handler fails with the first of the members it reads.
  std::map<std::string, Error, std::less<>> overLimit;
  const Error* limitError(std::initializer_list<std::string_view> members) const;
};

}  // namespace vantorel
