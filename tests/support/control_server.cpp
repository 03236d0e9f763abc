// Loopback HTTP(S) servers for tests: a scripted, recording server and one that never answers.
#include "support/control_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tls_certs.h"

namespace vantorel::testing {

namespace {

// Implements two test servers on background threads. ControlServer passes httplib requests to
// serve(), which records each one and copies the handler under a mutex, then runs the handler
// unlocked and sends its reply, optionally after a delay or with a stall inside the body. Stopping
// sets a flag that ends those waits, then shuts down accepted sockets found by their local
// address, so worker threads can finish before the server is destroyed. SilentServer instead polls
// a listening socket and a wake descriptor, and keeps accepted connections open without answering.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Entries httplib adds to the request headers itself; they never came over the wire.
bool isBookkeeping(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Local address of a socket as "family|address|port" (or the path of a Unix socket); "" when the
// descriptor is not a socket.
std::string localKey(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string("4|") + buf + "|" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return std::string("6|") + buf + "|" + std::to_string(ntohs(a->sin6_port));
  }
  // An unnamed Unix socket reports just its family, so it has no path to read. strnlen bounds the
  // read because sun_path need not end in a null byte.
  if (ss.ss_family == AF_UNIX && len > sizeof(sa_family_t)) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    return std::string("u|") + std::string(a->sun_path, strnlen(a->sun_path, sizeof a->sun_path));
  }
  return "";
}

// Shuts down every connection this process accepted on the given local address. httplib keeps an
// idle keep-alive connection open for seconds after stop(); waking its worker makes stopping prompt.
void shutdownAccepted(const std::string& key) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which hold no digits, and the descriptor opened for this directory
    // listing itself.
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Accepted sockets share the listener's local address and have a peer; client sockets in this
    // process that talk to the server have the server's address as their peer, not as local one.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Uses shutdown, not close: the descriptor still belongs to an httplib worker, and closing it
    // here would let its number be reused under that worker.
    if (localKey(static_cast<int>(fd)) == key) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from one that is absent; header() returns "" for both.
bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

struct ControlServer::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string listenKey;  // local address of accepted connections, for shutdownAccepted
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};

  // Guards requests and handler; the flags above are atomic because pause() and start() poll them
  // without this lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::function<Reply(const RecordedRequest&)> handler;

  // Waits d, in small steps so that stopping the server is not held up; false when stopping.
  bool pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // Sleeps for the remaining time or 10 ms, whichever is shorter: a 25 ms wait takes steps of
      // about 10, 10 and 5 ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    return false;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.target;
    for (const auto& [k, v] : req.headers) {
      if (!isBookkeeping(k)) rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remotePort = options.unixSocket.empty() ? req.remote_port : -1;

    std::function<Reply(const RecordedRequest&)> h;
    {
      // The handler is copied here and called after the lock is released, so it may itself call
      // requests() or setHandler(), and slow handlers do not block other requests.
      std::lock_guard lock(mu);
      requests.push_back(rec);
      h = handler;
    }
    // Waiters wake before the handler runs: waitForRequests() reports that a request arrived, not
    // that it was answered.
    cv.notify_all();

    // Reply defaults to 200 with a JSON type, so the answer without a handler has to be set to a
    // bare 404.
    Reply reply;
    reply.status = 404;
    reply.contentType.clear();
    if (h) {
      try {
        reply = h(rec);
      } catch (const std::exception& e) {
        reply = Reply{.status = 500, .body = std::string("test handler threw: ") + e.what(), .contentType = "text/plain"};
      }
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);

    if (reply.stall.count() > 0 && !reply.body.empty()) {
      // httplib calls the content provider after serve() has returned, so the body and the stalled
      // flag live in shared pointers that the lambda keeps alive.
      auto body = std::make_shared<const std::string>(std::move(reply.body));
      auto stalled = std::make_shared<bool>(false);
      // Clamped to the body size. With 10 bytes and stallAfter 4, the first call writes bytes 0 to
      // 3, the next one stalls at offset 4 and then writes the other 6. With stallAfter 0 the
      // stall comes before any body byte.
      const size_t first = std::min(reply.stallAfter, body->size());
      const auto stall = reply.stall;
      res.set_content_provider(
          body->size(), reply.contentType,
          [this, body, stalled, first, stall, onStall = reply.onStall](size_t offset, size_t length,
                                                                       httplib::DataSink& sink) {
            if (offset >= first && !*stalled) {
              *stalled = true;
              if (onStall) onStall();
              // Returning false aborts the transfer, so a client cut off by stop() gets fewer
              // bytes than Content-Length announced.
              if (!pause(stall)) return false;
            }
            const size_t end = offset < first ? first : body->size();
            return sink.write(body->data() + offset, std::min(length, end - offset));
          });
      return;
    }
    if (!reply.contentType.empty()) {
      res.set_content(reply.body, reply.contentType);
    } else {
      // Bypasses set_content, which would add a Content-Type header.
      res.body = std::move(reply.body);
    }
  }

  void start() {
    if (options.tls) {
      const auto& files = testTlsFiles();
      server = std::make_unique<httplib::SSLServer>(files.certFile.c_str(), files.keyFile.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) throw std::runtime_error("test control server: cannot set up TLS");

    // Enough workers that replies waiting out a delay do not hold up other requests.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // httplib closes a connection after a limited number of requests; a high limit leaves reuse to
    // the client, so remotePort stays meaningful.
    server->set_keep_alive_max_count(100000);
    // Headers and body go out in separate writes; without this a delayed ACK adds 40 ms to each reply.
    server->set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Patch(".*", route);
    server->Delete(".*", route);
    server->Options(".*", route);

    if (!options.unixSocket.empty()) {
      // A socket file left at this path would make the bind fail.
      unlink(options.unixSocket.c_str());
      server->set_address_family(AF_UNIX);
      if (!server->bind_to_port(options.unixSocket, 80)) {
        throw std::runtime_error("test control server: cannot listen on " + options.unixSocket);
      }
      listenKey = "u|" + options.unixSocket;
    } else {
      // Both branches end in a positive port or a failure value, so one check below covers them.
      port = options.port > 0 ? (server->bind_to_port(options.host, options.port) ? options.port : -1)
                              : server->bind_to_any_port(options.host);
      if (port <= 0) throw std::runtime_error("test control server: cannot listen on " + options.host);
      listenKey = std::string(options.host.find(':') != std::string::npos ? "6|" : "4|") + options.host + "|" +
                  std::to_string(port);
    }
    // listenEnded releases the wait below when listening fails at once; otherwise start() would
    // spin forever.
    thread = std::thread([this] {
      server->listen_after_bind();
      listenEnded = true;
    });
    // httplib's stop() does nothing until the listen loop runs, so a server stopped right after it
    // was made would otherwise serve forever.
    while (!server->is_running() && !listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server->is_running()) throw std::runtime_error("test control server: listening failed");
  }

  void stop() {
    // Set first, so that replies waiting in pause() give up and their workers can finish; the join
    // below depends on that.
    stopping = true;
    if (server) server->stop();
    shutdownAccepted(listenKey);
    if (thread.joinable()) thread.join();
    // Connections accepted while the first sweep ran.
    shutdownAccepted(listenKey);
    // Destroyed only after the join, because the listening thread uses the server until it ends. A
    // second stop(), as from the destructor, finds no server and no joinable thread.
    server.reset();
    if (!options.unixSocket.empty()) unlink(options.unixSocket.c_str());
  }
};

ControlServer::ControlServer() : ControlServer(Options{}) {}

ControlServer::ControlServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  try {
    impl_->start();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would terminate the program, so the cleanup happens here.
    impl_->stop();
    throw;
  }
}

ControlServer::~ControlServer() { impl_->stop(); }

void ControlServer::stop() { impl_->stop(); }

std::string ControlServer::url() const {
  if (!impl_->options.unixSocket.empty()) return "http://localhost";
  const std::string& host = impl_->options.host;
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(impl_->options.tls ? "https://" : "http://") + h + ":" + std::to_string(impl_->port);
}

int ControlServer::port() const { return impl_->port; }

// A request whose handler was already copied in serve() finishes with the old one.
void ControlServer::setHandler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> ControlServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Counts all requests since the server was made, so earlier ones satisfy it at once; returns false
// if the timeout passes first.
bool ControlServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string ControlServer::caFile() const { return impl_->options.tls ? testTlsFiles().caFile : ""; }

// ---------------------------------------------------------------------------------------------

struct SilentServer::Impl {
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<int> accepted;

  void run() {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a wake-up from close() ends the loop even when connections
      // are pending.
      if (fds[1].revents != 0) return;
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        accepted.push_back(fd);
      }
      cv.notify_all();
    }
  }

  // The thread is joined before any descriptor is closed, so run() cannot be polling a closed one,
  // and accepted can then be read without the lock.
  void close() {
    if (thread.joinable()) {
      // An eventfd takes writes of eight bytes, hence the 64-bit value.
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
      thread.join();
    }
    for (int fd : accepted) ::close(fd);
    accepted.clear();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    listenFd = wakeFd = -1;
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.wakeFd = eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one; getsockname then writes the
  // chosen port back into addr.
  if (s.listenFd < 0 || s.wakeFd < 0 || bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listenFd, 64) != 0 || getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because the calls in close() may overwrite errno.
    const int err = errno;
    s.close();
    throw std::runtime_error(std::string("silent server: ") + std::strerror(err));
  }
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

SilentServer::~SilentServer() { impl_->close(); }

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int SilentServer::port() const { return impl_->port; }

// Includes connections the client has since closed, as entries stay in accepted until close().
size_t SilentServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted.size();
}

bool SilentServer::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted.size() >= n; });
}

}  // namespace vantorel::testing
