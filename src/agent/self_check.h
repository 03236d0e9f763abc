// The operator's self-check (`vantorel-agent -check`): live checks of this host and of the control
// server, one line each, then exit status 0 when nothing failed and 1 otherwise. It changes nothing
// on the host and never asks for a job (a job taken here would be lost to the running service); the
// one request it makes is a heartbeat, which the control server takes from the service anyway.
//
// Each line reads
//   VERDICT NAME: FOUND[; REMEDY]
// VERDICT is "ok  ", "warn" or "FAIL" (four columns, so that the names line up), NAME says what was
// checked, FOUND what was found, and REMEDY, mostly on failures, what to do. A check that cannot
// run because an earlier one failed says so as a warning; the others still run. Every check has a
// limit of its own and the whole run at most kSelfCheckLimit, so a hanging peer costs a FAIL line,
// never a hung command.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/paths.h"

namespace vantorel {

struct CheckLine {
  enum Verdict { Ok, Warn, Fail };
  Verdict verdict = Ok;
  std::string name;
  std::string found;
  std::string remedy;  // what to do; empty when there is nothing to do

  bool operator==(const CheckLine&) const = default;
};

inline constexpr std::chrono::seconds kSelfCheckLimit{30};

struct SelfCheckOptions {
  const Paths* paths = &systemPaths();
  const TimeSource* time = &systemTime();
  std::string unit = "vantorel-agent";  // the systemd service
};

// Runs every check in order, writing each line to out as soon as it is known. 0 when no line is a
// FAIL (and out took every line), 1 otherwise.
int runSelfCheck(std::FILE* out, const SelfCheckOptions& options = {});

// ---- The decisions, apart from the checks that gather their input ----

// The line as printed, ending in "\n"; line breaks inside found and remedy become " / ".
std::string formatLine(const CheckLine& line);

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime), as the Date header carries
// it; absent for anything else.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// How far the control server's clock is ahead of this host's (negative: behind): its Date, which
// truncates to the second and so stands for the middle of that second, against the middle of the
// exchange on this host's clock.
std::chrono::milliseconds clockOffset(std::chrono::sys_seconds serverDate, std::chrono::system_clock::time_point sent,
                                      std::chrono::system_clock::time_point answered);

// Within 5 s ok, up to 60 s a warning, beyond that a failure (TLS certificates and tokens with a
// lifetime start to fail).
CheckLine judgeClock(std::chrono::milliseconds offset);

// The state directory's file system as statvfs gives it, counted for an unprivileged user (what df
// calls available): the agent's writes must not depend on the blocks kept for root.
struct DiskFigures {
  std::string path;
  uint64_t availableBytes = 0, totalBytes = 0;
  uint64_t availableInodes = 0, totalInodes = 0;  // totalInodes 0: the file system has no fixed count
};

// Failure below 100 MiB or 1000 inodes available: a credentials save or a job record may fail.
// Warning below 1 GiB or 10% of the space, or 5% of the inodes.
CheckLine judgeDisk(const DiskFigures& disk);

// The service's line from `systemctl is-enabled UNIT` and `systemctl is-active UNIT` (their first
// output lines): not active is a failure, active but not enabled (so not started at boot) a warning.
CheckLine judgeService(const std::string& unit, std::string_view enabled, std::string_view active);

// The major version in `docker compose version`'s output ("Docker Compose version v2.26.1": 2);
// absent when the output names none.
std::optional<int> composeMajorVersion(std::string_view output);

// What to do about a heartbeat that failed with this error: the TLS, proxy, name, connection,
// time-out and refused-token cases each have their own advice. proxy is the proxy the request went
// through ("" for none).
std::string heartbeatRemedy(std::string_view error, bool answered, const std::string& controlURL,
                            const std::string& proxy);

}  // namespace vantorel
