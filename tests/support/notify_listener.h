// A datagram socket of the test's own where the service manager's would be (a path, or "@name" in
// the abstract namespace), to receive what the agent tells it: READY=1, STATUS=..., WATCHDOG=1.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace vantorel::testing {

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), length), 0) << std::strerror(errno);
  }

  const std::string& name() const { return name_; }

  // The datagrams that arrived since the last call, in order, waiting briefly for the first.
  std::vector<std::string> received() {
    std::vector<std::string> got;
    while (auto message = next(got.empty() ? 200 : 0)) got.push_back(std::move(*message));
    return got;
  }

  // Receives until a datagram satisfies want or timeout passes; everything received is kept in
  // history(). True when one did.
  bool waitFor(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto message = next(static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (!message) continue;
      history_.push_back(*message);
      if (want(*message)) return true;
    }
  }
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout) {
    return waitFor([&](const std::string& m) { return m == message; }, timeout);
  }
  const std::vector<std::string>& history() const { return history_; }

 private:
  std::optional<std::string> next(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string name_;
  UniqueFd fd_;
  std::vector<std::string> history_;
};

}  // namespace vantorel::testing
