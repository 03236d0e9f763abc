// Tests of the JSON wire form: writer escapes, numbers, times, layout, parsing and field binding.
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "support/matchers.h"

namespace vantorel::json {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using vantorel::testing::FailsWith;

// The UTF-8 bytes of U+FFFD, the replacement character. No valid input in the escape cases may
// contain it, because those cases take its presence in the wanted text as the sign of an invalid
// input.
const std::string kFFFD = "\xEF\xBF\xBD";

// appendString writes the surrounding quotes along with the escapes, so the result here is a
// complete JSON string.
std::string written(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

// The writer and the two UTF-8 helpers are run over one table, so their ideas of a valid sequence
// cannot drift apart unnoticed.
TEST(JsonWrite, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  // Each byte that belongs to no valid sequence gives its own U+FFFD: the truncated E2 82 gives
  // two, the surrogate ED A0 80 three. Literals such as "a\x80" "b" are split because b is a hex
  // digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"plain", "hello world", "hello world"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls", "\x01\x0b\x1f"s + '\0', "\\u0001\\u000b\\u001f\\u0000"},
      {"html characters", "<a href=\"x\">&</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"DEL and valid multibyte as-is", "\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
      {"neighbours of the separators stay raw", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"lone continuation byte", "a\x80" "b", "a" + kFFFD + "b"},
      {"truncated 3-byte sequence", "a\xE2\x82", "a" + kFFFD + kFFFD},
      {"truncated sequence before ASCII", "\xE2\x82" "z", kFFFD + kFFFD + "z"},
      {"overlong 2-byte", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong 3-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead byte", "\xF5\x80", kFFFD + kFFFD},
      {"FF byte", "\xFF", kFFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.in), "\"" + c.want + "\"") << c.name;
    // The repair that reading uses follows the same decoding rules.
    const bool valid = c.want.find(kFFFD) == std::string::npos;
    EXPECT_EQ(validUTF8(c.in), valid) << c.name;
    // The invalid cases hold nothing that needs an escape, so the repair equals the written text.
    EXPECT_EQ(toValidUTF8(c.in), valid ? c.in : c.want) << c.name;
  }
}

// Plain digits are wanted for magnitudes from 1e-6 up to but not including 1e21, and an exponent
// outside that range. So 1e-6 reads 0.000001 while 9.99e-7 keeps its exponent, and 1e20 is written
// out while 1e21 is not. Negative zero keeps its sign.
TEST(JsonWrite, Doubles) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {1.2345e-5, "0.000012345"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      // Large values in plain form keep only the shortest digits, then zeros.
      {1.2345678901234568e20, "123456789012345680000"},
      {123456789.125, "123456789.125"},
      {0.1, "0.1"},
      {50.0, "50"},
      {-3.0, "-3"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDouble(c.v), c.want) << c.want;

  Writer w;
  // JSON has no form for NaN or the infinities, so number() writes null for them, which keeps the
  // array well formed and the elements in their places.
  w.beginArray()
      .number(std::numeric_limits<double>::quiet_NaN())
      .number(std::numeric_limits<double>::infinity())
      .number(-std::numeric_limits<double>::infinity())
      .number(2.5)
      .endArray();
  EXPECT_EQ(w.str(), "[null,null,null,2.5]");
}

TEST(JsonWrite, DoublesRoundTrip) {
  // The fixed seed gives the same engine sequence on each run. The distributions are left to the
  // standard library, so the drawn values may differ between platforms.
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int> exponent(-9, 23);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::vector<double> values;
  while (values.size() < 300) {
    // Reinterpreting 64 random bits reaches the whole range of exponents, subnormals included.
    // Patterns that happen to be NaN or infinite are dropped, so a pass adds one or two values and
    // the list may end at 301.
    const double bits = std::bit_cast<double>(rng());
    if (std::isfinite(bits)) values.push_back(bits);
    // Ordinary magnitudes near the plain/exponent boundaries, where most values live.
    values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1));
  }
  for (double v : values) {
    const std::string s = formatDouble(v);
    const double back = std::strtod(s.c_str(), nullptr);
    // Comparing the bits is stricter than ==, which would take 0 and -0 for the same number.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;
    const double mag = std::fabs(v);
    // An exponent must appear exactly when the magnitude is outside [1e-6, 1e21). Zero would break
    // this check, being plain though below 1e-6; the fixed table above covers it instead.
    EXPECT_EQ(s.find('e') != std::string::npos, mag < 1e-6 || mag >= 1e21) << s;
    // A negative exponent has no leading zero: 1e-7, not 1e-07.
    EXPECT_EQ(s.find("e-0"), std::string::npos) << s;
    // Only a plain number with a decimal point is checked for trailing zeros; in 100 or 1e+30 the
    // last zero is significant.
    if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
      EXPECT_NE(s.back(), '0') << s;
    }
  }
}

// The fraction is trimmed of trailing zeros and left out when it is zero: 500ms gives .5, 1ns
// gives all nine digits. Times before 1970 must round down to the second: half a second before the
// epoch is 23:59:59 plus .5, whereas rounding toward zero would land on 00:00:00 with a negative
// fraction.
TEST(JsonWrite, Times) {
  const Time base = sys_days{2024y / May / 1} + 13h + 7min + 42s;
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {base, "2024-05-01T13:07:42Z"},
      {base + 500ms, "2024-05-01T13:07:42.5Z"},
      {base + 123ms, "2024-05-01T13:07:42.123Z"},
      {base + 123456789ns, "2024-05-01T13:07:42.123456789Z"},
      {base + 1ns, "2024-05-01T13:07:42.000000001Z"},
      {Time{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {sys_days{1960y / January / 1} + 0ns, "1960-01-01T00:00:00Z"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s + 999999999ns, "2000-02-29T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.t), c.want);

  // time() adds the quotes itself, so the value is a JSON string in the object.
  Writer w;
  w.beginObject().key("capturedAt").time(base + 500ms).endObject();
  EXPECT_EQ(w.str(), R"({"capturedAt":"2024-05-01T13:07:42.5Z"})");
}

// Both layout tests make the same calls through this function, so only the indent setting can
// explain a difference in their output. The calls never mention commas or colons; the writer has
// to derive them from the nesting. The empty object and array, and the integer extremes, are there
// because they are easy to get wrong.
void writeSample(Writer& w) {
  w.beginObject()
      .key("a")
      .integer(std::numeric_limits<int64_t>::min())
      .key("b")
      .beginArray()
      .string("x")
      .boolean(true)
      .null()
      .beginObject()
      .key("k")
      .boolean(false)
      .endObject()
      .endArray()
      .key("c")
      .beginObject()
      .endObject()
      .key("d")
      .beginArray()
      .endArray()
      .key("e")
      .beginObject()
      .key("f")
      .unsignedInteger(std::numeric_limits<uint64_t>::max())
      .key("g")
      .beginArray()
      .integer(1)
      .endArray()
      .endObject()
      .key("h")
      .number(1.5)
      .endObject();
}

TEST(JsonWrite, CompactLayout) {
  Writer w;
  writeSample(w);
  EXPECT_EQ(w.str(),
            R"({"a":-9223372036854775808,"b":["x",true,null,{"k":false}],"c":{},"d":[],)"
            R"("e":{"f":18446744073709551615,"g":[1]},"h":1.5})");

  // The separator must also be right between two objects in a list, and when the last one is
  // empty.
  Writer list;
  list.beginArray().beginObject().key("a").integer(1).endObject().beginObject().endObject().endArray();
  EXPECT_EQ(list.take(), R"([{"a":1},{}])");
}

// The whitespace inside the raw string is part of the comparison, so its lines must stay at their
// present columns. Empty containers stay on one line as {} and [], and there is no newline after
// the last brace.
TEST(JsonWrite, IndentedLayout) {
  Writer w(2);
  writeSample(w);
  EXPECT_EQ(w.str(), R"({
  "a": -9223372036854775808,
  "b": [
    "x",
    true,
    null,
    {
      "k": false
    }
  ],
  "c": {},
  "d": [],
  "e": {
    "f": 18446744073709551615,
    "g": [
      1
    ]
  },
  "h": 1.5
})");

  // Members come out in the order of the calls, not sorted, and an empty string is still written.
  Writer creds(2);
  creds.beginObject().key("controlUrl").string("https://x").key("agentToken").string("").endObject();
  EXPECT_EQ(creds.str(), "{\n  \"controlUrl\": \"https://x\",\n  \"agentToken\": \"\"\n}");
}

// Keys are compared as bytes, so B (0x42) comes before z (0x7A), and the accented key, which
// starts with 0xC3, comes last. Numbers follow the same rules as number(): 3.0 becomes 3 and
// infinity becomes null.
TEST(JsonWrite, DynamicMapsSortedByKeyBytes) {
  Dynamic d = Dynamic::object();
  d["b"] = 1;
  d["\xC3\xA9"] = "e-acute";  // sorts after every ASCII key
  // nlohmann reads a brace list as an object when each element is a pair that starts with a
  // string, as here.
  d["a"] = {{"z", nullptr}, {"B", 2.5}};
  d["c"] = Dynamic::array({3.0, "x<", false, Dynamic::array(), Dynamic::object()});
  d["u"] = uint64_t{18446744073709551615u};
  d["n"] = std::numeric_limits<double>::infinity();
  Writer w;
  w.value(d);
  // Raw strings do not process escapes, so the two bytes of the accented key stand in an ordinary
  // literal between the raw ones.
  EXPECT_EQ(w.str(), R"({"a":{"B":2.5,"z":null},"b":1,"c":[3,"x\u003c",false,[],{}],"n":null,)"
                     R"("u":18446744073709551615,")" "\xC3\xA9" R"(":"e-acute"})");
}

// parseFirst stops once a value is complete, so 123abc reads as 123. parseOnly accepts nothing but
// whitespace around its value, and even a second well-formed value is refused.
TEST(JsonRead, FirstValueAndTrailingData) {
  auto first = parseFirst(R"({"a":1} trailing garbage {)");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["a"], 1);
  auto number = parseFirst("123abc");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, 123);

  auto only = parseOnly(R"({"a":1} {})");
  ASSERT_FALSE(only.has_value());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(only.error().message().rfind("json: ", 0), 0u) << only.error().message();

  auto spaced = parseOnly(" \n\t{\"a\":[true,null]}\r\n ");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message();
  EXPECT_EQ(spaced->dump(), R"({"a":[true,null]})");

  // Members keep their document order.
  auto ordered = parseOnly(R"({"z":1,"a":2})");
  // The document has z before a, so finding z first shows that the keys were not sorted, unlike in
  // a Dynamic.
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->begin().key(), "z");
}

// No JSON text holds a raw NUL byte, though nlohmann's lexer reads one as the end of the input. A
// strict parse refuses it wherever it is; the first-value parse still stops after a complete
// first value, whatever follows.
TEST(JsonRead, NulBytes) {
  // The texts are std::string built with the s suffix, because a plain C string would end at the
  // NUL under test.
  struct Case {
    std::string text;
    bool strict;
    std::string want;  // the value's dump, or the error
  };
  const std::string afterValue = R"(json: invalid character '\x00' after top-level value)";
  const std::string atStart = R"(json: invalid character '\x00' looking for beginning of value)";
  const std::string inValue = R"(json: invalid character '\x00' before the end of the value)";
  // Inside a string the parser's own refusal says it; "..." ends a wanted prefix.
  const std::string inString = "json: parse error at line 1, column 8: syntax error while parsing value - "
                               "invalid string: control character U+0000 (NUL) must be escaped...";
  // An error ahead of the NUL reads as it does without the NUL.
  const std::string ahead = parseOnly(R"({"a":1} x)").error().message();
  // The wanted error depends on where the NUL stands: before a value, inside an unfinished one, or
  // after a complete one. In the string case it is column 8, counted from 1, since {"a":"x takes
  // the first seven.
  const Case cases[] = {
      {"{\"a\":1}\0garbage"s, true, afterValue},
      {"{\"a\":1} \r\n\0"s, true, afterValue},
      {"12\0"s, true, afterValue},
      {"\0{\"a\":1}"s, true, atStart},
      {" \0"s, true, atStart},
      {"{\"a\":\0}"s, true, inValue},
      {"[1,\0"s, true, inValue},
      {"{\"a\":\"x\0\"}"s, true, inString},
      {"{\"a\":1} x\0"s, true, ahead},

      {"{\"a\":1}\0garbage"s, false, R"({"a":1})"},
      {"{\"a\":1} [trailing \0"s, false, R"({"a":1})"},
      {"[\"\\\"\",12]\0"s, false, R"(["\"",12])"},
      {"\0{}"s, false, atStart},
      {"{\"a\":\"x\0\"}"s, false, inString},
  };
  for (const Case& c : cases) {
    // PrintToString shows the NUL as an escape, so a failing case can be recognised in the output.
    SCOPED_TRACE(::testing::PrintToString(c.text) + (c.strict ? " strict" : " first value"));
    auto r = c.strict ? parseOnly(c.text) : parseFirst(c.text);
    const std::string got = r ? r->dump() : r.error().message();
    // Cutting three characters drops the dots from the wanted text, and the message is cut to the
    // same length, so whatever the parser adds after it is ignored.
    if (c.want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A repeated key keeps its first place and its last value, in small objects and in large ones
// (which are looked up through an index), and in an object nested in a large one.
TEST(JsonRead, RepeatedKeysInObjectsOfEverySize) {
  // The sizes 31, 32 and 33 sit around the point where a switch from scanning to an index is
  // likely to show. A size below 3 would not work, because k1 must be a key that is not repeated.
  for (const std::size_t n : {3u, 31u, 32u, 33u, 5000u}) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // For n = 3 the text is k0, k1, k2, then k0 and k2 again, then new. The repeats add no
    // members, so the object ends with n + 1 = 4 of them.
    text += R"("k0":"last","k)" + std::to_string(n - 1) + R"(":{"x":1,"x":{"y":2},"z":3},"new":null})";
    auto r = parseOnly(text);
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
    ASSERT_EQ(r->size(), n + 1) << n;
    EXPECT_EQ(r->begin().key(), "k0") << n;
    EXPECT_EQ((*r)["k0"], "last") << n;
    EXPECT_EQ((*r)["k1"], 1) << n;
    EXPECT_EQ((*r)["k" + std::to_string(n - 1)].dump(), R"({"x":{"y":2},"z":3})") << n;
    // A repeat that was moved to the end or appended would upset the order; the last member must
    // be the one new key.
    EXPECT_EQ((--r->end()).key(), "new") << n;
  }
}

TEST(JsonRead, Errors) {
  // Each of these texts could still become valid if more input followed, "1." included, so they
  // share one fixed message.
  for (const char* text : {"", "   ", "{\"a\":", "[1,2", "\"abc", "tru", "1."}) {
    // The brace list needs one common type, so parseFirst and parseOnly must keep the same
    // signature for these loops to compile.
    for (auto parser : {parseFirst, parseOnly}) {
      auto r = parser(text);
      ASSERT_THAT(r, FailsWith("unexpected end of JSON input")) << text;
    }
  }
  // These are wrong whatever follows: 1e400, for instance, is beyond the range of a double, and a
  // byte order mark is not skipped. The wording is left open, but a message must start with "json:
  // ", stay on one line and not carry nlohmann's own exception tag.
  for (const char* text : {"{x}", "[1,]", "[1 2]", "1e400", "\"a\x01\"", "\xFF", "nul!", "\xEF\xBB\xBF{}"}) {
    for (auto parser : {parseFirst, parseOnly}) {
      auto r = parser(text);
      ASSERT_FALSE(r.has_value()) << text;
      const std::string& msg = r.error().message();
      EXPECT_EQ(msg.rfind("json: ", 0), 0u) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
      EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    }
  }
}

// The repair applies to keys as well as values, so the member has to be looked up under its
// repaired name.
TEST(JsonRead, InvalidUTF8InsideStringsReadsAsReplacement) {
  auto r = parseOnly("{\"k\xFF\":\"a\xC0\xAF" "b\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["k" + kFFFD], "a" + kFFFD + kFFFD + "b");
}

// A text with invalid bytes is read without a repaired copy of it; it must read exactly as the
// repaired copy does, refusals and their messages included (line, column and last bytes read),
// also when the text already holds every byte that could stand for an invalid one.
TEST(JsonRead, InvalidBytesReadAsTheRepairedTextReads) {
  // Fragments rather than whole documents, so that random joins put invalid bytes inside strings,
  // between tokens, after a backslash and at the end of the text.
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\"a\"", "\"k\":", "1", "-2.5", "true", "nul",
                                " ", "\n", "\\", "\\u00e9", "\\ud800", "\xFF", "\xC3", "\xE2\x82", "\xC3\xA9",
                                "\xEF\xBB\xBF", "\x7F", "~", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\t"};
  const std::string everyStandIn = "\"\x7F~|^`#$%&@!?*=\"";
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1; n must not be 0, as n - 1 would wrap around.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int refused = 0, read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = 1 + pick(12); n > 0; --n) text += pieces[pick(std::size(pieces))];
    if (pick(4) == 0) text = "[" + everyStandIn + "," + text;
    // A text without invalid bytes equals its own repair, so comparing the two would prove
    // nothing.
    if (validUTF8(text)) continue;
    for (const bool strict : {false, true}) {
      auto got = strict ? parseOnly(text) : parseFirst(text);
      // The repaired copy is the reference: same outcome, same value, same message.
      auto want = strict ? parseOnly(toValidUTF8(text)) : parseFirst(toValidUTF8(text));
      ASSERT_EQ(got.has_value(), want.has_value()) << text;
      if (want) {
        ++read;
        EXPECT_EQ(got->dump(), want->dump()) << text;
      } else {
        ++refused;
        EXPECT_EQ(got.error().message(), want.error().message()) << text;
      }
    }
    // The EXPECT checks do not end the test, so this stops at the first bad text instead of
    // reporting thousands.
    if (::testing::Test::HasFailure()) return;
  }
  // These floors keep the test from passing emptily, for example if a change to the pieces made
  // nearly every text refused. A text counts twice, once for each parser.
  EXPECT_GT(read, 100);
  EXPECT_GT(refused, 1000);
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string json;  // the body of a JSON string, between its quotes
    std::string want;
  };
  const Case cases[] = {
      {R"(\ud800)", kFFFD},
      {R"(\uDBFF!)", kFFFD + "!"},
      {R"(\udc00)", kFFFD},
      {R"(a\ud800\u0041b)", "a" + kFFFD + "Ab"},
      {R"(\ud800\ud800\udc00)", kFFFD + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      // Escaped backslashes: the text \ud800 itself, not an escape.
      {R"(\\ud800)", R"(\ud800)"},
      {R"(\\\ud800)", "\\" + kFFFD},
      {R"(\ud800\n)", kFFFD + "\n"},
  };
  for (const Case& c : cases) {
    for (auto parser : {parseFirst, parseOnly}) {
      // The same body serves as key and as value. The text is a temporary that is gone by the next
      // statement, so the parsed result must own its strings.
      auto r = parser("{\"k" + c.json + "\":[\"" + c.json + "\"]}");
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->begin().key(), "k" + c.want) << c.json;
      EXPECT_EQ((*r)["k" + c.want][0], c.want) << c.json;
    }
  }
  // Outside strings an escape is still a syntax error.
  EXPECT_FALSE(parseOnly(R"([1,\ud800])").has_value());
}

// The limit is exact: 1000 nested arrays are accepted and 1001 refused. It guards the recursive
// walks over a parsed value, which would otherwise use stack in proportion to the input.
TEST(JsonRead, NestingDepth) {
  const std::string deep(100000, '[');
  for (auto parser : {parseFirst, parseOnly}) {
    // The text is also unfinished, yet the depth must be what gets reported, which means the
    // parser gives up before it reaches the end.
    auto r = parser(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("nesting"), std::string::npos) << r.error().message();
    auto closed = parser(deep + std::string(deep.size(), ']'));
    ASSERT_FALSE(closed.has_value());
  }

  // The deepest accepted document survives every tree walk.
  const std::size_t depth = 1000;
  const std::string ok = std::string(depth, '[') + "1" + std::string(depth, ']');
  auto r = parseOnly(ok);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Writer w;
  w.value(toDynamic(*r));
  EXPECT_EQ(w.str(), ok);
  EXPECT_FALSE(parseOnly("[" + ok + "]").has_value());
}

TEST(JsonRead, ToDynamicMakesEveryNumberADouble) {
  auto r = parseOnly(R"({"z":1,"a":[-2,18446744073709551615,1.5,"s",null,{"y":true,"x":false}]})");
  ASSERT_TRUE(r.has_value());
  const Dynamic d = toDynamic(*r);
  EXPECT_TRUE(d["z"].is_number_float());
  EXPECT_TRUE(d["a"][0].is_number_float());
  EXPECT_TRUE(d["a"][1].is_number_float());
  // 2^64 - 1 has no exact double and rounds to 2^64; the literal on the right rounds in the same
  // way. The writer then prints the shortest digits padded with zeros, 18446744073709552000.
  EXPECT_EQ(d["a"][1].get<double>(), 18446744073709551615.0);
  Writer w;
  w.value(d);
  EXPECT_EQ(w.str(), R"({"a":[-2,18446744073709552000,1.5,"s",null,{"x":false,"y":true}],"z":1})");
}

// agentToken and count start at unusual values so that a field left alone can be told from one set
// to empty or zero. name and Name differ only in case, which lets the tests separate an exact
// match from a folded one. The cases use designated initializers, so they must follow the order of
// declaration.
struct Rec {
  std::string agentToken = "keep";
  std::string name = "";
  std::string Name = "";
  std::string kind = "";
  int64_t count = -7;
  uint64_t size = 0;
  double ratio = 0;
  bool on = false;
  bool operator==(const Rec&) const = default;
};

// The fields refer to the members of rec, so rec may already be changed when an error is returned.
// Their order matters: a key such as NAME, with no exact match, goes to the first field that
// matches when case is ignored, and name is listed before Name.
Status decodeRec(std::string_view text, Rec& rec) {
  auto doc = parseOnly(text);
  if (!doc) return fail(doc.error());
  const Field fields[] = {
      textField("agentToken", rec.agentToken), textField("name", rec.name), textField("Name", rec.Name),
      textField("kind", rec.kind),             int64Field("count", rec.count), uint64Field("size", rec.size),
      doubleField("ratio", rec.ratio),         boolField("on", rec.on),
  };
  return decodeObject(*doc, "Config", fields);
}

TEST(JsonDecode, Fields) {
  struct Case {
    const char* name;
    const char* json;
    Rec want;
    const char* err = "";  // expected error message, empty for success
  };
  // Case folding reaches beyond ASCII for just two characters here: the Kelvin sign matches k and
  // the long s matches s. Integer fields go by how a number is written, so 1e3 and 2.0 are refused
  // though they are whole, and the messages show them as 1000 and 2.
  const Case cases[] = {
      {"exact keys", R"({"agentToken":"t","count":-5,"size":5,"ratio":0.25,"on":true})",
       {.agentToken = "t", .count = -5, .size = 5, .ratio = 0.25, .on = true}},
      {"case-insensitive key", R"({"AGENTTOKEN":"t","Count":3})", {.agentToken = "t", .count = 3}},
      {"kelvin sign and long s fold", "{\"\xE2\x84\xAAind\":\"k\",\"\xC5\xBFize\":9}", {.kind = "k", .size = 9}},
      {"other non-ASCII does not fold", "{\"\xC3\x8Aind\":\"k\"}", {}},
      {"exact preferred over folded", R"({"Name":"upper","name":"lower"})", {.name = "lower", .Name = "upper"}},
      {"folded goes to the first field", R"({"NAME":"x"})", {.name = "x"}},
      {"unknown members ignored", R"({"other":1,"nested":{"a":[1,{"b":null}]}})", {}},
      {"null member leaves field", R"({"agentToken":null,"count":null})", {}},
      {"later member overwrites", R"({"count":1,"COUNT":2})", {.count = 2}},
      {"null document", "null", {}},
      {"int64 range", R"({"count":9223372036854775807,"size":18446744073709551615})",
       {.count = 9223372036854775807, .size = 18446744073709551615u}},
      {"double from integer", R"({"ratio":7})", {.ratio = 7}},
      {"wrong type", R"({"agentToken":5})", {}, R"(json: cannot decode number 5 into field "agentToken" of type string)"},
      {"wrong type keeps decoding others", R"({"count":"3","on":true})", {.on = true},
       R"(json: cannot decode string into field "count" of type int64)"},
      {"array document", "[1]", {}, "json: cannot decode array into Config"},
      {"string document", "\"x\"", {}, "json: cannot decode string into Config"},
      {"int64 given 1.5", R"({"count":1.5})", {}, R"(json: cannot decode number 1.5 into field "count" of type int64)"},
      {"int64 given 1e3", R"({"count":1e3})", {}, R"(json: cannot decode number 1000 into field "count" of type int64)"},
      {"int64 beyond range", R"({"count":9223372036854775808})", {},
       R"(json: cannot decode number 9223372036854775808 into field "count" of type int64)"},
      {"uint64 given -1", R"({"size":-1})", {}, R"(json: cannot decode number -1 into field "size" of type uint64)"},
      {"uint64 given 2.0", R"({"size":2.0})", {}, R"(json: cannot decode number 2 into field "size" of type uint64)"},
      {"double given text", R"({"ratio":"1"})", {}, R"(json: cannot decode string into field "ratio" of type double)"},
      {"bool given text", R"({"on":"true"})", {}, R"(json: cannot decode string into field "on" of type bool)"},
      {"text given object", R"({"name":{}})", {}, R"(json: cannot decode object into field "name" of type string)"},
  };
  for (const Case& c : cases) {
    Rec rec;
    Status s = decodeRec(c.json, rec);
    // The text streamed after a check is evaluated only when that check fails, so error() is not
    // called on a success.
    if (*c.err == '\0') {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_THAT(s, FailsWith(c.err)) << c.name;
    }
    // Compared after failures too: a member of the wrong type leaves its own field as it was,
    // while the others are still decoded. With {"count":"3","on":true}, count stays -7 and on
    // becomes true.
    EXPECT_TRUE(rec == c.want) << c.name;
  }
}

// The parser keeps unsigned, signed and fractional numbers as separate types, but messages call
// them all "number".
TEST(JsonDecode, KindNames) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("s")", "string"}, {"1", "number"},  {"-1", "number"}, {"1.5", "number"}, {"{}", "object"},
      {"[]", "array"},      {"true", "bool"}, {"null", "null"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parseOnly(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(kindName(*v), want) << text;
  }
}

// Jobs and handler results are copied (a job handed to a handler table, a result kept for a retry):
// a copy must own its own value, and an empty box must stay empty through copies and moves.
TEST(JsonBox, CopiesOwnTheirValueAndEmptinessCarriesOver) {
  Box original = Dynamic{{"composePath", "/a"}, {"ports", {80.0}}};
  Box copy = original;
  (*copy)["composePath"] = "/b";
  // Changing one member and removing another would both show in the original if the two boxes
  // shared a value.
  copy->erase("ports");
  EXPECT_EQ(*original, (Dynamic{{"composePath", "/a"}, {"ports", {80.0}}}));
  EXPECT_EQ(*copy, (Dynamic{{"composePath", "/b"}}));

  Box assigned = Dynamic("x");
  // The target already holds a value, so this checks that assignment replaces it, which a copy
  // construction would not show.
  assigned = original;
  (*original)["composePath"] = "/c";
  EXPECT_EQ((*assigned)["composePath"], "/a");
  const Box& self = assigned;
  // Assigning a box to itself must keep the value; an assignment that released the old value
  // before copying would lose it.
  assigned = self;
  ASSERT_TRUE(assigned);
  EXPECT_EQ((*assigned)["composePath"], "/a");

  const Box none = std::nullopt;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Box(none));
  // Assigning an empty box clears the value held before.
  assigned = none;
  EXPECT_FALSE(assigned);
  EXPECT_FALSE(Box());

  Box moved = std::move(copy);
  EXPECT_EQ(*moved, (Dynamic{{"composePath", "/b"}}));
  EXPECT_FALSE(copy);  // a moved-from box holds nothing

  // Box::object() holds an empty object, which is not the same as an empty box.
  EXPECT_EQ(*Box::object(), Dynamic::object());
}

}  // namespace
}  // namespace vantorel::json
