// The apply_website job.
#include "jobs/website.h"

#include <nlohmann/json.hpp>

#include "common/service_notify.h"
#include "jobs/site_routes.h"

namespace vantorel {

// The short form supplies the system paths and passes its recorder on by address. The other
// refuses a request over its limits or with an empty field, then hands a single route to
// upsertRoutes, and builds a result only once that has succeeded.
HandlerResult applyWebsite(const Context& ctx, const JobRequest& request, JobRecorder& recorder) {
  return applyWebsite(ctx, request, systemPaths(), &recorder);
}

HandlerResult applyWebsite(const Context& ctx, const JobRequest& request, const Paths& paths, JobRecorder* recorder) {
  if (const Error* e = request.limitError({"domain", "target"})) return HandlerResult{std::nullopt, *e};
  const std::string& domain = request.domain;
  const std::string& target = request.target;
  // Only emptiness is tested here: a domain of blanks gets past this line and is refused by
  // upsertRoutes, where trimming leaves nothing for validDomain to match.
  if (domain.empty() || target.empty()) return HandlerResult{std::nullopt, Error("website job is incomplete")};

  // Trimming, lower-casing and validation belong to the route rules; the texts go in as received.
  serviceNotifier().status("apply_website " + domain + ": routes");
  if (auto s = upsertRoutes(ctx, {Route{domain, target}}, paths, recorder); !s) return HandlerResult{std::nullopt, s.error()};

  ResultMap result = json::Dynamic::object();
  result["publicUrl"] = "https://" + domain;
  return HandlerResult{std::move(result), std::nullopt};
}

}  // namespace vantorel
