// Loopback HTTP(S) servers for tests: a scripted, recording server and one that never answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent, query string included
  // As received, sorted by name (case-insensitively); the server's own bookkeeping entries are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // byte for byte
  int remotePort = -1;  // the client's port: equal ports mean one reused connection (-1 on a Unix socket)

  // The first value of a header, matched case-insensitively; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/next"}
  std::chrono::milliseconds delay{0};  // waited before anything of the reply is sent

  // Streams the body with its Content-Length announced: the headers and the first stallAfter bytes
  // go out at once, the rest only after stall. Zero stall sends the body in one piece.
  std::chrono::milliseconds stall{0};
  size_t stallAfter = 0;
  // Called as the stall begins, once the first stallAfter bytes have gone into the socket.
  std::function<void()> onStall;
};

// A reply with a status and a body, of the given content type.
inline Reply reply(int status, std::string body, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// A server on a loopback address with an ephemeral port (or on a Unix socket), serving in its own
// threads. Every method and path goes to the handler; all requests are recorded in arrival order.
// JSON and text replies are gzip-compressed when the client offers gzip, as real servers do.
class ControlServer {
 public:
  struct Options {
    bool tls = false;                // HTTPS with a certificate signed by caFile()
    std::string host = "127.0.0.1";  // a literal address: "127.0.0.1" or "::1"
    std::string unixSocket;          // when set, listen on this socket path instead of TCP
    int port = 0;                    // 0: an ephemeral port
  };

  ControlServer();
  explicit ControlServer(Options options);
  ~ControlServer();  // stop()s
  // Stops serving at once, also ending replies that are still waiting or streaming. When it returns
  // no handler runs any more, so state the handler uses may go; requests() still answers.
  void stop();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "http://127.0.0.1:PORT", "https://[::1]:PORT"; "http://localhost" on a Unix socket.
  std::string url() const;
  int port() const;

  // Default: 404 with an empty body. May be replaced while the server runs.
  void setHandler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // TLS mode: the PEM file of the CA that signed the server's certificate; "" otherwise.
  std::string caFile() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and never answers; holds them until destroyed.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  size_t connections() const;  // accepted so far
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
