// Putting right a job that the agent's death interrupted: what the next start does with the records
// that a crash, a kill, a power cut or a stop whose report failed left behind.
#pragma once

#include <chrono>
#include <map>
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
// Compose plug-ins they run) whose environment holds mark (docker::commandMarkFor of the state
// directory) and whose arguments name "-f FILE", found below procRoot. An agent killed alone (the
// kernel's out-of-memory killer, or outside a service manager) leaves its running command behind,
// and a rollback must not race a "compose up" of the same project. Only such processes are killed,
// each with the process group it leads (the runner starts every command in a group of its own,
// which the plug-in shares); an operator's own command on the same file carries no mark and runs
// on. The call returns once they are gone (or after the limit, for a process stuck in the kernel).
// The caller's own process is never one of them. The limit and the pauses between looks run on time.
void endLeftoverCommands(const std::vector<std::string>& composeFiles, std::string_view mark,
                         const std::string& procRoot = "/proc",
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const TimeSource& time = systemTime());

// Puts back what the recorded job changed and returns its result: the site files as they were (the
// proxy then loads them), the previous Compose file and version (or, after a first install, the new
// containers stopped and removed), with kInterruptedError. An install's result map is a failed
// install's: {composePath, rolledBack, rollbackMessage}; a site-only job's has the last two.
// unfinished, when given, says whether the Compose rollback waits for the Docker Engine.
[[nodiscard]] HandlerResult rollbackRecordedJob(const JobRecord& record, const Paths& paths,
                                                bool* unfinished = nullptr);

// An unfinished rollback is tried again while the Engine has not answered for this long at most,
// looking every kEngineLookEvery, and given up after kFinishAttempts rollbacks that failed with the
// Engine answering.
inline constexpr std::chrono::hours kFinishWithin{1};
inline constexpr std::chrono::seconds kEngineLookEvery{10};
inline constexpr int kFinishAttempts = 3;

// What settling the journal keeps from one call to the next.
struct Settlement {
  // Records answered but not removable: never posted again.
  std::set<std::string> answered;
  // Records whose new state (a rollback's outcome, an answer) could not be written: their state as
  // it is, so that an ended rollback is never run again and an answered result never posted again.
  std::map<std::string, JobRecord> unsaved;
  // Rollbacks that wait for the Docker Engine, by record name.
  struct Waiting {
    Clock::time_point since;
    Clock::time_point nextLook;
    int attempts = 0;
  };
  std::map<std::string, Waiting> waiting;

  // While a rollback waits for the Engine no new job is taken: it would need the Engine too, and the
  // late rollback must not undo what a newer job deployed.
  bool holdsJobs() const { return !waiting.empty(); }
};

// The journal's records, before each job poll: an interrupted job is rolled back (its record then
// holds the result), and every result is posted; a record whose result was answered (any status)
// is removed, unless its rollback waits for the Docker Engine: that one is finished once the Engine
// answers (see kFinishWithin), and then removed. A record that cannot be read is logged and set
// aside. Returns the first post that got no answer: its record stays, and the next call tries again.
[[nodiscard]] Status settleJobRecords(const Context& ctx, ControlClient& control, const JobJournal& journal,
                                      const Paths& paths, Settlement& settlement,
                                      const TimeSource& time = systemTime());

}  // namespace vantorel
