// Putting right a job that the agent's death interrupted: what the next start does with the records
// that a crash, a kill, a power cut or a stop whose report failed left behind.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/control_client.h"
#include "common/error.h"
#include "common/paths.h"
#include "jobs/exchange.h"
#include "jobs/job_record.h"

namespace vantorel {

// The error reported for a job that the agent's death interrupted.
inline constexpr std::string_view kInterruptedError = "agent stopped during the job";

// Ends what a previous agent left running on one of the Compose files: docker commands (and the
// Compose plug-ins they run) whose arguments name "-f FILE", found below procRoot. An agent killed
// alone (the kernel's out-of-memory killer) leaves its running command behind, and a rollback must
// not race a "compose up" of the same project. Each is killed with its process group; the call
// returns once they are gone (or after the limit, for a process stuck in the kernel). The caller's
// own process is never one of them. The limit and the pauses between looks run on time.
void endLeftoverCommands(const std::vector<std::string>& composeFiles, const std::string& procRoot = "/proc",
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const TimeSource& time = systemTime());

// Puts back what the recorded job changed and returns its result: the site files as they were (the
// proxy then loads them), the previous Compose file and version (or, after a first install, the new
// containers stopped and removed), with kInterruptedError. An install's result map is a failed
// install's: {composePath, rolledBack, rollbackMessage}; a site-only job's has the last two.
[[nodiscard]] HandlerResult rollbackRecordedJob(const JobRecord& record, const Paths& paths);

// The journal's records, before each job poll: an interrupted job is rolled back (its record then
// holds the result), and every result is posted; a record whose result was answered (any status)
// is removed. A record that cannot be read is logged and set aside. Returns the first post that got
// no answer: its record stays, and the next call tries again. answered keeps the records answered
// but not removable, so that one is not posted over and over.
[[nodiscard]] Status settleJobRecords(const Context& ctx, ControlClient& control, const JobJournal& journal,
                                      const Paths& paths, std::set<std::string>& answered);

}  // namespace vantorel
