// The HTTP client's rules that need no connection: which URLs are usable and how they go on the
// wire, whether a proxy is used, what a redirect keeps of the request, which headers are refused,
// and how failures read. The curl driver in http.cpp applies them; here they can be checked alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_types.h"

namespace vantorel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, as header names compare.
bool equalFold(std::string_view a, std::string_view b);

// --- URLs ---

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
};

// The scheme and host of an http or https URL, or why the URL cannot be requested.
[[nodiscard]] Result<ParsedUrl> parseUrl(const std::string& url);

// The URL as it goes on the wire: bytes that cannot stand in a request target (controls, space,
// DEL, anything not ASCII) percent-encoded after the authority, everything else as given.
std::string wireUrl(std::string_view url);

// A text made to stay one path segment of a URL: "#" and "?" (which would end the path and start a
// fragment or a query) percent-encoded, everything else as given; wireUrl does the rest.
std::string pathSegment(std::string_view text);

// --- Proxies ---

// True for "localhost" and for addresses in 127/8, ::1 and ::ffff:127/104 (a zone is ignored).
bool isLoopback(const std::string& host);

// Reads an environment variable: nullptr when it is not set. std::getenv in the client.
using EnvGetter = const char* (*)(const char* name);

// What the client hands curl as CURLOPT_PROXY and CURLOPT_NOPROXY.
struct ProxyChoice {
  std::string proxy;    // empty: connect directly (and keep curl from reading the environment itself)
  std::string noProxy;  // passed on only when not empty; curl matches the host against it
};

// The proxy for a request to this URL: none over a Unix socket or to a loopback host, else
// HTTPS_PROXY/https_proxy for https and HTTP_PROXY/http_proxy for http (upper case first, an
// empty value counting as unset), with NO_PROXY/no_proxy beside it when a proxy is chosen.
ProxyChoice chooseProxy(const ParsedUrl& url, bool unixSocket, EnvGetter env);

// --- Redirects ---

bool isRedirectStatus(long status);

// A destination keeps sensitive headers only while it is the original host or one of its subdomains.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// Credentials and cookies: the headers a redirect to another host must not carry.
bool isSensitiveHeader(std::string_view name);
void dropSensitiveHeaders(Headers& headers);

// What one hop of a request sends. The first hop is the caller's request; redirects change it.
struct HopRequest {
  std::string method;
  std::string body;
  bool sendBody = false;
  Headers headers;
  bool credentialsDropped = false;  // sensitive headers were withheld at an earlier hop
};

// The caller's request as the first hop: method GET when none is given, and a body sent when there
// is one or the method is POST, PUT or PATCH.
HopRequest firstHop(const HttpRequest& req);

// Withholds sensitive headers once the hop leaves the original host and its subdomains, or goes from
// https to plain http (where anyone on the path reads them), also on the same host; they stay
// withheld for every later hop, also one that comes back.
void guardCredentials(HopRequest& hop, const ParsedUrl& origin, const ParsedUrl& next);

// The request after a redirect with this status: 301, 302 and 303 turn any method but GET and
// HEAD into a GET without body, Content-Type or Content-Length; 307 and 308 repeat it unchanged.
void redirectRequest(long status, HopRequest& hop);

// --- Headers ---

bool hasHeader(const Headers& headers, std::string_view name);

// Why these caller headers cannot be sent, if they cannot: a name that is not a token or a value
// with a line break or NUL would let the caller's text forge further headers on the wire.
std::optional<std::string> invalidHeader(const Headers& headers);

// The header as curl takes it in CURLOPT_HTTPHEADER: "Name: value", or "Name;" to send it with an
// empty value ("Name:" would remove it).
std::string headerLine(const std::string& name, const std::string& value);

// --- Cause texts ---

// The method as error texts name it: "Post", "Get".
std::string errorOp(std::string_view method);

// Lower-cases a leading capital unless the word is an acronym ("SSL ...").
std::string lowerFirst(std::string s);

// The error of a request that ran out of its total time limit, before or after the headers.
Error clientTimeout(bool headersDone);

}  // namespace vantorel::http
