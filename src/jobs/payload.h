// A job as the control server's poll reply carries it, and the typed request its payload makes,
// read as the reply is parsed: no document of the reply is built, unknown members are skipped as
// they stream past, and each list is bound as records under a cap.
//
// The payload's members are read leniently, as handlers have always read them. A text member holds
// the default text form of whatever value it has ("" when it is missing, "<nil>" for null, lists
// as [a b], objects as map[k:v] with their keys in byte order, numbers as the doubles they stand
// for: 42, 2.5, 1e+06). serviceCount is a number truncated toward zero, or a strictly decimal text,
// else 0. A list member that is not a list gives an empty list, and a list element of the wrong
// kind a zero element. Integer elements count only when the number, written back as JSON, is a
// plain integer within 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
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

struct Job {
  std::string ID;
  std::string Type;
  JobRequest request;  // empty when the job carries no payload
};

struct JobEnvelope {
  std::optional<vantorel::Job> Job;  // absent when the control server has nothing to do
};

// Decodes a poll answer: its first JSON value, an object or null. The job's members "id", "type"
// and "payload" (and "job" in the answer) match without regard to letter case; a member of the
// wrong kind fails the whole answer.
[[nodiscard]] Result<JobEnvelope> decodeJobEnvelope(std::string_view body);

// The request of a payload given as JSON text on its own (the first value; an object or null).
[[nodiscard]] Result<JobRequest> decodeJobRequest(std::string_view payload);

}  // namespace vantorel
