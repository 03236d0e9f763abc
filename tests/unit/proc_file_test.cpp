// Tests of the in-place kernel file reading helpers: block line reader, field splitter, parsers.
#include "telemetry/proc_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace vantorel::proc {
namespace {

using vantorel::testing::TempDir;

// Drains the reader. Each line is copied into a string of its own, so the result stays valid once
// the reader has moved on or is gone.
std::vector<std::string> linesOf(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  return lines;
}

// The result does not tell a file that failed to open from an empty one: both give no lines.
// OpenAndReadFailures checks ok() and error() for that.
std::vector<std::string> readLines(const std::string& path) {
  LineReader reader(path.c_str());
  return linesOf(reader);
}

std::vector<std::string> textLines(std::string_view text) {
  LineReader reader(TextSource{text});
  EXPECT_TRUE(reader.ok());
  return linesOf(reader);
}

TEST(LineReader, EveryLineOfALargeFileComesBackIntactAcrossBlocks) {
  // Lengths vary (0 to 300 bytes) so line ends fall at every offset of the 64 KiB blocks.
  std::vector<std::string> want;
  std::string content;
  for (int i = 0; i < 200000; ++i) {
    // The filler length jumps about as i grows: i = 1 gives 7919 % 300 = 119 letters b, i = 2
    // gives 238 letters c. The largest product, 199999 * 7919, is about 1.58 billion and still
    // fits a 32-bit int.
    std::string line = std::to_string(i) + ":" + std::string((i * 7919) % 300, static_cast<char>('a' + i % 26));
    if (i % 1000 == 0) line.clear();
    content += line;
    content += '\n';
    want.push_back(std::move(line));
  }
  TempDir dir;
  std::vector<std::string> got = readLines(dir.write("big", content));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "line " << i;
  }
  EXPECT_TRUE(textLines(content) == want) << "the same text in memory";
}

TEST(LineReader, Table) {
  const std::string max(64 * 1024 - 1, 'm');  // with its line feed exactly fills the buffer
  const std::string over(64 * 1024, 'o');
  // 204800 bytes, three full blocks of 65536 and 8192 more, so the skipping has to carry on from
  // one block to the next.
  const std::string huge(200 * 1024, 'h');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"final line feed adds no empty line", "a\n", {"a"}},
      {"empty lines are lines", "\n\nx\n\n", {"", "", "x", ""}},
      {"carriage return is kept", "a\r\nb\r\n", {"a\r", "b\r"}},
      {"only an unterminated line", "cpu 1 2 3", {"cpu 1 2 3"}},
      {"a line that exactly fills the buffer is kept", "a\n" + max + "\nb\n", {"a", max, "b"}},
      {"a line one byte longer is skipped", "a\n" + over + "\nb\n", {"a", "b"}},
      {"a line spanning several blocks is skipped", huge + "\nb\nc", {"b", "c"}},
      {"an over-long unterminated last line is skipped", "a\n" + huge, {"a"}},
      {"over-long lines back to back", over + "\n" + huge + "\n" + "z\n", {"z"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLines(dir.write("f", c.content)), c.want);
    EXPECT_EQ(textLines(c.content), c.want) << "the same text in memory";
  }
}

TEST(LineReader, OpenAndReadFailures) {
  TempDir dir;
  LineReader missing((dir.path() + "/missing").c_str());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  std::string_view line;
  EXPECT_FALSE(missing.next(line));

  // A directory opens but cannot be read: no lines, and no crash on repeated calls.
  LineReader directory(dir.path().c_str());
  // ok() tells only that the open went through; the failing read shows up as next() returning
  // false, just like the end of a file.
  EXPECT_TRUE(directory.ok());
  EXPECT_FALSE(directory.next(line));
  EXPECT_FALSE(directory.next(line));
}

TEST(ReadSmall, ReadsWholeOrAPrefixAndReportsFailures) {
  TempDir dir;
  // Eight bytes: the 4-byte file fits whole and the 10-byte one is cut after "7". A cut still
  // returns true, so a caller cannot tell it from a file of exactly 8 bytes by the result.
  char buf[8];
  std::string_view out;
  ASSERT_TRUE(readSmall(dir.write("small", "1 2\n").c_str(), buf, sizeof buf, out));
  EXPECT_EQ(out, "1 2\n");
  ASSERT_TRUE(readSmall(dir.write("large", "0123456789").c_str(), buf, sizeof buf, out));
  EXPECT_EQ(out, "01234567");
  ASSERT_TRUE(readSmall(dir.write("empty", "").c_str(), buf, sizeof buf, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(readSmall((dir.path() + "/missing").c_str(), buf, sizeof buf, out));
  EXPECT_FALSE(readSmall(dir.path().c_str(), buf, sizeof buf, out));
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"one", {"one"}},
      {"  cpu  1\t2 \r\n", {"cpu", "1", "2"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"eth0:123 4", {"eth0:123", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Fields fields(c.text);
    std::vector<std::string_view> got;
    std::string_view f;
    while (fields.next(f)) got.push_back(f);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(fields.next(f));  // stays exhausted
  }
}

// Zero is both a value and the answer for rejected input, so a caller cannot tell them apart. The
// whole view has to be digits: a sign, a blank or a trailing letter gives 0, not the number beside
// it.
TEST(ParseU64, Table) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"123", 123},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},  // beyond 64 bits
      {"", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12x", 0},
      {"0x10", 0},
      {"1.5", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseU64(c.in), c.want) << '"' << c.in << '"';
  }
}

// As with parseU64, input that is not wholly a number gives 0. One leading plus is taken, but not
// a second sign after it: "+1.5" is 1.5 and "+-1" is 0.
TEST(ParseDouble, Table) {
  struct Case {
    std::string_view in;
    double want;
  };
  const std::vector<Case> cases = {
      {"0.52", 0.52},
      {"12345.67", 12345.67},
      {"0", 0},
      {"7", 7},
      {".5", 0.5},
      {"5.", 5},
      {"+1.5", 1.5},
      {"-2.25", -2.25},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"inf", INFINITY},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"--1", 0},
      {"abc", 0},
      {"1.5x", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1,5", 0},
  };
  for (const auto& c : cases) {
    // Exact comparison: the parser has to round to the same double as the compiler does for the
    // literal, as in 0.52.
    EXPECT_EQ(parseDouble(c.in), c.want) << '"' << c.in << '"';
  }
  // NaN is unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(parseDouble("nan")));
}

}  // namespace
}  // namespace vantorel::proc
