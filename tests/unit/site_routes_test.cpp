// Site route files: domain and target rules, the site file's text and mode, publishing with the
// fake docker (including the restore after a failed activation), and the real Caddy parser's
// verdict on the files the agent writes.
#include "jobs/site_routes.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/text.h"
#include "jobs/detail/domain_pattern.h"
#include "support/fake_docker.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/state_paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {


std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string label(char c, size_t n) { return std::string(n, c); }

const std::string kVersion = "compose version";

struct SiteRoutes : ::testing::Test {
  TempDir tmp;
  Paths paths = statePaths(tmp);
  std::string edge = paths.stateDir + "/edge";
  std::string sites = edge + "/sites";
  std::string compose = edge + "/compose.yaml";

  std::string siteFile(const std::string& domain) const { return sites + "/" + domain + ".caddy"; }
  std::vector<std::string> activation() const {
    const std::string project = "compose --project-directory " + edge + " --env-file /dev/null -f " + paths.stateDir + "/deployed/edge.yaml";
    return {project + " up -d --remove-orphans",
            project + " exec -T caddy caddy validate --config /etc/caddy/Caddyfile",
            project + " exec -T caddy caddy reload --config /etc/caddy/Caddyfile"};
  }
};

}  // namespace

TEST(DomainRules, ValidDomainTable) {
  const std::string max253 = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 61);
  const std::string over254 = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 62);
  ASSERT_EQ(max253.size(), 253u);
  ASSERT_EQ(over254.size(), 254u);
  // The 254-byte domain is refused by the length limit alone.
  EXPECT_TRUE(RE2::FullMatch(over254, domainPattern()));

  struct Case {
    std::string domain;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"shop.example.co.uk", true},
      {"a.io", true},
      {"1-2.3.example.org", true},
      {"Example.COM", true},  // the pattern takes capitals; lower-casing happens before it
      {max253, true},
      {over254, false},
      {label('a', 63) + ".com", true},
      {label('a', 64) + ".com", false},
      {"", false},
      {"localhost", false},
      {"192.168.1.10", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..example.com", false},
      {"*.example.com", false},
      {"my_app.example.com", false},
      {"-app.example.com", false},
      {"app-.example.com", false},
      {"example.c", false},
      {"example.c0m", false},
      {"example.123", false},
      {"example." + label('z', 63), true},
      {"example." + label('z', 64), false},
      {"xn--bcher-kva.example.com", true},
      {"shop.xn--bcher-kva.de", true},
      {"example.xn--p1ai", false},
      {"bücher.de", false},
      {"example.com\n", false},
      {"example.com extra.org", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validDomain(c.domain), c.valid) << quote(c.domain);
  }
}

TEST(DomainRules, NormalizeTrimsAndLowerCasesByUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Shop.Example.COM \t\n", "shop.example.com"},
      {"\u00a0\u3000Example.com\u2003", "example.com"},  // Unicode spaces at both ends
      {"Inner Space.COM", "inner space.com"},             // inner white space is kept
      {"ÜBER.DE", "über.de"},
      {"ΑΘΗΝΑ.GR", "αθηνα.gr"},
      {"\u023a.COM", "\u2c65.com"},    // the lower-case form is a byte longer
      {"\xff\xfe" "ABC.com", "\xff\xfe" "abc.com"},  // invalid bytes pass through
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDomain(in), want) << quote(in);
}

TEST(DomainRules, RenderSiteText) {
  EXPECT_EQ(renderSite("shop.example.com", "a:80 b:80"), TempDir::read(VANTOREL_FIXTURES "/sites/shop.example.com.caddy"));
}

TEST_F(SiteRoutes, WritesOneSiteFilePerRouteAndActivatesOnce) {
  FakeDocker docker;
  const std::vector<Route> routes = {
      {"  Shop.Example.COM ", " web:3000\t"},
      {"api.example.com", "a:80 b:80"},
  };
  auto s = upsertRoutes(Context::background(), routes, paths);
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_EQ(TempDir::read(siteFile("shop.example.com")), renderSite("shop.example.com", "web:3000"));
  EXPECT_EQ(TempDir::read(siteFile("api.example.com")), renderSite("api.example.com", "a:80 b:80"));
  EXPECT_EQ(listDir(sites), (std::vector<std::string>{"api.example.com.caddy", "shop.example.com.caddy"}));
  EXPECT_EQ(modeOf(siteFile("shop.example.com")), 0640u);
  EXPECT_EQ(modeOf(siteFile("api.example.com")), 0640u);
  EXPECT_EQ(modeOf(sites), 0750u);

  std::vector<std::string> expected = {kVersion};
  for (auto& line : activation()) expected.push_back(line);
  EXPECT_EQ(docker.callLines(), expected);
}

TEST_F(SiteRoutes, ReplacesAnExistingSiteFile) {
  FakeDocker docker;
  std::filesystem::create_directories(sites);
  tmp.write("state/edge/sites/example.com.caddy", "example.com {\n  respond \"old\"\n}\n");
  chmod(siteFile("example.com").c_str(), 0604);
  auto s = upsertRoutes(Context::background(), {{"example.com", "web:80"}}, paths);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(TempDir::read(siteFile("example.com")), renderSite("example.com", "web:80"));
  EXPECT_EQ(modeOf(siteFile("example.com")), 0640u);
}

TEST_F(SiteRoutes, EmptyListChecksDockerMakesTheSitesDirectoryAndActivatesOnce) {
  FakeDocker docker;
  auto s = upsertRoutes(Context::background(), {}, paths);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(listDir(sites).empty());
  EXPECT_EQ(modeOf(sites), 0750u);
  std::vector<std::string> expected = {kVersion};
  for (auto& line : activation()) expected.push_back(line);
  EXPECT_EQ(docker.callLines(), expected);
}

TEST_F(SiteRoutes, DockerIsCheckedBeforeAnyRoute) {
  const std::vector<Route> invalid = {{"not a domain", ""}, {"localhost", "{"}};
  {
    NoDocker none;
    auto s = upsertRoutes(Context::background(), invalid, paths);
    ASSERT_THAT(s, FailsWith("Docker is not installed on this VPS"));
  }
  {
    FakeDocker docker;
    docker.rule("compose version", 1, "docker: 'compose' is not a docker command.\n");
    auto s = upsertRoutes(Context::background(), invalid, paths);
    ASSERT_THAT(s, FailsWith("Docker Compose v2 is not available"));
    EXPECT_EQ(docker.callLines(), std::vector<std::string>{kVersion});
  }
  EXPECT_FALSE(std::filesystem::exists(paths.stateDir));
}

TEST_F(SiteRoutes, RefusedRoutesEndTheCallWithoutActivation) {
  struct Case {
    Route route;
    std::string error;
  };
  const Case cases[] = {
      {{"   ", "web:80"}, R"(invalid route domain "")"},
      {{" LocalHost ", "web:80"}, R"(invalid route domain "localhost")"},
      {{"My_App.Example.com", "web:80"}, R"(invalid route domain "my_app.example.com")"},
      {{"ÜBER.DE", "web:80"}, R"(invalid route domain "über.de")"},
      {{"a\"b\\c\t.com", "web:80"}, R"(invalid route domain "a\"b\\c\t.com")"},
      {{"\xff" "example.com", "web:80"}, R"(invalid route domain "\xffexample.com")"},
      {{" Example.COM ", ""}, "invalid route target for example.com"},
      {{"example.com", " \t "}, "invalid route target for example.com"},
      {{"example.com", "web:80 {"}, "invalid route target for example.com"},
      {{"example.com", "}"}, "invalid route target for example.com"},
      {{"example.com", "web:80\nrespond 200"}, "invalid route target for example.com"},
      {{"example.com", "web:80\rx"}, "invalid route target for example.com"},
      {{"example.com", "web:80\""}, "invalid route target for example.com"},
      {{"example.com", "`web:80"}, "invalid route target for example.com"},
      {{"example.com", "web:80 \\"}, "invalid route target for example.com"},
      {{"example.com", "web:80 <<EOF"}, "invalid route target for example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.route.Domain) + " -> " + quote(c.route.Target));
    std::filesystem::remove_all(paths.stateDir);
    FakeDocker docker;
    // All or nothing: the first route is fine, but a list with a refused route writes no file at
    // all, so nothing unpublished is left for a later activation to load.
    auto s = upsertRoutes(Context::background(), {{"first.example.com", "web:81"}, c.route}, paths);
    ASSERT_THAT(s, FailsWith(c.error));
    EXPECT_EQ(listDir(sites), std::vector<std::string>{});
    EXPECT_EQ(docker.callLines(), std::vector<std::string>{kVersion});
  }
}

TEST_F(SiteRoutes, FileNameTooLongForTheFileSystemFailsTheWrite) {
  // 245 bytes give a 255-byte temporary name, the longest a file system takes; one more is too long.
  const std::string base = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + ".";
  const std::string fits = base + label('d', 53);
  const std::string tooLong = base + label('d', 54);
  ASSERT_EQ(fits.size(), 245u);
  {
    FakeDocker docker;
    auto s = upsertRoutes(Context::background(), {{fits, "web:80"}}, paths);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(TempDir::read(siteFile(fits)), renderSite(fits, "web:80"));
  }
  FakeDocker docker;
  // The file written for the route before it is taken away again: the list is all or nothing.
  auto s = upsertRoutes(Context::background(), {{"new.example.com", "web:81"}, {tooLong, "web:80"}}, paths);
  ASSERT_THAT(s, FailsWith("open " + siteFile(tooLong) + ".tmp: file name too long"));
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{kVersion});
  EXPECT_EQ(listDir(sites), std::vector<std::string>{fits + ".caddy"});
}

TEST_F(SiteRoutes, FailedActivationRestoresTheSiteFilesAndActivatesAgain) {
  std::filesystem::create_directories(sites);
  const std::string oldBody = "old.example.com {\n  reverse_proxy legacy:8080\n}\n";
  tmp.write("state/edge/sites/old.example.com.caddy", oldBody);
  chmod(siteFile("old.example.com").c_str(), 0600);
  tmp.write("state/edge/sites/other.example.com.caddy", "untouched");

  FakeDocker docker;
  docker.rule("* caddy validate *", 1, "Error: adapting config using caddyfile: unrecognized directive\n");
  auto s = upsertRoutes(Context::background(), {{"old.example.com", "web:80"}, {"new.example.com", "web:81"}}, paths);
  ASSERT_THAT(s, FailsWith("edge proxy configuration is invalid: Error: adapting config using caddyfile: "
                                 "unrecognized directive"));

  EXPECT_EQ(TempDir::read(siteFile("old.example.com")), oldBody);
  EXPECT_EQ(modeOf(siteFile("old.example.com")), 0640u);
  EXPECT_EQ(TempDir::read(siteFile("other.example.com")), "untouched");
  EXPECT_EQ(listDir(sites), (std::vector<std::string>{"old.example.com.caddy", "other.example.com.caddy"}));
  // The second activation fails the same way; its outcome is not reported.
  const auto a = activation();
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{kVersion, a[0], a[1], a[0], a[1]}));
}

TEST_F(SiteRoutes, ADomainNamedTwiceGetsBackItsFileBeforeTheJob) {
  std::filesystem::create_directories(sites);
  const std::string before = "dup.example.com {\n  reverse_proxy legacy:8080\n}\n";
  tmp.write("state/edge/sites/dup.example.com.caddy", before);
  FakeDocker docker;
  docker.rule("* caddy reload *", 1, "reload refused\n");
  auto s = upsertRoutes(Context::background(), {{"dup.example.com", "web:80"}, {"DUP.example.com ", "web:81"}}, paths);
  ASSERT_THAT(s, FailsWith("edge proxy reload failed: reload refused"));
  EXPECT_EQ(TempDir::read(siteFile("dup.example.com")), before);
}

// A regular site file that cannot be read (here: over the read limit) counts as absent: the route
// replaces it, and a failed activation removes it rather than write back a guess.
TEST_F(SiteRoutes, UnreadableSiteFileIsReplacedAndRemovedByTheRestore) {
  std::filesystem::create_directories(sites);
  const std::string big = tmp.write("state/edge/sites/big.example.com.caddy", "");
  std::filesystem::resize_file(big, (64u << 20) + 1);
  FakeDocker docker;
  docker.rule("* caddy validate *", 1, "invalid\n");
  auto s = upsertRoutes(Context::background(), {{"big.example.com", "web:80"}}, paths);
  ASSERT_THAT(s, FailsWith("edge proxy configuration is invalid: invalid"));
  EXPECT_EQ(listDir(sites), std::vector<std::string>{});
  const auto a = activation();
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{kVersion, a[0], a[1], a[0], a[1]}));
}

// The sites directory is mounted into the proxy's container; a link or a special file where a site
// file belongs is refused before anything is written, and what it points to is never read.
// A service that mounts edge/ (or the state directory) could plant a link at either directory on
// the way to the site files, or at those of the edge proxy's files: no write goes through it, and
// the job fails with the open error naming the directory before anything outside is touched.
TEST_F(SiteRoutes, ALinkAtAnyDirectoryOnTheWayIsNeverFollowed) {
  for (const std::string rel : {"edge", "edge/sites", "edge/data", "deployed"}) {
    SCOPED_TRACE(rel);
    TempDir outside;
    TempDir::plantLink(paths.stateDir, rel, outside.path());
    FakeDocker docker;
    auto s = upsertRoutes(Context::background(), {{"a.example.com", "web:80"}}, paths);
    ASSERT_THAT(s, FailsWith("open " + paths.stateDir + "/" + (rel == "edge" ? "edge/sites" : rel) +
                                       ": too many levels of symbolic links"));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_TRUE(std::filesystem::is_symlink(paths.stateDir + "/" + rel));
  }
}

TEST_F(SiteRoutes, ALinkOrSpecialFileInPlaceOfASiteFileIsRefused) {
  TempDir outside;
  const std::string secret = outside.write("secret", "host secret");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { std::filesystem::create_symlink(secret, p); },
       ": too many levels of symbolic links"},
      {"dangling link", [&](const std::string& p) { std::filesystem::create_symlink(outside / "none", p); },
       ": too many levels of symbolic links"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, ": not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(paths.stateDir);
    std::filesystem::create_directories(sites);
    c.plant(siteFile("b.example.com"));
    FakeDocker docker;
    auto s = upsertRoutes(Context::background(), {{"a.example.com", "web:80"}, {"b.example.com", "web:81"}}, paths);
    ASSERT_THAT(s, FailsWith("open " + siteFile("b.example.com") + c.error));
    EXPECT_EQ(listDir(sites), std::vector<std::string>{"b.example.com.caddy"});
    EXPECT_EQ(docker.callLines(), std::vector<std::string>{kVersion});
    EXPECT_EQ(TempDir::read(secret), "host secret");
  }
}

TEST_F(SiteRoutes, RestoreActivationRunsEvenWhenTheJobIsCancelled) {
  FakeDocker docker;
  // Validation takes a while, long enough for the job to be cancelled while it runs.
  docker.rule("* caddy validate *", 0, "", 1000ms);
  const auto [job, cancelJob] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // version, up, validate: validation has started
    (void)waitUntil([&] { return docker.callLines().size() == 3; }, 10s);
    cancelJob();
  });
  auto s = upsertRoutes(job, {{"new.example.com", "web:80"}}, paths);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(siteFile("new.example.com")));
  // Whichever command the cancellation hit, the restore's activation ran to its end.
  auto lines = docker.callLines();
  const auto a = activation();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), (std::vector<std::string>{kVersion, a[0], a[1]}));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), a);
}

// The real Caddy parser on what the agent writes. Caddy only validates here: it is never started,
// resolves no names (it runs without a network), and keeps its state in a temporary home.
class RealCaddy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runProcess({"sh", "-c", "command -v caddy"}, 10s).exitCode != 0) {
      GTEST_SKIP() << "caddy is not installed (scripts/setup installs it)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "validating in a private mount and network namespace needs root";
    if (!std::filesystem::is_directory("/etc/caddy")) {
      GTEST_SKIP() << "/etc/caddy is missing; the edge Caddyfile's import path needs it as a mount point";
    }
  }

  // Runs `caddy validate` on config inside private mount and network namespaces. When sitesDir is
  // set it is mounted at /etc/caddy/sites, the fixed path of the edge Caddyfile's import.
  ProcessResult validate(const std::string& config, const std::string& sitesDir = "") {
    std::string script = "set -e; ";
    if (!sitesDir.empty()) {
      script += "mount -t tmpfs tmpfs /etc/caddy; mkdir /etc/caddy/sites; mount --bind \"$1\" /etc/caddy/sites; ";
    }
    script += "exec env HOME=\"$2\" XDG_DATA_HOME=\"$2/data\" XDG_CONFIG_HOME=\"$2/config\" "
              "caddy validate --adapter caddyfile --config \"$0\"";
    return runProcess({"unshare", "-m", "-n", "--propagation", "private", "sh", "-c", script, config,
                       sitesDir.empty() ? "-" : sitesDir, home.path()},
                      60s);
  }

  TempDir home;
  TempDir tmp;
};

TEST_F(RealCaddy, AcceptsRenderedSiteFiles) {
  const std::pair<std::string, std::string> sites[] = {
      {"example.com", "web:80"},
      {"shop.example.co.uk", "a:80 b:80"},
      {"xn--bcher-kva.example.org", "127.0.0.1:8080"},
      {"api.example.net", "http://backend:3000"},
  };
  for (const auto& [domain, target] : sites) {
    SCOPED_TRACE(domain);
    auto r = validate(tmp.write(domain + ".caddy", renderSite(domain, target)));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  // The check itself can fail: a site block left open is refused.
  auto broken = validate(tmp.write("broken.caddy", "example.com {\n  reverse_proxy web:80\n"));
  EXPECT_NE(broken.exitCode, 0);
}

TEST_F(RealCaddy, AcceptsTheEdgeCaddyfileWithTheSitesItImports) {
  Paths paths;
  paths.stateDir = tmp / "state";
  paths.gatewayCompose = tmp / "opt/docker-compose.yml";
  const std::string edge = paths.stateDir + "/edge";
  FakeDocker docker;

  // No site yet: the import matches nothing.
  ASSERT_TRUE(upsertRoutes(Context::background(), {}, paths));
  auto empty = validate(edge + "/Caddyfile", edge + "/sites");
  EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;

  const std::vector<Route> routes = {
      {"Example.COM", "web:80"}, {"shop.example.co.uk", "a:80 b:80"}, {"api.example.net", " 127.0.0.1:9000 "}};
  ASSERT_TRUE(upsertRoutes(Context::background(), routes, paths));
  auto full = validate(edge + "/Caddyfile", edge + "/sites");
  EXPECT_EQ(full.exitCode, 0) << full.out << full.err;

  // The import really reads the mounted files: two blocks for one address are refused.
  tmp.write("state/edge/sites/duplicate.caddy", renderSite("example.com", "other:80"));
  auto dup = validate(edge + "/Caddyfile", edge + "/sites");
  EXPECT_NE(dup.exitCode, 0) << dup.out << dup.err;
}
