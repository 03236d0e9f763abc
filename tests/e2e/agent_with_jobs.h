// A fixture for end-to-end job tests: an enrolled agent (stored credentials) whose control server
// hands out queued jobs one per poll and records the results the agent posts.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace vantorel::testing {


// Gives the agent stored credentials for the control server at url: a clean state directory
// holding only config.json.
inline void storeCredentials(const std::string& url) {
  std::filesystem::remove_all(kStateDir);
  std::filesystem::create_directories(kStateDir);
  std::ofstream(kStateDir + "/config.json")
      << R"({"controlUrl":")" << url << R"(","serverId":"srv-1","agentToken":"agt-1"})";
}

class AgentWithJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    std::filesystem::remove_all("/opt/vantorel");
    storeCredentials(server.url());
    server.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }

  // Hands out the queued jobs one per poll and records the results.
  Reply answer(const RecordedRequest& r) {
    Reply reply;
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.path == "/api/agent/jobs") {
      reply.body = jobs.empty() ? R"({"job":null})" : R"({"job":)" + jobs.front() + "}";
      if (!jobs.empty()) jobs.pop_front();
    } else if (r.method == "POST" && r.path.ends_with("/result")) {
      results.push_back(r);
    }
    return reply;
  }

  // Queues a job object (its JSON text); jobs go out on successive polls.
  void queueJob(const std::string& id, const std::string& type, const std::string& payloadJSON) {
    std::lock_guard lock(mu);
    jobs.push_back(R"({"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payloadJSON + "}");
  }

  std::vector<RecordedRequest> posted() {
    std::lock_guard lock(mu);
    return results;
  }

  bool waitForResults(size_t n, std::chrono::seconds timeout) {
    return waitUntil([&] { return posted().size() >= n; }, timeout);
  }

  // Starts the agent (with the test's environment: PATH and the fake docker's variables), waits
  // for n job results, then stops it with SIGTERM. onResult runs as each result arrives.
  void runAgent(size_t n, const std::function<void(size_t)>& onResult = {}) {
    Subprocess agent({VANTOREL_AGENT_BIN});
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(waitForResults(i, std::chrono::seconds(60))) << "result " << i << " never arrived";
      if (onResult) onResult(i);
    }
    agent.sendSignal(SIGTERM);
    auto r = agent.wait(std::chrono::seconds(20));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  ControlServer server;
  std::mutex mu;
  std::deque<std::string> jobs;
  std::vector<RecordedRequest> results;
};

}  // namespace vantorel::testing
