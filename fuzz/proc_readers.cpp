// Fuzzes every /proc and /etc parser on arbitrary text: parseMemoryStats, parseOsName,
// parseKernelVersion, parseCPU, parseLoadAverage, parsePressureAverages, parseNetworkBytes,
// parseDiskBytes, parseTCPTable and parseUptimeSeconds all parse the same input, handed in directly.
//
// Properties beyond not crashing (and no undefined conversion, which the sanitizer checks): used
// memory and swap never exceed their totals; the kernel release has no white space at its ends and
// is part of the text; the OS name is one line without surrounding quotes; established connections
// never outnumber the table's rows. And the line-reading parsers, which read through the same 64 KiB
// buffer as the file readers, ignore a line too long for it: the same text behind one such line,
// whose length moves the block boundary to every place in the text, parses exactly as the text alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "support.h"
#include "telemetry/counters.h"
#include "telemetry/cpu_load_pressure.h"
#include "telemetry/identity.h"

using namespace vantorel;

namespace {

constexpr size_t kBlock = 64 * 1024;  // the line reader's buffer

struct LineReadings {
  MemoryFacts memory;
  Result<CPUState> cpu;
  ByteCounters network, disk;
  int64_t tcp = 0;

  bool operator==(const LineReadings& o) const {
    const bool sameCPU = cpu.has_value() == o.cpu.has_value() &&
                         (cpu ? *cpu == *o.cpu : cpu.error().message() == o.cpu.error().message());
    return memory == o.memory && sameCPU && network == o.network && disk == o.disk && tcp == o.tcp;
  }
};

LineReadings parseLines(std::string_view text) {
  return {parseMemoryStats(text), parseCPU(text), parseNetworkBytes(text), parseDiskBytes(text),
          parseTCPTable(text)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const LineReadings plain = parseLines(input);
  FUZZ_CHECK(plain.memory.used <= plain.memory.total && plain.memory.swapUsed <= plain.memory.swapTotal, input);
  size_t newlines = 0;
  for (char c : input) newlines += c == '\n';
  FUZZ_CHECK(plain.tcp >= 0 && static_cast<size_t>(plain.tcp) <= newlines, input);

  const std::string kernel = parseKernelVersion(input);
  FUZZ_CHECK(trimSpace(kernel) == kernel && input.find(kernel) != std::string_view::npos, kernel);

  const std::string os = parseOsName(input);
  FUZZ_CHECK(os.find('\n') == std::string::npos, os);
  FUZZ_CHECK(os.empty() || (os.front() != '"' && os.back() != '"'), os);
  FUZZ_CHECK(os == "linux" || input.find(os) != std::string_view::npos, os);

  (void)parseLoadAverage(input);
  (void)parsePressureAverages(input);
  (void)parseUptimeSeconds(input);

  // A first line of nearly three blocks, sized so that a block boundary falls at an offset of the
  // text that varies with the input; parsers must skip it whole and see only the text.
  size_t hash = 0;
  for (unsigned char c : input) hash = hash * 31 + c;
  const size_t boundary = hash % (size + 1);
  std::string padded(3 * kBlock - 1 - boundary, 'x');
  padded.push_back('\n');
  padded.append(input);
  FUZZ_CHECK(parseLines(padded) == plain, input);
  return 0;
}
