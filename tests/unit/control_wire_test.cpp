// The control server's wire form of what the agent posts: the enrollment body and the heartbeat's
// metrics, byte for byte.
#include "agent/control_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vantorel;
using namespace std::chrono_literals;

// Pins the JSON that the agent posts by filling records by hand and comparing the serialized
// result. Exact strings fix key order, number forms and escaping, while a parsed document with
// distinct values shows that no two fields are swapped. No server is involved: the enrollment body
// comes back as a string, and the metrics text is collected in a json::Writer.
TEST(EnrollmentBody, ByteExact) {
  Identity id;
  id.Name = "web-1";
  id.Hostname = "web-1";
  id.OSName = "Box <beta> & \"friends\"";
  id.Kernel = "6.1.0\tx";
  id.Architecture = "amd64";
  id.CPUCores = 8;
  id.MemoryTotal = 18446744073709551615ull;  // above the signed range: must not turn negative
  id.DiskTotal = 53660876800;

  EXPECT_EQ(enrollmentBody("enroll-7f3a", id),
            R"({"token":"enroll-7f3a","name":"web-1","hostname":"web-1",)"
            R"("osName":"Box \u003cbeta\u003e \u0026 \"friends\"","kernel":"6.1.0\tx",)"
            R"("architecture":"amd64","cpuCores":8,"memoryTotal":18446744073709551615,)"
            R"("diskTotal":53660876800})");

  // Empty strings and zeros are written out: no key is dropped for holding a default.
  EXPECT_EQ(enrollmentBody("", Identity{}),
            R"({"token":"","name":"","hostname":"","osName":"","kernel":"","architecture":"",)"
            R"("cpuCores":0,"memoryTotal":0,"diskTotal":0})");
}

TEST(MetricsJSON, WireFormKeyOrderAndForms) {
  // Values are picked for their number forms: 50 has no decimal point, 1e21 gains a plus sign,
  // 1e-7 keeps a one-digit exponent, and the connection count may be negative. Fields left alone
  // must still appear, as 0 or null.
  Metrics m;
  m.cpu.busy = 50;
  m.cpu.user = 42.9;
  m.cpu.iowait = 0.1;
  m.load.load1 = 0.52;
  m.memory.total = 18446744073709551615u;
  m.memoryPercent = 6.3;
  m.diskRates.in = 333.3;
  m.networkRates.out = 1e21;
  m.ioPressure.full = 1e-7;
  m.tcpConnections = -1;
  m.processes = 312;
  m.uptimeSeconds = 3600;
  // Half a second shows as .5, without padding zeros.
  m.capturedAt = WallTime(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1)) + 12h + 500ms;
  json::Writer w;
  writeMetrics(w, m);
  EXPECT_EQ(w.str(),
            R"({"cpuPercent":50,"cpuUserPercent":42.9,"cpuSystemPercent":0,"cpuIowaitPercent":0.1,)"
            R"("cpuStealPercent":0,"load1":0.52,"load5":0,"load15":0,"memoryTotal":18446744073709551615,)"
            R"("memoryUsed":0,"memoryPercent":6.3,"swapTotal":0,"swapUsed":0,"diskTotal":0,"diskUsed":0,)"
            R"("diskPercent":0,"diskReadBytes":0,"diskWriteBytes":0,"diskReadBytesPerSec":333.3,)"
            R"("diskWriteBytesPerSec":0,"networkRxBytes":0,"networkTxBytes":0,"networkRxBytesPerSec":0,)"
            R"("networkTxBytesPerSec":1e+21,"cpuPressureSome":0,"cpuPressureFull":0,"memoryPressureSome":0,)"
            R"("memoryPressureFull":0,"ioPressureSome":0,"ioPressureFull":1e-7,"tcpEstablished":-1,)"
            R"("processCount":312,"uptimeSeconds":3600,"dockerTotal":0,"dockerRunning":0,"containers":null,)"
            R"("capturedAt":"2024-05-01T12:00:00.5Z"})");

  // On a whole second the fraction disappears together with its point.
  m.capturedAt -= 500ms;
  // An empty list and an absent one differ: no names gives [], while ports without a value gives
  // null, as containers did above while unset.
  m.docker.containers = std::vector<ContainerSummary>{
      {"0123456789ab", {"web"}, "nginx:1.27", "running", "Up 2 hours", std::vector<std::string>{"8080:80/tcp"}},
      {"ba9876543210", {}, "busybox", "exited", "Exited (0) 1 minute ago", std::nullopt},
  };
  json::Writer w2;
  writeMetrics(w2, m);
  const std::string& out = w2.str();
  // Searching for the tail is enough: it runs to the final brace, so capturedAt must be the last
  // key.
  EXPECT_NE(out.find(R"("containers":[{"id":"0123456789ab","names":["web"],"image":"nginx:1.27","state":"running",)"
                     R"("status":"Up 2 hours","ports":["8080:80/tcp"]},{"id":"ba9876543210","names":[],"image":"busybox",)"
                     R"("state":"exited","status":"Exited (0) 1 minute ago","ports":null}],"capturedAt":"2024-05-01T12:00:00Z"})"),
            std::string::npos)
      << out;
}

// Every field of the record reaches its own key: each holds a value no other field holds, so a field
// written under a neighbour's key, or twice, shows.
TEST(MetricsJSON, EveryFieldHasItsOwnKey) {
  Metrics m;
  // The order inside the braces matters: the four memory slots, for example, map to memoryTotal,
  // memoryUsed, swapTotal and swapUsed. Floating-point fields get halves, so a fraction lost on
  // the way would show.
  m.cpu = {1.5, 2.5, 3.5, 4.5, 5.5};
  m.load = {6.5, 7.5, 8.5};
  m.memory = {9, 10, 11, 12};
  m.memoryPercent = 13.5;
  m.disk = {14, 15};
  m.diskPercent = 16.5;
  m.diskBytes = {17, 18};
  m.diskRates = {19.5, 20.5};
  m.networkBytes = {21, 22};
  m.networkRates = {23.5, 24.5};
  m.cpuPressure = {25.5, 26.5};
  m.memoryPressure = {27.5, 28.5};
  m.ioPressure = {29.5, 30.5};
  m.tcpConnections = 31;
  m.processes = 32;
  m.uptimeSeconds = 33;
  m.docker.total = 34;
  m.docker.running = 35;
  json::Writer w;
  writeMetrics(w, m);
  const auto doc = nlohmann::json::parse(w.str());

  // Halves and small whole numbers are exact in a double, so the comparison needs no tolerance and
  // integer keys can share the value type.
  const std::pair<const char*, double> want[] = {
      {"cpuPercent", 1.5},          {"cpuUserPercent", 2.5},        {"cpuSystemPercent", 3.5},
      {"cpuIowaitPercent", 4.5},    {"cpuStealPercent", 5.5},       {"load1", 6.5},
      {"load5", 7.5},               {"load15", 8.5},                {"memoryTotal", 9},
      {"memoryUsed", 10},           {"memoryPercent", 13.5},        {"swapTotal", 11},
      {"swapUsed", 12},             {"diskTotal", 14},              {"diskUsed", 15},
      {"diskPercent", 16.5},        {"diskReadBytes", 17},          {"diskWriteBytes", 18},
      {"diskReadBytesPerSec", 19.5}, {"diskWriteBytesPerSec", 20.5}, {"networkRxBytes", 21},
      {"networkTxBytes", 22},       {"networkRxBytesPerSec", 23.5}, {"networkTxBytesPerSec", 24.5},
      {"cpuPressureSome", 25.5},    {"cpuPressureFull", 26.5},      {"memoryPressureSome", 27.5},
      {"memoryPressureFull", 28.5}, {"ioPressureSome", 29.5},       {"ioPressureFull", 30.5},
      {"tcpEstablished", 31},       {"processCount", 32},           {"uptimeSeconds", 33},
      {"dockerTotal", 34},          {"dockerRunning", 35},
  };
  for (const auto& [key, value] : want) {
    // Has to stop the test on a missing key, because operator[] on a const document requires the
    // key to exist.
    ASSERT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(doc[key].get<double>(), value) << key;
  }
  // Those, the containers and the capture time: nothing else.
  EXPECT_EQ(doc.size(), std::size(want) + 2) << w.str();
}
