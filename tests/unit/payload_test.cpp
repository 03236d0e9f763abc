// The payload readers: default texts, lenient integers, and integer/route/probe lists from payloads.
#include "jobs/payload.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json_reader.h"

using namespace vantorel;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A value as a payload holds it: parsed from JSON text, every number a double.
json::Dynamic dyn(std::string_view text) {
  auto parsed = json::parseOnly(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? json::toDynamic(*parsed) : json::Dynamic();
}

// A payload with one member "k" holding the JSON value text.
Payload withK(std::string_view valueText) { return dyn("{\"k\":" + std::string(valueText) + "}"); }

}  // namespace

TEST(DefaultText, NumbersTakeShortestFormWithExponentOutsideMinus4To6) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {42, "42"},
      {2.5, "2.5"},
      {-3, "-3"},
      {12, "12"},
      {0, "0"},
      {-0.0, "-0"},
      {999999, "999999"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {123456.7, "123456.7"},
      {-1234567.5, "-1.2345675e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {-0.00012, "-0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultText(json::Dynamic(c.v)), c.want) << c.want;
  }
  // Integer kinds print as the doubles they stand for.
  EXPECT_EQ(defaultText(json::Dynamic(int64_t{1000000})), "1e+06");
  EXPECT_EQ(defaultText(json::Dynamic(int64_t{-7})), "-7");
  EXPECT_EQ(defaultText(json::Dynamic(uint64_t{42})), "42");
}

TEST(DefaultText, OtherKindsAndNesting) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"([1,"a",true,null,[2],{"k":"v"}])", "[1 a true <nil> [2] map[k:v]]"},
      {R"({"b":["x","y"],"a":1})", "map[a:1 b:[x y]]"},
      {R"({"z":null,"B":{"y":2.5,"x":[]},"a b":"c d"})", "map[B:map[x:[] y:2.5] a b:c d z:<nil>]"},
      {"[1000000,0.00001]", "[1e+06 1e-05]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultText(dyn(c.json)), c.want) << c.json;
  }
}

TEST(StringValue, MissingIsEmptyPresentIsDefaultText) {
  const Payload p = dyn(R"({"name":"web","n":12,"big":1000000,"nil":null,"list":["a",1]})");
  EXPECT_EQ(stringValue(p, "missing"), "");
  EXPECT_EQ(stringValue(p, "nil"), "<nil>");
  EXPECT_EQ(stringValue(p, "name"), "web");
  EXPECT_EQ(stringValue(p, "n"), "12");
  EXPECT_EQ(stringValue(p, "big"), "1e+06");
  EXPECT_EQ(stringValue(p, "list"), "[a 1]");
  EXPECT_EQ(stringValue(p, "NAME"), "");  // keys are exact
  // Nothing to look up in a payload that is not an object.
  EXPECT_EQ(stringValue(json::Dynamic(), "name"), "");
  EXPECT_EQ(stringValue(dyn(R"(["name"])"), "name"), "");
}

TEST(IntValue, NumbersTruncateAndTextsParseStrictly) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"3.99", 3},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0.5", 0},
      {"8080", 8080},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775807", kMax},    // reads as 2^63, one past the range
      {"-9223372036854775808", kMin},   // -2^63 is in range
      {"9223372036854774784", 9223372036854774784},  // the largest double below 2^63
      {R"("7")", 7},
      {R"("+7")", 7},
      {R"("-7")", -7},
      {R"("007")", 7},
      {R"("7 ")", 0},
      {R"(" 7")", 0},
      {R"("12.0")", 0},
      {R"("1e3")", 0},
      {R"("1_000")", 0},
      {R"("0x10")", 0},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("-")", 0},
      {R"("+-7")", 0},
      {R"("9223372036854775807")", kMax},
      {R"("-9223372036854775808")", kMin},
      {R"("9223372036854775808")", kMax},
      {R"("99999999999999999999")", kMax},
      {R"("-99999999999999999999")", kMin},
      {"true", 0},
      {"false", 0},
      {"null", 0},
      {"[7]", 0},
      {R"({"a":7})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intValue(withK(c.json), "k"), c.want) << c.json;
  }
  EXPECT_EQ(intValue(withK("7"), "missing"), 0);
  EXPECT_EQ(intValue(json::Dynamic(), "k"), 0);
}

TEST(IntValue, NonFiniteAndIntegerKindsAreGuarded) {
  auto one = [](json::Dynamic v) {
    Payload p = json::Dynamic::object();
    p["k"] = std::move(v);
    return intValue(p, "k");
  };
  EXPECT_EQ(one(std::nan("")), 0);
  EXPECT_EQ(one(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(one(-std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(one(int64_t{-5}), -5);
  EXPECT_EQ(one(kMin), kMin);
  EXPECT_EQ(one(uint64_t{42}), 42);
  EXPECT_EQ(one(std::numeric_limits<uint64_t>::max()), kMax);
}

TEST(IntSlice, OnlyWholeNumbersWithinRangeCount) {
  struct Case {
    const char* json;
    std::vector<int64_t> want;
  } cases[] = {
      {"[80,443]", {80, 443}},
      {R"([80,"x",443])", {80, 0, 443}},
      {"[80.0]", {80}},
      {"[80.5]", {0}},
      {"[-5]", {-5}},
      {"[1e21]", {0}},
      {"[1e20]", {0}},
      {"[1e-7]", {0}},
      {"[-0.0]", {0}},
      {"[9007199254740992]", {9007199254740992}},  // 2^53
      {"[9223372036854775807]", {0}},               // the double is 2^63, beyond the range
      // Above 2^53 a double re-encodes as its shortest digits padded with zeros, and that text is
      // what is read back: -2^63 becomes -9223372036854776000, past the range.
      {"[-9223372036854775808]", {0}},
      {"[9223372036854774784]", {9223372036854775000}},
      {R"(["80"])", {0}},
      {"[null,true,[1],{\"a\":1},7]", {0, 0, 0, 0, 7}},
      {"[]", {}},
      {R"("80")", {}},
      {"80", {}},
      {"null", {}},
      {"true", {}},
      {R"({"a":1})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intSlice(dyn(c.json)), c.want) << c.json;
  }
  EXPECT_TRUE(intSlice(lookup(dyn(R"({"ports":[80]})"), "missing")).empty());
}

TEST(IntSlice, UnencodableValueGivesEmptyList) {
  json::Dynamic v = json::Dynamic::array({80.0, std::nan("")});
  EXPECT_TRUE(intSlice(v).empty());
  v = json::Dynamic::array({80.0, json::Dynamic::array({std::numeric_limits<double>::infinity()})});
  EXPECT_TRUE(intSlice(v).empty());
}

TEST(DecodeRoutes, MembersMatchLeniently) {
  struct Case {
    const char* json;
    std::vector<Route> want;
  } cases[] = {
      {R"([{"domain":"a.test","target":"app:80"},{"domain":"b.test"}])",
       {{"a.test", "app:80"}, {"b.test", ""}}},
      {R"([{"DOMAIN":"a.test","target":5}])", {{"a.test", ""}}},
      {R"([{"Domain":"x","domain":"a.test","Target":"t","extra":1}])", {{"a.test", "t"}}},
      {R"([null,{"domain":"b"}])", {{}, {"b", ""}}},
      {R"([{"domain":null,"target":"t"}])", {{"", "t"}}},
      {R"([5,"a.test",["a.test"],{"target":"t"}])", {{}, {}, {}, {"", "t"}}},
      {R"({"domain":"a.test"})", {}},
      {R"("a.test")", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeRoutes(dyn(c.json)), c.want) << c.json;
  }
}

TEST(DecodeProbes, FieldsKeepArrivedValuesAndZeros) {
  auto probes = decodeProbes(dyn(R"([{"url":"http://x"}])"));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0], (Probe{"http://x", {}, 0, 0, 0, 0}));
  EXPECT_TRUE(probes[0].ExpectedStatus.empty());

  probes = decodeProbes(dyn(
      R"([{"URL":"u","expectedStatus":[200,"204",204.5],"retries":"3","timeoutSec":7}])"));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0], (Probe{"u", {200, 0, 0}, 0, 7, 0, 0}));

  probes = decodeProbes(dyn(
      R"([{"url":"http://127.0.0.1:8080/health","expectedstatus":[200,204],"Retries":7,)"
      R"("timeoutSec":2.5,"intervalSec":-1,"startSec":10,"other":"x"},)"
      R"(null,{"expectedStatus":200,"url":7,"startSec":3},{"expectedStatus":null,"retries":null}])"));
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0], (Probe{"http://127.0.0.1:8080/health", {200, 204}, 7, 0, -1, 10}));
  EXPECT_EQ(probes[1], Probe{});
  EXPECT_EQ(probes[2], (Probe{"", {}, 0, 0, 0, 3}));
  EXPECT_EQ(probes[3], Probe{});

  EXPECT_TRUE(decodeProbes(dyn(R"({"url":"u"})")).empty());
  EXPECT_TRUE(decodeProbes(json::Dynamic()).empty());
}

TEST(Lookup, MissingOrNonObjectGivesNull) {
  const Payload p = dyn(R"({"a":[1],"n":null})");
  EXPECT_EQ(lookup(p, "a"), dyn("[1]"));
  EXPECT_TRUE(lookup(p, "n").is_null());
  EXPECT_TRUE(lookup(p, "b").is_null());
  EXPECT_TRUE(lookup(dyn("[1]"), "a").is_null());
  // A reference into the payload, not a copy.
  EXPECT_EQ(&lookup(p, "a"), &p.at("a"));
}
