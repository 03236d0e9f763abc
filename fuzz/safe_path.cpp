// Fuzzes safePath, which turns a payload's application id or a domain into one path component.
//
// Properties beyond not crashing: the result holds only ASCII letters, digits, "-", "_" and ".",
// so no "/" and no NUL; it contains no ".." and neither starts nor ends with "-" or ".", so it is
// never "." or ".." and never reads as an option; it is no longer than the input; a name that is
// already safe comes back unchanged, and so applying it twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "support.h"

using namespace vantorel;

namespace {

bool safe(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  if (s.find("..") != std::string_view::npos) return false;
  if (!s.empty() && (s.front() == '-' || s.front() == '.' || s.back() == '-' || s.back() == '.')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = safePath(input);
  FUZZ_CHECK(safe(out), out);
  FUZZ_CHECK(out.size() <= input.size(), out);
  if (safe(input)) FUZZ_CHECK(out == input, out);
  FUZZ_CHECK(safePath(out) == out, out);
  return 0;
}
