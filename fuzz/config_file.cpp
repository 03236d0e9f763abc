// Fuzzes the credentials file reader, loadConfig, on arbitrary file contents.
//
// Property beyond not crashing: a file that loads has a control URL and an agent token, and what
// the agent would write for those credentials (encodeConfig) loads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "common/text.h"
#include "support.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file, rewritten;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto cfg = loadConfig(file.write(input));
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty(), "a refused file needs a reason");
    return 0;
  }
  FUZZ_CHECK(!cfg->ControlURL.empty() && !cfg->AgentToken.empty(), input);
  // Texts come out of the parser repaired, so the writer has nothing to replace.
  FUZZ_CHECK(validUTF8(cfg->ControlURL) && validUTF8(cfg->ServerID) && validUTF8(cfg->AgentToken),
             input);

  const std::string encoded = encodeConfig(*cfg);
  auto again = loadConfig(rewritten.write(encoded));
  FUZZ_CHECK(again.has_value(), again ? encoded : again.error().message() + "\n" + encoded);
  FUZZ_CHECK(*again == *cfg, encoded);
  return 0;
}
