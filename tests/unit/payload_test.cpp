// The poll reply reader: text, integer, list and record members as handlers have always read
// them, the list caps, and the reader held against the reference document reader on many replies.
#include "jobs/payload.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "job_request_oracle.h"
#include "support/matchers.h"

using namespace vantorel;
using vantorel::testing::FailsWith;

namespace {

// The two ends of the integer range, where numbers and digit strings beyond it are expected to
// stop.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// For payloads that are meant to be readable. A refusal is recorded as a failure with the payload
// and its error, and an empty request is returned, so the calling test runs on instead of reading
// a value that is not there.
JobRequest decodedRequest(const std::string& payload) {
  auto r = decodeJobRequest(payload);
  EXPECT_TRUE(r) << payload << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : JobRequest{};
}

// The request of a payload whose member key holds the JSON value text.
JobRequest with(std::string_view key, std::string_view value) {
  // Key and value are pasted in as they are, so a JSON string must bring its own quotes:
  // serviceCount with 7 gives {"serviceCount":7}, a number, not a text.
  return decodedRequest("{\"" + std::string(key) + "\":" + std::string(value) + "}");
}
// domain is a text member, so a JSON value of any kind put there comes back as its default text.
std::string textOf(std::string_view value) { return with("domain", value).domain; }

// A list of n copies of item.
std::string listOf(std::size_t n, std::string_view item) {
  // Three copies of 0 give [0,0,0], and no copies give [].
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}

}  // namespace

// The decimal exponent picks the form. 999999 has exponent 5 and is written out, 1000000 has 6 and
// becomes 1e+06; at the small end 0.0001 stays and 0.00001 becomes 1e-05. The digits are the
// fewest that read back as the same double, so 12.0 loses its fraction, and the exponent has a
// sign and at least two digits.
TEST(DefaultText, NumbersTakeShortestFormWithExponentOutsideMinus4To6) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"42", "42"},
      {"2.5", "2.5"},
      {"-3", "-3"},
      {"12.0", "12"},
      {"0", "0"},
      {"-0", "0"},  // an integer zero has no sign
      {"-0.0", "-0"},
      {"999999", "999999"},
      {"100000", "100000"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"123456789", "1.23456789e+08"},
      {"123456.7", "123456.7"},
      {"-1234567.5", "-1.2345675e+06"},
      {"1e21", "1e+21"},
      {"0.0001", "0.0001"},
      {"-0.00012", "-0.00012"},
      {"0.00001", "1e-05"},
      {"1.5e-7", "1.5e-07"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1e100", "1e+100"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"18446744073709551615", "1.8446744073709552e+19"},  // integer kinds print as the doubles they stand for
      {"-7", "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.json), c.want) << c.json;
}

// Lists print their entries between brackets with single spaces, and objects print as
// map[key:value] with sorted keys, at every depth. Strings stand bare inside them, so the text
// cannot be read back without doubt: the member "a b":"c d" prints as a b:c d.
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
      // Keys in byte order, a repeated key with its last value, in place of its first.
      {R"({"b":1,"a":2,"b":3})", "map[a:2 b:3]"},
      {R"({"\u00e9":1,"z":2,"Z":3})", "map[Z:3 z:2 \u00e9:1]"},
      {R"([{"k":{"k":[{},[]]},"k":{"j":0}}])", "[map[k:map[j:0]]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.json), c.want) << c.json;
  // The length of 10 is given because the expected text holds a NUL byte, at which a plain C
  // string would end. The empty key sorts ahead of the NUL key.
  EXPECT_EQ(textOf(R"({"":"","\u0000":"x"})"), std::string("map[: \0:x]", 10));
}

TEST(TextMembers, MissingIsEmptyPresentIsDefaultTextByExactKey) {
  // The domain inside other must not reach the request: members are taken from the payload's top
  // level.
  const JobRequest r = decodedRequest(R"({"appInstanceId":"web","composeYaml":12,"publicUrl":null,"domain":["a",1],)"
                               R"("DOMAIN":"x","target":"t1","target":"t2","other":{"domain":"no"}})");
  EXPECT_EQ(r.appInstanceId, "web");
  EXPECT_EQ(r.composeYaml, "12");
  EXPECT_EQ(r.publicUrl, "<nil>");
  EXPECT_EQ(r.domain, "[a 1]");  // keys are exact: DOMAIN is someone else's
  EXPECT_EQ(r.target, "t2");      // a repeated key keeps its last value
  // A missing member stays empty, while a null that is present reads as <nil>, so the two can be
  // told apart.
  EXPECT_EQ(decodedRequest("{}").appInstanceId, "");
  // A payload of null is an empty one; any other kind is refused.
  EXPECT_TRUE(decodeJobRequest("null"));
  auto refused = decodeJobRequest(R"(["domain"])");
  ASSERT_THAT(refused, FailsWith("json: cannot decode array into field \"payload\" of type map"));
}

// Numbers go through a double, lose their fraction towards zero and stop at the ends of the range.
// Strings take a stricter way: one optional sign and then decimal digits, with 0 for anything
// else, so 3.99 gives 3 but the string "12.0" gives 0. A well-formed string that is too large
// still stops at the end of the range instead of giving 0. Booleans, null, lists and objects give
// 0.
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
      {"18446744073709551615", kMax},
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
  for (const auto& c : cases) EXPECT_EQ(with("serviceCount", c.json).serviceCount, c.want) << c.json;
  // The payload's own keys do not fold case, unlike the member names inside routes and probes.
  EXPECT_EQ(decodedRequest(R"({"ServiceCount":7})").serviceCount, 0);
}

// An entry that does not count becomes 0 and is not dropped, so the others keep their places:
// [80,"x",443] gives three entries. The rule is stricter than for serviceCount, where 80.5 would
// be cut to 80 and the string "80" would be read. A value that is not a list gives an empty list.
TEST(IntList, OnlyWholeNumbersWithinRangeCount) {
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
      // Above 2^53 a double is written back as its shortest digits padded with zeros, and that
      // text is what counts: -2^63 becomes -9223372036854776000, past the range.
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
  // The padding can also stay within the range: 9223372036854774784 has the shortest digits
  // 9223372036854775, and three zeros after them give 9223372036854775000, which still fits.
  for (const auto& c : cases) EXPECT_EQ(with("reservedPorts", c.json).reservedPorts, c.want) << c.json;
}

// An entry of the wrong kind leaves a blank route in its place, while a value that is not a list
// gives no routes. A null or a wrong kind for a member changes nothing already bound. In
// {"domain":"a","domain":null,"DOMAIN":"b"} the repeated key first keeps its last value, null;
// then DOMAIN binds b, and the null that follows leaves b standing.
TEST(Routes, MembersMatchLeniently) {
  struct Case {
    const char* json;
    std::vector<Route> want;
  } cases[] = {
      {R"([{"domain":"a.test","target":"app:80"},{"domain":"b.test"}])", {{"a.test", "app:80"}, {"b.test", ""}}},
      {R"([{"DOMAIN":"a.test","target":5}])", {{"a.test", ""}}},
      // Members are bound in byte order of their names: "Domain" before "domain".
      {R"([{"domain":"a.test","Domain":"x","Target":"t","extra":1}])", {{"a.test", "t"}}},
      {R"([{"domain":"a","domain":null,"DOMAIN":"b"}])", {{"b", ""}}},
      {R"([{"domain":"a","DOMAIN":7}])", {{"a", ""}}},
      {R"([{"dom\u212Ain":"k"}])", {Route{}}},  // no k in "domain": the sign matches nothing
      {R"([{"\u017Fomething":1,"targe\u0074":"t"}])", {{"", "t"}}},
      {R"([null,{"domain":"b"}])", {{}, {"b", ""}}},
      {R"([{"domain":null,"target":"t"}])", {{"", "t"}}},
      {R"([5,"a.test",["a.test"],{"target":"t"}])", {{}, {}, {}, {"", "t"}}},
      {R"({"domain":"a.test"})", {}},
      {R"("a.test")", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(with("routes", c.json).routes, c.want) << c.json;
}

TEST(Probes, FieldsKeepArrivedValuesAndZeros) {
  auto probes = with("probes", R"([{"url":"http://x"}])").probes;
  ASSERT_EQ(probes.size(), 1u);
  // The braces list URL, ExpectedStatus, Retries, TimeoutSec, IntervalSec and StartSec. Zeros must
  // survive decoding as they are, since probePlan is what turns them into floors and defaults.
  EXPECT_EQ(probes[0], (Probe{"http://x", {}, 0, 0, 0, 0}));

  probes = with("probes", R"([{"URL":"u","expectedStatus":[200,"204",204.5],"retries":"3","timeoutSec":7}])").probes;
  ASSERT_EQ(probes.size(), 1u);
  // The string "204" and the fraction 204.5 each leave a 0 in the list. The string "3" does not
  // count for retries, although serviceCount would read it as 3.
  EXPECT_EQ(probes[0], (Probe{"u", {200, 0, 0}, 0, 7, 0, 0}));

  probes = with("probes", R"([{"url":"http://127.0.0.1:8080/health","expectedstatus":[200,204],"Retries":7,)"
                          R"("timeoutSec":2.5,"intervalSec":-1,"startSec":10,"other":"x"},)"
                          R"(null,{"expectedStatus":200,"url":7,"startSec":3},{"expectedStatus":null,"retries":null},)"
                          R"({"\u017FtartSec":4,"STARTSEC":5,"startSec":2.5}])")
               .probes;
  ASSERT_EQ(probes.size(), 5u);
  // timeoutSec 2.5 is not cut to 2 but left at 0, while the negative interval is a whole number
  // and is kept.
  EXPECT_EQ(probes[0], (Probe{"http://127.0.0.1:8080/health", {200, 204}, 7, 0, -1, 10}));
  EXPECT_EQ(probes[1], Probe{});
  // A bare 200 is not taken as a list of one, and a numeric url is not turned into text.
  EXPECT_EQ(probes[2], (Probe{"", {}, 0, 0, 0, 3}));
  EXPECT_EQ(probes[3], Probe{});
  // In byte order STARTSEC, startSec (no integer), then the long s: the last that fits wins.
  EXPECT_EQ(probes[4], (Probe{"", {}, 0, 0, 0, 4}));

  EXPECT_TRUE(with("probes", R"({"url":"u"})").probes.empty());
  EXPECT_TRUE(with("probes", "null").probes.empty());
}

// Each list holds up to its cap; one more fails the request with the field named, while the
// entries up to the cap are kept.
TEST(Caps, EachListUpToItsCapAndNotOneMore) {
  struct Case {
    const char* key;
    std::size_t cap;
    const char* item;
    // Lambdas without captures convert to this plain function pointer, so lists with different
    // element types can share one table.
    std::size_t (*size)(const JobRequest&);
    const char* message;
  } cases[] = {
      {"reservedPorts", kMaxReservedPorts, "1", [](const JobRequest& r) { return r.reservedPorts.size(); },
       "payload field \"reservedPorts\" has more than 65536 entries"},
      {"probes", kMaxProbes, "{}", [](const JobRequest& r) { return r.probes.size(); },
       "payload field \"probes\" has more than 1000 entries"},
      {"routes", kMaxRoutes, "{}", [](const JobRequest& r) { return r.routes.size(); },
       "payload field \"routes\" has more than 1000 entries"},
  };
  for (const auto& c : cases) {
    const JobRequest full = with(c.key, listOf(c.cap, c.item));
    EXPECT_EQ(c.size(full), c.cap) << c.key;
    EXPECT_TRUE(full.overLimit.empty()) << c.key;
    // Decoding itself succeeds here. The entry past the cap is left out, and the error waits in
    // overLimit under the member's key.
    const JobRequest over = with(c.key, listOf(c.cap + 1, c.item));
    EXPECT_EQ(c.size(over), c.cap) << c.key;
    ASSERT_TRUE(over.overLimit.contains(c.key)) << c.key;
    EXPECT_EQ(over.overLimit.at(c.key).message(), c.message);
    // The last value of a repeated key is the one that counts, its cap included.
    EXPECT_TRUE(decodedRequest("{\"" + std::string(c.key) + "\":" + listOf(c.cap + 1, c.item) + ",\"" + c.key + "\":[]}")
                    .overLimit.empty())
        << c.key;
  }

  const std::string statuses = listOf(kMaxExpectedStatuses, "200");
  // The empty probe in front puts the long list at index 1, which the message further down has to
  // name.
  JobRequest r = with("probes", "[{},{\"expectedStatus\":" + statuses + "}]");
  ASSERT_EQ(r.probes.size(), 2u);
  EXPECT_EQ(r.probes[1].ExpectedStatus.size(), kMaxExpectedStatuses);
  EXPECT_TRUE(r.overLimit.empty());
  r = with("probes", "[{},{\"expectedStatus\":" + listOf(kMaxExpectedStatuses + 1, "200") + "}]");
  // The error is found by the top-level key, probes, although its text names the inner list.
  ASSERT_TRUE(r.limitError({"probes"}));
  EXPECT_EQ(r.limitError({"probes"})->message(), "payload field \"probes[1].expectedStatus\" has more than 1000 entries");

  // A text given as a list or object: its values, at every depth, count toward the cap.
  const std::string atCap = listOf(kMaxTextEntries / 2, "[0]");
  // Each [0] counts twice, once for the inner list and once for its 0, so 32768 of them make
  // exactly 65536.
  EXPECT_TRUE(with("composeYaml", atCap).overLimit.empty());
  // The closing bracket is cut off so that one more 0 can be added, which makes value 65537.
  r = with("composeYaml", atCap.substr(0, atCap.size() - 1) + ",0]");
  ASSERT_TRUE(r.limitError({"composeYaml"}));
  EXPECT_EQ(r.limitError({"composeYaml"})->message(), "payload field \"composeYaml\" has more than 65536 entries");

  // Each handler fails with the first of its own members past a cap, and only with those.
  r = decodedRequest("{\"routes\":" + listOf(kMaxRoutes + 1, "{}") + ",\"reservedPorts\":" +
              listOf(kMaxReservedPorts + 1, "0") + ",\"domain\":" + listOf(kMaxTextEntries + 1, "0") + "}");
  // routes comes first in the payload, yet reservedPorts is the one reported: the order of arrival
  // does not decide.
  ASSERT_TRUE(r.limitError({"reservedPorts", "routes"}));
  EXPECT_EQ(r.limitError({"reservedPorts", "routes"})->message(),
            "payload field \"reservedPorts\" has more than 65536 entries");
  EXPECT_TRUE(r.limitError({"domain", "target"}));
  // Members within their caps are not held back by the three that are past theirs.
  EXPECT_FALSE(r.limitError({"appInstanceId", "target"}));
}

// ---- the reader against the reference reader ----

namespace {

// Replies built from the pieces where the two readers could part: names that fold to a field's,
// repeated names, nulls and wrong kinds, numbers at every edge of the integer rules, and nesting.
class ReplyMaker {
 public:
  // With the same standard library a seed gives the same replies again, so a failing input comes
  // back on the next run. Another library may deal differently, as the standard does not fix how
  // uniform_int_distribution draws.
  explicit ReplyMaker(uint32_t seed) : rng_(seed) {}

  // About one reply in eight is a bare value or an empty object. The others hold up to three
  // members under spellings of job, with jobs as a near miss, and a name may be drawn twice.
  std::string reply() {
    switch (pick(8)) {
      case 0: return pickOf({"null", "[]", "7", "\"job\"", "true", "{}"});
      default: return object({"job", "JOB", "Job", "jobs"}, [this](std::string_view) { return jobValue(); }, 3);
    }
  }

  // Domain and x are names that the payload must ignore, because its keys are matched exactly.
  std::string payload() {
    return object({"appInstanceId", "composeYaml", "publicUrl", "serviceCount", "reservedPorts", "probes", "routes",
                   "domain", "target", "Domain", "x"},
                  [this](std::string_view key) { return memberValue(key); }, 8);
  }

 private:
  std::string jobValue() {
    if (pick(10) == 0) return value(2);
    return object({"id", "ID", "Id", "type", "TYPE", "payload", "Payload", "PAYLOAD", "pay"},
                  [this](std::string_view key) {
                    // This draw comes before the key is looked at, so an id may be a number and a
                    // payload may be a list.
                    if (pick(6) == 0) return value(2);
                    if (key == "pay" || key.front() == 'p' || key.front() == 'P') return payload();
                    return string();
                  },
                  4);
  }

  // One member in five gets a value of any kind. The rest get what their key calls for, and even
  // then some list entries are drawn from all kinds, so wrong values turn up inside good lists
  // too.
  std::string memberValue(std::string_view key) {
    if (pick(5) == 0) return value(3);
    if (key == "reservedPorts") return list([this] { return pick(4) ? number() : value(1); });
    if (key == "probes") return list([this] { return pick(5) ? probe() : value(2); });
    if (key == "routes") return list([this] { return pick(5) ? route() : value(2); });
    if (key == "serviceCount") return pick(2) ? number() : string();
    return value(2);
  }

  // The doubled backslash puts the escape itself into the reply, so the reader has to decode the
  // long s before it can match the name.
  std::string probe() {
    return object({"url", "URL", "expectedStatus", "expectedstatus", "EXPECTEDSTATUS", "retries", "Retries",
                   "timeoutSec", "intervalSec", "startSec", "\\u017FtartSec", "STARTSEC", "other"},
                  [this](std::string_view key) {
                    if (pick(4) == 0) return value(2);
                    // Two searches cover the three spellings: the first finds expectedStatus and
                    // expectedstatus, the second EXPECTEDSTATUS.
                    if (key.find("xpected") != std::string_view::npos || key.find("XPECTED") != std::string_view::npos) {
                      return list([this] { return pick(4) ? number() : value(1); });
                    }
                    if (key == "url" || key == "URL") return string();
                    return number();
                  },
                  6);
  }

  std::string route() {
    return object({"domain", "DOMAIN", "Domain", "target", "Target", "targe\\u0074", "x"},
                  [this](std::string_view) { return pick(4) ? string() : value(1); }, 4);
  }

  // depth bounds the nesting. Lists and objects pass on one less, and at 0 the draw is limited to
  // the five cases that hold no other value, so the recursion ends.
  std::string value(int depth) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2:
      case 3: return number();
      case 4: return string();
      case 5: return list([this, depth] { return value(depth - 1); });
      default:
        return object({"a", "b", "B", "\\u00e9", "", "a", "\xFF", "\xC3\xA9", "a\x7F", "\xF0\x9F\x98\x80"},
                      [this, depth](std::string_view) { return value(depth - 1); }, 4);
    }
  }

  // The options are JSON text, not C++ numbers, so spellings such as 80 and 80.0 reach the readers
  // as different input. 9007199254740993 is one above 2^53 and has no double of its own, and 1e400
  // is beyond what a double can hold.
  std::string number() {
    return pickOf({"0", "-0", "-0.0", "80", "80.0", "80.5", "-5", "3.99", "-2.9", "1e21", "1e20", "1e6", "1e-7",
                   "1e400", "-1e400", "9223372036854775807", "-9223372036854775808", "9223372036854774784",
                   "18446744073709551615", "18446744073709551616", "9007199254740993", "1e300", "0.1"});
  }

  // The quotes are part of each option, so the result can be pasted in as a JSON value. Among them
  // are a lone surrogate escape and UTF-8 sequences that break off before their last byte.
  std::string string() {
    // Invalid bytes too, and the bytes that could stand for them while the text is read.
    return pickOf({"\"\"", "\"a\"", "\"7\"", "\"+7\"", "\" 7\"", "\"web:80\"", "\"\\u00e9\"", "\"\\ud800\"",
                   "\"install_app\"", "\"9223372036854775808\"", "\"1e3\"", "\"a\xFF\"", "\"\xC3\"",
                   "\"\xE2\x82z\"", "\"\x7F~\"", "\"\xC3\xA9\""});
  }

  template <typename F>
  std::string list(F element) {
    std::string out = "[";
    // Zero to four entries, so empty lists occur and the caps stay far away.
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      out += element();
    }
    return out + "]";
  }

  template <typename F>
  std::string object(std::initializer_list<const char*> keys, F memberValue, int most) {
    // An initializer_list has no index operator, so the names are copied to where one can be
    // picked by number.
    const std::vector<const char*> names(keys);
    std::string out = "{";
    const int n = pick(most + 1);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      const char* key = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
      // The key goes in unescaped, so names that need an escape already carry it. memberValue sees
      // that same spelling, not the decoded name.
      out += "\"" + std::string(key) + "\":" + memberValue(key);
    }
    return out + "}";
  }

  // Both bounds of the distribution are inclusive, hence n - 1. n must be at least 1, or the range
  // would be upside down.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pickOf(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }

  std::mt19937 rng_;
};

void expectSameRequest(const JobRequest& got, const JobRequest& want, const std::string& input) {
  EXPECT_EQ(got.appInstanceId, want.appInstanceId) << input;
  EXPECT_EQ(got.composeYaml, want.composeYaml) << input;
  EXPECT_EQ(got.publicUrl, want.publicUrl) << input;
  EXPECT_EQ(got.serviceCount, want.serviceCount) << input;
  EXPECT_EQ(got.reservedPorts, want.reservedPorts) << input;
  EXPECT_EQ(got.probes, want.probes) << input;
  EXPECT_EQ(got.routes, want.routes) << input;
  EXPECT_EQ(got.domain, want.domain) << input;
  EXPECT_EQ(got.target, want.target) << input;
  // This looks at the tested reader alone. The generated lists have at most four entries, so an
  // error here would mean that a cap was applied too early.
  EXPECT_TRUE(got.overLimit.empty()) << input;
}

}  // namespace

TEST(ReplyReader, ReadsEveryReplyAsTheDocumentReaderDid) {
  ReplyMaker maker(20261217);
  int jobs = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string input = maker.reply();
    auto got = decodeJobEnvelope(input);
    auto want = oracle::decodeJobEnvelope(input);
    // The text is built when the two disagree, and then exactly one of them holds an error: if got
    // has a value, the error is in want.
    ASSERT_EQ(got.has_value(), want.has_value()) << input << ": " << (got ? want.error() : got.error()).message();
    if (!want) {
      ++refused;
      EXPECT_EQ(got.error().message(), want.error().message()) << input;
      continue;
    }
    ASSERT_EQ(got->Job.has_value(), want->has_value()) << input;
    // want can be empty in two ways: !want is a refused reply, while !*want is a readable reply
    // without a job, which leaves nothing more to compare.
    if (!*want) continue;
    ++jobs;
    EXPECT_EQ(got->Job->ID, (*want)->ID) << input;
    EXPECT_EQ(got->Job->Type, (*want)->Type) << input;
    expectSameRequest(got->Job->request, oracle::request((*want)->payload), input);
    // Stops at the first reply that differs, so one broken rule does not print thousands of
    // failures.
    if (::testing::Test::HasFailure()) return;
  }
  // The replies reach both sides of every rule, not only the refusals.
  EXPECT_GT(jobs, 2000);
  EXPECT_GT(refused, 500);
}

// Feeds payloads in without the envelope around them, so each input is an object and reaches the
// member rules directly. The reference side takes three steps: parseFirst, toDynamic, then
// oracle::request.
TEST(ReplyReader, ReadsEveryPayloadAsTheDocumentReaderDid) {
  ReplyMaker maker(17);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = maker.payload();
    auto doc = json::parseFirst(input);
    auto got = decodeJobRequest(input);
    // Both readers must accept or refuse the same input, but unlike in the envelope test their
    // error texts are not compared.
    ASSERT_EQ(got.has_value(), doc.has_value()) << input;
    if (!doc) continue;
    expectSameRequest(*got, oracle::request(json::toDynamic(*doc)), input);
    if (::testing::Test::HasFailure()) return;
  }
}
