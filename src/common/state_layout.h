// The state directory's layout: every path the agent writes below it and the mode each gets, and the
// one way to reach them. Containers share parts of this tree (an application's directory is its
// Compose project, the edge proxy mounts its sites and data), so a link planted anywhere in it must
// not lead a write or a read outside: every directory is reached from the state directory one name
// at a time, and no link is followed on the way.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vantorel {

// A directory reached without following a link, and the path it stands for in messages.
struct OpenDir {
  UniqueFd fd;
  std::string path;
};

class StateLayout {
 public:
  // The paths and modes, in the order an operator reads them: the state directory, the
  // credentials, the lock that keeps a second agent off the directory, the applications'
  // directories and Compose files, the deployed copies Compose reads, the edge proxy's directories
  // and files, the records of jobs in progress.
  static constexpr mode_t kRootMode = 0700;
  static constexpr mode_t kConfigMode = 0600;
  static constexpr mode_t kLockMode = 0600;
  static constexpr mode_t kAppsDirMode = 0750;
  static constexpr mode_t kComposeMode = 0600;
  static constexpr mode_t kDeployedDirMode = 0700;
  static constexpr mode_t kDeployedMode = 0600;
  static constexpr mode_t kEdgeDirMode = 0750;
  static constexpr mode_t kSiteMode = 0640;
  static constexpr mode_t kEdgeFileMode = 0644;
  static constexpr mode_t kJobsDirMode = 0700;
  static constexpr mode_t kJobRecordMode = 0600;

  explicit StateLayout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // Relative to the root; id and domain are already made safe for a path.
  static std::string configFile() { return "config.json"; }
  static std::string lockFile() { return "agent.lock"; }
  static std::string appDir(std::string_view id) { return "apps/" + std::string(id); }
  static std::string appCompose(std::string_view id) { return appDir(id) + "/compose.yaml"; }
  static std::string deployedAppsDir() { return "deployed/apps"; }
  static std::string deployedApp(std::string_view id) { return deployedAppsDir() + "/" + std::string(id) + ".yaml"; }
  static std::string deployedEdge() { return "deployed/edge.yaml"; }
  static std::string edgeDir() { return "edge"; }
  static std::string sitesDir() { return "edge/sites"; }
  static std::string site(std::string_view domain) { return sitesDir() + "/" + std::string(domain) + ".caddy"; }
  static std::string edgeCaddyfile() { return "edge/Caddyfile"; }
  static std::string edgeCompose() { return "edge/compose.yaml"; }
  static std::string edgeData() { return "edge/data"; }
  static std::string jobsDir() { return "jobs"; }
  static std::string jobRecord(std::string_view name) { return jobsDir() + "/" + std::string(name); }
  // Beside a deployed copy while a job runs: the previous copy, written before the job's first change
  // so that its rollback needs no new space ("deployed/apps/ID.yaml.rollback").
  static constexpr std::string_view kRollbackSuffix = ".rollback";

  // The directory part and the last name of a relative path ("edge/sites/a.caddy": "edge/sites",
  // "a.caddy").
  static std::string dirOf(std::string_view rel);
  static std::string nameOf(std::string_view rel);

  // The absolute path of rel, for messages, results and command lines.
  std::string path(std::string_view rel) const;

  // Opens the directory rel below the root ("" for the root itself) without following a link at
  // any component; with create, missing directories are made with mode (existing ones keep
  // theirs). A link, or anything but a directory, fails with the open error naming the path
  // ("too many levels of symbolic links", "not a directory").
  [[nodiscard]] Result<OpenDir> openDir(std::string_view rel, bool create = false, mode_t mode = 0) const;

 private:
  std::string root_;
};

namespace detail {
// The way down without openat2: one name at a time from root, each opened with O_NOFOLLOW, made with
// mode first when create is set. full names the path in errors.
[[nodiscard]] Result<UniqueFd> walkBelow(UniqueFd root, std::string_view rel, bool create, mode_t mode,
                                         const std::string& full);
}  // namespace detail


}  // namespace vantorel
