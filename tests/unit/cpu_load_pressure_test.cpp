// Tests of the /proc/stat, /proc/loadavg and /proc/pressure parsers on fixture texts and one-off
// texts, and of their readers against fixture roots and temp dirs.
#include "telemetry/cpu_load_pressure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using vantorel::testing::FailsWith;
using vantorel::testing::fixturePath;
using vantorel::testing::fixtureText;
using vantorel::testing::TempDir;

// Checks the text parsers through tables of input and expected value, then their readers, which
// take a root directory in place of /proc and look for stat, loadavg or pressure/<resource> below
// it. CPU parsing and reading return a result that can hold an error, so those tests check for a
// value before using it. Load and pressure return plain structs in which missing or unreadable
// input shows as zeros. Parsers see the whole text while readers work through a bounded buffer, so
// a few tests feed both the same content to show where they agree or differ.
std::string text(std::string content) { return content; }

TEST(ParseCPU, AcceptedLines) {
  struct Case {
    const char* name;
    std::string text;
    CPUState want;
  };
  // The expected sums follow the column order user, nice, system, idle, iowait, irq, softirq,
  // steal, guest, guest_nice. Idle includes iowait, System includes irq and softirq, and Total
  // adds up to ten columns, guest ones included, though User leaves those out. For the values 1 to
  // 10 that gives Idle 4+5=9, System 3+6+7=16, User 1+2=3 and Total 55.
  const std::vector<Case> cases = {
      {"aggregate line followed by per-processor lines", fixtureText("proc/host/stat"),
       {.Total = 10132153ull + 290696 + 3084719 + 46828483 + 16683 + 1234 + 25195 + 5678 + 175628 + 42,
        .Idle = 46828483 + 16683,
        .IOWait = 16683,
        .Steal = 5678,
        .User = 10132153 + 290696,
        .System = 3084719 + 1234 + 25195}},
      {"seven columns: no steal, total of the seven", fixtureText("proc/stat-7-columns/stat"),
       {.Total = 4705 + 356 + 584 + 3699 + 23 + 23 + 0,
        .Idle = 3699 + 23,
        .IOWait = 23,
        .Steal = 0,
        .User = 4705 + 356,
        .System = 584 + 23 + 0}},
      {"columns past the tenth are ignored", fixtureText("proc/stat-11-columns/stat"),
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCPU(c.text);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadCPU, ReadsStatBelowTheRoot) {
  auto got = readCPU(fixturePath("proc/host"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *parseCPU(fixtureText("proc/host/stat")));
  // A literal from the fixture, because the comparison above would also hold if parser and reader
  // shared a mistake.
  EXPECT_EQ(got->Steal, 5678u);

  // A first line too long for the reader's buffer is skipped, from text as from the file.
  TempDir root;
  // The first line is 65540 characters and starts like a valid label, so the expected values can
  // come from the second line alone.
  const std::string longFirst = "cpu " + std::string(64 * 1024, '1') + "\ncpu  1 2 3 4 5 6 7 8 9 10\n";
  root.write("stat", longFirst);
  auto fromFile = readCPU(root.path());
  auto fromText = parseCPU(longFirst);
  ASSERT_TRUE(fromFile.has_value() && fromText.has_value());
  EXPECT_EQ(*fromFile, *fromText);
  // 1+2+...+10 = 55 shows that the second line was used; equality alone would not tell which line
  // both took.
  EXPECT_EQ(fromFile->Total, 55u);
}

TEST(ParseCPU, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Seven columns are the minimum: six fail here, seven pass in AcceptedLines. An empty first line
  // is an error and is not passed over in favour of the next, unlike an overlong one. Text with no
  // line at all has its own message.
  const std::vector<Case> cases = {
      {"first line is a per-processor line", fixtureText("proc/stat-cpu0-first/stat"), "unexpected /proc/stat format"},
      {"label cpu with six columns", fixtureText("proc/stat-6-columns/stat"), "unexpected /proc/stat format"},
      {"label in another case", text("CPU  1 2 3 4 5 6 7 8 9 10\n"), "unexpected /proc/stat format"},
      {"label glued to a number", text("cpu1 2 3 4 5 6 7 8 9 10\n"), "unexpected /proc/stat format"},
      {"aggregate line only second", text("\ncpu  1 2 3 4 5 6 7 8 9 10\n"),
       "unexpected /proc/stat format"},
      {"empty file", text(""), "/proc/stat is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCPU(c.text);
    ASSERT_THAT(got, FailsWith(c.want));
  }
}

TEST(ReadCPU, Failures) {
  // A directory opens but its first read fails.
  TempDir dir;
  std::filesystem::create_directory(dir / "stat");
  auto unreadable = readCPU(dir.path());
  // A failed read ends in the same error as an empty file, so this message does not prove that the
  // file had no content.
  ASSERT_THAT(unreadable, FailsWith("/proc/stat is empty"));

  TempDir empty;
  // The open error names the path really tried, below the given root, whereas the format and empty
  // errors say /proc/stat whatever the root.
  std::string missing = empty.path() + "/stat";
  auto notThere = readCPU(empty.path());
  ASSERT_THAT(notThere, FailsWith("open " + missing + ": no such file or directory"));
  EXPECT_TRUE(notThere.error().is(ErrorCode::NotFound));
}

TEST(ParseLoadAverage, Table) {
  struct Case {
    const char* name;
    std::string text;
    LoadAverages want;
  };
  // Fewer than three fields void the whole result, even when those present are numbers. With three
  // or more, a bad field zeroes its own slot alone, as in "1.5 abc 3.75" giving 1.5, 0, 3.75.
  const std::vector<Case> cases = {
      {"the usual five fields", fixtureText("proc/host/loadavg"), {0.52, 0.58, 0.59}},
      {"two fields give zeros", fixtureText("proc/loadavg-2-fields/loadavg"), {0, 0, 0}},
      {"exactly three fields, no line feed", text("1.5 2.25 3"), {1.5, 2.25, 3}},
      {"a field that is not a number gives 0, the others stay", text("1.5 abc 3.75 1/2 3\n"),
       {1.5, 0, 3.75}},
      {"empty", text(""), {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLoadAverage(c.text), c.want);
  }
}

TEST(LoadAverage, ReadsLoadavgBelowTheRoot) {
  EXPECT_EQ(loadAverage(fixturePath("proc/host")), (LoadAverages{0.52, 0.58, 0.59}));
  // Too few fields and, below, a missing file give the same zeros, so a caller cannot tell them
  // from an idle machine.
  EXPECT_EQ(loadAverage(fixturePath("proc/loadavg-2-fields")), LoadAverages{});
  TempDir dir;
  EXPECT_EQ(loadAverage(dir.path()), LoadAverages{}) << "no loadavg";
}

TEST(ParsePressureAverages, Table) {
  struct Case {
    const char* name;
    std::string text;
    PressureAverages want;
  };
  // The expected pair is the some value, then the full value. The first word of a line picks the
  // slot and its first avg10 field fills it, with 0 if there is none. In the replacement case some
  // goes 1.00 to 3.00, while full goes 2.00 to 0 because its later line has just avg60.
  const std::vector<Case> cases = {
      {"cpu file with only a some line", fixtureText("proc/host/pressure/cpu"), {1.23, 0}},
      {"memory file with both lines", fixtureText("proc/host/pressure/memory"), {0.52, 0.25}},
      {"io file with both lines", fixtureText("proc/host/pressure/io"), {3.10, 2.75}},
      {"avg60 before avg10", fixtureText("proc/pressure-avg60-first/pressure/cpu"), {4.56, 0.30}},
      {"no avg10 field gives 0", fixtureText("proc/pressure-no-avg10/pressure/cpu"), {0, 0.50}},
      {"a later line with the same label replaces, even with 0",
       text("some avg10=1.00\nfull avg10=2.00\nsome avg10=3.00\nfull avg60=9.00\n"), {3.00, 0}},
      {"only the first avg10 field of a line counts", text("some avg10=1.50 avg10=7.00\n"), {1.50, 0}},
      {"avg10 value that is not a number gives 0", text("some avg10=high\nfull avg10=\n"), {0, 0}},
      {"other labels and fields merely containing avg10 are ignored",
       text("Some avg10=9\ntotal avg10=9\navg10=9 some\nfull xavg10=9 avg10=0.75\n"), {0, 0.75}},
      {"blank lines, carriage returns and no final line feed",
       text("\n  \nsome avg10=0.10 avg60=0\r\n\nfull\tavg10=0.20"), {0.10, 0.20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePressureAverages(c.text), c.want);
  }
}

TEST(PressureAverages, ReadsEachResourceBelowTheRoot) {
  const std::string host = fixturePath("proc/host");
  // The three fixture files hold different averages, so a resource mapped to the wrong file would
  // show up.
  EXPECT_EQ(pressureAverages(PressureResource::CPU, host), (PressureAverages{1.23, 0}));
  EXPECT_EQ(pressureAverages(PressureResource::Memory, host), (PressureAverages{0.52, 0.25}));
  EXPECT_EQ(pressureAverages(PressureResource::IO, host), (PressureAverages{3.10, 2.75}));
  EXPECT_EQ(pressureAverages(PressureResource::CPU, fixturePath("proc/pressure-no-avg10")), (PressureAverages{0, 0.50}));

  TempDir dir;
  EXPECT_EQ(pressureAverages(PressureResource::IO, dir.path()), PressureAverages{}) << "no pressure directory";
  // Creates the missing parent too; a directory in place of the memory file must read as zeros.
  std::filesystem::create_directories(dir / "pressure/memory");
  EXPECT_EQ(pressureAverages(PressureResource::Memory, dir.path()), PressureAverages{}) << "a directory";
}

TEST(SmallFiles, AFileLargerThanTheReadBufferNeverYieldsACutNumber) {
  // Padding pushes the third field's end past the 512 bytes read: the cut "3.7" must not be used.
  // The parsers, given the whole text, read it all.
  TempDir dir;
  // The 1 sits at offset 505 and the 7 at 511, the last byte read, so the final 5 is lost. The
  // expected zeros match the rule for fewer than three whole fields.
  std::string padded = std::string(505, ' ') + "1 2 3.75 1/2 3\n";
  dir.write("loadavg", padded);
  EXPECT_EQ(loadAverage(dir.path()), LoadAverages{});
  EXPECT_EQ(parseLoadAverage(padded), (LoadAverages{1, 2, 3.75}));
  // The first line takes 16 bytes and the padding 484, so "some" starts at offset 500 and the read
  // ends after "avg10=1". Using that would report 1 for 1.25; the reader gives 0 for some and
  // keeps 0.50 from the complete full line.
  std::string pressure = "full avg10=0.50\n" + std::string(484, ' ') + "some avg10=1.25\n";
  dir.write("pressure/cpu", pressure);
  EXPECT_EQ(pressureAverages(PressureResource::CPU, dir.path()), (PressureAverages{0, 0.50}));
  EXPECT_EQ(parsePressureAverages(pressure), (PressureAverages{1.25, 0.50}));
}

}  // namespace
}  // namespace vantorel
