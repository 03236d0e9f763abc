// The self-check's decisions: dates, the clock's offset and thresholds, the disk's thresholds, the
// service's states, Compose's version, the line format and the advice on a failed heartbeat.
#include "agent/self_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

using namespace vantorel;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(SelfCheck, HttpDatesInTheirThreeForms) {
  const sys_seconds nov6 = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  struct Case {
    const char* text;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Thu, 01 Jan 2026 00:00:00 GMT", sys_days(2026y / January / 1)},
      {"Wed, 31 Dec 2036 23:59:60 GMT", sys_days(2036y / December / 31) + 23h + 59min + 59s},  // a leap second
      {"  Sun, 06 Nov 1994 08:49:37 GMT\r", nov6},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.want);
  }
}

TEST(SelfCheck, ClockOffsetTakesTheMiddleOfTheDateSecondAndOfTheExchange) {
  const sys_seconds date = sys_days(2026y / January / 1) + 12h;
  const system_clock::time_point at = date;
  // Sent half a second into the Date's second, answered at once: in step.
  EXPECT_EQ(clockOffset(date, at + 500ms, at + 500ms), 0ms);
  // A slow exchange counts from its middle.
  EXPECT_EQ(clockOffset(date, at - 1500ms, at + 2500ms), 0ms);
  // This host 7 s behind the server, then 90 s ahead.
  EXPECT_EQ(clockOffset(date, at - 6500ms, at - 6500ms), 7000ms);
  EXPECT_EQ(clockOffset(date, at + 90500ms, at + 90500ms), -90000ms);
}

TEST(SelfCheck, ClockThresholds) {
  struct Case {
    milliseconds offset;
    CheckLine::Verdict verdict;
    std::string found;
  };
  const Case cases[] = {
      {0ms, CheckLine::Ok, "within 1 s of the control server"},
      {-5000ms, CheckLine::Ok, "within 5 s of the control server"},
      {5001ms, CheckLine::Warn, "this host's clock is 5 s behind the control server"},
      {-7400ms, CheckLine::Warn, "this host's clock is 7 s ahead of the control server"},
      {60000ms, CheckLine::Warn, "this host's clock is 60 s behind the control server"},
      {60001ms, CheckLine::Fail, "this host's clock is 60 s behind the control server"},
      {-3600000ms, CheckLine::Fail, "this host's clock is 3600 s ahead of the control server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.count());
    const CheckLine line = judgeClock(c.offset);
    EXPECT_EQ(line.verdict, c.verdict);
    EXPECT_EQ(line.found, c.found);
    EXPECT_EQ(line.remedy.empty(), c.verdict == CheckLine::Ok);
  }
}

TEST(SelfCheck, DiskThresholds) {
  struct Case {
    const char* name;
    DiskFigures disk;
    CheckLine::Verdict verdict;
  };
  const Case cases[] = {
      {"plenty", {"/var", 50 * kGiB, 100 * kGiB, 900000, 1000000}, CheckLine::Ok},
      {"under 10% of a large disk", {"/var", 9 * kGiB, 100 * kGiB, 900000, 1000000}, CheckLine::Warn},
      {"under 1 GiB of a small disk", {"/var", 900 * kMiB, 2 * kGiB, 900000, 1000000}, CheckLine::Warn},
      {"under 100 MiB", {"/var", 99 * kMiB, 100 * kMiB, 900000, 1000000}, CheckLine::Fail},
      {"inodes under 5%", {"/var", 50 * kGiB, 100 * kGiB, 49999, 1000000}, CheckLine::Warn},
      {"inodes under 1000", {"/var", 50 * kGiB, 100 * kGiB, 999, 1000000}, CheckLine::Fail},
      {"no inode count (btrfs)", {"/var", 50 * kGiB, 100 * kGiB, 0, 0}, CheckLine::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeDisk(c.disk).verdict, c.verdict);
  }
  EXPECT_EQ(judgeDisk(cases[1].disk).found, "/var: 9.0 GiB free (9%), 900000 inodes free (90%)");
  EXPECT_EQ(judgeDisk(cases[3].disk).found, "/var: 99 MiB free (99%), 900000 inodes free (90%)");
  EXPECT_EQ(judgeDisk(cases[6].disk).found, "/var: 50.0 GiB free (50%)");
}

TEST(SelfCheck, ServiceStates) {
  struct Case {
    const char* enabled;
    const char* active;
    CheckLine::Verdict verdict;
  };
  const Case cases[] = {
      {"enabled", "active", CheckLine::Ok},
      {"static", "active", CheckLine::Ok},
      {"disabled", "active", CheckLine::Warn},
      {"enabled-runtime", "active", CheckLine::Warn},
      {"enabled", "inactive", CheckLine::Fail},
      {"enabled", "failed", CheckLine::Fail},
      {"enabled", "activating", CheckLine::Fail},  // restarting after a failure
      {"", "", CheckLine::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + "/" + c.active);
    EXPECT_EQ(judgeService("vantorel-agent", c.enabled, c.active).verdict, c.verdict);
  }
  EXPECT_EQ(judgeService("vantorel-agent", "", "").found, "vantorel-agent is (no answer), (no answer)");
}

TEST(SelfCheck, ComposeMajorVersion) {
  EXPECT_EQ(composeMajorVersion("Docker Compose version v2.26.1"), 2);
  EXPECT_EQ(composeMajorVersion("Docker Compose version 2.26.1+ds1-0ubuntu1"), 2);
  EXPECT_EQ(composeMajorVersion("Docker Compose version v5.0.0"), 5);
  EXPECT_EQ(composeMajorVersion("docker-compose version 1.29.2, build unknown"), 1);
  EXPECT_EQ(composeMajorVersion("Docker Compose version dev"), std::nullopt);
  EXPECT_EQ(composeMajorVersion(""), std::nullopt);
}

TEST(SelfCheck, LineFormat) {
  EXPECT_EQ(formatLine({CheckLine::Ok, "disk", "/var: 1.0 GiB free", ""}), "ok   disk: /var: 1.0 GiB free\n");
  EXPECT_EQ(formatLine({CheckLine::Warn, "clock", "7 s behind", "sync it"}), "warn clock: 7 s behind; sync it\n");
  // A command's several lines of output stay on the check's one line.
  EXPECT_EQ(formatLine({CheckLine::Fail, "docker", "failed: first\n\n  second  \r\n", "install it"}),
            "FAIL docker: failed: first / second; install it\n");
}

TEST(SelfCheck, HeartbeatRemedies) {
  const std::string url = "https://control.example.test";
  struct Case {
    std::string error;
    bool answered;
    std::string proxy;
    std::string begins;
  };
  const Case cases[] = {
      {"HTTP 401 {\"error\":\"unknown agent token\"}", true, "", "the control server refused the agent token"},
      {"HTTP 403 ", true, "", "the control server refused the agent token"},
      {"HTTP 500 oops", true, "", "the control server answered with an error"},
      {"Post \"x\": sSL peer certificate or SSH remote key was not OK: unable to get local issuer certificate", false, "",
       "the TLS connection failed: check that the control server's certificate is valid for control.example.test"},
      {"Post \"x\": couldn't connect to server", false, "http://user:secret@proxy.test:3128",
       "the request went through the proxy http://proxy.test:3128: "},
      {"Post \"x\": couldn't resolve proxy name", false, "", "check the HTTPS_PROXY, HTTP_PROXY and NO_PROXY settings"},
      {"Post \"x\": couldn't resolve host name", false, "", "check that control.example.test resolves"},
      {"Post \"x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", false, "",
       "no answer within 8 s"},
      {"Post \"x\": couldn't connect to server: connection refused", false, "",
       "check that https://control.example.test is reachable from this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string remedy = heartbeatRemedy(c.error, c.answered, url, c.proxy);
    EXPECT_TRUE(remedy.starts_with(c.begins)) << remedy;
    EXPECT_EQ(remedy.find("secret"), std::string::npos) << "the proxy's password was shown";
  }
}

}  // namespace
