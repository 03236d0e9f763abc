// Rolling back and reporting jobs that the agent's death interrupted.
#include "jobs/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "jobs/docker_commands.h"
#include "jobs/edge_proxy.h"
#include "jobs/proc_table.h"
#include "jobs/rollback.h"

namespace vantorel {

namespace {

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nul = rest.find('\0');
    out.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  return out;
}

bool namesOneOf(const std::vector<std::string_view>& args, const std::vector<std::string>& files) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-f") continue;
    for (const std::string& file : files) {
      if (args[i + 1] == file) return true;
    }
  }
  return false;
}

// The processes below procRoot, other than this one, that carry mark in their environment, hold
// "-f FILE" for one of files in their arguments, and have not ended (a zombie has).
std::vector<pid_t> commandsOn(const std::vector<std::string>& files, std::string_view mark, const std::string& procRoot) {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (const pid_t pid : processIds(procRoot)) {
    if (pid == self) continue;
    const std::string dir = procRoot + "/" + std::to_string(pid);
    auto cmdline = readFile(dir + "/cmdline", 1u << 20);
    if (!cmdline || !namesOneOf(entries(*cmdline), files)) continue;
    auto environment = readFile(dir + "/environ", 1u << 20);
    if (!environment) continue;
    const auto vars = entries(*environment);
    if (std::find(vars.begin(), vars.end(), mark) == vars.end()) continue;
    if (const auto st = readProcStat(pid, procRoot); st && st->state == 'Z') continue;
    found.push_back(pid);
  }
  return found;
}

}  // namespace

void endLeftoverCommands(const std::vector<std::string>& composeFiles, std::string_view mark,
                         const std::string& procRoot, std::chrono::milliseconds limit, const TimeSource& time) {
  if (composeFiles.empty() || mark.empty()) return;
  const auto giveUp = time.steadyNow() + limit;
  // No context cuts the pauses short: the rollback that follows must not race what is left.
  for (bool logged = false;; (void)time.sleepUntil(Context::background(), time.steadyNow() + std::chrono::milliseconds(20))) {
    const std::vector<pid_t> left = commandsOn(composeFiles, mark, procRoot);
    if (left.empty() || time.steadyNow() >= giveUp) return;
    for (pid_t pid : left) {
      if (!logged) logLine("ending a docker command left running by the previous agent (process " + std::to_string(pid) + ")");
      // A marked process that leads its group is a command the runner started, in a group of its
      // own that only the command and what it started share.
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    logged = true;
  }
}

HandlerResult rollbackRecordedJob(const JobRecord& record, const Paths& paths, bool* unfinished) {
  if (unfinished != nullptr) *unfinished = false;
  const StateLayout layout(paths.stateDir);
  const std::string name = record.appInstanceId ? safePath(*record.appInstanceId) : std::string();
  std::vector<std::string> files;
  if (record.appInstanceId) files.push_back(layout.path(StateLayout::deployedApp(name)));
  if (!record.sites.empty()) {
    files.push_back(layout.path(StateLayout::deployedEdge()));
    files.push_back(paths.gatewayCompose);
  }
  endLeftoverCommands(files, docker::commandMarkFor(paths.stateDir));

  // The site files first, as the job itself puts them back before its Compose rollback.
  std::optional<std::string> sitesProblem;
  if (!record.sites.empty()) {
    auto opened = layout.openDir(StateLayout::sitesDir(), true, StateLayout::kEdgeDirMode);
    if (!opened) {
      sitesProblem = "could not restore the site files: " + opened.error().message();
    } else {
      const SharedDir dir = shareDir(std::move(opened->fd));
      std::vector<FileBackup> backups;
      for (const SiteRecord& site : record.sites) backups.emplace_back(dir, site.name, opened->path + "/" + site.name, site.previous);
      if (auto s = restoreAll(backups, StateLayout::kSiteMode); !s) {
        sitesProblem = "could not restore the site files: " + s.error().message();
      }
      // Loaded also after a failed restore: the other files are independent and went back.
      if (auto s = activateEdgeGateway(Context::background(), paths); !s && !sitesProblem) {
        sitesProblem = "site files restored but the proxy could not load them: " + s.error().message();
      }
    }
  }

  const Error interrupted{std::string(kInterruptedError)};
  if (record.appInstanceId) {
    RollbackOutcome outcome;
    if (name.empty()) {
      outcome = {false, "invalid application id " + quote(*record.appInstanceId)};
    } else if (auto app = openApplication(paths.stateDir, name); !app) {
      outcome = {false, "could not restore the previous Compose file: " + app.error().message()};
    } else {
      outcome = rollbackCompose(previousFromBytes(*app, name, record.previousCompose));
    }
    if (unfinished != nullptr) *unfinished = outcome.unfinished;
    if (sitesProblem) {
      outcome.rolledBack = false;
      outcome.message += "; " + *sitesProblem;
    }
    return HandlerResult{rollbackResult(layout.path(StateLayout::appCompose(name)), outcome), interrupted};
  }
  ResultMap result = json::Dynamic::object();
  result["rolledBack"] = !sitesProblem.has_value();
  result["rollbackMessage"] = sitesProblem.value_or("previous site files restored");
  return HandlerResult{std::move(result), interrupted};
}

namespace {

std::string jobName(const JobRecord& record) { return "job " + quote(record.jobId); }

// The record as settling last left it: in memory when it could not be written, else on disk. One
// that cannot be read is logged and set aside.
std::optional<JobRecord> currentRecord(const JobJournal& journal, Settlement& settlement, const std::string& name) {
  if (const auto kept = settlement.unsaved.find(name); kept != settlement.unsaved.end()) return kept->second;
  auto record = journal.read(name);
  if (record) return std::move(*record);
  logLine("job record " + journal.path(name) + " cannot be read and is set aside: " + record.error().message());
  if (auto s = journal.setAside(name); !s) {
    logLine(s.error().message());
    settlement.answered.insert(name);
  }
  return std::nullopt;
}

// Writes the record's new state; when that fails it is kept in memory instead (logged once), so
// that what has been done is not done again.
void keep(const JobJournal& journal, Settlement& settlement, const std::string& name, const JobRecord& record) {
  const Status written = journal.write(name, record);
  if (written) {
    settlement.unsaved.erase(name);
    return;
  }
  if (!settlement.unsaved.contains(name)) logLine(jobName(record) + ": " + written.error().message());
  settlement.unsaved[name] = record;
}

// The record has done its work.
void drop(const JobJournal& journal, Settlement& settlement, const std::string& name, const JobRecord& record) {
  settlement.unsaved.erase(name);
  settlement.waiting.erase(name);
  if (auto s = journal.remove(name); !s) {
    logLine(jobName(record) + ": " + s.error().message());
    settlement.answered.insert(name);
  }
}

void rollBackInterrupted(const JobJournal& journal, Settlement& settlement, const std::string& name,
                         JobRecord& record, const Paths& paths) {
  logLine(jobName(record) + " was interrupted by the agent's stop: rolling it back");
  bool unfinished = false;
  const HandlerResult outcome = rollbackRecordedJob(record, paths, &unfinished);
  record.result = encodeResultEnvelope(outcome);
  record.rollbackUnfinished = unfinished;
  keep(journal, settlement, name, record);
}

// A rollback that waited for the Docker Engine: done again once the Engine answers, within the
// bounds of kFinishWithin and kFinishAttempts, then the record goes. Its result was posted already.
void finishRollback(const Context& ctx, const JobJournal& journal, Settlement& settlement, const std::string& name,
                    const JobRecord& record, const Paths& paths, const TimeSource& time) {
  const auto now = time.steadyNow();
  auto [it, fresh] = settlement.waiting.try_emplace(name, Settlement::Waiting{now, now, 0});
  Settlement::Waiting& waiting = it->second;
  if (fresh) logLine(jobName(record) + ": its rollback waits for the Docker Engine to answer again");
  if (ctx.done() || now < waiting.nextLook) return;
  waiting.nextLook = now + kEngineLookEvery;
  if (!engineAnswers(ctx)) {
    if (now - waiting.since < kFinishWithin) return;
    logLine(jobName(record) + ": its rollback is given up: the Docker Engine has not answered for an hour");
    return drop(journal, settlement, name, record);
  }
  const HandlerResult again = rollbackRecordedJob(record, paths);
  const std::string message = again.result->value("rollbackMessage", std::string());
  if (again.result->value("rolledBack", false)) {
    logLine(jobName(record) + ": rollback finished now that the Docker Engine answers: " + message);
    return drop(journal, settlement, name, record);
  }
  if (++waiting.attempts < kFinishAttempts) return;
  logLine(jobName(record) + ": its rollback is given up after " + std::to_string(kFinishAttempts) + " attempts: " + message);
  drop(journal, settlement, name, record);
}

}  // namespace

Status settleJobRecords(const Context& ctx, ControlClient& control, const JobJournal& journal, const Paths& paths,
                        Settlement& settlement, const TimeSource& time) {
  auto names = journal.list();
  if (!names) {
    // Reported once per name set aside below; a journal that cannot be listed at all must not hold
    // up the agent's jobs, so it is logged each time and passed over.
    logLine("job records: " + names.error().message());
    return {};
  }
  for (const std::string& name : *names) {
    if (settlement.answered.contains(name)) continue;
    std::optional<JobRecord> record = currentRecord(journal, settlement, name);
    if (!record) continue;
    if (!record->result) rollBackInterrupted(journal, settlement, name, *record, paths);
    if (!record->resultAnswered) {
      const PostOutcome posted = postJobResult(ctx, control, record->jobId, *record->result);
      if (!posted.answered) return posted.status;
      if (!posted.status) logLine(jobName(*record) + ": " + posted.status.error().message());
      if (!record->rollbackUnfinished) {
        drop(journal, settlement, name, *record);
        continue;
      }
      record->resultAnswered = true;
      keep(journal, settlement, name, *record);
    }
    finishRollback(ctx, journal, settlement, name, *record, paths, time);
  }
  return {};
}

}  // namespace vantorel
