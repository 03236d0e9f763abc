// bench/poll_memory: the peak memory of decoding the largest job poll reply the agent accepts
// (8 MiB), for the reply shapes that cost the most per byte. Each shape runs in a process of its own
// and reports its peak resident size (VmHWM) in total and above the reply's own bytes, and the time
// the decode took (a reply of a million members must cost a million lookups, not their square).
// Usage: poll_memory
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "jobs/exchange.h"

namespace {

constexpr size_t kReply = 8u << 20;

long kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// A reply of exactly kReply bytes: a job whose payload holds one list of `item`s, the last one
// padded so the whole is exact.
std::string reply(const std::function<std::string(size_t)>& item, const char* open, const char* close) {
  const std::string head = std::string(R"({"job":{"id":"j","type":"install_app","payload":{"a":)") + open;
  const std::string tail = std::string(close) + "}}}";
  std::string body = head;
  for (size_t i = 0;; ++i) {
    std::string next(i ? "," : "");
    next.append(item(i));
    if (body.size() + next.size() + tail.size() > kReply) break;
    body += next;
  }
  body += tail;
  body.insert(head.size() - 1, kReply - body.size(), ' ');  // white space before the list
  return body;
}

std::string key(size_t i) {
  std::string k;
  do {
    k += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i);
  return k;
}

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

}  // namespace

int main() {
  const Shape shapes[] = {
      {"empty objects  [{},{},...]", [] { return reply([](size_t) { return "{}"; }, "[", "]"); }},
      {"empty lists    [[],[],...]", [] { return reply([](size_t) { return "[]"; }, "[", "]"); }},
      {"zeros          [0,0,...]", [] { return reply([](size_t) { return "0"; }, "[", "]"); }},
      {"empty strings  [\"\",...]", [] { return reply([](size_t) { return "\"\""; }, "[", "]"); }},
      {"members        {\"a\":0,...}", [] { return reply([](size_t i) { return std::string(1, '"').append(key(i)).append("\":0"); }, "{", "}"); }},
  };
  std::printf("%-30s %12s %14s %10s %10s\n", "reply shape (8 MiB)", "peak RSS", "above reply", "per byte", "decode");
  for (const Shape& s : shapes) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::string body = s.make();
      if (body.size() != kReply) body.resize(kReply, ' ');
      const long before = kib("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      auto env = vantorel::decodeJobEnvelope(body);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const long peak = kib("VmHWM:");
      const double above = static_cast<double>(peak - before) / 1024.0;
      std::printf("%-30s %9.1f MiB %10.1f MiB %9.1fx %7.0f ms%s\n", s.name, static_cast<double>(peak) / 1024.0,
                  above, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kReply), ms,
                  env ? "" : "  (refused)");
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
