// Tests of the /proc/stat, /proc/loadavg and /proc/pressure readers against fixture files.
#include "telemetry/cpu_load_pressure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

using vantorel::testing::TempDir;

const std::string kFixtures = VANTOREL_FIXTURES;

std::string fixture(const std::string& rel) { return kFixtures + "/proc/" + rel; }

struct Source {
  std::optional<std::string> fixturePath;  // a fixture below proc/, or else...
  std::string content;                     // ...this text in a temp file
  std::string path(const TempDir& dir) const {
    return fixturePath ? fixture(*fixturePath) : dir.write("file", content);
  }
};

Source file(std::string rel) { return {std::move(rel), ""}; }
Source text(std::string content) { return {std::nullopt, std::move(content)}; }

TEST(ReadCPU, AcceptedLines) {
  struct Case {
    const char* name;
    Source source;
    CPUState want;
  };
  const std::vector<Case> cases = {
      {"aggregate line followed by per-processor lines", file("stat"),
       {.Total = 10132153ull + 290696 + 3084719 + 46828483 + 16683 + 1234 + 25195 + 5678 + 175628 + 42,
        .Idle = 46828483 + 16683,
        .IOWait = 16683,
        .Steal = 5678,
        .User = 10132153 + 290696,
        .System = 3084719 + 1234 + 25195}},
      {"seven columns: no steal, total of the seven", file("stat-7-columns"),
       {.Total = 4705 + 356 + 584 + 3699 + 23 + 23 + 0,
        .Idle = 3699 + 23,
        .IOWait = 23,
        .Steal = 0,
        .User = 4705 + 356,
        .System = 584 + 23 + 0}},
      {"columns past the tenth are ignored", file("stat-11-columns"),
       {.Total = 1000 + 200 + 300 + 40000 + 50 + 6 + 7 + 8 + 9 + 10,
        .Idle = 40050,
        .IOWait = 50,
        .Steal = 8,
        .User = 1200,
        .System = 313}},
      {"a column that is not a decimal number counts as 0",
       text("cpu  100 x 300 400 -5 600 700 800 9.5 1000\n"),
       {.Total = 100 + 300 + 400 + 600 + 700 + 800 + 1000,
        .Idle = 400,
        .IOWait = 0,
        .Steal = 800,
        .User = 100,
        .System = 300 + 600 + 700}},
      {"tabs and leading blanks separate fields; a first line without line feed counts",
       text(" cpu\t1 2 3 4 5 6 7 8 9 10"),
       {.Total = 55, .Idle = 9, .IOWait = 5, .Steal = 8, .User = 3, .System = 16}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readCPU(c.source.path(dir));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadCPU, Failures) {
  struct Case {
    const char* name;
    Source source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first line is a per-processor line", file("stat-cpu0-first"), "unexpected /proc/stat format"},
      {"label cpu with six columns", file("stat-6-columns"), "unexpected /proc/stat format"},
      {"label in another case", text("CPU  1 2 3 4 5 6 7 8 9 10\n"), "unexpected /proc/stat format"},
      {"label glued to a number", text("cpu1 2 3 4 5 6 7 8 9 10\n"), "unexpected /proc/stat format"},
      {"aggregate line only second", text("\ncpu  1 2 3 4 5 6 7 8 9 10\n"),
       "unexpected /proc/stat format"},
      {"empty file", text(""), "/proc/stat is empty"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readCPU(c.source.path(dir));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }

  // A directory opens but its first read fails.
  auto unreadable = readCPU(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "/proc/stat is empty");

  std::string missing = dir.path() + "/stat";
  auto notThere = readCPU(missing);
  ASSERT_FALSE(notThere.has_value());
  EXPECT_EQ(notThere.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(notThere.error().is(ErrorCode::NotFound));
}

TEST(LoadAverage, Table) {
  struct Case {
    const char* name;
    Source source;
    LoadAverages want;
  };
  const std::vector<Case> cases = {
      {"the usual five fields", file("loadavg"), {0.52, 0.58, 0.59}},
      {"two fields give zeros", file("loadavg-2-fields"), {0, 0, 0}},
      {"exactly three fields, no line feed", text("1.5 2.25 3"), {1.5, 2.25, 3}},
      {"a field that is not a number gives 0, the others stay", text("1.5 abc 3.75 1/2 3\n"),
       {1.5, 0, 3.75}},
      {"empty", text(""), {0, 0, 0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadAverage(c.source.path(dir)), c.want);
  }
  EXPECT_EQ(loadAverage(dir.path() + "/missing"), LoadAverages{});
}

TEST(PressureAverages, Table) {
  struct Case {
    const char* name;
    Source source;
    PressureAverages want;
  };
  const std::vector<Case> cases = {
      {"cpu file with only a some line", file("pressure/cpu"), {1.23, 0}},
      {"memory file with both lines", file("pressure/memory"), {0.52, 0.25}},
      {"io file with both lines", file("pressure/io"), {3.10, 2.75}},
      {"avg60 before avg10", file("pressure/avg60-first"), {4.56, 0.30}},
      {"no avg10 field gives 0", file("pressure/no-avg10"), {0, 0.50}},
      {"a later line with the same label replaces, even with 0",
       text("some avg10=1.00\nfull avg10=2.00\nsome avg10=3.00\nfull avg60=9.00\n"), {3.00, 0}},
      {"only the first avg10 field of a line counts", text("some avg10=1.50 avg10=7.00\n"), {1.50, 0}},
      {"avg10 value that is not a number gives 0", text("some avg10=high\nfull avg10=\n"), {0, 0}},
      {"other labels and fields merely containing avg10 are ignored",
       text("Some avg10=9\ntotal avg10=9\navg10=9 some\nfull xavg10=9 avg10=0.75\n"), {0, 0.75}},
      {"blank lines, carriage returns and no final line feed",
       text("\n  \nsome avg10=0.10 avg60=0\r\n\nfull\tavg10=0.20"), {0.10, 0.20}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pressureAverages(c.source.path(dir)), c.want);
  }
  EXPECT_EQ(pressureAverages(dir.path() + "/missing"), PressureAverages{});
  EXPECT_EQ(pressureAverages(dir.path()), PressureAverages{});
}

TEST(SmallFiles, AFileLargerThanTheReadBufferNeverYieldsACutNumber) {
  // Padding pushes the third field's end past the 512 bytes read: the cut "3.7" must not be used.
  TempDir dir;
  std::string padded = std::string(505, ' ') + "1 2 3.75 1/2 3\n";
  EXPECT_EQ(loadAverage(dir.write("loadavg", padded)), LoadAverages{});
  std::string pressure = "full avg10=0.50\n" + std::string(484, ' ') + "some avg10=1.25\n";
  EXPECT_EQ(pressureAverages(dir.write("pressure", pressure)), (PressureAverages{0, 0.50}));
}

}  // namespace
}  // namespace vantorel
