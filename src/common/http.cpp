// HTTP client on libcurl: one multi and one easy handle per client, redirects, proxies, body limits,
// and requests bound to a context and a total time limit.
#include "common/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "common/unique_fd.h"

namespace vantorel {

namespace {

// Up to this many bytes of an unwanted body are still read so the connection can be reused.
constexpr size_t kDrainLimit = 16384;
// Decoded bytes discarded at most while draining (a small gzip body may inflate).
constexpr size_t kDrainDecodedLimit = 4 * kDrainLimit;
constexpr int kMaxRedirects = 10;

std::once_flag curlInitOnce;

void initCurl() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owners of libcurl's handles, each freed by its own call.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// True when libcurl was built with a default CA directory that holds hashed certificate names
// (NNNNNNNN.D, as update-ca-certificates and `openssl rehash` make them). Otherwise the client keeps
// libcurl's defaults, bundle file included. Looked at once per process.
bool systemCertDirectoryUsable() {
  static const bool usable = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->capath == nullptr) return false;
    const UniqueDir dir(opendir(info->capath));
    if (!dir) return false;
    while (dirent* e = readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name.size() >= 10 && name[8] == '.' &&
          std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
          std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
      }
    }
    return false;
  }();
  return usable;
}

char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The method as error texts name it: "Post", "Get".
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = lower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Lower-cases a leading capital unless the word is an acronym ("SSL ...").
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = lowerChar(s[0]);
  }
  return s;
}

std::string curlCause(CURLcode rc, const char* errbuf, long osErrno) {
  const std::string base = curl_easy_strerror(rc);
  std::string detail(trim(errbuf));
  // curl tends to end its detail with the generic text again.
  if (detail.ends_with(": " + base)) detail.resize(detail.size() - base.size() - 2);
  std::string out = lowerFirst(base);
  if (!detail.empty() && detail != base) out += ": " + lowerFirst(detail);
  const bool socketLevel = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
  if (socketLevel && osErrno != 0) {
    const std::string os = errnoText(static_cast<int>(osErrno));
    if (lower(out).find(lower(os)) == std::string::npos) out += ": " + os;
  }
  return out;
}

// The URL as it goes on the wire: bytes that cannot stand in a request target (controls, space,
// DEL, anything not ASCII) percent-encoded in upper-case hex after the authority, everything else
// as given. Ids and probe paths are joined into URLs as text; they must reach the server as they
// are, not be refused by the URL parser.
std::string wireUrl(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos) return std::string(url);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url.substr(0, start));
  for (const char c : url.substr(start)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
};

// The cause of an unusable URL, or its scheme and host.
Result<ParsedUrl> parseUrl(const std::string& url) {
  std::string scheme;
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
  const std::unique_ptr<char, CurlStringDeleter> host(hostText);
  if (rc == CURLUE_OK && host) out.host = lower(host.get());
  if (rc != CURLUE_OK) return fail("invalid URL: " + lowerFirst(curl_url_strerror(rc)));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return fail("no host in request URL");
  return out;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A zone ("::1%lo") does not change what the address is.
  const std::string bare = host.substr(0, host.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string firstEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// A destination keeps sensitive headers only while it is the original host or one of its subdomains.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 address has no subdomains.
  if (sub.find(':') != std::string::npos || sub.find('%') != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") || equalFold(name, "Cookie") ||
         equalFold(name, "Cookie2");
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Header names are tokens and values carry no line breaks: anything else would let a caller's text
// forge further headers on the wire.
std::optional<std::string> invalidHeader(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
             c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '<' &&
             c != '>' && c != '@' && c != '\\';
    });
    if (!nameOk) return "invalid header field name \"" + name + "\"";
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for \"" + name + "\"";
    }
  }
  return std::nullopt;
}

// One request/response exchange as the curl callbacks see it.
struct Exchange {
  const BodyLimit* limit = nullptr;
  bool head = false;

  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headersDone = false;
  bool redirect = false;  // a redirect that will be followed: its body is only drained
  std::string location;   // raw Location header
  std::string redirectUrl;  // Location resolved against the request's URL

  bool drain = false;  // read and discard the body instead of keeping it
  size_t cap = 0;
  size_t drained = 0;
  std::optional<unsigned long long> contentLength;
  bool encoded = false;

  std::string body;
  bool truncated = false;
  bool stopped = false;  // we ended the transfer on purpose; not a failure

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return &v;
    }
    return nullptr;
  }

  // False ends the transfer.
  bool onHeaderLine(std::string_view line) {
    if (headersDone) return true;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx one): start over.
      headers.clear();
      location.clear();
      statusText.clear();
      status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), status);
        const auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos) statusText = std::string(trim(rest.substr(sp2 + 1)));
      }
      return true;
    }
    if (trim(line).empty()) return endOfHeaders();
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // Obsolete line folding continues the previous value.
      headers.back().second.append(" ").append(trim(line));
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    if (equalFold(headers.back().first, "Location") && location.empty()) location = headers.back().second;
    return true;
  }

  bool endOfHeaders() {
    if (status >= 100 && status < 200) return true;  // interim response; the final one follows
    headersDone = true;
    if (const auto* cl = header("Content-Length")) {
      unsigned long long n = 0;
      const auto v = trim(*cl);
      if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n); ec == std::errc() && p == v.data() + v.size()) {
        contentLength = n;
      }
    }
    if (const auto* ce = header("Content-Encoding")) encoded = !equalFold(trim(*ce), "identity");
    const bool noBody = head || status == 204 || status == 304 || contentLength == 0ULL;

    if (isRedirectStatus(status) && !location.empty()) {
      redirect = true;
      drain = true;
      if (!noBody && contentLength && *contentLength > kDrainLimit) return stop();
      return true;
    }
    cap = (limit != nullptr && *limit) ? (*limit)(status) : std::numeric_limits<size_t>::max();
    if (cap > 0 || noBody) return true;
    truncated = true;
    if (contentLength && *contentLength <= kDrainLimit) {
      drain = true;
      return true;
    }
    return stop();
  }

  bool stop() {
    stopped = true;
    return false;
  }
  size_t stopBody() {
    stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }

  // Returns how many bytes were taken; anything else ends the transfer.
  size_t onBody(const char* data, size_t n) {
    if (drain) {
      drained += n;
      if (drained > (redirect ? kDrainLimit : kDrainDecodedLimit)) return stopBody();
      return n;
    }
    const size_t room = cap - body.size();
    if (n > room) {
      body.append(data, room);
      truncated = true;
      return stopBody();
    }
    body.append(data, n);
    // The announced length already says more follows: no need to wait for it.
    if (body.size() == cap && contentLength && !encoded && *contentLength > cap) {
      truncated = true;
      return stopBody();
    }
    return n;
  }
};

size_t headerCallback(char* data, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * nitems;
  try {
    return ex->onHeaderLine(std::string_view(data, len)) ? len : 0;
  } catch (...) {
    return 0;
  }
}

size_t writeCallback(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    return ex->onBody(data, size * nmemb);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

Error clientTimeout(bool headersDone) {
  return Error(headersDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                           : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
               ErrorCode::DeadlineExceeded);
}


}  // namespace

const std::string& userAgent() {
  static const std::string ua = std::string("vantorel-agent/") + VANTOREL_VERSION;
  return ua;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  // Declared in this order so that the easy handle, which the multi handle may still know, goes
  // first.
  std::unique_ptr<CURLM, MultiDeleter> multiHandle{curl_multi_init()};
  std::unique_ptr<CURL, EasyDeleter> easyHandle{curl_easy_init()};

  struct Hop {
    const std::string& method;
    const std::string& url;
    const ParsedUrl& parsed;
    const std::string& body;
    bool sendBody;
    const std::vector<std::pair<std::string, std::string>>& headers;
  };

  // Runs one exchange. Fills ex; returns why the exchange ended early (context or time limit) or
  // failed at the transport, if it did.
  std::optional<Error> exchange(const Context& ctx, std::optional<Clock::time_point> limitAt, const Hop& hop,
                                Exchange& ex) {
    CURL* const easy = easyHandle.get();
    CURLM* const multi = multiHandle.get();
    curl_easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = "";
    Slist list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    for (const auto& [name, value] : hop.headers) {
      if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
    }
    // Keep curl's own defaults off the wire; the caller's headers win where given.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!hasHeader(hop.headers, name) && !add(std::string(name) + ":")) return Error("out of memory");
    }

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    // The path goes out as given: "..", "." and "%2e" segments are the server's to interpret.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile->c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else if (systemCertDirectoryUsable()) {
      // The system roots through their hashed directory alone: OpenSSL then reads only the roots a
      // handshake asks for, where the bundle file would be parsed whole (about 150 certificates,
      // most of a megabyte of heap and tens of milliseconds) for every new connection and kept.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    }
    if (options.connectTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    }
    if (options.unixSocket) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options.unixSocket->c_str());

    // An empty proxy also stops curl from reading the environment on its own.
    std::string proxy, noProxy;
    if (!options.unixSocket && !isLoopback(hop.parsed.host)) {
      proxy = hop.parsed.scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy") : firstEnv("HTTP_PROXY", "http_proxy");
      if (!proxy.empty()) noProxy = firstEnv("NO_PROXY", "no_proxy");
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

    if (hop.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && !hop.sendBody) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (hop.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      }
      if (hop.sendBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
      }
    }

    std::optional<Error> interrupted;
    CURLcode result = CURLE_OK;
    std::optional<std::string> multiFailure;
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      curl_easy_reset(easy);
      return Error(lowerFirst(curl_multi_strerror(mc)));
    }
    const int wakeFd = ctx.wakeFd();
    while (true) {
      if (auto e = ctx.err()) {
        interrupted = std::move(e);
        break;
      }
      const auto now = Clock::now();
      if (limitAt && now >= *limitAt) {
        interrupted = clientTimeout(ex.headersDone);
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multiFailure = lowerFirst(curl_multi_strerror(mc));
        break;
      }
      bool finished = false;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;

      // Wait for the sockets, the context's cancel signal, or the nearest deadline. Without a
      // descriptor to wait on, a cancel is noticed by looking again every second.
      auto wait = std::chrono::milliseconds(wakeFd >= 0 ? 60000 : 1000);
      std::optional<Clock::duration> left = ctx.remaining();
      if (limitAt) {
        const auto mine = *limitAt - Clock::now();
        left = left ? std::min(*left, mine) : mine;
      }
      if (left) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*left, Clock::duration::zero()));
        wait = std::min(wait, ms);
      }
      curl_waitfd extra{wakeFd, CURL_WAIT_POLLIN, 0};
      const unsigned extraCount = wakeFd >= 0 ? 1 : 0;
      if (CURLMcode mc = curl_multi_poll(multi, extraCount ? &extra : nullptr, extraCount, static_cast<int>(wait.count()), nullptr);
          mc != CURLM_OK) {
        multiFailure = lowerFirst(curl_multi_strerror(mc));
        break;
      }
    }
    curl_multi_remove_handle(multi, easy);

    char* next = nullptr;
    if (ex.redirect && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      ex.redirectUrl = next;
    }
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    // The handle must not keep pointers to this frame's buffers and header list.
    curl_easy_reset(easy);

    if (interrupted) return interrupted;
    if (multiFailure) return Error(*multiFailure);
    if (result == CURLE_OK || (ex.stopped && result == CURLE_WRITE_ERROR)) return std::nullopt;
    return Error(curlCause(result, errbuf, osErrno));
  }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, const BodyLimit& limit) {
    const std::string op = errorOp(req.method);
    auto failAt = [&](const std::string& url, Error cause) -> Result<HttpResponse> {
      return fail(Error::wrap(op + " \"" + url + "\": ", std::move(cause)));
    };
    const auto start = Clock::now();
    if (auto e = ctx.err()) return failAt(req.url, *e);
    if (!multiHandle || !easyHandle) return failAt(req.url, Error("http client could not be initialised"));

    // Messages quote the URL as given; the wire form is computed once per hop.
    std::string wire = wireUrl(req.url);
    auto origin = parseUrl(wire);
    if (!origin) return failAt(req.url, origin.error());
    if (auto bad = invalidHeader(req.headers)) return failAt(req.url, Error(*bad));

    std::optional<Clock::time_point> limitAt;
    if (options.totalTimeout.count() > 0) limitAt = start + options.totalTimeout;

    std::string method = req.method.empty() ? "GET" : req.method;
    std::string url = req.url;
    std::string body = req.body;
    bool sendBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    auto headers = req.headers;
    ParsedUrl parsed = *origin;
    bool sensitiveDropped = false;

    for (int redirects = 0;; ++redirects) {
      if (!sensitiveDropped && !isDomainOrSubdomain(parsed.host, origin->host)) {
        // Once credentials are withheld they stay withheld, also if a later hop comes back.
        std::erase_if(headers, [](const auto& h) { return isSensitiveHeader(h.first); });
        sensitiveDropped = true;
      }
      Exchange ex;
      ex.limit = &limit;
      ex.head = method == "HEAD";
      auto failure = exchange(ctx, limitAt, Hop{method, wire, parsed, body, sendBody, headers}, ex);
      if (!ex.headersDone) return failAt(url, failure.value_or(Error("no response")));

      if (!ex.redirect) {
        HttpResponse resp;
        resp.status = ex.status;
        resp.statusText = std::move(ex.statusText);
        resp.headers = std::move(ex.headers);
        resp.body = std::move(ex.body);
        resp.truncated = ex.truncated;
        resp.bodyError = std::move(failure);
        resp.finalUrl = url;
        return resp;
      }

      // A failure while draining the redirect's body does not matter: the next hop reconnects, and a
      // context that ended is seen there.
      if (redirects == kMaxRedirects) return failAt(ex.location, Error("stopped after 10 redirects"));
      if (ex.redirectUrl.empty()) {
        return failAt(url, Error("failed to parse Location header \"" + ex.location + "\""));
      }
      url = std::move(ex.redirectUrl);
      wire = wireUrl(url);
      auto p = parseUrl(wire);
      if (!p) return failAt(url, p.error());
      parsed = *p;
      if (ex.status == 301 || ex.status == 302 || ex.status == 303) {
        if (method != "GET" && method != "HEAD") {
          method = "GET";
          body.clear();
          sendBody = false;
          std::erase_if(headers, [](const auto& h) {
            return equalFold(h.first, "Content-Type") || equalFold(h.first, "Content-Length");
          });
        }
      }
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_((initCurl(), std::make_unique<Impl>())) {
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req, const BodyLimit& limit) {
  try {
    return impl_->send(ctx, req, limit);
  } catch (const std::exception& e) {
    return fail(errorOp(req.method) + " \"" + req.url + "\": " + e.what());
  } catch (...) {
    return fail(errorOp(req.method) + " \"" + req.url + "\": unexpected failure");
  }
}

}  // namespace vantorel
