// Tests of the container inventory against a fake Docker Engine on a Unix socket in a temp dir.
#include "telemetry/docker_inventory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "docker_inventory_oracle.h"
#include "support/control_server.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::ControlServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

const DockerInventory kEmpty{};

// A fake Engine that answers every request with one scripted reply.
class FakeEngine {
 public:
  FakeEngine() : server_(ControlServer::Options{.unixSocket = socketPath_}) {}

  const std::string& socket() const { return socketPath_; }

  void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms,
              std::string contentType = "application/json") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    r.contentType = std::move(contentType);
    server_.setHandler([r](const RecordedRequest&) { return r; });
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Declared in construction order: the server listens on a path inside the directory.
  TempDir dir_;
  std::string socketPath_ = dir_ / "docker.sock";
  ControlServer server_;
};

ContainerSummary summary(std::string id, std::vector<std::string> names, std::string image, std::string state,
                         std::string status, std::optional<std::vector<std::string>> ports) {
  return ContainerSummary{.ID = std::move(id),
                          .Names = std::move(names),
                          .Image = std::move(image),
                          .State = std::move(state),
                          .Status = std::move(status),
                          .Ports = std::move(ports)};
}

TEST(DockerInventory, AsksTheEngineForAllContainers) {
  FakeEngine engine;
  engine.answer(200, "[]");
  dockerInventory(engine.socket());
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/containers/json?all=1");
  EXPECT_EQ(reqs[0].body, "");
}

// Shaped like a real Engine answer: every member the Engine writes is there, most of them ignored.
constexpr const char* kEngineList = R"([
  {
    "Id": "9f3c1a2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8",
    "Names": ["/web-b"],
    "Image": "nginx:1.27-alpine",
    "ImageID": "sha256:1e5f3c5b981a9f91ca91cf13ce87c2eedfc7a083f4f279552084dd08fc477512",
    "Command": "/docker-entrypoint.sh nginx -g 'daemon off;'",
    "Created": 1714567890,
    "Ports": [
      {"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
      {"IP": "::", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
      {"PrivatePort": 443, "Type": "tcp"}
    ],
    "Labels": {"com.docker.compose.project": "shop", "com.docker.compose.service": "web"},
    "State": "running",
    "Status": "Up 3 hours",
    "HostConfig": {"NetworkMode": "shop_default"},
    "NetworkSettings": {"Networks": {"shop_default": {"IPAMConfig": null, "Links": null, "Aliases": null,
      "NetworkID": "4a0d2b7c", "EndpointID": "77e0f1", "Gateway": "172.18.0.1", "IPAddress": "172.18.0.3",
      "IPPrefixLen": 16, "IPv6Gateway": "", "GlobalIPv6Address": "", "GlobalIPv6PrefixLen": 0,
      "MacAddress": "02:42:ac:12:00:03", "DriverOpts": null}}},
    "Mounts": [{"Type": "bind", "Source": "/srv/shop/conf", "Destination": "/etc/nginx/conf.d", "Mode": "ro",
      "RW": false, "Propagation": "rprivate"}]
  },
  {
    "Id": "a0b1c",
    "Names": ["/x", "/y"],
    "Image": "redis:7",
    "ImageID": "sha256:7fd1b3a2",
    "Command": "docker-entrypoint.sh redis-server",
    "Created": 1714560000,
    "Ports": null,
    "Labels": {},
    "State": "restarting",
    "Status": "Restarting (1) 5 seconds ago",
    "HostConfig": {"NetworkMode": "default"},
    "NetworkSettings": {"Networks": {}},
    "Mounts": []
  },
  {
    "Id": "1111111111112222222222223333333333334444444444445555555555556666",
    "Names": ["/a"],
    "Image": "postgres:16",
    "ImageID": "sha256:0c1d2e3f",
    "Command": "docker-entrypoint.sh postgres",
    "Created": 1714550000,
    "Ports": [{"PrivatePort": 5432, "PublicPort": 0, "Type": "tcp"}],
    "Labels": null,
    "State": "Running",
    "Status": "Up 2 days",
    "HostConfig": {"NetworkMode": "bridge"},
    "NetworkSettings": {"Networks": {}},
    "Mounts": []
  },
  {
    "Id": "bbbbbbbbbbbbcccc",
    "Names": ["/xb"],
    "Image": "busybox",
    "ImageID": "sha256:ab12",
    "Command": "sh",
    "Created": 1714540000,
    "Ports": [],
    "Labels": {},
    "State": "exited",
    "Status": "Exited (0) 3 weeks ago",
    "HostConfig": {"NetworkMode": "none"},
    "NetworkSettings": {"Networks": {}},
    "Mounts": []
  },
  {
    "Id": "cafe0000cafe1111",
    "Names": null,
    "Image": "alpine:3.20",
    "ImageID": "sha256:cd34",
    "Command": "true",
    "Created": 1714530000,
    "Ports": [{"IP": "127.0.0.1", "PrivatePort": 53, "PublicPort": 5353, "Type": "udp"}],
    "Labels": {},
    "State": "created",
    "Status": "Created",
    "HostConfig": {"NetworkMode": "default"},
    "NetworkSettings": {"Networks": {}},
    "Mounts": []
  }
])";

TEST(DockerInventory, SummarizesAndSortsARealisticList) {
  FakeEngine engine;
  engine.answer(200, kEngineList);

  // Joined without separator: x and y sort under "xy", after "xb" (a separator would put them first).
  const DockerInventory want{
      .total = 5,
      .running = 1,
      .containers = std::vector<ContainerSummary>{
          summary("cafe0000cafe", {}, "alpine:3.20", "created", "Created", std::vector<std::string>{"5353:53/udp"}),
          summary("111111111111", {"a"}, "postgres:16", "Running", "Up 2 days", std::vector<std::string>{"5432/tcp"}),
          summary("9f3c1a2b4d5e", {"web-b"}, "nginx:1.27-alpine", "running", "Up 3 hours",
                  std::vector<std::string>{"8080:80/tcp", "8080:80/tcp", "443/tcp"}),
          summary("bbbbbbbbbbbb", {"xb"}, "busybox", "exited", "Exited (0) 3 weeks ago", std::nullopt),
          summary("a0b1c", {"x", "y"}, "redis:7", "restarting", "Restarting (1) 5 seconds ago", std::nullopt),
      }};
  EXPECT_EQ(dockerInventory(engine.socket()), want);
}

// The answers of the Engines of the supported releases, saved from the system test: Debian 12's
// docker.io 20.10 (API 1.41) and Debian 13's 26.1 (API 1.45, which adds members such as DNSNames
// and orders some differently), each listing a Compose application and the edge proxy.
TEST(DockerInventory, ReadsTheAnswersOfEachSupportedEngine) {
  struct EngineCase {
    const char* file;
    const char* edge;
    const char* worker;
    const char* web;
  };
  const std::vector<EngineCase> cases = {
      {"containers-engine-20.10.json", "a0550d78f5b3", "9aaca1d3644d", "0305fa29cbc2"},
      {"containers-engine-26.1.json", "d2661c2ebf74", "c085d79c90f2", "71af0532544c"},
  };
  const std::string image = "127.0.0.1:5000/vtest/busybox:1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = TempDir::read(std::string(VANTOREL_FIXTURES) + "/engine/" + c.file);
    ASSERT_FALSE(body.empty());
    // Sorted by name; a container without ports ("Ports": []) reports none.
    const DockerInventory want{
        .total = 3,
        .running = 3,
        .containers = std::vector<ContainerSummary>{
            summary(c.web, {"shop-1-web-1"}, image, "running", "Up 6 seconds (healthy)",
                    std::vector<std::string>{"18080:8080/tcp", "18080:8080/tcp"}),
            summary(c.worker, {"shop-1-worker-1"}, image, "running", "Up 4 seconds", std::nullopt),
            summary(c.edge, {"vantorel-edge-caddy-1"}, "caddy:2.9-alpine", "running", "Up 1 second", std::nullopt),
        }};
    EXPECT_EQ(parseContainerList(body), want);
  }
}

TEST(DockerInventory, SortsByNamesWhateverTheEngineOrder) {
  FakeEngine engine;
  engine.answer(200, R"([{"Id":"2","Names":["/b"]},{"Id":"1","Names":["/a"]},{"Id":"3","Names":["/c"]}])");
  auto inv = dockerInventory(engine.socket());
  ASSERT_TRUE(inv.containers);
  std::vector<std::string> ids;
  for (const auto& c : *inv.containers) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  DockerInventory want;
};

DockerInventory one(ContainerSummary s, int64_t running = 0) {
  return DockerInventory{.total = 1, .running = running, .containers = std::vector<ContainerSummary>{std::move(s)}};
}

// The answers behind the socket; the differential test below runs their bodies too.
std::vector<AnswerCase> answerCases() {
  return {
      {"empty list is no list", 200, "[]", kEmpty},
      {"null body", 200, "null", kEmpty},
      {"empty body", 200, "", kEmpty},
      {"engine error object", 500, R"({"message":"client version 1.99 is too new"})", kEmpty},
      {"not found error object", 404, R"({"message":"page not found"})", kEmpty},
      {"list with an error status is used", 404, R"([{"Id":"abc","Names":["/n"],"State":"running"}])",
       one(summary("abc", {"n"}, "", "running", "", std::nullopt), 1)},
      {"only the first value counts", 200, R"([{"Id":"abc"}] {"message":"trailing"})",
       one(summary("abc", {}, "", "", "", std::nullopt))},
      {"cut short", 200, R"([{"Id":"abc","Names":["/n"])", kEmpty},
      {"keys without regard to case", 200, R"([{"id":"abc","NAMES":["/n"],"state":"running","ports":[{"privateport":1,"TYPE":"tcp"}]}])",
       one(summary("abc", {"n"}, "", "running", "", std::vector<std::string>{"1/tcp"}), 1)},
      {"null container and null name", 200, R"([null,{"Id":"abc","Names":[null,"/n"],"Ports":[null]}])",
       DockerInventory{.total = 2,
                       .running = 0,
                       .containers = std::vector<ContainerSummary>{
                           summary("", {}, "", "", "", std::nullopt),
                           summary("abc", {"", "n"}, "", "", "", std::vector<std::string>{"0/"}),
                       }}},
      {"highest port", 200, R"([{"Ports":[{"PrivatePort":65535,"PublicPort":65535,"Type":"tcp"}]}])",
       one(summary("", {}, "", "", "", std::vector<std::string>{"65535:65535/tcp"}))},
      // A wrong type anywhere, even deep in one entry of many, discards the whole answer.
      {"port as text", 200, R"([{"Id":"ok"},{"Id":"abc","Ports":[{"PrivatePort":80,"PublicPort":"80","Type":"tcp"}]}])", kEmpty},
      {"negative port", 200, R"([{"Ports":[{"PrivatePort":-1,"Type":"tcp"}]}])", kEmpty},
      {"port beyond 16 bits", 200, R"([{"Ports":[{"PrivatePort":65536,"Type":"tcp"}]}])", kEmpty},
      {"fractional port", 200, R"([{"Ports":[{"PrivatePort":80.5,"Type":"tcp"}]}])", kEmpty},
      {"id as number", 200, R"([{"Id":12}])", kEmpty},
      {"name as number", 200, R"([{"Names":["/a",1]}])", kEmpty},
      {"names as text", 200, R"([{"Names":"/a"}])", kEmpty},
      {"ports as object", 200, R"([{"Ports":{"PrivatePort":80}}])", kEmpty},
      {"container as text", 200, R"(["abc"])", kEmpty},
      {"state as bool", 200, R"([{"State":true}])", kEmpty},
  };
}

TEST(DockerInventory, DecodesTheAnswerOrGivesAnEmptyInventory) {
  FakeEngine engine;
  for (const auto& c : answerCases()) {
    SCOPED_TRACE(c.name);
    engine.answer(c.status, c.body);
    EXPECT_EQ(dockerInventory(engine.socket()), c.want);
  }
}

// The realistic list's entries repeated past 1 MiB, the size after which a decode gives memory
// back: over a thousand containers to sort, many under equal names but each with an id of its own,
// so that their order is the sort's too.
std::string largeList() {
  std::string large = "[";
  for (int i = 0; large.size() <= (1u << 20); ++i) {
    std::string entries = std::string(kEngineList).substr(1, std::strlen(kEngineList) - 2);
    for (size_t at = 0; (at = entries.find(R"("Id": ")", at)) != std::string::npos; at += 7) {
      entries.insert(at + 7, std::to_string(i));
    }
    large += (i ? "," : "") + entries;
  }
  return large + "]";
}

TEST(ParseContainerList, GivesWhatTheEngineAnswerGives) {
  // The same decoding as behind the socket, status aside (dockerInventory does not look at it).
  FakeEngine engine;
  for (const std::string& body :
       {std::string(kEngineList), std::string(R"([{"Id":"2","Names":["/b"]},{"Id":"1","Names":["/a"]}])"),
        std::string("[]"), std::string(R"({"message":"no"})"), std::string(R"([{"Id":"abc"}] trailing)"),
        std::string(R"([{"Id":12}])"), largeList()}) {
    SCOPED_TRACE(body.substr(0, 200));
    engine.answer(200, body);
    EXPECT_EQ(parseContainerList(body), dockerInventory(engine.socket()));
  }
  EXPECT_EQ(parseContainerList(kEngineList).total, 5);
  EXPECT_EQ(parseContainerList(""), kEmpty);
}

// The rules a member name and its value are read by, with the outcome each gives. The list is read
// as it streams, but these are the rules of a parsed document bound by json::decodeObject, and a
// streamed answer must come out the same.
std::vector<AnswerCase> memberRuleCases() {
  const std::string deep998 = R"([{"Labels":)" + std::string(998, '[') + std::string(998, ']') + "}]";
  const std::string deep999 = R"([{"Labels":)" + std::string(999, '[') + std::string(999, ']') + "}]";
  const ContainerSummary unnamed = summary("", {}, "", "", "", std::nullopt);
  // Texts long enough to be taken from the parser rather than copied, two in a row.
  const std::string image(70000, 'i'), name(70000, 'n');
  return {
      {"a repeated member keeps its last value", 200, R"([{"Id":"a","Id":"b"}])",
       one(summary("b", {}, "", "", "", std::nullopt))},
      {"a wrong type repeated away is no error", 200, R"([{"Id":5,"Id":"a","Ports":[{"PrivatePort":-1}],"Ports":[]}])",
       one(summary("a", {}, "", "", "", std::nullopt))},
      // The first "Id" keeps its place ahead of "id" while taking the value "c", so "id" wins.
      {"a repeated member keeps its first place", 200, R"([{"Id":"a","id":"b","Id":"c"}])",
       one(summary("b", {}, "", "", "", std::nullopt))},
      {"a member repeated as null leaves the other spelling", 200, R"([{"names":["/a"],"Names":["/b"],"Names":null}])",
       one(summary("", {"a"}, "", "", "", std::nullopt))},
      {"a wrong type under another spelling fails", 200, R"([{"Ports":[{"PrivatePort":-1}],"ports":[]}])", kEmpty},
      {"a repeated port member", 200, R"([{"Ports":[{"PrivatePort":"80","PrivatePort":80,"privateport":81,"Type":"tcp"}]}])",
       one(summary("", {}, "", "", "", std::vector<std::string>{"81/tcp"}))},
      {"long s folds to s", 200, R"([{"\u017ftate":"running","Name\u017f":["/a"]}])",
       one(summary("", {"a"}, "", "running", "", std::nullopt), 1)},
      {"the kelvin sign folds to k only", 200, R"([{"\u212aype":"x","Ports":[{"Type":"tcp","\u212aype":"udp"}]}])",
       one(summary("", {}, "", "", "", std::vector<std::string>{"0/tcp"}))},
      {"minus zero is port zero", 200, R"([{"Ports":[{"PrivatePort":-0,"PublicPort":0,"Type":"tcp"}]}])",
       one(summary("", {}, "", "", "", std::vector<std::string>{"0/tcp"}))},
      {"port with an exponent", 200, R"([{"Ports":[{"PrivatePort":1e2}]}])", kEmpty},
      {"port beyond 64 bits", 200, R"([{"Ports":[{"PrivatePort":18446744073709551616}]}])", kEmpty},
      {"wrong type inside a skipped member", 200, R"([{"Labels":{"Id":5,"Ports":[{"PrivatePort":-1}]}}])",
       one(unnamed)},
      {"a wrong type fails even where it stands last", 200, R"([{"Id":"a"},{"Names":[{}]}])", kEmpty},
      {"lone surrogates read as U+FFFD", 200, R"([{"Id":"a\ud800b","Names":["/\udc00"]}])",
       one(summary("a\xEF\xBF\xBD" "b", {"\xEF\xBF\xBD"}, "", "", "", std::nullopt))},
      {"invalid UTF-8 in a text reads as U+FFFD", 200, "[{\"Names\":[\"/\xff\"]}]",
       one(summary("", {"\xEF\xBF\xBD"}, "", "", "", std::nullopt))},
      {"invalid UTF-8 outside a text", 200, "[\xff]", kEmpty},
      {"byte order mark", 200, "\xEF\xBB\xBF[{}]", kEmpty},
      {"nesting at the limit", 200, deep998, one(unnamed)},
      {"nesting beyond the limit", 200, deep999, kEmpty},
      {"NUL after the list", 200, std::string("[{\"Id\":\"a\"}]\0x", 14), one(summary("a", {}, "", "", "", std::nullopt))},
      {"NUL inside the list", 200, std::string("[{\"Id\":\"a\"}\0]", 13), kEmpty},
      {"long texts", 200,
       R"([{"Image":")" + image + R"(","Status":")" + image + R"(","Names":["/)" + name + R"(","/b"],"Image":"x"}])",
       one(summary("", {name, "b"}, "x", "", image, std::nullopt))},
      // Joined names abd, abc, abb: the order is decided inside the second name of one and the
      // first of another; bytes compare unsigned, so "z" comes before "\u00e9".
      {"joined names in byte order", 200,
       R"([{"Id":"1","Names":["/ab","/d"]},{"Id":"2","Names":["/abc"]},{"Id":"3","Names":["/a","/bb"]},)"
       R"({"Id":"4","Names":["/\u00e9"]},{"Id":"5","Names":["/z"]}])",
       DockerInventory{.total = 5,
                       .running = 0,
                       .containers = std::vector<ContainerSummary>{
                           summary("3", {"a", "bb"}, "", "", "", std::nullopt),
                           summary("2", {"abc"}, "", "", "", std::nullopt),
                           summary("1", {"ab", "d"}, "", "", "", std::nullopt),
                           summary("5", {"z"}, "", "", "", std::nullopt),
                           summary("4", {"\xC3\xA9"}, "", "", "", std::nullopt),
                       }}},
  };
}

TEST(ParseContainerList, ReadsMembersByTheDocumentRules) {
  for (const auto& c : memberRuleCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseContainerList(c.body), c.want);
  }
}

// ---- the differential check against the document decoder ----

std::string printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

// Container lists built at random from the members the Engine writes, their other spellings,
// values of right and wrong types, repeated members, escapes and broken text; and the same
// mutated byte by byte. The seed is fixed, so every run checks the same inputs.
class ListGenerator {
 public:
  explicit ListGenerator(uint32_t seed) : rng_(seed) {}

  std::string list() {
    if (chance(12)) return pick({"null", R"({"message":"no such container"})", R"("x")", "0", "[]", "", " "});
    std::string out = chance(5) ? " \n[" : "[";
    // Mostly a few containers; sometimes more than the sort handles by insertion alone.
    const size_t n = chance(5) ? 17 + below(24) : below(7);
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + container();
    out += "]";
    if (chance(10)) out += pick({" {\"x\":1}", " garbage", "]", std::string("\0x", 2), ",{}"});
    return out;
  }

  std::string mutate(std::string s) {
    for (size_t k = 1 + below(3); k > 0 && !s.empty(); --k) {
      const size_t at = below(s.size());
      switch (below(5)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, "{}[],:\"\\ \xff\0n0-"[below(14)]); break;
        case 2: s[at] = "{}[],:\"\\ \xff\0a1"[below(14)]; break;
        case 3: s.resize(at); break;
        default: s.insert(at, s.substr(below(s.size()), 1 + below(12))); break;
      }
    }
    return s;
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string pick(std::initializer_list<std::string> options) { return options.begin()[below(options.size())]; }

  std::string text() {
    return pick({R"("")", R"("/a")", R"("a")", R"("/")", R"("running")", R"("/web-1")", R"("x\u00e9")",
                 R"("\ud800")", R"("a\udc00b")", R"("\ud83d\ude00")", R"("\"q")", "\"\xff\"", "\"/\xc3\"",
                 R"("/z")", "\"/\xc3\xa9\"", R"("tcp")", R"("udp")", R"("0.0.0.0")", R"("9f3c1a2b4d5e6f708192")"});
  }
  std::string number() {
    if (chance(60)) return pick({"0", "80", "443", "65535", "-0"});
    return pick({"65536", "-1", "1.5", "1e2", "80.0", "18446744073709551616", "-9223372036854775809"});
  }
  std::string anyValue(int depth) {
    switch (below(depth > 0 ? 7 : 5)) {
      case 0: return "null";
      case 1: return pick({"true", "false"});
      case 2: return text();
      case 3: return number();
      case 4: return "{}";
      case 5: {
        std::string out = "[";
        for (size_t i = below(4); i > 0; --i) out += anyValue(depth - 1) + (i > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (size_t i = below(4); i > 0; --i) {
          out += pick({R"("a")", R"("Id")", R"("Ports")", R"("PrivatePort")"}) + ":" + anyValue(depth - 1) + (i > 1 ? "," : "");
        }
        return out + "}";
      }
    }
  }
  // A value for a member: mostly of the right type, sometimes null, sometimes anything.
  std::string valueOr(const std::function<std::string()>& right) {
    if (chance(78)) return right();
    if (chance(50)) return "null";
    return anyValue(2);
  }
  std::string list(const std::function<std::string()>& element) {
    std::string out = "[";
    for (size_t i = below(4); i > 0; --i) out += (chance(12) ? std::string("null") : element()) + (i > 1 ? "," : "");
    return out + "]";
  }
  std::string port() {
    std::string out = "{";
    for (size_t i = below(6); i > 0; --i) {
      const std::string key = pick({R"("IP")", R"("ip")", R"("PrivatePort")", R"("privateport")", R"("PRIVATEPORT")",
                                    R"("PublicPort")", R"("publicPort")", R"("Type")", R"("type")", R"("\u212aype")",
                                    R"("Extra")"});
      const bool isNumber = key.find("ort") != std::string::npos || key.find("ORT") != std::string::npos;
      out += key + ":" + valueOr([&] { return isNumber ? number() : text(); }) + (i > 1 ? "," : "");
    }
    return out + "}";
  }
  std::string container() {
    if (chance(8)) return "null";
    std::string out = "{";
    // Sometimes enough members that the document reader indexes them.
    size_t unknown = chance(6) ? 33 + below(8) : 0;
    for (size_t i = 0; i < unknown; ++i) out += "\"u" + std::to_string(i) + "\":" + anyValue(1) + ",";
    for (size_t i = below(8); i > 0; --i) {
      const size_t k = below(20);
      static const char* const kKeys[] = {"Id", "id", "ID", "Names", "names", "NAMES", "Name\\u017f", "Image", "image",
                                          "State", "state", "\\u017ftate", "\xC5\xBFtate", "Status", "Ports", "ports",
                                          "Labels", "Mounts", "Created", "St\\u212Ate"};
      const std::string key = std::string("\"") + kKeys[k] + "\":";
      if (k >= 3 && k <= 6) {
        out += key + valueOr([&] { return list([&] { return text(); }); });
      } else if (k == 14 || k == 15) {
        out += key + valueOr([&] { return list([&] { return port(); }); });
      } else if (k >= 16 && k <= 18) {
        out += key + anyValue(3);
      } else {
        out += key + valueOr([&] { return text(); });
      }
      out += i > 1 ? "," : "";
    }
    if (out.back() == ',') out.pop_back();
    return out + "}";
  }

  std::mt19937 rng_;
};

// Caps that the generated lists often go past.
constexpr ContainerListCaps kSmallCaps{.containers = 3, .texts = 4};

// The input on which the inventory and the document decoder disagree first, if any: within the
// caps they give the same, and with kSmallCaps what those leave of it.
std::optional<std::string> disagreement(const std::vector<std::string>& inputs) {
  for (const auto& in : inputs) {
    const DockerInventory full = oracle::parseContainerList(in);
    const DockerInventory cut = parseContainerList(in, kSmallCaps);
    if (parseContainerList(in) != full || !oracle::leftByCaps(cut, full, kSmallCaps)) {
      return printable(in);
    }
  }
  return std::nullopt;
}

TEST(ParseContainerList, AgreesWithTheDocumentDecoder) {
  std::vector<std::string> known = {kEngineList};
  for (const char* file : {"containers-engine-20.10.json", "containers-engine-26.1.json"}) {
    known.push_back(TempDir::read(std::string(VANTOREL_FIXTURES) + "/engine/" + file));
    ASSERT_FALSE(known.back().empty());
  }
  for (const auto& c : answerCases()) known.push_back(c.body);
  for (const auto& c : memberRuleCases()) known.push_back(c.body);
  EXPECT_EQ(disagreement(known), std::nullopt);

  const std::string large = largeList();
  EXPECT_EQ(disagreement({large}), std::nullopt);
  EXPECT_GT(parseContainerList(large).total, 1000);

  ListGenerator gen(20240611);
  std::vector<std::string> generated;
  size_t listed = 0;
  for (int i = 0; i < 4000; ++i) {
    generated.push_back(gen.list());
    if (oracle::parseContainerList(generated.back()).total > 0) ++listed;
  }
  // Both outcomes are well represented, or the comparison proves little.
  EXPECT_GT(listed, generated.size() / 5);
  EXPECT_LT(listed, generated.size() * 4 / 5);
  EXPECT_EQ(disagreement(generated), std::nullopt);

  std::vector<std::string> mutated;
  for (size_t i = 0; i < 4000; ++i) mutated.push_back(gen.mutate(i % 2 ? generated[i] : known[i % known.size()]));
  EXPECT_EQ(disagreement(mutated), std::nullopt);
}

// Past a cap the list is still read to its end: every container is counted, and a wrong type
// anywhere still fails it; only the containers, names and ports beyond are not kept.
TEST(ParseContainerList, KeepsWhatTheCapsAllowAndCountsEveryContainer) {
  const ContainerListCaps caps{.containers = 2, .texts = 3};
  const std::vector<AnswerCase> cases = {
      {"containers past the cap are counted", 200,
       R"([{"Id":"c","Names":["/c"]},{"Id":"a","State":"running"},{"Id":"b","State":"running"},null])",
       DockerInventory{.total = 4,
                       .running = 2,
                       .containers = std::vector<ContainerSummary>{
                           summary("a", {}, "", "running", "", std::nullopt),
                           summary("c", {"c"}, "", "", "", std::nullopt),
                       }}},
      {"a wrong type past the container cap", 200, R"([{},{},{"Ports":[{"Type":1}]}])", kEmpty},
      {"names and ports past the cap on texts", 200,
       R"([{"Names":["/a"],"Ports":[{"PrivatePort":1,"Type":"tcp"},null,{"PrivatePort":2}]},)"
       R"({"Id":"b","Names":["/b"]}])",
       DockerInventory{.total = 2,
                       .running = 0,
                       .containers = std::vector<ContainerSummary>{
                           summary("b", {}, "", "", "", std::nullopt),
                           summary("", {"a"}, "", "", "", std::vector<std::string>{"1/tcp", "0/"}),
                       }}},
      {"a wrong name past the cap on texts", 200, R"([{"Names":["/a","/b","/c","/d",5]}])", kEmpty},
      {"a wrong port past the cap on texts", 200, R"([{"Ports":[{},{},{},{"PrivatePort":"80"}]}])", kEmpty},
      {"no port kept is none", 200, R"([{"Names":["/a","/b","/c"],"Ports":[{}]}])",
       one(summary("", {"a", "b", "c"}, "", "", "", std::nullopt))},
      // Only a list that repeats a member does this; the Engine writes each member once.
      {"a list replaced by a repeated member was counted", 200, R"([{"Names":["/a","/b"],"Names":["/c","/d"]}])",
       one(summary("", {"c"}, "", "", "", std::nullopt))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseContainerList(c.body, caps), c.want);
  }
}

TEST(ParseContainerList, TheDefaultCapsAre65536ContainersAnd2To20Texts) {
  // The last container, running, is beyond the cap.
  std::string many = "[";
  for (int i = 0; i < 65536; ++i) many += "{},";
  many += R"({"State":"running"}])";
  const DockerInventory inv = parseContainerList(many);
  EXPECT_EQ(inv.total, 65537);
  EXPECT_EQ(inv.running, 1);
  ASSERT_TRUE(inv.containers);
  EXPECT_EQ(inv.containers->size(), 65536u);

  // The names of two containers, the cap reached inside the second.
  std::string names = R"([{"Id":"a","Names":[)";
  for (size_t i = 0; i < (1u << 20) - 1; ++i) names += R"("/a",)";
  names += R"("/a"]},{"Id":"b","Names":["/b"]}])";
  const DockerInventory named = parseContainerList(names);
  ASSERT_TRUE(named.containers);
  ASSERT_EQ(named.containers->size(), 2u);
  EXPECT_EQ((*named.containers)[0].ID, "b");
  EXPECT_EQ((*named.containers)[0].Names, std::vector<std::string>{});
  EXPECT_EQ((*named.containers)[1].Names.size(), 1u << 20);
}

TEST(DockerInventory, AnAnswerBeyondTheBodyCapIsDiscarded) {
  FakeEngine engine;
  // A valid list padded with white space past 16 MiB: read whole it would decode, so only the cap
  // makes it fail. Sent uncompressed, so that compressing it cannot bring a slow build near the
  // exchange's time limit, which would empty the inventory just the same.
  engine.answer(200, R"([{"Id":"abc")" + std::string(kMaxContainerListBody + (1u << 20), ' ') + "}]", 0ms, "");
  EXPECT_EQ(dockerInventory(engine.socket()), kEmpty);
}

TEST(DockerInventory, NoEngineGivesAnEmptyInventory) {
  TempDir dir;
  EXPECT_EQ(dockerInventory(dir / "docker.sock"), kEmpty) << "no socket file";

  // A socket file that was bound but never listened on refuses connections.
  const std::string dead = dir / "dead.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(dead.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, dead.c_str(), dead.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(dockerInventory(dead), kEmpty) << "socket without listener";

  EXPECT_EQ(dockerInventory(dir.write("plain.sock", "[]")), kEmpty) << "regular file";
}

TEST(DockerInventory, ASlowEngineIsGivenUpOn) {
  FakeEngine engine;
  engine.answer(200, R"([{"Id":"abc","Names":["/late"]}])", 6s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dockerInventory(engine.socket()), kEmpty);
  // Sanity only: the exchange's limit, not a failure on the spot, is what ended the call.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(engine.requests().size(), 1u);
}

// The self-check's listing: the same inventory, or what stands in the way of one.
TEST(CheckedContainerList, GivesTheInventoryOrWhyThereIsNone) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<int64_t> total;  // absent: an error
    std::string error;
  };
  const Case cases[] = {
      {"a list", 200, R"([{"Id":"a","Names":["/x"],"State":"running"},{"Id":"b","Names":["/y"],"State":"exited"}])", 2, ""},
      {"an empty list", 200, " [ ]\n", 0, ""},
      {"an Engine error", 500, R"({"message":"daemon is shutting down"})", std::nullopt,
       R"(HTTP 500 {"message":"daemon is shutting down"})"},
      {"an object with 200", 200, R"({"message":"no"})", std::nullopt, "the Engine's answer is not a container list"},
      {"a list of the wrong shape", 200, R"([{"Id":7}])", std::nullopt, "the Engine's answer is not a container list"},
      {"nothing", 200, "", std::nullopt, "the Engine's answer is not a container list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.answer(c.status, c.body);
    auto list = checkedContainerList(Context::background(), engine.socket());
    if (c.total) {
      ASSERT_TRUE(list.has_value()) << list.error().message();
      EXPECT_EQ(list->total, *c.total);
      EXPECT_EQ(*list, dockerInventory(engine.socket())) << "the heartbeat's inventory differs";
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), c.error);
    }
  }
  TempDir dir;
  auto none = checkedContainerList(Context::background(), dir / "docker.sock");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("couldn't connect"), std::string::npos) << none.error().message();
}

TEST(TrimNames, RemovesOneLeadingSlashPerName) {
  EXPECT_EQ(trimNames({"/web", "//web", "web", "", "/", "/a/b"}),
            (std::vector<std::string>{"web", "/web", "web", "", "", "a/b"}));
  EXPECT_EQ(trimNames({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantorel
