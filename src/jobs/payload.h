// A job as the control server's poll reply carries it, and the typed request its payload makes,
// read as the reply is parsed: no document of the reply is built, unknown members are skipped as
// they stream past, and each list is bound as records under a cap.
//
// The payload's members are read leniently, as handlers have always read them. A text member holds
// whatever value it has as text: "" when it is missing, <nil> for null, true or false, a string as
// it is, a list as its elements' texts between square brackets separated by single spaces ([a b]),
// an object as key:text pairs separated by single spaces inside map[...], keys in byte order
// (map[k:v]), and a number as the shortest digits of the double it stands for, with an exponent of
// at least two digits when that is below -4 or 6 and above (42, 2.5, 1e+06). serviceCount is a
// number truncated toward zero, or a strictly decimal text, else 0. A list member that is not a
// list gives an empty list, and a list element of the wrong kind a zero element. Integer elements
// count only when the number, written back as JSON, is a plain integer within 64 bits.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "jobs/job.h"
#include "jobs/job_request.h"

namespace vantorel {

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
