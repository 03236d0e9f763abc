// The real binary carrying out apply_website jobs: site file and edge proxy files at their fixed
// paths, the docker command lines in order, and the result envelopes it posts.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kStateDir = "/var/lib/vantorel-agent";
const std::string kEdge = kStateDir + "/edge";
const std::string kEdgeCompose = kEdge + "/compose.yaml";
const std::string kGateway = "/opt/vantorel/docker-compose.yml";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string siteText(const std::string& domain, const std::string& target) {
  return domain +
         " {\n  encode zstd gzip\n  header {\n    -Server\n    X-Content-Type-Options nosniff\n"
         "    Referrer-Policy strict-origin-when-cross-origin\n  }\n  reverse_proxy " +
         target + "\n}\n";
}

std::string caddyLine(const std::string& file, const std::string& verb) {
  return "compose -f " + file + " exec -T caddy caddy " + verb + " --config /etc/caddy/Caddyfile";
}

class WebsiteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    std::filesystem::remove_all(kStateDir);
    std::filesystem::remove_all("/opt/vantorel");
    std::filesystem::create_directories(kStateDir);
    std::ofstream(kStateDir + "/config.json")
        << R"({"controlUrl":")" << server.url() << R"(","serverId":"srv-1","agentToken":"agt-1"})";
    server.setHandler([this](const RecordedRequest& r) {
      Reply reply;
      if (r.method == "GET" && r.path == "/api/agent/jobs") {
        std::lock_guard lock(mu);
        if (jobs.empty()) {
          reply.body = R"({"job":null})";
        } else {
          reply.body = R"({"job":)" + jobs.front() + "}";
          jobs.pop_front();
        }
      } else if (r.method == "POST" && r.path.ends_with("/result")) {
        std::lock_guard lock(mu);
        results.push_back(r);
      }
      return reply;
    });
  }

  // Hands out the jobs on successive polls.
  void queue(const std::string& id, const std::string& payload) {
    std::lock_guard lock(mu);
    jobs.push_back(R"({"id":")" + id + R"(","type":"apply_website","payload":)" + payload + "}");
  }

  std::vector<RecordedRequest> posted() {
    std::lock_guard lock(mu);
    return results;
  }

  bool waitForResults(size_t n, std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (posted().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Starts the agent (with the test's environment: PATH and the fake docker's variables), waits
  // for n job results, then stops it with SIGTERM. onResult runs as each result arrives.
  void runAgent(size_t n, const std::function<void(size_t)>& onResult = {}) {
    Subprocess agent({VANTOREL_AGENT_BIN});
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(waitForResults(i, 30s)) << "result " << i << " never arrived";
      if (onResult) onResult(i);
    }
    agent.sendSignal(SIGTERM);
    auto r = agent.wait(20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  ControlServer server;
  std::mutex mu;
  std::deque<std::string> jobs;
  std::vector<RecordedRequest> results;
};

}  // namespace

TEST_F(WebsiteE2E, PublishesThroughTheEdgeProxy) {
  FakeDocker docker;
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
  EXPECT_EQ(TempDir::read(kEdge + "/Caddyfile"), "{\n  admin localhost:2019\n}\n\nimport /etc/caddy/sites/*.caddy\n");
  EXPECT_EQ(TempDir::read(kEdgeCompose),
            "name: vantorel-edge\nservices:\n  caddy:\n    image: caddy:2.9-alpine\n    restart: unless-stopped\n"
            "    network_mode: host\n    volumes:\n      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
            "      - ./sites:/etc/caddy/sites:ro\n      - ./data:/data\n");
  EXPECT_EQ(modeOf(kEdge + "/Caddyfile"), 0644u);
  EXPECT_EQ(modeOf(kEdgeCompose), 0644u);

  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{
                                    "compose version",
                                    "compose -f " + kEdgeCompose + " up -d --remove-orphans",
                                    caddyLine(kEdgeCompose, "validate"),
                                    caddyLine(kEdgeCompose, "reload"),
                                }));
}

TEST_F(WebsiteE2E, PublishesThroughARunningControlGateway) {
  std::filesystem::create_directories("/opt/vantorel");
  std::ofstream(kGateway) << "services:\n  caddy:\n    image: caddy:2.9-alpine\n";
  FakeDocker docker;
  docker.rule("compose -f /opt/vantorel/docker-compose.yml ps --status running -q caddy", 0, "9c0ffee12345\n");
  queue("job-8", R"({"domain":"example.com","target":"web:80"})");
  runAgent(1);

  auto res = posted();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].body, R"({"result":{"publicUrl":"https://example.com"},"success":true})");
  EXPECT_EQ(TempDir::read(kEdge + "/sites/example.com.caddy"), siteText("example.com", "web:80"));
  EXPECT_FALSE(std::filesystem::exists(kEdge + "/Caddyfile"));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{
                                    "compose version",
                                    "compose -f " + kGateway + " ps --status running -q caddy",
                                    caddyLine(kGateway, "validate"),
                                    caddyLine(kGateway, "reload"),
                                }));
}

TEST_F(WebsiteE2E, RefusedJobsPostTheirErrors) {
  FakeDocker docker;
  queue("incomplete", R"({"domain":"example.com"})");
  queue("blank", R"({"domain":"   ","target":"web:80"})");
  queue("null", R"({"domain":null,"target":"web:80"})");
  std::vector<size_t> callsAfter;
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
  EXPECT_FALSE(std::filesystem::exists(kEdge));
}
