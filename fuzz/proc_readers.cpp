// Fuzzes every /proc and /etc reader on arbitrary file contents: memoryStats, osName,
// kernelVersion, readCPU, loadAverage, pressureAverages, networkBytes, diskBytes, countTCP and
// uptimeSeconds all read the same input as their file.
//
// Properties beyond not crashing (and no undefined conversion, which the sanitizer checks): used
// memory and swap never exceed their totals; the kernel release has no white space at its ends and
// is part of the file; the OS name is one line without surrounding quotes; established connections
// never outnumber the table's rows. And the line-reading parsers ignore a line too long for their
// buffer: the same contents behind one such line, whose length moves the 64 KiB block boundary to
// every place in the contents, read exactly as the contents alone.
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

LineReadings readLines(const std::string& path) {
  return {memoryStats(path), readCPU(path), networkBytes(path), diskBytes(path), countTCP(path)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& path = file.write(input);

  const LineReadings plain = readLines(path);
  FUZZ_CHECK(plain.memory.used <= plain.memory.total && plain.memory.swapUsed <= plain.memory.swapTotal, input);
  size_t newlines = 0;
  for (char c : input) newlines += c == '\n';
  FUZZ_CHECK(plain.tcp >= 0 && static_cast<size_t>(plain.tcp) <= newlines, input);

  const std::string kernel = kernelVersion(path);
  FUZZ_CHECK(trimSpace(kernel) == kernel && input.find(kernel) != std::string_view::npos, kernel);

  const std::string os = osName(path);
  FUZZ_CHECK(os.find('\n') == std::string::npos, os);
  FUZZ_CHECK(os.empty() || (os.front() != '"' && os.back() != '"'), os);
  FUZZ_CHECK(os == "linux" || input.find(os) != std::string_view::npos, os);

  (void)loadAverage(path);
  (void)pressureAverages(path);
  (void)uptimeSeconds(path);

  // A first line of nearly three blocks, sized so that a block boundary falls at an offset of the
  // contents that varies with the input; readers must skip it whole and see only the contents.
  size_t hash = 0;
  for (unsigned char c : input) hash = hash * 31 + c;
  const size_t boundary = hash % (size + 1);
  std::string padded(3 * kBlock - 1 - boundary, 'x');
  padded.push_back('\n');
  padded.append(input);
  FUZZ_CHECK(readLines(file.write(padded)) == plain, input);
  return 0;
}
