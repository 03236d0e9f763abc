// The apply_website job: completeness, errors handed on from the route rules, and the result map.
#include "jobs/website.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/job_handlers.h"
#include "common/json_reader.h"
#include "jobs/exchange.h"
#include "jobs/payload.h"
#include "jobs/site_routes.h"
#include "support/fake_docker.h"
#include "support/state_paths.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// A payload as the job exchange delivers it: read by the poll reply reader.
JobRequest payload(std::string_view text) {
  // A bad payload is recorded as a failure without ending the test, since a fatal assertion cannot
  // be used in a function that returns a value. The caller then goes on with an empty request.
  auto r = decodeJobRequest(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : JobRequest{};
}

// The members are initialised in the order they are declared: paths needs tmp, and sites needs
// paths, so they must not be reordered. Each test gets its own fixture and with it its own
// directory.
struct Website : ::testing::Test {
  TempDir tmp;
  Paths paths = statePaths(tmp);
  std::string sites = paths.stateDir + "/edge/sites";
};

}  // namespace

TEST_F(Website, IncompletePayloadFailsBeforeAnythingElse) {
  // A missing field and an empty one count the same. A domain of blanks is not empty in this
  // sense: it passes this check and is refused later by the route rules.
  const char* payloads[] = {
      R"({})",
      R"({"domain":"example.com"})",
      R"({"target":"web:80"})",
      R"({"domain":"","target":"web:80"})",
      R"({"domain":"example.com","target":""})",
  };
  for (const char* p : payloads) {
    SCOPED_TRACE(p);
    FakeDocker docker;
    auto out = applyWebsite(Context::background(), payload(p), paths);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "website job is incomplete");
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(docker.calls().empty());
  }
  // The state directory itself must not appear, so the completeness check has to come before any
  // step that creates directories.
  EXPECT_FALSE(std::filesystem::exists(paths.stateDir));
}

TEST_F(Website, RouteErrorsArriveUnchangedAfterTheDockerCheck) {
  struct Case {
    const char* payload;
    std::string error;
  };
  // The error quotes the domain after conversion and trimming: three blanks become "", the number
  // 1e6 becomes "1e+06", and null becomes "<nil>" instead of counting as missing.
  const Case cases[] = {
      {R"({"domain":"   ","target":"web:80"})", R"(invalid route domain "")"},
      {R"({"domain":null,"target":"web:80"})", R"(invalid route domain "<nil>")"},
      {R"({"domain":1e6,"target":"web:80"})", R"(invalid route domain "1e+06")"},
      {R"({"domain":"example.com","target":"web:80 {"})", "invalid route target for example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    FakeDocker docker;
    auto out = applyWebsite(Context::background(), payload(c.payload), paths);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
    EXPECT_FALSE(out.result);
    // The version query is the only Docker command that ran: it comes before the route rules, and
    // a route error stops the job before the proxy is started.
    EXPECT_EQ(docker.callLines(), std::vector<std::string>{"compose version"});
  }
  // The same blank domain as in the first case now gives the Docker error, which shows that the
  // Docker check wins when both would fail.
  NoDocker none;
  auto out = applyWebsite(Context::background(), payload(R"({"domain":"   ","target":"web:80"})"), paths);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "Docker is not installed on this VPS");
}

TEST_F(Website, PublishesTheLowerCaseDomainAndReportsTheDomainAsReceived) {
  struct Case {
    const char* payload;
    std::string site;       // the site file's domain
    std::string target;     // as written after reverse_proxy
    std::string publicUrl;  // the domain exactly as received
  };
  // In the second case the trimmed, lower-case domain names the site file and the target loses its
  // outer blanks but keeps the one between its two addresses. The public URL still carries the
  // blanks and capitals of the input, and the unknown field "extra" does no harm.
  const Case cases[] = {
      {R"({"domain":"example.com","target":"web:80"})", "example.com", "web:80", "https://example.com"},
      {R"({"domain":"  Shop.Example.COM ","target":" a:80 b:80 ","extra":true})", "shop.example.com", "a:80 b:80",
       "https://  Shop.Example.COM "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    FakeDocker docker;
    auto out = applyWebsite(Context::background(), payload(c.payload), paths);
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_TRUE(out.result);
    // The whole map is compared, so a further key in the result would fail here too.
    EXPECT_EQ(*out.result, (json::Dynamic{{"publicUrl", c.publicUrl}}));
    EXPECT_EQ(TempDir::read(sites + "/" + c.site + ".caddy"), renderSite(c.site, c.target));
    EXPECT_EQ(docker.calls().size(), 4u);  // version, then start, validate, reload
  }
}

TEST_F(Website, ActivationFailureGivesNoResultAndLeavesNoSiteFile) {
  FakeDocker docker;
  // The start command is made to fail with this output. Its text ends up behind the job's own
  // message, without the final newline.
  docker.rule("* up -d --remove-orphans", 1, "Bind for 0.0.0.0:80 failed: port is already allocated\n");
  auto out = applyWebsite(Context::background(), payload(R"({"domain":"example.com","target":"web:80"})"), paths);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "edge proxy failed to start; ports 80/443 may already be occupied: Bind for 0.0.0.0:80 failed: port is "
            "already allocated");
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(std::filesystem::exists(sites + "/example.com.caddy"));
}

TEST(WebsiteDispatch, ApplyWebsiteJobsReachTheHandler) {
  // An incomplete payload stops before Docker or any file, so the system paths are safe here.
  FakeDocker docker;
  // The empty payload is enough to prove the dispatch, because the expected message is the website
  // handler's own.
  auto out = executeJob(Context::background(), Job{"job-1", "apply_website", {}}, dispatchTable());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "website job is incomplete");
  EXPECT_TRUE(docker.calls().empty());
}

// The site files as they were go into the job's record before the first one is written; without a
// record there is no write.
TEST_F(Website, TheSiteFilesAreRecordedBeforeTheFirstWrite) {
  FakeDocker docker;
  (void)tmp.write("state/edge/sites/example.com.caddy", "old site\n");
  const JobJournal journal(paths.stateDir);
  JobRecorder recorder(&journal, "job-5", "apply_website");
  auto out = applyWebsite(Context::background(), payload(R"({"domain":"Example.com","target":"web:80"})"), paths, &recorder);
  ASSERT_FALSE(out.error) << out.error->message();
  // The payload says "Example.com", but the record uses the lower-case file name and holds the
  // content from before the job, not the new site. It can still be read after the job has
  // succeeded.
  EXPECT_EQ(journal.read(recorder.name()),
            (JobRecord{"job-5", "apply_website", std::nullopt, std::nullopt, {{"example.com.caddy", "old site\n"}}, std::nullopt}));

  // A plain file takes the place of the journal's directory, so opening it fails whatever rights
  // the test runs with; a change of mode would not stop root.
  std::filesystem::remove_all(paths.stateDir + "/jobs");
  (void)tmp.write("state/jobs", "");
  JobRecorder blocked(&journal, "job-6", "apply_website");
  // A domain not used before is needed here: example.com already has a site file from the first
  // half, so its presence would prove nothing about this write.
  out = applyWebsite(Context::background(), payload(R"({"domain":"new.example.com","target":"web:80"})"), paths, &blocked);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "open " + paths.stateDir + "/jobs: not a directory");
  EXPECT_FALSE(std::filesystem::exists(sites + "/new.example.com.caddy"));
}
