// Processor ticks from /proc/stat, load averages from /proc/loadavg and pressure stall averages
// from /proc/pressure/*; hand-parsed in place because they run on every heartbeat for months.
#include "telemetry/cpu_load_pressure.h"

#include "telemetry/proc_file.h"

namespace vantorel {

namespace {

// Turns kernel text into processor ticks, load averages and pressure averages. The processor path
// goes through a line reader and reports failure as an error, while load and pressure go through
// parsers that leave default values for what the text lacks.
Result<CPUState> cpuFrom(proc::LineReader& reader) {
  std::string_view line;
  if (!reader.next(line)) return fail("/proc/stat is empty");

  // Label, then user nice system idle iowait irq softirq steal guest guest_nice; older kernels
  // stop after softirq, and columns past the tenth are not ours to add.
  proc::Fields fields(line);
  std::string_view label, field;
  if (!fields.next(label)) return fail("unexpected /proc/stat format");
  // Zeroed so that columns an older kernel leaves out add nothing: with seven columns, Steal is 0.
  uint64_t col[10] = {};
  size_t columns = 0;
  while (columns < 10 && fields.next(field)) col[columns++] = proc::parseU64(field);
  // The label must match exactly, so a per-processor line such as "cpu0" is refused.
  if (columns < 7 || label != "cpu") return fail("unexpected /proc/stat format");

  CPUState s;
  for (uint64_t c : col) s.Total += c;
  // IOWait is also part of Idle, so the two must not be added together: "cpu 10 0 5 80 5 0 0"
  // gives Total 100, Idle 85, IOWait 5, User 10 and System 5.
  s.Idle = col[3] + col[4];
  s.IOWait = col[4];
  s.Steal = col[7];
  s.User = col[0] + col[1];
  s.System = col[2] + col[5] + col[6];
  return s;
}

const char* pressureFile(PressureResource resource) {
  switch (resource) {
    case PressureResource::CPU: return "/pressure/cpu";
    case PressureResource::Memory: return "/pressure/memory";
    case PressureResource::IO: return "/pressure/io";
  }
  // Reached only by a value outside the enumerators.
  return "/pressure/cpu";
}

}  // namespace

Result<CPUState> parseCPU(std::string_view text) { return proc::parseLines(text, cpuFrom); }

Result<CPUState> readCPU(const std::string& procRoot) {
  const std::string path = procRoot + "/stat";
  proc::LineReader reader(path.c_str());
  if (!reader.ok()) return fail(pathError("open", path, reader.error()));
  return cpuFrom(reader);
}

LoadAverages parseLoadAverage(std::string_view text) {
  proc::Fields fields(text);
  std::string_view f1, f5, f15;
  // All three or none: a text with two fields yields the defaults, not a partly filled result.
  if (!fields.next(f1) || !fields.next(f5) || !fields.next(f15)) return {};
  return {proc::parseDouble(f1), proc::parseDouble(f5), proc::parseDouble(f15)};
}

LoadAverages loadAverage(const std::string& procRoot) {
  return proc::parseTinyFile(procRoot + "/loadavg", parseLoadAverage);
}

PressureAverages parsePressureAverages(std::string_view text) {
  constexpr std::string_view kAvg10 = "avg10=";
  PressureAverages out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos: substr takes the rest, and the next line empties text,
    // which ends the loop.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    proc::Fields fields(line);
    std::string_view label, field;
    if (!fields.next(label)) continue;
    double* slot = label == "some" ? &out.some : label == "full" ? &out.full : nullptr;
    if (slot == nullptr) continue;
    // A "some" or "full" line without avg10 stores 0. "some avg10=1.25 avg60=0.80" stores 1.25 and
    // stops there; a repeated label overwrites the earlier value.
    double value = 0;
    while (fields.next(field)) {
      if (field.starts_with(kAvg10)) {
        value = proc::parseDouble(field.substr(kAvg10.size()));
        break;
      }
    }
    *slot = value;
  }
  return out;
}

PressureAverages pressureAverages(PressureResource resource, const std::string& procRoot) {
  return proc::parseTinyFile(procRoot + pressureFile(resource), parsePressureAverages);
}

}  // namespace vantorel
