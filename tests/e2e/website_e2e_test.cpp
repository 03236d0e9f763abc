// The real binary carrying out apply_website jobs: site file and edge proxy files at their fixed
// paths, the docker command lines in order, and the result envelopes it posts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/agent_with_jobs.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/temp_dir.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

// Runs the agent on queued apply_website jobs and checks what it leaves behind: site and proxy
// files, docker command lines and posted results. Each test first sets up how docker behaves, then
// queues its jobs, calls runAgent with their number, and only afterwards inspects posted(), the
// disk and the recorded calls. The helpers build the expected site text and Caddy command lines,
// so the edge proxy and control gateway tests differ mainly in the Compose project.
const std::string kEdge = kStateDir + "/edge";

// The target goes in unquoted, so "a:80 b:80" gives one reverse_proxy line with two upstreams.
std::string siteText(const std::string& domain, const std::string& target) {
  return domain +
         " {\n  encode zstd gzip\n  header {\n    -Server\n    X-Content-Type-Options nosniff\n"
         "    Referrer-Policy strict-origin-when-cross-origin\n  }\n  reverse_proxy " +
         target + "\n}\n";
}

// The control gateway's project as Compose runs it.
const std::string kGatewayProject = "-f " + kGateway;

// The project is passed as ready-made Compose arguments, for example "-f" and a file path; the
// Caddyfile path is the one inside the container.
std::string caddyLine(const std::string& project, const std::string& verb) {
  return "compose " + project + " exec -T caddy caddy " + verb + " --config /etc/caddy/Caddyfile";
}

class WebsiteE2E : public AgentWithJobs {
 protected:
  void queue(const std::string& id, const std::string& payload) { queueJob(id, "apply_website", payload); }
};

}  // namespace

TEST_F(WebsiteE2E, PublishesThroughTheEdgeProxy) {
  FakeDocker docker;
  // Padding and capitals are deliberate: the file name and site text use the trimmed, lowercased
  // domain, while publicUrl repeats the domain exactly as sent. The target loses its outer spaces
  // but keeps the inner one.
  queue("job-7", R"({"domain":"  Shop.Example.COM ","target":" a:80 b:80 "})");
  runAgent(1);

  auto res = posted();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path, "/api/agent/jobs/job-7/result");
  EXPECT_EQ(res[0].body, R"({"result":{"publicUrl":"https://  Shop.Example.COM "},"success":true})");

  const std::string site = kEdge + "/sites/shop.example.com.caddy";
  EXPECT_EQ(TempDir::read(site), siteText("shop.example.com", "a:80 b:80"));
  EXPECT_EQ(modeOf(site), 0640u);
  EXPECT_EQ(modeOf(kEdge + "/sites"), 0750u);
  EXPECT_EQ(modeOf(kEdge + "/data"), 0750u);
  // The import names the container's path; the Compose file below mounts ./sites there, which is
  // how Caddy sees the site file.
  EXPECT_EQ(TempDir::read(kEdge + "/Caddyfile"), "{\n  admin localhost:2019\n}\n\nimport /etc/caddy/sites/*.caddy\n");
  EXPECT_EQ(TempDir::read(kEdgeCompose),
            "name: vantorel-edge\nservices:\n  caddy:\n    image: caddy:2.9-alpine\n    restart: unless-stopped\n"
            "    network_mode: host\n    volumes:\n      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
            "      - ./sites:/etc/caddy/sites:ro\n      - ./data:/data\n");
  EXPECT_EQ(modeOf(kEdge + "/Caddyfile"), 0644u);
  EXPECT_EQ(modeOf(kEdgeCompose), 0644u);

  // The order matters: exec needs the container that up starts, and validate has to pass before
  // reload applies the configuration.
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{
                                    "compose version",
                                    "compose " + kEdgeProject + " up -d --remove-orphans",
                                    caddyLine(kEdgeProject, "validate"),
                                    caddyLine(kEdgeProject, "reload"),
                                }));
}

TEST_F(WebsiteE2E, PublishesThroughARunningControlGateway) {
  std::filesystem::create_directories("/opt/vantorel");
  std::ofstream(kGateway) << "services:\n  caddy:\n    image: caddy:2.9-alpine\n";
  FakeDocker docker;
  // A container id in the answer marks the gateway's caddy service as running, which steers the
  // job away from the edge project.
  docker.rule("compose -f /opt/vantorel/docker-compose.yml ps --status running -q caddy", 0, "9c0ffee12345\n");
  queue("job-8", R"({"domain":"example.com","target":"web:80"})");
  runAgent(1);

  auto res = posted();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].body, R"({"result":{"publicUrl":"https://example.com"},"success":true})");
  EXPECT_EQ(TempDir::read(kEdge + "/sites/example.com.caddy"), siteText("example.com", "web:80"));
  // The site file still goes under the edge directory, but no edge Caddyfile is written and no
  // "up" is run.
  EXPECT_FALSE(std::filesystem::exists(kEdge + "/Caddyfile"));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{
                                    "compose version",
                                    "compose -f " + kGateway + " ps --status running -q caddy",
                                    caddyLine(kGatewayProject, "validate"),
                                    caddyLine(kGatewayProject, "reload"),
                                }));
}

TEST_F(WebsiteE2E, RefusedJobsPostTheirErrors) {
  FakeDocker docker;
  queue("incomplete", R"({"domain":"example.com"})");
  queue("blank", R"({"domain":"   ","target":"web:80"})");
  queue("null", R"({"domain":null,"target":"web:80"})");
  std::vector<size_t> callsAfter;
  // The counts are running totals, so 0, 1, 2 means no call for the first job and one for each of
  // the others.
  runAgent(3, [&](size_t) { callsAfter.push_back(docker.calls().size()); });

  auto res = posted();
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0].path, "/api/agent/jobs/incomplete/result");
  EXPECT_EQ(res[0].body, R"({"error":"website job is incomplete","result":null,"success":false})");
  EXPECT_EQ(res[1].body, R"({"error":"invalid route domain \"\"","result":null,"success":false})");
  EXPECT_EQ(res[2].body, R"({"error":"invalid route domain \"\u003cnil\u003e\"","result":null,"success":false})");
  // The incomplete job ran no docker command at all; the others only the Docker check.
  EXPECT_EQ(callsAfter, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{"compose version", "compose version"}));
  // is_empty throws on a missing path, so this also requires that the sites directory was created.
  EXPECT_TRUE(std::filesystem::is_empty(kEdge + "/sites"));
  EXPECT_FALSE(std::filesystem::exists(kEdge + "/Caddyfile"));
}

TEST_F(WebsiteE2E, WithoutDockerNothingIsWritten) {
  NoDocker none;
  queue("job-9", R"({"domain":"example.com","target":"web:80"})");
  runAgent(1);

  auto res = posted();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].body, R"({"error":"Docker is not installed on this VPS","result":null,"success":false})");
  // Even the directory is absent, so the Docker check has to come before any directory is made.
  EXPECT_FALSE(std::filesystem::exists(kEdge));
}
