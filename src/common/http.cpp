// HTTP client on libcurl: one multi and one easy handle per client, driven one exchange at a time.
// The rules (URLs, proxies, redirects, headers, cause texts) live in http_policy, the response
// state in http_exchange; this file sets them on curl and runs the transfer.
#include "common/http.h"

#include <dirent.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "common/detail/curl_cause.h"
#include "common/http_exchange.h"
#include "common/http_policy.h"
#include "common/service_notify.h"
#include "common/unique_fd.h"

namespace vantorel {

namespace {

using http::Exchange;
using http::HopRequest;
using http::ParsedUrl;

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

// The process environment, for the proxy choice.
const char* processEnv(const char* name) { return std::getenv(name); }

// curl's callbacks hand each header line and body chunk to the exchange. An exception must not
// cross curl's C frames: it ends the transfer instead.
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

// The caller's headers, then an empty "Name:" for each header curl would add on its own (Accept,
// Expect: 100-continue, a form Content-Type) that the caller did not give, which keeps curl's
// defaults off the wire. False when memory ran out.
[[nodiscard]] bool buildHeaderList(const http::Headers& headers, Slist& list) {
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!add(http::headerLine(name, value))) return false;
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!http::hasHeader(headers, name) && !add(std::string(name) + ":")) return false;
  }
  return true;
}

// How long curl_multi_poll may sleep: until the nearest of the context's deadline and the client's
// time limit, and no longer than the watchdog allows between keep-alives. Without a descriptor to
// wait on, a cancel is noticed only by looking again, so the sleep is then at most a second.
int pollTimeoutMs(const Context& ctx, std::optional<Clock::time_point> limitAt, bool haveWakeFd) {
  auto wait = std::chrono::milliseconds(haveWakeFd ? 60000 : 1000);
  std::optional<Clock::duration> left = ctx.remaining();
  if (limitAt) {
    const auto mine = *limitAt - Clock::now();
    left = left ? std::min(*left, mine) : mine;
  }
  if (left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*left, Clock::duration::zero()));
    wait = std::min(wait, ms);
  }
  wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                            std::min<Clock::duration>(serviceNotifier().keepAliveEvery(), std::chrono::hours(1))));
  return static_cast<int>(wait.count());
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
  // The URLs a client asks for are few and asked for again and again (the job poll every 3 s, the
  // heartbeat every 10 s): each is parsed once. A client that meets many (one per job result) starts
  // over now and then, so the map stays small.
  std::map<std::string, ParsedUrl, std::less<>> parsedUrls;

  Result<ParsedUrl> parse(const std::string& wire) {
    if (auto known = parsedUrls.find(wire); known != parsedUrls.end()) return known->second;
    auto parsed = http::parseUrl(wire);
    if (!parsed) return parsed;
    if (parsedUrls.size() >= 8) parsedUrls.clear();
    parsedUrls.emplace(wire, *parsed);
    return parsed;
  }

  // One hop of a request: where it goes (the wire form of the URL) and what it sends.
  struct Hop {
    const std::string& url;
    const ParsedUrl& parsed;
    const HopRequest& request;
  };

  // How the multi loop ended: interrupted by the context or the time limit, failed in the multi
  // interface, or finished with curl's result for the transfer.
  struct Transfer {
    std::optional<Error> interrupted;
    std::optional<std::string> multiFailure;
    CURLcode result = CURLE_OK;
  };

  // Everything the handle needs for this hop. The handle was reset before, so every option is set
  // each time; curl copies the strings it is given except the body, the header list and the error
  // buffer, which the caller keeps alive until the handle is reset again.
  void setOptions(CURL* easy, const Hop& hop, curl_slist* headerList, char* errbuf, Exchange& ex) const {
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    // The path goes out as given: "..", "." and "%2e" segments are the server's to interpret.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by send(), which applies its own rules to each hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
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

    // The proxy is always set, empty for none: that also stops curl from reading the environment on
    // its own, with rules of its own.
    const http::ProxyChoice proxy = http::chooseProxy(hop.parsed, options.unixSocket.has_value(), processEnv);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.noProxy.c_str());

    setMethod(easy, hop.request);
  }

  // The method and body. GET and HEAD have curl options of their own (HEAD must not wait for a
  // body); any other method, or a GET with a body, goes out as POST or as a custom request line.
  static void setMethod(CURL* easy, const HopRequest& req) {
    if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && !req.sendBody) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      if (req.sendBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      }
    }
  }

  // Drives the transfer, which is already added to the multi handle, until it finishes, fails, or
  // the context or the time limit ends it. The multi interface (rather than curl_easy_perform) is
  // what lets a cancel wake the wait at once, through the context's descriptor.
  Transfer run(const Context& ctx, std::optional<Clock::time_point> limitAt, const Exchange& ex) {
    CURL* const easy = easyHandle.get();
    CURLM* const multi = multiHandle.get();
    const int wakeFd = ctx.wakeFd();
    Transfer out;
    while (true) {
      if (auto e = ctx.err()) {
        out.interrupted = std::move(e);
        return out;
      }
      if (limitAt && Clock::now() >= *limitAt) {
        out.interrupted = http::clientTimeout(ex.headersDone);
        return out;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        out.multiFailure = http::lowerFirst(curl_multi_strerror(mc));
        return out;
      }
      bool finished = false;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          out.result = m->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) return out;

      curl_waitfd extra{wakeFd, CURL_WAIT_POLLIN, 0};
      const unsigned extraCount = wakeFd >= 0 ? 1 : 0;
      // Waiting for an answer is waiting all the same: the service manager's watchdog hears from it.
      serviceNotifier().keepAlive();
      if (CURLMcode mc = curl_multi_poll(multi, extraCount ? &extra : nullptr, extraCount,
                                         pollTimeoutMs(ctx, limitAt, wakeFd >= 0), nullptr);
          mc != CURLM_OK) {
        out.multiFailure = http::lowerFirst(curl_multi_strerror(mc));
        return out;
      }
    }
  }

  // Runs one exchange. Fills ex; returns why the exchange ended early (context or time limit) or
  // failed at the transport, if it did.
  std::optional<Error> exchange(const Context& ctx, std::optional<Clock::time_point> limitAt, const Hop& hop,
                                Exchange& ex) {
    CURL* const easy = easyHandle.get();
    CURLM* const multi = multiHandle.get();
    curl_easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = "";
    Slist headerList;
    if (!buildHeaderList(hop.request.headers, headerList)) return Error("out of memory");
    setOptions(easy, hop, headerList.get(), errbuf, ex);

    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      curl_easy_reset(easy);
      return Error(http::lowerFirst(curl_multi_strerror(mc)));
    }
    Transfer transfer = run(ctx, limitAt, ex);
    curl_multi_remove_handle(multi, easy);
    return finish(transfer, errbuf, ex);
  }

  // Reads what curl knows after the transfer, then resets the handle, which must not keep pointers
  // to exchange()'s buffers and header list. The interruption comes first: a context that ended or a
  // time limit that passed is the cause, whatever curl made of the aborted transfer.
  std::optional<Error> finish(Transfer& transfer, const char* errbuf, Exchange& ex) {
    CURL* const easy = easyHandle.get();
    char* next = nullptr;
    if (ex.redirect && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      ex.redirectUrl = next;
    }
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_reset(easy);

    if (transfer.interrupted) return std::move(transfer.interrupted);
    if (transfer.multiFailure) return Error(*transfer.multiFailure);
    // A transfer we stopped on purpose (body limit, unwanted body) ends in curl's write error.
    if (transfer.result == CURLE_OK || (ex.stopped && transfer.result == CURLE_WRITE_ERROR)) return std::nullopt;
    return Error(http::curlCause(transfer.result, errbuf, osErrno));
  }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, const BodyLimit& limit) {
    const std::string op = http::errorOp(req.method);
    auto failAt = [&](const std::string& url, Error cause) -> Result<HttpResponse> {
      return fail(Error::wrap(op + " \"" + url + "\": ", std::move(cause)));
    };
    const auto start = Clock::now();
    if (auto e = ctx.err()) return failAt(req.url, *e);
    if (!multiHandle || !easyHandle) return failAt(req.url, Error("http client could not be initialised"));

    // Messages quote the URL as given; the wire form is computed once per hop.
    std::string wire = http::wireUrl(req.url);
    auto origin = parse(wire);
    if (!origin) return failAt(req.url, origin.error());
    if (auto bad = http::invalidHeader(req.headers)) return failAt(req.url, Error(*bad));

    std::optional<Clock::time_point> limitAt;
    if (options.totalTimeout.count() > 0) limitAt = start + options.totalTimeout;

    HopRequest hop = http::firstHop(req);
    std::string url = req.url;
    ParsedUrl parsed = *origin;

    for (int redirects = 0;; ++redirects) {
      http::guardCredentials(hop, *origin, parsed);
      Exchange ex;
      ex.limit = &limit;
      ex.head = hop.method == "HEAD";
      auto failure = exchange(ctx, limitAt, Hop{wire, parsed, hop}, ex);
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
      wire = http::wireUrl(url);
      auto p = parse(wire);
      if (!p) return failAt(url, p.error());
      parsed = *p;
      http::redirectRequest(ex.status, hop);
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
    return fail(http::errorOp(req.method) + " \"" + req.url + "\": " + e.what());
  } catch (...) {
    return fail(http::errorOp(req.method) + " \"" + req.url + "\": unexpected failure");
  }
}

}  // namespace vantorel
