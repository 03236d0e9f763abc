// Site route files: domain and target rules, the site file's text, and publishing a list of routes
// with the restore after a failed activation.
#include "jobs/site_routes.h"

#include <wchar.h>
#include <wctype.h>

#include <locale.h>
#include <cstdint>

#include "jobs/detail/domain_pattern.h"
#include "common/fs.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "jobs/docker_commands.h"
#include "jobs/edge_proxy.h"
#include "jobs/file_backup.h"

namespace vantorel {

namespace {

constexpr size_t kMaxDomainBytes = 253;

// glibc's C.UTF-8 locale carries Unicode's simple case mappings; it does not depend on the locales
// installed on the host. Null when even that is unavailable, leaving ASCII lower-casing only.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += s[i];
    } else if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else if (loc == static_cast<locale_t>(0)) {
      out.append(s.substr(i, n));
    } else {
      wint_t lower = towlower_l(static_cast<wint_t>(r), loc);
      // A mapping outside Unicode's range would not re-encode; keep the character as it was.
      if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = static_cast<wint_t>(r);
      appendRune(out, static_cast<uint32_t>(lower));
    }
    i += n;
  }
  return out;
}

// Braces would open or close a Caddy block and a line break would start a new directive: either
// lets a payload inject configuration into the proxy.
// Beyond line breaks and braces, the characters with which Caddy's lexer opens a token that runs
// past the end of the line (quotes, backquotes, a heredoc, an escape) are refused too: such a target
// would swallow the rest of the site file, and of the next one the proxy imports, as directives.
// No upstream address contains them.
bool validTarget(std::string_view target) {
  return !target.empty() && target.find_first_of("\r\n{}\"`\\") == std::string_view::npos &&
         target.find("<<") == std::string_view::npos;
}

}  // namespace

const RE2& domainPattern() {
  static const RE2 pattern(R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$)");
  return pattern;
}

bool validDomain(std::string_view domain) {
  return domain.size() <= kMaxDomainBytes &&
         RE2::FullMatch(re2::StringPiece(domain.data(), domain.size()), domainPattern());
}

std::string normalizeDomain(std::string_view domain) { return toLowerUnicode(trimSpace(domain)); }

std::string renderSite(std::string_view domain, std::string_view target) {
  std::string out;
  out.append(domain);
  out +=
      " {\n"
      "  encode zstd gzip\n"
      "  header {\n"
      "    -Server\n"
      "    X-Content-Type-Options nosniff\n"
      "    Referrer-Policy strict-origin-when-cross-origin\n"
      "  }\n"
      "  reverse_proxy ";
  out.append(target);
  out += "\n}\n";
  return out;
}

namespace {

// A route as its site file writes it.
struct Site {
  std::string domain;
  std::string_view target;
};

// Every route checked before anything is written: a refused route must not leave a file behind that
// the next activation of any later job would load, or that the proxy rejects, breaking every
// activation after it.
Result<std::vector<Site>> checkedSites(const std::vector<Route>& routes) {
  std::vector<Site> sites;
  sites.reserve(routes.size());
  for (const Route& route : routes) {
    std::string domain = normalizeDomain(route.Domain);
    const std::string_view target = trimSpace(route.Target);
    if (!validDomain(domain)) return fail("invalid route domain " + quote(domain));
    if (!validTarget(target)) return fail("invalid route target for " + domain);
    sites.push_back({std::move(domain), target});
  }
  return sites;
}

// The site files as they are before the job writes them. A link or a special file in place of one
// is refused: its target is not read into the agent's keeping, and the job stops before anything is
// written. A file that cannot be read for another reason counts as absent: the restore removes it
// rather than guess.
Result<std::vector<FileBackup>> siteBackups(const StateLayout& layout, const SharedDir& sitesDir,
                                            const std::vector<Site>& sites) {
  std::vector<FileBackup> touched;
  touched.reserve(sites.size());
  for (const Site& site : sites) {
    const std::string rel = StateLayout::site(safePath(site.domain));
    const std::string name = StateLayout::nameOf(rel), path = layout.path(rel);
    auto before = FileBackup::capture(sitesDir, name, path);
    if (!before) {
      if (before.error().is(ErrorCode::NotRegularFile)) return fail(before.error());
      before = FileBackup(sitesDir, name, path, std::nullopt);
    }
    touched.push_back(std::move(*before));
  }
  return touched;
}

}  // namespace

Status upsertRoutes(const Context& ctx, const std::vector<Route>& routes, const Paths& paths, JobRecorder* recorder) {
  if (auto s = requireDocker(ctx); !s) return s;
  // Reached from the state directory without following a link: the edge proxy mounts the sites, and
  // a service that mounts edge/ could have planted a link at either directory.
  const StateLayout layout(paths.stateDir);
  auto opened = layout.openDir(StateLayout::sitesDir(), true, StateLayout::kEdgeDirMode);
  if (!opened) return fail(opened.error());
  const SharedDir sitesDir = shareDir(std::move(opened->fd));

  // All or nothing: every route is checked, and every existing file read, before the first file is
  // written.
  auto sites = checkedSites(routes);
  if (!sites) return fail(sites.error());
  auto touched = siteBackups(layout, sitesDir, *sites);
  if (!touched) return fail(touched.error());

  // Written down before the first write: a crash from here on is put right from the record.
  if (recorder != nullptr) {
    if (auto s = recorder->recordSites(*touched); !s) return s;
  }
  // The restores below are best effort: the job already fails with the error that started them,
  // and a site file that cannot be put back has nothing better to report.
  for (size_t i = 0; i < sites->size(); ++i) {
    const Site& site = (*sites)[i];
    if (auto s = atomicWriteAt(sitesDir->get(), (*touched)[i].name(), (*touched)[i].path(),
                               renderSite(site.domain, site.target), StateLayout::kSiteMode);
        !s) {
      (void)restoreAll(std::span(*touched).first(i), StateLayout::kSiteMode);  // a failed write left its own target untouched
      return s;
    }
  }

  auto activated = activateEdgeGateway(ctx, paths);
  if (activated) return {};

  (void)restoreAll(*touched, StateLayout::kSiteMode);
  // The restored files must go live even when the job is being cancelled by the agent's shutdown.
  (void)activateEdgeGateway(Context::background(), paths);
  return activated;
}

}  // namespace vantorel
