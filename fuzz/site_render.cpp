// Fuzzes the route checks with renderSite: a domain and a target are normalised and checked as
// upsertRoutes does, and a pair that passes is rendered into its site file.
//
// Properties beyond not crashing: a domain that passes is lower-case ASCII letters, digits, dots
// and hyphens only, so its site file's name (safePath) is the domain itself and two domains never
// share a file; and the rendered file is exactly one site block, the fixed template with the
// domain in its address line and the target in its reverse_proxy line, with no line break or
// brace brought in by either.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/text.h"
#include "jobs/site_routes.h"
#include "support.h"

using namespace vantorel;

namespace {

// The target check of upsertRoutes, which site_routes.cpp keeps to itself: present, and free of
// line breaks and braces.
bool targetPasses(std::string_view target) {
  return !target.empty() && target.find_first_of("\r\n{}") == std::string_view::npos;
}

size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string rawDomain = in.ConsumeRandomLengthString(512);
  const std::string rawTarget = in.ConsumeRemainingBytesAsString();

  const std::string domain = normalizeDomain(rawDomain);
  const std::string_view target = trimSpace(rawTarget);
  if (!validDomain(domain)) return 0;

  FUZZ_CHECK(!domain.empty() && domain.size() <= 253, domain);
  for (char c : domain) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-', domain);
  }
  FUZZ_CHECK(safePath(domain) == domain, domain);
  FUZZ_CHECK(normalizeDomain(domain) == domain, domain);

  if (!targetPasses(target)) return 0;
  const std::string site = renderSite(domain, target);
  const std::string empty = renderSite("", "");
  // The template holds two blocks' braces (the site and its header block) and nine lines.
  FUZZ_CHECK(count(site, '\n') == count(empty, '\n') && count(site, '{') == count(empty, '{') &&
                 count(site, '}') == count(empty, '}'),
             site);
  FUZZ_CHECK(site.starts_with(domain + " {\n"), site);
  const std::string proxyLine = "\n  reverse_proxy " + std::string(target) + "\n}\n";
  FUZZ_CHECK(site.ends_with(proxyLine), site);
  FUZZ_CHECK(site.size() == empty.size() + domain.size() + target.size(), site);
  return 0;
}
