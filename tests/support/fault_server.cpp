// A loopback control server on raw sockets with switchable faults.
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vantorel::testing {

namespace {

using Mode = FaultServer::Mode;

// Random bytes, the same on every run.
const std::string& garbage() {
  // Built on first use. Connection threads may get here together, and the language makes the
  // initialisation of a local static thread-safe.
  static const std::string bytes = [] {
    std::mt19937 gen(20240501);
    std::string out(FaultServer::kGarbageBytes, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
  }();
  return bytes;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, where SIGPIPE would end the test process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// extra must consist of whole header lines, each with its own \r\n, because the blank line that
// ends the head follows directly. The length is a parameter of its own so that a reply can promise
// more than it sends.
std::string head(int status, std::string_view reason, size_t contentLength, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(contentLength) + "\r\n" +
         std::string(extra) + "\r\n";
}

std::string rawReply(int status, std::string_view reason, std::string_view body, std::string_view extra = "") {
  return head(status, reason, body.size(), extra) + std::string(body);
}

// The Content-Length of a request head; 0 when absent.
size_t contentLength(std::string_view headers) {
  for (size_t at = 0; at < headers.size();) {
    size_t eol = headers.find("\r\n", at);
    if (eol == std::string_view::npos) eol = headers.size();
    const std::string_view line = headers.substr(at, eol - at);
    constexpr std::string_view kName = "content-length:";
    // Header names are compared without regard to case. strtoull skips the blank after the colon,
    // so "Content-Length: 12" gives 12.
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    // After the last line this lies past the end, and the loop condition stops before substr is
    // called with it.
    at = eol + 2;
  }
  return 0;
}

}  // namespace

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::Healthy: return "Healthy";
    case Mode::Refuse: return "Refuse";
    case Mode::Silent: return "Silent";
    case Mode::ResetMidBody: return "ResetMidBody";
    case Mode::Garbage: return "Garbage";
    case Mode::RedirectLoop: return "RedirectLoop";
    case Mode::TruncatedJSON: return "TruncatedJSON";
    case Mode::WrongTypeJSON: return "WrongTypeJSON";
  }
  return "?";
}

// One acceptor thread owns the listening socket, and each accepted connection gets a thread that
// runs serve(). mu guards the mode, the flags, the connection list and the recorded requests; cv
// announces changes to listening and new requests. Other threads never touch the listening socket:
// they change the wanted state under mu and call wake().
struct FaultServer::Impl {
  struct Conn {
    int fd = -1;  // closed and set to -1 under mu by its own thread
    std::thread thread;
    // Set by finish() as the thread's last act, which tells reap() that a join will be short.
    std::atomic<bool> done{false};
  };

  int reserveFd = -1;  // bound, never listening: keeps the port ours while nothing listens
  int listenFd = -1;   // owned by the acceptor thread
  int wakeFd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Healthy;
  bool stopping = false;
  // The state asked for by setMode(); listening is what the acceptor has actually reached.
  bool wantListening = true;
  bool listening = false;
  std::list<std::unique_ptr<Conn>> conns;
  std::vector<Seen> seen;

  // While port is 0 the kernel picks a free one; later calls bind that same port. SO_REUSEADDR on
  // both sockets lets the listener bind beside the reserving socket.
  int bound(bool listen) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 64) != 0)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // The eventfd keeps its count until it is read, so a wake sent before the acceptor reaches
  // poll() is not lost.
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::list<std::unique_ptr<Conn>> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          ended.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Joined after mu is released, so nobody waits for the lock meanwhile.
    for (auto& c : ended) c->thread.join();
  }

  // The caller holds mu. shutdown makes a blocked recv return but leaves the descriptor to its
  // thread, so its number cannot be reused while that thread still uses it.
  void dropConnectionsLocked() {
    for (auto& c : conns) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }

  void runAcceptor() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        if (wantListening && listenFd < 0) listenFd = bound(true);
        if (!wantListening && listenFd >= 0) {
          close(listenFd);
          listenFd = -1;
        }
        listening = listenFd >= 0;
      }
      cv.notify_all();
      reap();
      // Without a listener only wakeFd is polled. The one-second timeout brings the loop round to
      // retry a failed listen and to join ended threads.
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      if (poll(fds, listenFd >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        // Reading resets the count; otherwise poll would return at once each time.
        uint64_t n = 0;
        [[maybe_unused]] auto r = read(wakeFd, &n, sizeof n);
      }
      if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the thread member is assigned. The new thread needs mu before it can finish,
        // so reap() cannot find a done connection with nothing to join.
        std::lock_guard lock(mu);
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        Conn* c = conn.get();
        conns.push_back(std::move(conn));
        c->thread = std::thread([this, c] { serve(*c); });
      }
    }
    std::lock_guard lock(mu);
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    listening = false;
  }

  // The order matters: once the acceptor is joined no connection can be added, so the shutdown
  // that follows reaches them all.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake();
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mu);
      dropConnectionsLocked();
    }
    // mu must be free here, since each thread takes it in finish() before it ends.
    for (auto& c : conns) c->thread.join();
    conns.clear();
    if (reserveFd >= 0) close(reserveFd);
    if (wakeFd >= 0) close(wakeFd);
    reserveFd = wakeFd = -1;
  }

  // Closing and setting fd to -1 happen in one locked step, so dropConnectionsLocked() never acts
  // on a number the kernel has given to something else.
  void finish(Conn& c, bool reset) {
    std::lock_guard lock(mu);
    if (c.fd >= 0) {
      if (reset) {
        // A zero linger time makes close() send a reset instead of an orderly end.
        const linger l{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(c.fd);
      c.fd = -1;
    }
    c.done = true;
  }

  // Answers one request; false when the connection is to end (reset says how).
  bool answer(int fd, Mode m, const std::string& method, const std::string& target, bool& reset) {
    switch (m) {
      case Mode::Healthy:
        return sendAll(fd, rawReply(200, "OK", method == "GET" ? R"({"job":null})" : ""));
      case Mode::Refuse:  // raced the switch: the server is gone
        return false;
      case Mode::Silent:
        return true;  // the next read waits until the client gives up or the server stops
      case Mode::ResetMidBody:
        // Promises 65536 bytes, sends only the start of the body, and has finish() close with a
        // reset.
        sendAll(fd, head(200, "OK", 65536) + R"({"job":{"id":"j1","type":"inst)");
        reset = true;
        return false;
      case Mode::Garbage:
        // The length is right, so the HTTP exchange completes and only the content is junk.
        return sendAll(fd, head(200, "OK", garbage().size())) && sendAll(fd, garbage());
      case Mode::RedirectLoop: {
        // "/a" leads to "/a?again", which then redirects to itself for as long as the client
        // follows.
        const std::string next = target.find('?') == std::string::npos ? target + "?again" : target;
        return sendAll(fd, rawReply(302, "Found", "", "Location: " + next + "\r\n"));
      }
      case Mode::TruncatedJSON:
        // The Content-Length fits the cut text, so the client gets a complete response whose JSON
        // breaks off.
        return sendAll(fd, rawReply(200, "OK", R"({"job":{"id":"j1","type":"install_app","payload":{"appInstanceId":"sh)"));
      case Mode::WrongTypeJSON:
        // Well-formed JSON, but the id is a number where the other job replies have a string.
        return sendAll(fd, rawReply(200, "OK", R"({"job":{"id":17,"type":"install_app","payload":{}}})"));
    }
    return false;
  }

  void serve(Conn& c) {
    int fd;
    {
      std::lock_guard lock(mu);
      // The copy stays valid for the whole loop, because only this thread closes the descriptor,
      // in finish().
      fd = c.fd;
    }
    std::string buf;
    char chunk[16384];
    // False on an orderly end, an error or a shutdown from dropConnectionsLocked(); each of them
    // ends the connection.
    auto fill = [&]() {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    bool reset = false;
    for (;;) {
      size_t end;
      bool open = true;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = fill())) {
      }
      if (!open) break;
      // end is where the blank line's \r\n\r\n starts. With end at 60 and a Content-Length of 12
      // the request takes 60 + 4 + 12 = 76 bytes.
      const size_t total = end + 4 + contentLength(std::string_view(buf).substr(0, end));
      while (buf.size() < total && (open = fill())) {
      }
      if (!open) break;
      const std::string line = buf.substr(0, buf.find("\r\n"));
      const size_t sp1 = line.find(' ');
      // For "GET /jobs HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
      // 4 on. A line without spaces becomes the method, with an empty target.
      const size_t sp2 = line.find(' ', sp1 + 1);
      const std::string method = line.substr(0, sp1);
      const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
      // Bytes past this request stay in buf as the start of the next one.
      buf.erase(0, total);
      Mode m;
      {
        std::lock_guard lock(mu);
        // Taken in the same locked step as the record, so each Seen holds the mode its request was
        // answered under, even if setMode() runs meanwhile.
        m = mode;
        seen.push_back(Seen{method, target, m});
      }
      // Waiters wake before the reply is sent: a recorded request need not have been answered yet.
      cv.notify_all();
      if (!answer(fd, m, method, target, reset)) break;
    }
    finish(c, reset);
  }
};

FaultServer::FaultServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.reserveFd = s.bound(false);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (s.wakeFd < 0 || s.reserveFd < 0 || getsockname(s.reserveFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    if (s.wakeFd >= 0) close(s.wakeFd);
    if (s.reserveFd >= 0) close(s.reserveFd);
    throw std::runtime_error(std::string("fault server: ") + std::strerror(err));
  }
  s.port = ntohs(addr.sin_port);
  // Started only once port is known, since the acceptor binds to it.
  s.acceptor = std::thread([&s] { s.runAcceptor(); });
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.listening; })) {
    // stop() locks mu itself. It has to be called here because the destructor does not run when a
    // constructor throws, and destroying a joinable thread ends the process.
    lock.unlock();
    s.stop();
    throw std::runtime_error("fault server: cannot listen");
  }
}

FaultServer::~FaultServer() { impl_->stop(); }

std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FaultServer::port() const { return impl_->port; }

// Waits for the acceptor to reach the new state. Accepting and closing the listener happen on that
// one thread, so once it reports the listener closed, every accepted connection is in the list and
// can be dropped.
void FaultServer::setMode(Mode mode) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.mode = mode;
  s.wantListening = mode != Mode::Refuse;
  lock.unlock();
  s.wake();
  lock.lock();
  // The acceptor retries a failed listen every second; a port that never comes back shows in the
  // test as requests that never arrive.
  s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.listening == s.wantListening; });
  // A server that went away takes its open connections with it.
  if (mode == Mode::Refuse) s.dropConnectionsLocked();
}

std::vector<FaultServer::Seen> FaultServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// pred runs with mu held and must not call requests() or setMode(), which lock it too. It is
// checked before any waiting, and at the timeout its last result is returned.
bool FaultServer::waitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->seen); });
}

}  // namespace vantorel::testing
