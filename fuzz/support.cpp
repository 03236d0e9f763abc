// Shared pieces of the fuzz targets: scratch files and the one-reply HTTP server.
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vantorel::fuzz {

namespace {

// Set-up failures and violated properties both end in abort, so a fuzz run stops instead of going
// on with a broken fixture. A scratch file is one memfd that write empties and refills, handing
// back its path under /proc. Each reply server is created on first use and never deleted, so the
// detached thread its constructor starts can keep using this. setReply and that thread meet in
// status_ and body_, both guarded by mu_; a reply has to be set before the request that should
// receive it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// MSG_NOSIGNAL turns a peer that has hung up into an error and a false return, where a SIGPIPE
// would end the fuzzer.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The Content-Length of a request head, 0 when absent.
size_t contentLength(std::string_view head) {
  size_t pos = 0;
  // Starting at the first line break skips the request line, which is no header.
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    // The last header has no line break after it: find then gives npos, and substr cuts the huge
    // count to what is left.
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[i]) match = false;
    }
    // strtoull skips leading blanks and stops at the first non-digit, so " 42" gives 42 and a
    // value without digits gives 0.
    if (match) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

void violated(const char* cond, std::string_view what, const char* file, int line) {
  // The precision is needed because a string_view need not end in a NUL.
  std::fprintf(stderr, "%s:%d: property violated: %s\n  %.*s\n", file, line, cond, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

ScratchFile::ScratchFile() {
  fd_ = memfd_create("vantorel-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) die("memfd_create");
  // Opening this path gives a reader a file offset of its own, starting at 0, for as long as fd_
  // stays open.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

const std::string& ScratchFile::write(std::string_view content) {
  // Without the truncation a shorter input would keep the tail of the one before: "xy" written
  // over "abcdef" would read "xycdef".
  if (ftruncate(fd_, 0) != 0) die("ftruncate");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("pwrite");
    done += static_cast<size_t>(n);
  }
  return path_;
}

ReplyServer& ReplyServer::loopback() {
  static ReplyServer* server = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed address lets the kernel pick one; getsockname then reads it back for
    // the URL.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    if (::listen(fd, 16) != 0) die("listen");
    return new ReplyServer(fd, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  }();
  return *server;
}

ReplyServer& ReplyServer::unixSocket() {
  static ReplyServer* server = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the mutable buffer.
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    std::string path = dir + "/docker.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(fd, 16) != 0) die("listen");
    // The socket and its directory go when the process ends normally; a crash leaves an empty
    // directory in TMPDIR, which scripts/fuzz points at its scratch directory.
    static const std::string cleanupPath = path, cleanupDir = dir;
    // atexit takes a plain function pointer, so the lambda cannot capture and reads the two
    // statics.
    std::atexit([] {
      ::unlink(cleanupPath.c_str());
      ::rmdir(cleanupDir.c_str());
    });
    return new ReplyServer(fd, path);
  }();
  return *server;
}

ReplyServer::ReplyServer(int listenFd, std::string address) : listenFd_(listenFd), address_(std::move(address)) {
  std::thread([this] { serve(); }).detach();
}

void ReplyServer::setReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void ReplyServer::serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted is no reason to stop serving.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    answer(fd);
    ::close(fd);
  }
}

void ReplyServer::answer(int fd) {
  // Read the head, then as much body as it announces, so the client never sees a reset while it
  // is still sending.
  std::string in;
  char buf[4096];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    headEnd = in.find("\r\n\r\n");
  }
  // The 4 is the blank line's "\r\n\r\n": a 50-byte head announcing 10 bytes of body makes want
  // 64, and body bytes that came with the head already count.
  const size_t want = headEnd + 4 + contentLength(std::string_view(in).substr(0, headEnd));
  while (in.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }

  std::string out;
  {
    // The reply is copied under the lock and sent after it, so a slow client never holds up
    // setReply.
    std::lock_guard lock(mu_);
    out = "HTTP/1.1 " + std::to_string(status_) + " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  }
  sendAll(fd, out);
}

}  // namespace vantorel::fuzz
