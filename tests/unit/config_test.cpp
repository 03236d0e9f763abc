// The credentials file: its exact form, the reading rules, modes, the atomic replacement and the
// credentials a failed save kept beside it.
#include "agent/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/fs.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using vantorel::testing::FailsWith;
using vantorel::testing::modeOf;
using vantorel::testing::TempDir;

namespace {

// Counts the direct children of dir, hidden files included; a subdirectory counts as one and isn't
// entered. The tests use it to catch temporary or kept files that a save left beside config.json.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
}  // namespace

TEST(Credentials, SaveWritesFiveLinesAndLoadsBack) {
  TempDir dir;
  const std::string path = dir / "state/config.json";
  const Credentials cfg{"https://ctl.example/base?a=1&b=<2>", "srv-42", "tok\"en"};
  ASSERT_TRUE(saveConfig(cfg, path));
  // Compared byte for byte, so the two-space indent, the key order and the absence of a newline
  // after the closing brace are all part of the format.
  EXPECT_EQ(TempDir::read(path),
            "{\n"
            "  \"controlUrl\": \"https://ctl.example/base?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"serverId\": \"srv-42\",\n"
            "  \"agentToken\": \"tok\\\"en\"\n"
            "}");
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, cfg);

  // An empty server id is written as "" and loads again.
  ASSERT_TRUE(saveConfig(Credentials{"http://c", "", "t"}, path));
  EXPECT_NE(TempDir::read(path).find("\"serverId\": \"\","), std::string::npos);
  ASSERT_TRUE(loadConfig(path));
  EXPECT_EQ(loadConfig(path)->ServerID, "");
  EXPECT_EQ(entriesIn(dir / "state"), 1u) << "no temporary file may stay behind";
}

TEST(Credentials, ReadingRules) {
  struct Case {
    const char* content;
    // An empty string stands for a failure whose wording is left open, so long as it is not the
    // completeness error; other text must match exactly.
    const char* error;  // nullptr: loads
    Credentials want;
  };
  // The loading rows show that key case doesn't matter, unknown keys are skipped, and a missing or
  // null serverId becomes "". A document of null counts as an empty object, so it fails for
  // completeness, while a wrong type, a second document or a cut-off one fails in decoding.
  const Case cases[] = {
      {R"({"controlUrl":"http://c","agentToken":"t"})", nullptr, {"http://c", "", "t"}},
      {R"({"CONTROLURL":"http://c","ServerId":"s","agenttoken":"t","extra":[1,{}]})", nullptr, {"http://c", "s", "t"}},
      {"\n  {\"controlUrl\":\"http://c\",\"serverId\":null,\"agentToken\":\"t\"}  \n\t", nullptr, {"http://c", "", "t"}},
      {"null", "agent config is incomplete", {}},
      {"{}", "agent config is incomplete", {}},
      {R"({"controlUrl":"http://c"})", "agent config is incomplete", {}},
      {R"({"controlUrl":"http://c","agentToken":""})", "agent config is incomplete", {}},
      {"[]", "", {}},
      {R"({"controlUrl":"http://c","agentToken":7})", "", {}},
      {R"({"controlUrl":"http://c","agentToken":"t"} {})", "", {}},
      {R"({"controlUrl":"http://c","agentToken":"t")", "", {}},
      {"", "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case overwrites the same file, and no config.json.new lies beside it, so a fallback
    // can't hide a failure.
    const std::string path = dir.write("config.json", c.content);
    auto got = loadConfig(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else if (*c.error != '\0') {
      ASSERT_THAT(got, FailsWith(c.error));
    } else {
      // A decoding error, not the completeness check.
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message(), "agent config is incomplete");
      EXPECT_FALSE(got.error().message().empty());
    }
  }
}

TEST(Credentials, MissingFileNamesThePath) {
  TempDir dir;
  auto got = loadConfig(dir / "none.json");
  ASSERT_THAT(got, FailsWith("open " + (dir / "none.json") + ": no such file or directory"));
  // The code as well as the text is checked, so a caller can tell a missing file from a damaged
  // one without parsing the message.
  EXPECT_TRUE(got.error().is(ErrorCode::NotFound));
}

TEST(Credentials, ModesAreExactWhateverTheUmask) {
  // The mask 0277 takes even the owner's write bit: a file created with 0600 would end up 0400, so
  // 0600 holds only if the mode is set regardless of the umask. Directories do follow it: 0700 &
  // ~0277 is 0500.
  for (mode_t mask : {mode_t(0022), mode_t(0077), mode_t(0277)}) {
    TempDir dir;
    mode_t old = umask(mask);
    auto saved = saveConfig(Credentials{"http://c", "s", "t"}, dir / "a/b/config.json");
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // would leave the test on failure.
    umask(old);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(modeOf(dir / "a/b/config.json"), 0600u) << std::oct << mask;
    EXPECT_EQ(modeOf(dir / "a/b"), 0700u & ~mask);
    EXPECT_EQ(modeOf(dir / "a"), 0700u & ~mask);
  }
}

TEST(Credentials, ReplacesAReadableFileWithAPrivateOneAndKeepsTheDirectoryMode) {
  TempDir dir;
  const std::string path = dir.write("state/config.json", "{}");
  // chmod ignores the umask, so the starting modes are exact. The new file must not take over
  // 0644, while a directory that already exists keeps its 0755.
  chmod(path.c_str(), 0644);
  chmod((dir / "state").c_str(), 0755);
  ASSERT_TRUE(saveConfig(Credentials{"http://c", "s", "t"}, path));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "state"), 0755u);
}

TEST(Credentials, FailedWriteLeavesThePreviousFileWhole) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const Credentials old{"http://old", "s1", "t1"};
  ASSERT_TRUE(saveConfig(old, path));

  // Limit the size of files this process may write, so the write of the new file fails part-way.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Growing a file past the limit raises SIGXFSZ, which by default ends the process; ignored, it
  // lets the write fail with EFBIG instead.
  auto prev = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 16 bytes, less than the new document needs. The hard limit stays,
  // since an unprivileged process could not raise it again afterwards.
  rlimit small{16, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = saveConfig(Credentials{"http://new-and-much-longer", "s2", "t2"}, path);
  // The limit is lifted before the signal's old action returns, and both before the assertions, so
  // that no later write in this process hits the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prev);

  // The message names the final path, whatever file the bytes were going to.
  ASSERT_THAT(result, FailsWith("write " + path + ": file too large"));
  auto still = loadConfig(path);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, old);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(Credentials, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // A regular file stands where the parent directory belongs, so the save fails before config.json
  // is opened, and the error names the directory.
  dir.write("blocker", "a file where a directory should be");
  auto result = saveConfig(Credentials{"http://c", "s", "t"}, dir / "blocker/config.json");
  ASSERT_THAT(result, FailsWith("mkdir " + (dir / "blocker") + ": not a directory"));
}

// A save that failed even in place kept the credentials in config.json.new (the token is spent by
// then). They are read whenever config.json itself does not load, whatever is wrong with it; a good
// config.json comes first, and when neither loads the error is config.json's own.
TEST(Credentials, LoadFallsBackToTheKeptCredentials) {
  // These values differ from those in every config.json below, so the loaded credentials tell
  // which file was read.
  const Credentials kept{"http://kept", "srv-kept", "agt-kept"};
  const std::string good = encodeConfig(kept);
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.json
    std::string keptFile;
    std::variant<Credentials, std::string> want;  // the credentials, or the error
  };
  // The first 40 bytes of a document end before its token, so they never load. In "both damaged"
  // either file could have caused the error; the last row settles whose is reported, as only
  // config.json is missing there.
  const Case cases[] = {
      {"missing", std::nullopt, good, kept},
      {"empty", "", good, kept},
      {"cut off", good.substr(0, 40), good, kept},
      // What a reservation that was never written over leaves: the old bytes, then zeros.
      {"zeros after the document", encodeConfig(Credentials{"http://old", "s", "t"}) + std::string(64, '\0'), good, kept},
      {"incomplete", R"({"controlUrl":"http://old"})", good, kept},
      {"a directory", "<dir>", good, kept},
      {"good", encodeConfig(Credentials{"http://file", "srv-file", "agt-file"}), good,
       Credentials{"http://file", "srv-file", "agt-file"}},
      {"both damaged", "", good.substr(0, 40), "unexpected end of JSON input"},
      {"missing, kept one damaged", std::nullopt, "{", "open {dir}/config.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.json";
    // "<dir>" is a marker, not content. With nullopt both branches are passed over, and
    // config.json stays absent.
    if (c.config == "<dir>") {
      std::filesystem::create_directory(path);
    } else if (c.config) {
      dir.write("config.json", *c.config);
    }
    dir.write("config.json.new", c.keptFile);
    auto got = loadConfig(path);
    if (const Credentials* want = std::get_if<Credentials>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
      continue;
    }
    std::string error = std::get<std::string>(c.want);
    // The temporary directory's path is known only at run time, so it replaces the five characters
    // of the placeholder here.
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.path());
    ASSERT_THAT(got, FailsWith(error));
  }
}

TEST(Credentials, AGoodSaveRemovesTheKeptCredentials) {
  TempDir dir;
  const std::string path = dir / "config.json";
  dir.write("config.json.new", encodeConfig(Credentials{"http://kept", "srv-kept", "agt-kept"}));
  const Credentials fresh{"http://c", "s", "t"};
  ASSERT_TRUE(saveConfig(fresh, path));
  // Kept credentials that survived a good save would be outdated, and would be loaded if
  // config.json were damaged later.
  EXPECT_FALSE(std::filesystem::exists(keptPath(path)));
  // The count also covers the literal config.json.new written above, independently of what
  // keptPath returns.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(*loadConfig(path), fresh);
}
