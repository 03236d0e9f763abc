// bench/requests: the CPU of one heartbeat POST and one job poll GET on a kept-alive HTTPS
// connection to a loopback server, the agent's HttpClient beside a bare libcurl easy handle that
// reuses its connection: the same bodies, the same server, only the calling thread's CPU counted
// (the server runs on threads of its own). Prints `ratio request/bare curl:` at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "common/http.h"
#include "ratio.h"
#include "support/control_server.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// A heartbeat body of the usual size.
std::string heartbeatBody() {
  std::string body = R"({"metrics":{"cpuPercent":3.5,"containers":[)";
  for (int i = 0; i < 6; ++i) {
    // The comma goes before each container but the first, so the six form one valid array: i = 0
    // adds nothing, i = 1 to 5 add a comma each.
    body += i ? "," : "";
    body += R"j({"id":"0123456789ab","names":["app-web-1"],"image":"registry/app:1","state":"running",)j";
    body += R"j("status":"Up 3 hours (healthy)","ports":["8080:80/tcp"]})j";
  }
  body += R"(],"memoryTotal":4109873152,"memoryUsed":1234567890,"diskTotal":52710469632}})";
  return body;
}

// Both clients talk to this one server. Members are built in declaration order, so the server
// exists before the client needs its CA file, and are destroyed in reverse after the destructor
// body, so the server outlives both clients.
struct Fixture {
  ControlServer server{ControlServer::Options{.tls = true}};
  std::string body = heartbeatBody();
  std::string heartbeatUrl, pollUrl;
  HttpClient client{HttpClientOptions{.totalTimeout = std::chrono::seconds(20), .caFile = server.caFile()}};
  CURL* bare = curl_easy_init();
  std::string sink;
  curl_slist* bareHeaders = nullptr;

  Fixture() {
    server.setHandler([](const RecordedRequest& r) {
      return r.method == "GET" ? Reply{.status = 200, .body = R"({"job":null})"} : Reply{.status = 200};
    });
    heartbeatUrl = server.url() + "/api/agent/heartbeat";
    pollUrl = server.url() + "/api/agent/jobs";
    // libcurl keeps a pointer to this list instead of copying it, so the list must live as long as
    // the handle uses it. String options such as CURLOPT_CAINFO are copied, which is why ca can be
    // a local.
    bareHeaders = curl_slist_append(bareHeaders, "Authorization: Bearer agt-bench-token");
    bareHeaders = curl_slist_append(bareHeaders, "Content-Type: application/json");
    const std::string ca = server.caFile();
    curl_easy_setopt(bare, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(bare, CURLOPT_HTTPHEADER, bareHeaders);
    curl_easy_setopt(bare, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(bare, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic, so the plus turns the lambda into the plain function pointer
    // libcurl expects. Returning fewer bytes than were delivered would abort the transfer.
    curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &sink);
  }
  ~Fixture() {
    // The handle goes first because it still refers to the header list.
    curl_easy_cleanup(bare);
    curl_slist_free_all(bareHeaders);
  }

  void agentHeartbeat() {
    HttpRequest req{.method = "POST", .url = heartbeatUrl,
                    .headers = {{"Authorization", "Bearer agt-bench-token"}, {"Content-Type", "application/json"}},
                    .body = body};
    auto r = client.send(Context::background(), req, [](long) { return size_t{4096}; });
    if (!r || r->status != 200) std::fprintf(stderr, "heartbeat failed\n");
  }
  void agentPoll() {
    HttpRequest req{.method = "GET", .url = pollUrl, .headers = {{"Authorization", "Bearer agt-bench-token"}}};
    auto r = client.send(Context::background(), req, [](long) { return size_t{8} << 20; });
    if (!r || r->status != 200) std::fprintf(stderr, "poll failed\n");
  }
  // Setting CURLOPT_POSTFIELDS also switches the handle back to POST after barePoll left it on
  // GET. The body is read in place, so it must stay unchanged until the transfer ends.
  void bareHeartbeat() {
    curl_easy_setopt(bare, CURLOPT_URL, heartbeatUrl.c_str());
    curl_easy_setopt(bare, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(bare, CURLOPT_POSTFIELDS, body.data());
    sink.clear();
    if (curl_easy_perform(bare) != CURLE_OK) std::fprintf(stderr, "bare heartbeat failed\n");
  }
  void barePoll() {
    curl_easy_setopt(bare, CURLOPT_URL, pollUrl.c_str());
    // Without this the handle would stay in POST mode after a heartbeat and send that body to the
    // poll URL.
    curl_easy_setopt(bare, CURLOPT_HTTPGET, 1L);
    sink.clear();
    if (curl_easy_perform(bare) != CURLE_OK) std::fprintf(stderr, "bare poll failed\n");
  }
  // One heartbeat and one poll, as the loop sends them.
  void agentPair() {
    agentHeartbeat();
    agentPoll();
  }
  void barePair() {
    bareHeartbeat();
    barePoll();
  }
};

Fixture& fixture() {
  // Built on first use, after main has initialised libcurl, then shared by both benchmarks and the
  // final ratio, so connections can carry over between them.
  static Fixture f;
  return f;
}

void BM_AgentHeartbeatAndPoll(benchmark::State& state) {
  for (auto _ : state) fixture().agentPair();
}
void BM_BareCurlHeartbeatAndPoll(benchmark::State& state) {
  for (auto _ : state) fixture().barePair();
}
BENCHMARK(BM_AgentHeartbeatAndPoll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlHeartbeatAndPoll)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  // Above 1 the agent's pair costs more CPU: 1.20 means 20% more. At 250 us per pair, a batch is
  // about 0.02 / 0.00025 = 80 pairs.
  std::printf("ratio request/bare curl: %.2f\n",
              bench::medianRatio([&] { f.agentPair(); }, [&] { f.barePair(); }));
  benchmark::Shutdown();
  return 0;
}
