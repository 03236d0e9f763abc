// Fuzzes conciseOutput, which shortens a command's output for an error message.
//
// Properties beyond not crashing: the result is at most 1800 bytes unless it is the error's own
// message; a blank output gives exactly that message; otherwise the result is a non-empty tail of
// the output, the whole trimmed output when that fits.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "jobs/command.h"
#include "support.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Error err(in.ConsumeRandomLengthString(256));
  const std::string output = in.ConsumeRemainingBytesAsString();

  const std::string got = conciseOutput(output, err);
  const std::string_view trimmed = trimSpace(output);
  if (trimmed.empty()) {
    FUZZ_CHECK(got == err.message(), got);
    return 0;
  }
  FUZZ_CHECK(got.size() <= 1800, output);
  FUZZ_CHECK(!got.empty(), output);
  FUZZ_CHECK(trimmed.ends_with(got), output);
  FUZZ_CHECK(got.size() == std::min<size_t>(trimmed.size(), 1800), output);
  return 0;
}
