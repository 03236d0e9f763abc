// bench/poll_memory: the peak memory of reading the largest replies the agent accepts, for the
// shapes that cost the most per byte: a job poll reply of 8 MiB (target: peak RSS growth at most 5
// times the reply) and the Engine's container list of 16 MiB (at most 8 times). Each shape runs in
// a process of its own and reports its peak resident size above what it held before the read (the
// reply's own bytes are already there), that growth per byte of reply, and the time the read took.
// Usage: poll_memory
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "engine_list_memory.h"
#include "jobs/payload.h"

namespace {

constexpr size_t kReply = 8u << 20;
constexpr double kTarget = 5.0;

using vantorel::bench::engine_list::memberName;
using vantorel::bench::engine_list::repeat;
using vantorel::bench::engine_list::resetPeak;
using vantorel::bench::engine_list::statusKiB;

// The payload member key holding a value that opens with open, repeats item(i) (separated by sep)
// at most count times and for as long as the reply stays within kReply bytes, and closes with
// close; white space before the value makes the reply exactly kReply bytes.
std::string reply(const char* key, const char* open, const std::function<std::string(size_t)>& item,
                  const char* close, size_t count = SIZE_MAX, const char* sep = ",") {
  const std::string head = std::string(R"({"job":{"id":"j","type":"install_app","payload":{")") + key + "\":" + open;
  const std::string tail = std::string(close) + "}}}";
  std::string body = head;
  for (size_t i = 0; i < count; ++i) {
    std::string next(i ? sep : "");
    next.append(item(i));
    if (body.size() + next.size() + tail.size() > kReply) break;
    body += next;
  }
  body += tail;
  body.insert(head.size() - std::strlen(open), kReply - body.size(), ' ');
  return body;
}

// Name i of the names that fold to "expectedStatus": each letter in either case.
std::string statusName(size_t i) {
  std::string name = "expectedStatus";
  for (char& c : name) {
    if (i & 1) c = static_cast<char>(c ^ 0x20);
    i >>= 1;
  }
  return name;
}

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

void run(const Shape& s) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    std::string body = s.make();
    if (body.size() != kReply) body.resize(kReply, ' ');
    // The peak so far is the building of the reply: start it afresh from what is resident now.
    resetPeak();
    const long before = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto env = vantorel::decodeJobEnvelope(body);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM:");
    const double ratio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kReply);
    std::printf("%-44s %8.1f MiB %7.2fx %7.0f ms  %s%s\n", s.name, static_cast<double>(peak - before) / 1024.0, ratio, ms,
                ratio <= kTarget ? "within" : "OVER", env ? "" : "  (refused)");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  using S = std::string;
  const auto items = [](const char* item) { return [item](size_t) { return S(item); }; };
  const Shape shapes[] = {
      // Skipped: a member no handler reads.
      {"unknown member, empty objects  [{},...]", [&] { return reply("a", "[", items("{}"), "]"); }},
      {"unknown member, empty lists    [[],...]", [&] { return reply("a", "[", items("[]"), "]"); }},
      {"unknown member, zeros          [0,...]", [&] { return reply("a", "[", items("0"), "]"); }},
      {"unknown member, empty strings  [\"\",...]", [&] { return reply("a", "[", items("\"\""), "]"); }},
      {"unknown member, members        {\"a\":0,...}",
       [&] { return reply("a", "{", [](size_t i) { return S(1, '"').append(memberName(i)).append("\":0"); }, "}"); }},
      {"unknown member, long string", [&] { return reply("a", "\"", items("x"), "\"", SIZE_MAX, ""); }},
      // Read as text: the default text form of whatever the member holds.
      {"text member, long string", [&] { return reply("composeYaml", "\"", items("x"), "\"", SIZE_MAX, ""); }},
      {"text member, invalid UTF-8 string", [&] { return reply("composeYaml", "\"", items("\xFF"), "\"", SIZE_MAX, ""); }},
      {"unknown member, invalid UTF-8 string", [&] { return reply("a", "\"", items("\xFF"), "\"", SIZE_MAX, ""); }},
      {"text member, empty objects     [{},...]", [&] { return reply("composeYaml", "[", items("{}"), "]"); }},
      {"text member, empty lists       [[],...]", [&] { return reply("composeYaml", "[", items("[]"), "]"); }},
      {"text member, zeros             [0,...]", [&] { return reply("composeYaml", "[", items("0"), "]"); }},
      {"text member, empty strings     [\"\",...]", [&] { return reply("composeYaml", "[", items("\"\""), "]"); }},
      {"text member, strings at the cap [\"x...\",...]",
       [&] {
         const S item = S(1, '"').append(S(120, 'x')).append(1, '"');
         return reply("composeYaml", "[", [&](size_t) { return item; }, "]", vantorel::kMaxTextEntries);
       }},
      {"text member, two long strings  [\"x...\",\"x...\"]",
       [&] {
         const S item = S(1, '"').append(S((4u << 20) - 64, 'x')).append(1, '"');
         return reply("composeYaml", "[", [&](size_t) { return item; }, "]", 2);
       }},
      {"text member, members           {\"a\":0,...}",
       [&] { return reply("composeYaml", "{", [](size_t i) { return S(1, '"').append(memberName(i)).append("\":0"); }, "}"); }},
      {"text member, one key repeated  {\"a\":0,...}", [&] { return reply("composeYaml", "{", items("\"a\":0"), "}"); }},
      // The lists, past their caps and at them with every record full.
      {"reservedPorts, zeros past the cap", [&] { return reply("reservedPorts", "[", items("0"), "]"); }},
      {"probes, empty objects past the cap", [&] { return reply("probes", "[", items("{}"), "]"); }},
      {"routes, empty objects past the cap", [&] { return reply("routes", "[", items("{}"), "]"); }},
      {"probes at the cap, statuses at theirs",
       [&] {
         const S probe = "{\"url\":\"http://127.0.0.1/\",\"expectedStatus\":[" + repeat("0", vantorel::kMaxExpectedStatuses) + "]}";
         return reply("probes", "[", [&](size_t) { return probe; }, "]", vantorel::kMaxProbes);
       }},
      {"probes at the cap, long urls",
       [&] {
         const S probe = "{\"url\":\"" + S(8 * 1024 - 16, 'u') + "\"}";
         return reply("probes", "[", [&](size_t) { return probe; }, "]", vantorel::kMaxProbes);
       }},
      {"routes at the cap, long names",
       [&] {
         const S route = "{\"domain\":\"" + S(4 * 1024 - 20, 'd') + "\",\"target\":\"" + S(4 * 1024 - 20, 't') + "\"}";
         return reply("routes", "[", [&](size_t) { return route; }, "]", vantorel::kMaxRoutes);
       }},
      {"one probe, every name of its statuses",
       [&] {
         const S statuses = "[" + repeat("0", vantorel::kMaxExpectedStatuses) + "]";
         return reply("probes", "[{", [&](size_t i) { return S(1, '"').append(statusName(i)).append("\":").append(statuses); }, "}]", 16384);
       }},
  };
  std::printf("Job poll reply (8 MiB), peak RSS growth, target at most %.0fx the reply:\n", kTarget);
  for (const Shape& s : shapes) run(s);
  std::printf("\n");
  vantorel::bench::engine_list::run();
  return 0;
}
