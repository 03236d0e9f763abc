// Site route files: one Caddy site file per published domain, written, activated and put back when
// the activation fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/paths.h"
#include "jobs/job_record.h"
#include "jobs/job_request.h"

namespace vantorel {

// At most 253 bytes, dot-separated labels of ASCII letters, digits and inner hyphens, ending in a
// label of 2 to 63 letters.
bool validDomain(std::string_view domain);

// The domain as a site file names it: white space trimmed at both ends, lower-cased by Unicode's
// simple case mapping. Bytes that are not valid UTF-8 pass through unchanged.
std::string normalizeDomain(std::string_view domain);

// The site block that publishes domain (already normalised) in front of target (already trimmed).
std::string renderSite(std::string_view domain, std::string_view target);

// Writes one site file per route into the sites directory and has a proxy load them. Docker is
// checked before any route is looked at; every route is checked and every existing site file read
// before the first write, so a refused route writes nothing. A failed write puts back the files
// written before it; a failed activation puts every touched file back and activates once more,
// outside the job's cancellation. The files as they were go into recorder (when given) before the
// first write.
[[nodiscard]] Status upsertRoutes(const Context& ctx, const std::vector<Route>& routes, const Paths& paths = systemPaths(),
                                  JobRecorder* recorder = nullptr);

}  // namespace vantorel
