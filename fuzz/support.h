// Shared pieces of the fuzz targets: a scratch file that readers can open by path, and a one-reply
// HTTP server on loopback or a Unix socket for the decoders that only run behind a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Aborts with the message when a property does not hold; libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond, what)                                     \
  do {                                                             \
    if (!(cond)) ::vantorel::fuzz::violated(#cond, what, __FILE__, __LINE__); \
  } while (0)

namespace vantorel::fuzz {

[[noreturn]] void violated(const char* cond, std::string_view what, const char* file, int line);

// An anonymous in-memory file reached through /proc/self/fd, so every iteration rewrites it
// without touching a disk or leaving anything behind.
class ScratchFile {
 public:
  ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the contents and returns the path to open.
  const std::string& write(std::string_view content);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Answers every request with the reply last set: one connection at a time, "Connection: close".
// It lives until the process ends; the fuzz loop is sequential, so one thread serves it all.
class ReplyServer {
 public:
  // Listens on 127.0.0.1 with an ephemeral port.
  static ReplyServer& loopback();
  // Listens on a Unix socket in a fresh temporary directory.
  static ReplyServer& unixSocket();

  void setReply(int status, std::string body);
  // "http://127.0.0.1:PORT" for loopback; the socket's path for a Unix socket.
  const std::string& address() const { return address_; }

 private:
  explicit ReplyServer(int listenFd, std::string address);
  void serve();
  void answer(int fd);

  int listenFd_;
  std::string address_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

}  // namespace vantorel::fuzz
