// The HTTP client's connection-free rules: URL checks, proxy choice, redirect rules, header checks
// and cause texts.
#include "common/http_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/detail/curl_cause.h"
#include "common/text.h"

namespace vantorel::http {

namespace {

// Lets a unique_ptr own the URL handle, so each early return in parseUrl still releases it.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings that curl's URL API hands out must go back through curl_free, not delete or free.
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The cast matters: std::tolower is undefined for a negative value other than EOF, which a plain
// char above 0x7F can be.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

// Unset and empty both fall through to the next name: with a empty and b set to "x" the result is
// "x". When neither holds text the result is empty, which chooseProxy takes as no proxy.
std::string firstEnv(EnvGetter env, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would otherwise read
  // past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

// Ids and probe paths are joined into URLs as text; they must reach the server as they are, not be
// refused by the URL parser, so the few bytes a request target cannot hold are encoded here.
namespace {
// Appends text to out with the bytes that encode(b) picks percent-encoded in upper-case hex.
template <typename Pick>
void appendEncoded(std::string& out, std::string_view text, Pick encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Taken as unsigned so that bytes above 0x7F compare as large values and give a table index
    // from 0 to 15; a space (0x20) becomes "%20" and 0xE9 becomes "%E9".
    const auto b = static_cast<unsigned char>(c);
    if (encode(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}
}  // namespace

std::string wireUrl(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  // "%" is not picked, so escapes already in the URL, such as those pathSegment made, are not
  // encoded twice.
  appendEncoded(out, url.substr(start), [](unsigned char b) { return b <= 0x20 || b >= 0x7F; });
  return out;
}

std::string pathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEncoded(out, text, [](unsigned char b) { return b == '#' || b == '?'; });
  return out;
}

Result<ParsedUrl> parseUrl(const std::string& url) {
  std::string scheme;
  // Without a leading letter and a colon the scheme stays empty and the check below refuses the
  // URL. "localhost:8080/x" is refused too, since its scheme reads as "localhost".
  if (auto colon = url.find(':'); colon != std::string::npos && colon > 0 &&
                                  std::isalpha(static_cast<unsigned char>(url[0]))) {
    const std::string_view s(url.data(), colon);
    const bool valid = std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (valid) scheme = lower(s);
  }
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme \"" + scheme + "\"");
  // curl would take "http:///x" or "http:x" to name the host "x"; such a URL names no host at all.
  const std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return fail("no host in request URL");
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return fail("no host in request URL");

  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  ParsedUrl out{scheme, ""};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  char* hostText = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &hostText, 0);
  // Takes ownership before rc is examined, so the string is freed on the error return as well; it
  // stays null if curl refused the URL.
  const std::unique_ptr<char, CurlStringDeleter> host(hostText);
  if (rc == CURLUE_OK && host) out.host = lower(host.get());
  if (rc != CURLUE_OK) return fail("invalid URL: " + lowerFirst(curl_url_strerror(rc)));
  // "[::1]" becomes "::1": inet_pton in isLoopback does not accept brackets.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return fail("no host in request URL");
  return out;
}

// Expects the host as parseUrl leaves it, lower case and without brackets. Names are not resolved:
// apart from "localhost", only a literal address can match.
bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A zone ("::1%lo") does not change what the address is.
  const std::string bare = host.substr(0, host.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet, 127
    // in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

ProxyChoice chooseProxy(const ParsedUrl& url, bool unixSocket, EnvGetter env) {
  ProxyChoice out;
  if (unixSocket || isLoopback(url.host)) return out;
  out.proxy = url.scheme == "https" ? firstEnv(env, "HTTPS_PROXY", "https_proxy")
                                    : firstEnv(env, "HTTP_PROXY", "http_proxy");
  if (!out.proxy.empty()) out.noProxy = firstEnv(env, "NO_PROXY", "no_proxy");
  return out;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 address has no subdomains.
  if (sub.find(':') != std::string_view::npos || sub.find('%') != std::string_view::npos) return false;
  // The dot check keeps lookalikes out. Against "example.com", "api.example.com" has a dot at
  // index 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" at index 2 and does not.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") || equalFold(name, "Cookie") ||
         equalFold(name, "Cookie2");
}

void dropSensitiveHeaders(Headers& headers) {
  std::erase_if(headers, [](const auto& h) { return isSensitiveHeader(h.first); });
}

// Works on copies, so redirects can rewrite the hop while the caller's request stays as it was.
HopRequest firstHop(const HttpRequest& req) {
  HopRequest hop{.method = req.method.empty() ? "GET" : req.method, .body = req.body, .headers = req.headers};
  hop.sendBody = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  return hop;
}

// The comparison is with the first URL's origin, not the previous hop. Dropping erases the headers
// from the hop itself, so a later return to the original host finds nothing to send. Ports play no
// part in the decision.
void guardCredentials(HopRequest& hop, const ParsedUrl& origin, const ParsedUrl& next) {
  const bool downgraded = origin.scheme == "https" && next.scheme != "https";
  if (hop.credentialsDropped || (isDomainOrSubdomain(next.host, origin.host) && !downgraded)) return;
  dropSensitiveHeaders(hop.headers);
  hop.credentialsDropped = true;
}

void redirectRequest(long status, HopRequest& hop) {
  if (status != 301 && status != 302 && status != 303) return;
  if (hop.method == "GET" || hop.method == "HEAD") return;
  hop.method = "GET";
  hop.body.clear();
  // Clearing the body is not enough, because firstHop sets this flag for a POST even when its body
  // is empty.
  hop.sendBody = false;
  std::erase_if(hop.headers, [](const auto& h) {
    return equalFold(h.first, "Content-Type") || equalFold(h.first, "Content-Length");
  });
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

std::optional<std::string> invalidHeader(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // The bounds rule out controls, space, DEL and non-ASCII bytes; the rest are the separators
      // a token may not contain.
      return u > 0x20 && u < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
             c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '<' &&
             c != '>' && c != '@' && c != '\\';
    });
    if (!nameOk) return "invalid header field name \"" + name + "\"";
    // The length 3 is given explicitly because a view built from the bare literal would end at the
    // NUL and never look for it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for \"" + name + "\"";
    }
  }
  return std::nullopt;
}

std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = lower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string lowerFirst(std::string s) {
  // "Failed to" becomes "failed to", while "SSL connect" keeps its capitals because the second
  // letter is one too. Text shorter than two characters is returned unchanged.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = lowerChar(s[0]);
  }
  return s;
}

// Builds the text from general to specific: curl's generic message, then its detail unless that
// adds nothing, then the system error for socket-level failures.
std::string curlCause(CURLcode rc, const char* errbuf, long osErrno) {
  const std::string base = curl_easy_strerror(rc);
  std::string detail(trimASCII(errbuf));
  // curl tends to end its detail with the generic text again.
  if (detail.ends_with(": " + base)) detail.resize(detail.size() - base.size() - 2);
  std::string out = lowerFirst(base);
  if (!detail.empty() && detail != base) out += ": " + lowerFirst(detail);
  const bool socketLevel = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
  if (socketLevel && osErrno != 0) {
    const std::string os = errnoText(static_cast<int>(osErrno));
    // Compared without regard to case, so a reason curl's detail already gave, such as "Connection
    // refused", is not appended again.
    if (lower(out).find(lower(os)) == std::string::npos) out += ": " + os;
  }
  return out;
}

// Both texts carry DeadlineExceeded, so callers can test the code whichever phase ran out of time.
Error clientTimeout(bool headersDone) {
  return Error(headersDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                           : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
               ErrorCode::DeadlineExceeded);
}

}  // namespace vantorel::http
