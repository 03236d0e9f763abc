// Tests of the container inventory against a fake Docker Engine on a Unix socket in a temp dir.
#include "telemetry/docker_inventory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

TEST(DockerInventory, DecodesTheAnswerOrGivesAnEmptyInventory) {
  const std::vector<AnswerCase> cases = {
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
  FakeEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.answer(c.status, c.body);
    EXPECT_EQ(dockerInventory(engine.socket()), c.want);
  }
}

TEST(ParseContainerList, GivesWhatTheEngineAnswerGives) {
  // The same decoding as behind the socket, status aside (dockerInventory does not look at it).
  FakeEngine engine;
  for (const std::string& body :
       {std::string(kEngineList), std::string(R"([{"Id":"2","Names":["/b"]},{"Id":"1","Names":["/a"]}])"),
        std::string("[]"), std::string(R"({"message":"no"})"), std::string(R"([{"Id":"abc"}] trailing)"),
        std::string(R"([{"Id":12}])")}) {
    SCOPED_TRACE(body);
    engine.answer(200, body);
    EXPECT_EQ(parseContainerList(body), dockerInventory(engine.socket()));
  }
  EXPECT_EQ(parseContainerList(kEngineList).total, 5);
  EXPECT_EQ(parseContainerList(""), kEmpty);
}

TEST(DockerInventory, AnAnswerBeyondTheBodyCapIsDiscarded) {
  FakeEngine engine;
  // A valid list padded with white space past 16 MiB: read whole it would decode, so only the cap
  // makes it fail. Sent uncompressed, so that compressing it cannot bring a slow build near the
  // exchange's time limit, which would empty the inventory just the same.
  engine.answer(200, R"([{"Id":"abc")" + std::string(17u << 20, ' ') + "}]", 0ms, "");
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

TEST(TrimNames, RemovesOneLeadingSlashPerName) {
  EXPECT_EQ(trimNames({"/web", "//web", "web", "", "/", "/a/b"}),
            (std::vector<std::string>{"web", "/web", "web", "", "", "a/b"}));
  EXPECT_EQ(trimNames({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantorel
