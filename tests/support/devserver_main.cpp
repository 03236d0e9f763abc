// A development control server: enrolls agents, accepts their heartbeats, hands out queued jobs and
// prints one readable line per request. For demos and manual testing on loopback; it keeps
// everything in memory. Jobs are queued with --jobs FILE (a JSON array of job objects) or by
// POST /dev/jobs with one job object; --record FILE also appends every accepted enrollment (the
// host's identity record, without its token), heartbeat and job result to FILE as one JSON line
// each, for scripts that check them. --tls serves HTTPS with a throw-away CA that --ca-file copies
// out, so a client can be made to trust it. E.g.
//   curl -d '{"type":"apply_website","payload":{"domain":"example.test"}}' http://127.0.0.1:PORT/dev/jobs
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/flags.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "support/control_server.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

struct Agent {
  std::string serverID;
  std::string hostname;
};

class DevServer {
 public:
  explicit DevServer(std::string requiredToken) : requiredToken_(std::move(requiredToken)) {}

  // Appends one JSON line per enrollment, heartbeat and job result to this file, for scripts that
  // check them.
  bool recordTo(const std::string& path) {
    record_.open(path, std::ios::app);
    return record_.is_open();
  }

  // Queues one job object; an id is made up when it has none. Returns an error text or "".
  std::string queue(const json::Value& job) {
    std::lock_guard lock(mu_);
    if (!job.is_object() || !job.contains("type") || !job["type"].is_string()) {
      return "a job is an object with a text \"type\"";
    }
    json::Value j = job;
    if (!j.contains("id")) j["id"] = "job-" + std::to_string(++queued_);
    jobs_.push_back(j);
    say("queued job %s (%s)", j["id"].dump().c_str(), j["type"].get<std::string>().c_str());
    return "";
  }

  Reply handle(const RecordedRequest& r) {
    if (r.method == "POST" && r.path == "/dev/jobs") {
      auto doc = json::parseOnly(r.body);
      std::string problem = doc ? queue(*doc) : doc.error().message();
      return problem.empty() ? reply(201, R"({"queued":true})") : reply(400, R"({"error":"bad job"})");
    }
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.path == "/api/agent/enroll") return enroll(r);
    auto agent = authorised(r);
    if (!agent) {
      say("%s %s: rejected, unknown agent token", r.method.c_str(), r.path.c_str());
      return reply(401, R"({"error":"unknown agent token"})");
    }
    if (r.method == "POST" && r.path == "/api/agent/heartbeat") {
      say("heartbeat from %s: %s", agent->serverID.c_str(), summarize(r.body).c_str());
      record("heartbeat", "", r.body);
      return reply(200, R"({"ok":true})");
    }
    if (r.method == "GET" && r.path == "/api/agent/jobs") {
      if (jobs_.empty()) return reply(200, R"({"job":null})");
      json::Value job = jobs_.front();
      jobs_.pop_front();
      say("job %s (%s) handed to %s", job["id"].dump().c_str(), job["type"].dump().c_str(), agent->serverID.c_str());
      return reply(200, "{\"job\":" + job.dump() + "}");
    }
    if (r.method == "POST" && r.path.starts_with("/api/agent/jobs/") && r.path.ends_with("/result")) {
      say("job result from %s: %s", agent->serverID.c_str(), r.body.c_str());
      const std::string jobID = r.path.substr(16, r.path.size() - 16 - 7);
      record("result", jobID, r.body);
      return reply(200, R"({"ok":true})");
    }
    say("%s %s: no such endpoint", r.method.c_str(), r.path.c_str());
    return reply(404, R"({"error":"not found"})");
  }

 private:
  // Every answer carries the server's time in a Date header, as a real server's does: the agent's
  // self-check reads its clock offset from it.
  static Reply reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    r.headers.emplace_back("Date", date);
    return r;
  }

  template <typename... Args>
  static void say(const char* fmt, Args... args) {
    std::printf("devserver: ");
    std::printf(fmt, args...);
    std::printf("\n");
    std::fflush(stdout);
  }

  Reply enroll(const RecordedRequest& r) {
    auto doc = json::parseFirst(r.body);
    std::string token, hostname, osName;
    int64_t cores = 0;
    uint64_t memory = 0, disk = 0;
    const json::Field fields[] = {
        json::textField("token", token),       json::textField("hostname", hostname),
        json::textField("osName", osName),     json::int64Field("cpuCores", cores),
        json::uint64Field("memoryTotal", memory), json::uint64Field("diskTotal", disk),
    };
    if (!doc || !json::decodeObject(*doc, "Identity", fields)) {
      say("enrollment rejected: the body is not an identity record");
      return reply(400, R"({"error":"malformed enrollment"})");
    }
    if (token.empty() || (!requiredToken_.empty() && token != requiredToken_)) {
      say("enrollment of %s rejected: wrong enrollment token", hostname.c_str());
      return reply(403, R"({"error":"invalid enrollment token"})");
    }
    Agent agent{"srv-" + std::to_string(++enrolled_), hostname};
    std::string agentToken = randomToken();
    agents_[agentToken] = agent;
    say("enrolled %s as %s: %s, %lld cores, %.1f GiB memory, %.1f GiB disk", hostname.c_str(),
        agent.serverID.c_str(), osName.c_str(), static_cast<long long>(cores), static_cast<double>(memory) / 1073741824.0,
        static_cast<double>(disk) / 1073741824.0);
    // What the agent said about its host (architecture, cores, memory, ...), for scripts that check
    // it; the enrollment token is spent and has no place in the record.
    json::Value identity = *doc;
    identity.erase("token");
    record("enroll", "", identity.dump());
    json::Writer w;
    w.beginObject().key("serverId").string(agent.serverID).key("agentToken").string(agentToken).endObject();
    return reply(201, w.take());
  }

  // One line of the metrics: processor, memory, disk, load and containers.
  static std::string summarize(const std::string& body) {
    auto doc = json::parseFirst(body);
    if (!doc || !doc->is_object() || !doc->contains("metrics") || !(*doc)["metrics"].is_object()) {
      return "(no metrics record)";
    }
    const json::Value& m = (*doc)["metrics"];
    auto num = [&m](const char* key) { return m.contains(key) && m[key].is_number() ? m[key].get<double>() : 0.0; };
    char line[256];
    std::snprintf(line, sizeof line, "cpu %.1f%%, memory %.1f%%, disk %.1f%%, load %.2f, containers %.0f/%.0f running",
                  num("cpuPercent"), num("memoryPercent"), num("diskPercent"), num("load1"), num("dockerRunning"),
                  num("dockerTotal"));
    return line;
  }

  // One line {"kind":K,"job":ID,"body":BODY}; a body that is not JSON is kept as a text.
  void record(const char* kind, const std::string& jobID, const std::string& body) {
    if (!record_.is_open()) return;
    json::Value line = json::Value::object();
    line["kind"] = kind;
    line["job"] = jobID;
    auto doc = json::parseFirst(body);
    line["body"] = doc ? *doc : json::Value(body);
    record_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  }

  const Agent* authorised(const RecordedRequest& r) const {
    const std::string auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto it = agents_.find(auth.substr(7));
    return it == agents_.end() ? nullptr : &it->second;
  }

  static std::string randomToken() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string t = "agt_";
    for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
    return t;
  }

  std::mutex mu_;
  std::string requiredToken_;
  int enrolled_ = 0;
  int queued_ = 0;
  std::map<std::string, Agent> agents_;
  std::deque<json::Value> jobs_;
  std::ofstream record_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string token, portText = "0", urlFile, jobsFile, recordFile, caFile;
  bool tls = false;
  FlagSet flags;
  flags.stringVar(&token, "token", "accept only this enrollment token (default: any non-empty token)");
  flags.stringVar(&portText, "port", "port on 127.0.0.1 to listen on (0: any free port)");
  flags.stringVar(&urlFile, "url-file", "write the server's URL to this file once it listens");
  flags.stringVar(&jobsFile, "jobs", "queue the jobs of this file (a JSON array of job objects) at start");
  flags.stringVar(&recordFile, "record", "append each enrollment, heartbeat and job result to this file as a JSON line");
  flags.boolVar(&tls, "tls", "serve HTTPS with a certificate from a throw-away CA");
  flags.stringVar(&caFile, "ca-file", "with --tls: copy the CA's PEM certificate to this file");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.parse(args);
  if (parsed.outcome != FlagSet::Outcome::Ok) {
    if (parsed.outcome == FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(flags.usage(argv[0]).c_str(), stderr);
    return parsed.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }
  if (!caFile.empty() && !tls) {
    std::fprintf(stderr, "devserver: --ca-file needs --tls\n");
    return 2;
  }

  // Signals are taken by sigwait below, in the main thread, so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DevServer dev(token);
  if (!recordFile.empty() && !dev.recordTo(recordFile)) {
    std::fprintf(stderr, "devserver: cannot open %s\n", recordFile.c_str());
    return 2;
  }
  if (!jobsFile.empty()) {
    std::ifstream in(jobsFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = json::parseOnly(text);
    if (!in || !doc || !doc->is_array()) {
      std::fprintf(stderr, "devserver: %s does not hold a JSON array of jobs\n", jobsFile.c_str());
      return 2;
    }
    for (const auto& job : *doc) {
      if (auto problem = dev.queue(job); !problem.empty()) {
        std::fprintf(stderr, "devserver: %s: %s\n", jobsFile.c_str(), problem.c_str());
        return 2;
      }
    }
  }
  ControlServer::Options options;
  options.port = std::atoi(portText.c_str());
  options.tls = tls;
  ControlServer server(options);
  server.setHandler([&dev](const RecordedRequest& r) { return dev.handle(r); });
  // The CA goes out before the URL: a script that waits for the URL may use the CA at once.
  if (!caFile.empty()) {
    std::ifstream in(server.caFile(), std::ios::binary);
    std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out) {
      std::fprintf(stderr, "devserver: cannot copy the CA certificate to %s\n", caFile.c_str());
      return 2;
    }
    std::printf("devserver: CA certificate in %s\n", caFile.c_str());
  }
  std::printf("devserver: listening on %s\n", server.url().c_str());
  std::fflush(stdout);
  if (!urlFile.empty()) std::ofstream(urlFile) << server.url() << "\n";

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("devserver: stopping\n");
  return 0;
}
