// Rolling back and reporting jobs that the agent's death interrupted.
#include "jobs/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "jobs/edge_proxy.h"
#include "jobs/proc_table.h"
#include "jobs/rollback.h"

namespace vantorel {

namespace {

// The processes below procRoot, other than this one, whose arguments hold "-f FILE" for one of
// files and which have not ended (a zombie has).
std::vector<pid_t> commandsOn(const std::vector<std::string>& files, const std::string& procRoot) {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (const pid_t pid : processIds(procRoot)) {
    if (pid == self) continue;
    auto cmdline = readFile(procRoot + "/" + std::to_string(pid) + "/cmdline", 1u << 20);
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string_view> args;
    for (std::string_view rest = *cmdline; !rest.empty();) {
      const size_t nul = rest.find('\0');
      args.push_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    bool match = false;
    for (size_t i = 0; i + 1 < args.size() && !match; ++i) {
      if (args[i] != "-f") continue;
      for (const std::string& file : files) match = match || args[i + 1] == file;
    }
    if (!match) continue;
    if (const auto st = readProcStat(pid, procRoot); st && st->state == 'Z') continue;
    found.push_back(pid);
  }
  return found;
}

}  // namespace

void endLeftoverCommands(const std::vector<std::string>& composeFiles, const std::string& procRoot,
                         std::chrono::milliseconds limit, const TimeSource& time) {
  if (composeFiles.empty()) return;
  const auto giveUp = time.steadyNow() + limit;
  // No context cuts the pauses short: the rollback that follows must not race what is left.
  for (bool logged = false;; (void)time.sleepUntil(Context::background(), time.steadyNow() + std::chrono::milliseconds(20))) {
    const std::vector<pid_t> left = commandsOn(composeFiles, procRoot);
    if (left.empty() || time.steadyNow() >= giveUp) return;
    for (pid_t pid : left) {
      if (!logged) logLine("ending a docker command left running by the previous agent (process " + std::to_string(pid) + ")");
      // The runner starts every command in a group of its own, which the Compose plug-in shares.
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    logged = true;
  }
}

HandlerResult rollbackRecordedJob(const JobRecord& record, const Paths& paths) {
  const StateLayout layout(paths.stateDir);
  const std::string name = record.appInstanceId ? safePath(*record.appInstanceId) : std::string();
  std::vector<std::string> files;
  if (record.appInstanceId) files.push_back(layout.path(StateLayout::deployedApp(name)));
  if (!record.sites.empty()) {
    files.push_back(layout.path(StateLayout::deployedEdge()));
    files.push_back(paths.gatewayCompose);
  }
  endLeftoverCommands(files);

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

Status settleJobRecords(const Context& ctx, ControlClient& control, const JobJournal& journal, const Paths& paths,
                        std::set<std::string>& answered) {
  auto names = journal.list();
  if (!names) {
    // Reported once per name set aside below; a journal that cannot be listed at all must not hold
    // up the agent's jobs, so it is logged each time and passed over.
    logLine("job records: " + names.error().message());
    return {};
  }
  for (const std::string& name : *names) {
    if (answered.contains(name)) continue;
    auto record = journal.read(name);
    if (!record) {
      logLine("job record " + journal.path(name) + " cannot be read and is set aside: " + record.error().message());
      if (auto s = journal.setAside(name); !s) {
        logLine(s.error().message());
        answered.insert(name);
      }
      continue;
    }
    if (!record->result) {
      logLine("job " + quote(record->jobId) + " was interrupted by the agent's stop: rolling it back");
      const HandlerResult outcome = rollbackRecordedJob(*record, paths);
      record->result = encodeResultEnvelope(outcome);
      if (auto s = journal.write(name, *record); !s) logLine("job " + quote(record->jobId) + ": " + s.error().message());
    }
    const ResultReport report = reportResult(ctx, control, record->jobId, *record->result, /*resultKept=*/true,
                                             [&journal, &name] { return journal.remove(name); });
    if (!report.posted.answered) return report.posted.status;
    if (!report.posted.status) logLine("job " + quote(record->jobId) + ": " + report.posted.status.error().message());
    if (!report.removal) {
      logLine("job " + quote(record->jobId) + ": " + report.removal.error().message());
      answered.insert(name);
    }
  }
  return {};
}

}  // namespace vantorel
