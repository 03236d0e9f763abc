// The enrollment and heartbeat bodies.
#include "agent/control_wire.h"

namespace vantorel {

namespace {

// Request bodies are built by driving one json::Writer through paired begin and end calls. Each
// key is followed by exactly one value, so the helpers write a bare array or object and leave the
// key to their caller. heartbeatBody opens the outer object, writeMetrics fills in the record, and
// writeContainer is called for each container listed.
void writeStrings(json::Writer& w, const std::vector<std::string>& texts) {
  w.beginArray();
  for (const auto& t : texts) w.string(t);
  w.endArray();
}

void writeContainer(json::Writer& w, const ContainerSummary& c) {
  w.beginObject();
  w.key("id").string(c.ID);
  w.key("names");
  writeStrings(w, c.Names);
  w.key("image").string(c.Image);
  w.key("state").string(c.State);
  w.key("status").string(c.Status);
  w.key("ports");
  // An absent list becomes null and a present but empty one becomes [], so the receiver can tell
  // the two apart.
  if (c.Ports) {
    writeStrings(w, *c.Ports);
  } else {
    w.null();
  }
  w.endObject();
}

}  // namespace

std::string enrollmentBody(std::string_view token, const Identity& id) {
  json::Writer w;
  w.beginObject();
  w.key("token").string(token);
  w.key("name").string(id.Name);
  w.key("hostname").string(id.Hostname);
  w.key("osName").string(id.OSName);
  w.key("kernel").string(id.Kernel);
  w.key("architecture").string(id.Architecture);
  w.key("cpuCores").integer(id.CPUCores);
  w.key("memoryTotal").unsignedInteger(id.MemoryTotal);
  w.key("diskTotal").unsignedInteger(id.DiskTotal);
  w.endObject();
  return w.take();
}

// Writes one complete value, so a caller that is inside an object must have written its key first,
// as heartbeatBody does.
void writeMetrics(json::Writer& w, const Metrics& m) {
  w.beginObject();
  w.key("cpuPercent").number(m.cpu.busy);
  w.key("cpuUserPercent").number(m.cpu.user);
  w.key("cpuSystemPercent").number(m.cpu.system);
  w.key("cpuIowaitPercent").number(m.cpu.iowait);
  w.key("cpuStealPercent").number(m.cpu.steal);
  w.key("load1").number(m.load.load1);
  w.key("load5").number(m.load.load5);
  w.key("load15").number(m.load.load15);
  w.key("memoryTotal").unsignedInteger(m.memory.total);
  w.key("memoryUsed").unsignedInteger(m.memory.used);
  w.key("memoryPercent").number(m.memoryPercent);
  w.key("swapTotal").unsignedInteger(m.memory.swapTotal);
  w.key("swapUsed").unsignedInteger(m.memory.swapUsed);
  w.key("diskTotal").unsignedInteger(m.disk.total);
  w.key("diskUsed").unsignedInteger(m.disk.used);
  w.key("diskPercent").number(m.diskPercent);
  // Disk and network figures share one in/out pair: in is what was read or received, out what was
  // written or sent. The same holds for the rates.
  w.key("diskReadBytes").unsignedInteger(m.diskBytes.in);
  w.key("diskWriteBytes").unsignedInteger(m.diskBytes.out);
  w.key("diskReadBytesPerSec").number(m.diskRates.in);
  w.key("diskWriteBytesPerSec").number(m.diskRates.out);
  w.key("networkRxBytes").unsignedInteger(m.networkBytes.in);
  w.key("networkTxBytes").unsignedInteger(m.networkBytes.out);
  w.key("networkRxBytesPerSec").number(m.networkRates.in);
  w.key("networkTxBytesPerSec").number(m.networkRates.out);
  w.key("cpuPressureSome").number(m.cpuPressure.some);
  w.key("cpuPressureFull").number(m.cpuPressure.full);
  w.key("memoryPressureSome").number(m.memoryPressure.some);
  w.key("memoryPressureFull").number(m.memoryPressure.full);
  w.key("ioPressureSome").number(m.ioPressure.some);
  w.key("ioPressureFull").number(m.ioPressure.full);
  w.key("tcpEstablished").integer(m.tcpConnections);
  w.key("processCount").integer(m.processes);
  w.key("uptimeSeconds").unsignedInteger(m.uptimeSeconds);
  w.key("dockerTotal").integer(m.docker.total);
  w.key("dockerRunning").integer(m.docker.running);
  w.key("containers");
  // The two counts above are written either way, so they reach the server even when the list
  // itself is null.
  if (m.docker.containers) {
    w.beginArray();
    for (const auto& c : *m.docker.containers) writeContainer(w, c);
    w.endArray();
  } else {
    w.null();
  }
  w.key("capturedAt").time(m.capturedAt);
  w.endObject();
}

std::string heartbeatBody(const Metrics& m) {
  json::Writer w;
  // The chain ends on a key still waiting for its value, which writeMetrics must supply next.
  w.beginObject().key("metrics");
  writeMetrics(w, m);
  w.endObject();
  return w.take();
}

}  // namespace vantorel
