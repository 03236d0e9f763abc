// The command-line syntax: dashes, values, booleans, repetition, stopping, errors and the usage text.
#include "common/flags.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace {

// Where parsed values land. A fresh one is made for each parse, so its initial values, empty
// strings and false, are what a row expects for an option that was not given.
struct Options {
  std::string control, token;
  bool enrollOnly = false;
};

// The set gets pointers to the fields of o, so o must outlive any parse with the returned set. The
// options are registered out of alphabetical order, which lets the usage test prove the sorting.
FlagSet makeFlags(Options& o) {
  FlagSet f;
  f.stringVar(&o.control, "control", "Vantorel control URL");
  f.stringVar(&o.token, "token", "single-use enrollment token");
  f.boolVar(&o.enrollOnly, "enroll-only", "enroll, save credentials, and exit");
  return f;
}

// One command line and what parse must make of it. For Help and Error only outcome and error are
// compared; the other columns are filler there.
struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string control, token;
  bool enrollOnly;
  // What is left once options end: "--" itself is dropped, while a plain word or a lone "-" stays
  // as the first element.
  std::vector<std::string> rest;
  std::string error;
};

}  // namespace

TEST(Flags, Syntax) {
  using O = FlagSet::Outcome;
  // The value starts after the first "=", so "--control=x=y" gives "x=y". Errors about a known or
  // unknown name print it with one dash, so "--x=1" reports "-x", but a syntax error quotes the
  // argument as typed.
  const Case cases[] = {
      {{}, O::Ok, "", "", false, {}, ""},
      {{"-control", "http://a", "--token=t"}, O::Ok, "http://a", "t", false, {}, ""},
      {{"--control=x=y"}, O::Ok, "x=y", "", false, {}, ""},
      {{"-control="}, O::Ok, "", "", false, {}, ""},
      {{"-control", "a", "-control", "b"}, O::Ok, "b", "", false, {}, ""},
      // A text option takes the next argument even when it looks like an option.
      {{"-control", "-token"}, O::Ok, "-token", "", false, {}, ""},
      {{"-enroll-only"}, O::Ok, "", "", true, {}, ""},
      {{"--enroll-only=false"}, O::Ok, "", "", false, {}, ""},
      {{"-enroll-only=T", "-enroll-only=0"}, O::Ok, "", "", false, {}, ""},
      // A boolean does not take the next argument: "false" ends the options.
      {{"-enroll-only", "false", "-token", "t"}, O::Ok, "", "", true, {"false", "-token", "t"}, ""},
      {{"run", "-control", "x"}, O::Ok, "", "", false, {"run", "-control", "x"}, ""},
      {{"-token", "t", "--", "-control", "x"}, O::Ok, "", "t", false, {"-control", "x"}, ""},
      {{"-", "-token", "t"}, O::Ok, "", "", false, {"-", "-token", "t"}, ""},
      {{"-h"}, O::Help, "", "", false, {}, ""},
      {{"--help"}, O::Help, "", "", false, {}, ""},
      {{"-help=1"}, O::Help, "", "", false, {}, ""},
      {{"-verbose"}, O::Error, "", "", false, {}, "flag provided but not defined: -verbose"},
      {{"--x=1"}, O::Error, "", "", false, {}, "flag provided but not defined: -x"},
      {{"-token"}, O::Error, "", "", false, {}, "flag needs an argument: -token"},
      {{"-enroll-only=yes"}, O::Error, "", "", false, {}, "invalid boolean value \"yes\" for -enroll-only: parse error"},
      {{"---control=x"}, O::Error, "", "", false, {}, "bad flag syntax: ---control=x"},
      {{"-=x"}, O::Error, "", "", false, {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto parsed = makeFlags(o).parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.error, c.error);
    // Nothing is promised about o or rest after Help or Error.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(o.control, c.control);
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.enrollOnly, c.enrollOnly);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

// Registered as control, token, enroll-only, but expected as control, enroll-only, token. A text
// option shows "string" after its name, a boolean shows nothing.
TEST(Flags, UsageListsOptionsSortedWithKindAndHelpBelow) {
  Options o;
  EXPECT_EQ(makeFlags(o).usage("/usr/bin/vantorel-agent"),
            "Usage of /usr/bin/vantorel-agent:\n"
            "  -control string\n"
            "    \tVantorel control URL\n"
            "  -enroll-only\n"
            "    \tenroll, save credentials, and exit\n"
            "  -token string\n"
            "    \tsingle-use enrollment token\n");
}

// Whether an option was given at all, even with an empty or default value: what tells two options
// that exclude each other apart from one left out.
TEST(Flags, GivenNamesEveryOptionThatAppearedBeforeTheEnd) {
  struct GivenCase {
    std::vector<std::string> args;
    // Names without dashes, in command-line order, one entry per appearance: "-control x
    // -control=y" adds control twice.
    std::vector<std::string> given;
  };
  const GivenCase cases[] = {
      {{}, {}},
      {{"-token="}, {"token"}},
      {{"--enroll-only=false", "-control", "x", "-control=y"}, {"enroll-only", "control", "control"}},
      {{"-token", "t", "--", "-control", "x"}, {"token"}},
      {{"run", "-token", "t"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto parsed = makeFlags(o).parse(c.args);
    EXPECT_EQ(parsed.given, c.given);
    // Asking for all three names also checks that absent ones report false, as in the "run" row,
    // where options end before "-token".
    for (const char* name : {"control", "token", "enroll-only"}) {
      EXPECT_EQ(parsed.wasGiven(name), std::ranges::find(c.given, name) != c.given.end()) << name;
    }
  }
}
