// Trimming, quoting and shortening of outside text.
#include "common/text.h"

#include <gtest/gtest.h>

using namespace vantorel;

TEST(Text, TrimSpace) {
  // Space inside the text is kept, so only the ends may change. Multi-byte spaces count as space
  // only when their UTF-8 sequence is whole: "\xe3\x80" is the start of the ideographic space, yet
  // it stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"\n\nbody\n\n", "body"},
      {" inner  space ", "inner  space"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space and ideographic space
      {"x\xe2\x80\xa8", "x"},              // line separator
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are not space
      {"\xe3\x80", "\xe3\x80"},            // a truncated sequence stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

TEST(Text, TrimASCIIRemovesOnlyASCIIWhiteSpaceAtBothEnds) {
  // The strings with NUL are built with a length of 3, because a plain literal would end at its
  // first NUL and give an empty string. NUL is not white space here, so both stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  eth0: 1 2 \r\n", "eth0: 1 2"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not ASCII
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimASCII(in), want) << quote(in);
}

TEST(Text, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"install_app", R"("install_app")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(NonEmptyLines, TrimsAndDropsBlankLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Lines are trimmed before the empty ones are dropped: "a1\r\n\r\n  b2  \n\tc3" has a second
  // line of only "\r", which vanishes. A last line needs no newline to count, and a final newline
  // adds no empty entry.
  const Case cases[] = {
      {"", {}},
      {"\n\n  \r\n", {}},
      {"abc", {"abc"}},
      {"a1\r\n\r\n  b2  \n\tc3", {"a1", "b2", "c3"}},
      {"x\ny\n", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nonEmptyLines(c.text), c.want) << c.text;
}

TEST(ShortID, KeepsTheFirstTwelveCharacters) {
  // Thirteen characters lose one, twelve stay whole, and shorter or empty ids come back as they
  // are, without padding or an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9f3c1a2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8", "9f3c1a2b4d5e"},
      {"0123456789abc", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},
      {"a0b1c", "a0b1c"},
      {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(shortID(id), want) << id;
}
