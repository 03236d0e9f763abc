// Tests of the state directory's link-free way down: with the kernel's openat2 and with the walk
// that stands in for it, a link or a file at any component stops the open, and nothing is created
// outside the state directory.
#include "common/state_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::FailsWith;
using testing::modeOf;
using testing::TempDir;
namespace fs = std::filesystem;

// Every directory the agent reaches below the state directory.
const char* const kDirs[] = {"apps/shop", "deployed/apps", "edge/sites", "edge/data"};

// Opens rel below the layout's root the way the agent does, or with the walk alone.
Result<UniqueFd> openBoth(const StateLayout& layout, std::string_view rel, bool create, bool walk) {
  if (!walk) {
    auto d = layout.openDir(rel, create, 0750);
    if (!d) return fail(d.error());
    return std::move(d->fd);
  }
  if (create) fs::create_directories(layout.root());
  UniqueFd root(open(layout.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return detail::walkBelow(std::move(root), rel, create, 0750, layout.path(rel));
}

class StateLayoutWays : public ::testing::TestWithParam<bool> {};

TEST_P(StateLayoutWays, CreatesMissingDirectoriesWithTheirMode) {
  TempDir tmp;
  const StateLayout layout(tmp / "state");
  for (const char* rel : kDirs) {
    SCOPED_TRACE(rel);
    auto d = openBoth(layout, rel, true, GetParam());
    ASSERT_TRUE(d) << d.error().message();
    struct stat st {};
    ASSERT_EQ(fstat(d->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(modeOf(layout.path(rel)), 0750u);
    // Opening again finds the same directory, created or not.
    EXPECT_TRUE(openBoth(layout, rel, false, GetParam()));
  }
  EXPECT_FALSE(openBoth(layout, "apps/other", false, GetParam()));
}

// A link planted at any component of any path (by a container that mounts a part of the tree)
// stops the open with the open error naming the path, and nothing is made where it points.
TEST_P(StateLayoutWays, ALinkAtAnyComponentIsNeverFollowed) {
  for (const char* rel : kDirs) {
    const std::string path(rel);
    for (size_t cut = path.find('/'); ; cut = path.find('/', cut + 1)) {
      const std::string linked = path.substr(0, cut);
      SCOPED_TRACE(path + " with a link at " + linked);
      TempDir tmp;
      const StateLayout layout(tmp / "state");
      fs::create_directories(tmp / "elsewhere");
      TempDir::plantLink(layout.root(), linked, tmp / "elsewhere");
      for (bool create : {false, true}) {
        auto d = openBoth(layout, rel, create, GetParam());
        ASSERT_THAT(d, FailsWith("open " + layout.path(rel) + ": too many levels of symbolic links"));
      }
      EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
      if (cut == std::string::npos) break;
    }
  }
}

TEST_P(StateLayoutWays, AFileInPlaceOfADirectoryIsRefused) {
  TempDir tmp;
  const StateLayout layout(tmp / "state");
  tmp.write("state/edge", "not a directory");
  for (bool create : {false, true}) {
    auto d = openBoth(layout, "edge/sites", create, GetParam());
    ASSERT_THAT(d, FailsWith("open " + layout.path("edge/sites") + ": not a directory"));
  }
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoAndWalk, StateLayoutWays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "OpenDir"; });

TEST(StateLayout, TheRootIsMadeWithItsModeAndOpenedWithoutANameBelowIt) {
  TempDir tmp;
  const StateLayout layout(tmp / "a/state");
  EXPECT_FALSE(layout.openDir(""));
  auto root = layout.openDir("", true);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->path, tmp / "a/state");
  EXPECT_EQ(modeOf(tmp / "a/state"), 0700u);
}

TEST(StateLayout, TheWalkRefusesDotNames) {
  TempDir tmp;
  const StateLayout layout(tmp.path());
  for (const char* rel : {"..", "apps/../..", "apps//x", "."}) {
    SCOPED_TRACE(rel);
    UniqueFd root(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto d = detail::walkBelow(std::move(root), rel, true, 0750, layout.path(rel));
    ASSERT_THAT(d, FailsWith("open " + layout.path(rel) + ": invalid argument"));
  }
}

}  // namespace
}  // namespace vantorel
