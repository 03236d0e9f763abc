// A loopback control server on raw sockets whose behaviour can be switched while it runs, for the
// faults a well-behaved HTTP library cannot produce: refused connections, silence, a reset in the
// middle of a body, megabytes of garbage, endless redirects, broken or mistyped JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::testing {

class FaultServer {
 public:
  enum class Mode {
    Healthy,        // GET: 200 {"job":null}; anything else: 200 with an empty body; keep-alive
    Refuse,         // no listener: connections are refused; open ones are dropped ("gone away")
    Silent,         // requests are read and never answered
    ResetMidBody,   // 200 announcing 64 KiB, a few bytes of JSON, then a TCP reset
    Garbage,        // 200 with 10 MiB of random bytes
    RedirectLoop,   // 302 to the same path with "?again" appended, forever
    TruncatedJSON,  // 200 with a job object cut off in the middle
    WrongTypeJSON,  // 200 with a job whose id is a number
  };

  struct Seen {
    std::string method;
    std::string target;  // as sent, query string included
    Mode mode;           // the mode in force when the request had arrived
  };

  // Listens on an ephemeral port of 127.0.0.1, Healthy. The port stays reserved for the server's
  // whole life, also while it refuses connections, so it comes back at the same address.
  FaultServer();
  ~FaultServer();  // drops every connection and joins every thread
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;

  // Takes effect for requests that arrive from now on; returns once the listener is in the state
  // the mode needs (closed for Refuse, open otherwise).
  void setMode(Mode mode);

  std::vector<Seen> requests() const;
  // Waits until pred holds for the requests seen so far; false when time ran out.
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds timeout) const;

  // The size of the Garbage body.
  static constexpr size_t kGarbageBytes = 10u << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

const char* modeName(FaultServer::Mode mode);

}  // namespace vantorel::testing
