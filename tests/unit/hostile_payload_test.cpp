// Hostile job payloads through the real decoding and the real handlers: every one is refused with a
// clear error or handled as the job rules say, nothing is written outside the state directory, and
// every docker command is one of the agent's own with its arguments passed as separate values.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "jobs/docker_commands.h"
#include "jobs/exchange.h"
#include "jobs/install.h"
#include "jobs/website.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/temp_dir.h"
#include "support/job_request.h"
#include "support/matchers.h"
#include "support/sim_time.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

// A JSON string holding s, escapes and all.
std::string str(const std::string& s) { return nlohmann::json(s).dump(); }

// n lists, each holding the next.
std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Thousands of times any limit a name meets on the way (a path component, a domain); the Compose
// text, the one value the agent keeps whole, goes to 10 MiB.
// Strings of 4 and 10 MiB, made when the cases are rather than when the test program starts: every
// test of the program runs in a process of its own.
const std::string& huge() {
  static const std::string text(4u << 20, 'a');
  return text;
}
const std::string& hugeYaml() {
  static const std::string text = "services: {}\n#" + std::string(10u << 20, 'y');
  return text;
}
const std::string kShopYaml = str("services:\n  web:\n    image: shop:1\n");

std::string install(const std::string& idJSON, const std::string& more = "") {
  return R"({"appInstanceId":)" + idJSON + R"(,"composeYaml":)" + kShopYaml + more + "}";
}
std::string website(const std::string& domainJSON, const std::string& targetJSON) {
  return R"({"domain":)" + domainJSON + R"(,"target":)" + targetJSON + "}";
}

enum class Docker { None, VersionOnly, Ran };  // what may have run
enum class Outcome { None, Success, RolledBack };  // the result map

struct HostileCase {
  std::string name;
  std::string type;
  std::string payload;  // JSON text
  std::string error;    // the job's error; "" for success; for the envelope, the decoding error
  Outcome result = Outcome::None;
  Docker docker = Docker::Ran;
  std::string appDir;   // install: the directory below apps that holds the Compose file afterwards
  std::string errorEnd;        // when set, error is only the message's start: it holds a huge value
  bool undecodable = false;    // the poll answer itself is refused: no job runs
};

bool safeChars(const std::string& s) {
  return s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-") == std::string::npos;
}

// True when args is one of the agent's docker command lines, its file argument a path with only
// safe characters inside the state directory.
bool agentCommand(const std::vector<std::string>& args, const std::string& stateDir) {
  using V = std::vector<std::string>;
  if (args == V{"compose", "version"}) return true;
  if (args.size() == 4 && (args[0] == "inspect" || args[0] == "logs")) {
    return args == V{"inspect", "-f", docker::kStateFormat, "c1"} || args == V{"logs", "--tail", "80", "c1"};
  }
  if (args == V{"version", "--format", "{{.Server.Version}}"}) return true;
  // Every project of the agent's is its directory and its private copy, both below the state
  // directory, and reads no environment file.
  if (args.size() < 8 || args[0] != "compose" || args[1] != "--project-directory" || args[3] != "--env-file" ||
      args[4] != "/dev/null" || args[5] != "-f") {
    return false;
  }
  for (const std::string& path : {args[2], args[6]}) {
    if (!path.starts_with(stateDir + "/") || !safeChars(path) || path.find("..") != std::string::npos) return false;
  }
  const V rest(args.begin() + 7, args.end());
  const std::vector<V> known = {
      {"config", "-q"},
      {"pull"},
      {"up", "-d", "--remove-orphans"},
      {"ps", "--all", "-q"},
      {"ps"},
      {"down", "--remove-orphans"},
      {"exec", "-T", "caddy", "caddy", "validate", "--config", "/etc/caddy/Caddyfile"},
      {"exec", "-T", "caddy", "caddy", "reload", "--config", "/etc/caddy/Caddyfile"},
  };
  return std::find(known.begin(), known.end(), rest) != known.end();
}

}  // namespace

TEST(HostilePayload, RefusedOrHandledWithinTheStateDirectoryAndWithoutAShell) {
  TempDir root;
  // The state directory sits three levels down so that an escape by "..", should one get through,
  // still lands inside the temporary root where the walk below finds it.
  const std::string stateDir = root / "var/lib/vantorel-agent";
  std::filesystem::create_directories(root / "var/lib");
  Paths paths;
  paths.stateDir = stateDir;
  paths.gatewayCompose = root / "no-gateway/docker-compose.yml";
  // The health wait's polls and the probes' pauses pass on it at once.
  SimTime time(SimTime::Mode::AutoAdvance);
  const WaitTiming timing{.base = 300ms, .pause = 20ms, .stability = 60ms, .time = &time};
  const JobHandlers handlers = {
      {"install_app", [&](const Context& ctx, const JobRequest& r, JobRecorder&) { return installApplication(ctx, r, paths, timing); }},
      {"apply_website", [&](const Context& ctx, const JobRequest& r, JobRecorder&) { return applyWebsite(ctx, r, paths); }},
  };

  FakeDocker docker;
  docker.rule("compose * ps --all -q", 0, "c1\n");
  docker.rule("inspect *", 0, "running|\n");
  ControlServer app;  // the application's health endpoint
  app.setHandler([](const RecordedRequest&) { return Reply{.status = 200, .body = "ok", .contentType = "text/plain"}; });
  const std::string probeURL = str(app.url() + "/health");

  // The largest double below 2^63: whole, and still a 64-bit integer after the round trip.
  const std::string kMaxWhole = "9223372036854774784";

  const std::vector<HostileCase> cases = {
      // appInstanceId: path components, "..", NUL, line breaks and shell metacharacters.
      {"dot-dot path", "install_app", install(str("../../../../etc/cron.d/x")), "", Outcome::Success, Docker::Ran, "etc-cron.d-x"},
      {"absolute path", "install_app", install(str("/etc/passwd")), "", Outcome::Success, Docker::Ran, "etc-passwd"},
      {"only dots", "install_app", install(str("..")), R"(invalid application id "..")", Outcome::None, Docker::None},
      {"dots and slashes", "install_app", install(str("./../.")), R"(invalid application id "./../.")", Outcome::None, Docker::None},
      {"NUL", "install_app", install(str(std::string("shop\0/../x", 10))), "", Outcome::Success, Docker::Ran, "shop---x"},
      {"line break", "install_app", install(str("shop\nrm -rf /")), "", Outcome::Success, Docker::Ran, "shop-rm--rf"},
      {"shell metacharacters", "install_app", install(str("$(touch ../../pwned);`id`|&><*?'\"")), "", Outcome::Success,
       Docker::Ran, "touch---pwned---id"},
      {"id as nested object", "install_app", install(R"({"a":{"b":"../x"}})"), "", Outcome::Success, Docker::Ran,
       "map-a-map-b--x"},
      {"id as deeply nested list", "install_app", install(nested(990)),
       "invalid application id \"" + nested(990) + "\"", Outcome::None, Docker::None},
      {"id nested beyond the limit", "install_app", install(nested(1000)), "json: nesting deeper than 1000 levels",
       Outcome::None, Docker::None, "", "", true},
      {"huge id", "install_app", install(str(huge())), "open " + stateDir + "/apps/aaaa", Outcome::None,
       Docker::VersionOnly, "", ": file name too long"},
      {"huge Compose file", "install_app", R"({"appInstanceId":"big","composeYaml":)" + str(hugeYaml()) + "}", "",
       Outcome::Success, Docker::Ran, "big"},

      // Numbers at and beyond the 64-bit limits.
      {"port 0", "install_app", install(str("p"), R"(,"reservedPorts":[0])"), "invalid reserved port 0", Outcome::None,
       Docker::VersionOnly},
      {"port 65536", "install_app", install(str("p"), R"(,"reservedPorts":[65536])"), "invalid reserved port 65536",
       Outcome::None, Docker::VersionOnly},
      {"port int64 max", "install_app", install(str("p"), R"(,"reservedPorts":[9223372036854775807])"),
       "invalid reserved port 0", Outcome::None, Docker::VersionOnly},
      {"port largest whole double", "install_app", install(str("p"), R"(,"reservedPorts":[)" + kMaxWhole + "]"),
       "invalid reserved port 9223372036854775000", Outcome::None, Docker::VersionOnly},
      {"port int64 min", "install_app", install(str("p"), R"(,"reservedPorts":[-9223372036854775808])"),
       "invalid reserved port 0", Outcome::None, Docker::VersionOnly},
      {"port beyond uint64", "install_app", install(str("p"), R"(,"reservedPorts":[18446744073709551616])"),
       "invalid reserved port 0", Outcome::None, Docker::VersionOnly},
      {"port 1e300", "install_app", install(str("p"), R"(,"reservedPorts":[1e300])"), "invalid reserved port 0",
       Outcome::None, Docker::VersionOnly},
      {"ports not a list", "install_app", install(str("p"), R"(,"reservedPorts":"80")"), "", Outcome::Success,
       Docker::Ran, "p"},
      {"service count 1e300", "install_app", install(str("p"), R"(,"serviceCount":1e300)"),
       "health verification failed: containers did not become healthy before the timeout", Outcome::RolledBack,
       Docker::Ran},
      {"service count beyond int64 as text", "install_app", install(str("p"), R"(,"serviceCount":"99999999999999999999")"),
       "health verification failed: containers did not become healthy before the timeout", Outcome::RolledBack,
       Docker::Ran},
      {"service count -1e300", "install_app", install(str("p"), R"(,"serviceCount":-1e300)"), "", Outcome::Success,
       Docker::Ran, "p"},
      {"probe fields at the limits", "install_app",
       install(str("p"), R"(,"probes":[{"url":)" + probeURL + R"(,"retries":)" + kMaxWhole + R"(,"timeoutSec":)" +
                             kMaxWhole + R"(,"intervalSec":)" + kMaxWhole +
                             R"(,"startSec":-9223372036854775808,"expectedStatus":[)" + kMaxWhole + ",200]}]"),
       "", Outcome::Success, Docker::Ran, "p"},
      {"probe fields beyond the limits", "install_app",
       install(str("p"), R"(,"probes":[{"url":)" + probeURL +
                             R"(,"retries":1e300,"timeoutSec":-1e300,"startSec":1e19,"intervalSec":1e300,"expectedStatus":[1e300,200]}]})"),
       "", Outcome::Success, Docker::Ran, "p"},
      {"probe status beyond int64", "install_app",
       install(str("p"), R"(,"probes":[{"url":)" + probeURL + R"(,"expectedStatus":[9223372036854775807]}])"),
       "health verification failed: probe " + app.url() + "/health failed after 5 attempts: HTTP 200",
       Outcome::RolledBack, Docker::Ran},
      // A list element of the wrong kind reads as a zero record: a route without a domain, a probe
      // without a URL (which passes without a request).
      {"routes deeply nested", "install_app", install(str("p"), R"(,"routes":)" + nested(990)),
       R"(app started but HTTPS route failed: invalid route domain "")", Outcome::RolledBack, Docker::Ran},
      {"probes deeply nested", "install_app", install(str("p"), R"(,"probes":)" + nested(990)), "", Outcome::Success,
       Docker::Ran, "p"},
      {"route target with a Caddy block", "install_app",
       install(str("p"), R"(,"routes":[{"domain":"shop.example.com","target":"web:80\n}\nimport /etc/passwd"}])"),
       "app started but HTTPS route failed: invalid route target for shop.example.com", Outcome::RolledBack, Docker::Ran},

      // Domains and targets: Caddy directives, braces, line breaks, huge and nested values.
      {"domain with a site block", "apply_website", website(str("example.com {\n  import /etc/passwd\n}"), str("web:80")),
       R"(invalid route domain "example.com {\n  import /etc/passwd\n}")", Outcome::None, Docker::VersionOnly},
      {"domain with a second line", "apply_website", website(str("example.com\nevil.example.org"), str("web:80")),
       R"(invalid route domain "example.com\nevil.example.org")", Outcome::None, Docker::VersionOnly},
      {"domain with a path", "apply_website", website(str("../../etc/example.com"), str("web:80")),
       R"(invalid route domain "../../etc/example.com")", Outcome::None, Docker::VersionOnly},
      {"domain with NUL", "apply_website", website(str(std::string("example.com\0.evil", 17)), str("web:80")),
       R"(invalid route domain "example.com\x00.evil")", Outcome::None, Docker::VersionOnly},
      {"domain with shell metacharacters", "apply_website", website(str("a.com;$(id)`id`|x.com"), str("web:80")),
       R"(invalid route domain "a.com;$(id)`id`|x.com")", Outcome::None, Docker::VersionOnly},
      {"domain with a wildcard and a port", "apply_website", website(str("*.example.com:443"), str("web:80")),
       R"(invalid route domain "*.example.com:443")", Outcome::None, Docker::VersionOnly},
      {"huge domain", "apply_website", website(str(huge() + ".com"), str("web:80")), "invalid route domain \"aaaa",
       Outcome::None, Docker::VersionOnly, "", "aaaa.com\""},
      {"domain as deeply nested list", "apply_website", website(nested(990), str("web:80")),
       "invalid route domain \"" + nested(990) + "\"", Outcome::None, Docker::VersionOnly},
      {"domain as a huge number", "apply_website", website("1e300", str("web:80")), R"(invalid route domain "1e+300")",
       Outcome::None, Docker::VersionOnly},
      {"target closing the block", "apply_website", website(str("example.com"), str("web:80\n}\nevil.com {\n  respond 200")),
       "invalid route target for example.com", Outcome::None, Docker::VersionOnly},
      {"target with a brace", "apply_website", website(str("example.com"), str("web:80 {")),
       "invalid route target for example.com", Outcome::None, Docker::VersionOnly},
      {"target with a carriage return", "apply_website", website(str("example.com"), str("web:80\rimport x")),
       "invalid route target for example.com", Outcome::None, Docker::VersionOnly},
      // Accepted as written: no brace or line break, so it stays arguments of the one directive,
      // and it never reaches a command line.
      {"target with shell metacharacters", "apply_website", website(str("example.com"), str("web:80; rm -rf / $(id) | x")),
       "", Outcome::Success, Docker::Ran},
      // Quotes, backquotes, escapes and heredocs would let the target run on into the next lines of
      // the Caddyfile.
      {"target with a quote", "apply_website", website(str("example.com"), str("web:80 \"")),
       "invalid route target for example.com", Outcome::None, Docker::VersionOnly},
      {"target with a heredoc", "apply_website", website(str("example.com"), str("web:80 <<END")),
       "invalid route target for example.com", Outcome::None, Docker::VersionOnly},
      {"huge target", "apply_website", website(str("example.com"), str(huge())), "", Outcome::Success, Docker::Ran},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir);
    std::ofstream(docker.logFile(), std::ios::trunc).close();

    const std::string poll = R"({"job":{"id":"h1","type":")" + c.type + R"(","payload":)" + c.payload + "}}";
    auto env = decodeJobEnvelope(poll);
    if (c.undecodable) {
      ASSERT_THAT(env, FailsWith(c.error));
      EXPECT_TRUE(docker.calls().empty());
      EXPECT_FALSE(std::filesystem::exists(stateDir));
      continue;
    }
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_TRUE(env->Job);
    const HandlerResult out = executeJob(Context::background(), *env->Job, handlers);

    // The outcome.
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << out.error->message().substr(0, 300);
    } else if (!out.error) {
      ADD_FAILURE() << "no error; want " << c.error.substr(0, 300);
    } else if (!c.errorEnd.empty()) {
      const std::string& m = out.error->message();
      EXPECT_TRUE(m.starts_with(c.error) && m.ends_with(c.errorEnd)) << m.substr(0, 200) << "..." << m.substr(m.size() - 100);
      EXPECT_GT(m.size(), huge().size()) << "the value is quoted whole";
    } else {
      EXPECT_EQ(out.error->message(), c.error);
    }
    switch (c.result) {
      case Outcome::None: EXPECT_FALSE(out.result); break;
      case Outcome::Success: EXPECT_TRUE(out.result && out.result->contains(c.type == "install_app" ? "status" : "publicUrl")); break;
      case Outcome::RolledBack:
        ASSERT_TRUE(out.result);
        EXPECT_EQ(out.result->value("rolledBack", false), true);
        EXPECT_EQ(out.result->value("rollbackMessage", ""), "new containers were stopped and removed");
        break;
    }
    // The result must still go out as a JSON body the control server can read.
    EXPECT_TRUE(json::parseOnly(encodeResultEnvelope(out)));

    // Files: everything below the state directory, and the Compose file where the id's safe name says.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
      const std::string p = e.path().string();
      const bool inside = p == stateDir || p.starts_with(stateDir + "/") || p == root / "var" || p == root / "var/lib";
      EXPECT_TRUE(inside) << "written outside the state directory: " << p.substr(0, 300);
    }
    if (!c.appDir.empty()) {
      const std::string compose = stateDir + "/apps/" + c.appDir + "/compose.yaml";
      EXPECT_TRUE(TempDir::read(compose) == env->Job->request.composeYaml)
          << "the Compose text is written byte for byte at " << compose;
      size_t composeFiles = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(stateDir)) {
        composeFiles += e.path().filename() == "compose.yaml";
      }
      EXPECT_EQ(composeFiles, 1u);
    }

    // Commands: only the agent's own docker command lines, each argument a value of its own.
    const auto calls = docker.calls();
    switch (c.docker) {
      case Docker::None: EXPECT_TRUE(calls.empty()); break;
      case Docker::VersionOnly:
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"compose", "version"}}));
        break;
      case Docker::Ran: EXPECT_GT(calls.size(), 1u); break;
    }
    for (const auto& args : calls) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " | ") + a.substr(0, 200);
      EXPECT_TRUE(agentCommand(args, stateDir)) << "not one of the agent's docker commands: " << line;
    }
  }

  // An accepted target goes into the site file trimmed and otherwise unchanged, as the arguments of
  // the one directive.
  std::filesystem::remove_all(stateDir);
  const Payload p = {{"domain", "Example.COM "}, {"target", " web:80; rm -rf / $(id) | x "}};
  ASSERT_FALSE(applyWebsite(Context::background(), request(p), paths).error);
  EXPECT_EQ(TempDir::read(stateDir + "/edge/sites/example.com.caddy"),
            TempDir::read(VANTOREL_FIXTURES "/sites/example.com-shell-text-target.caddy"));
}
