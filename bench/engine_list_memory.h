// The Docker Engine's container list at the largest size the agent reads (16 MiB), for the shapes
// that cost the most per byte and a realistic one: the peak growth of the resident size while the
// list is decoded (VmHWM, reset just before), its ratio to the list's size against the target of 8,
// the time, and what the inventory kept. Each shape runs in a process of its own. Then what handing
// freed memory back after a list costs and gives (the agent does it after lists above 1 MiB only).
// Part of bench/poll_memory.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "telemetry/docker_inventory.h"

namespace vantorel::bench::engine_list {

inline constexpr size_t kReply = kMaxContainerListBody;
// The most a decode may grow the process above the list itself, per byte of the list.
inline constexpr double kTarget = 8.0;

inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Resets the peak resident size to the current one, so that the peak seen after a decode is the
// decode's own and not the building of its list. False when the kernel does not allow it.
inline bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A list of exactly kReply bytes: head, then items separated by commas for as long as they fit,
// then tail; white space before the head makes up the rest.
inline std::string reply(const std::string& head, const std::function<std::string(size_t)>& item,
                         const std::string& tail) {
  std::string body;
  body.reserve(kReply);
  body += head;
  for (size_t i = 0;; ++i) {
    std::string next(i ? "," : "");
    next += item(i);
    if (body.size() + next.size() + tail.size() > kReply) break;
    body += next;
  }
  body += tail;
  body.insert(0, kReply - body.size(), ' ');
  return body;
}

inline std::string repeat(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

inline std::string memberName(size_t i) {
  std::string k;
  do {
    k += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i);
  return k;
}

// One container as Engine 26.1 lists it, every member present, most of them not read.
inline std::string realisticContainer(size_t i) {
  char id[65];
  std::snprintf(id, sizeof id, "%064zx", i * 0x9e3779b97f4a7c15u);
  const std::string n = std::to_string(i);
  return std::string(R"j({"Id":")j") + id + R"j(","Names":["/shop-)j" + n + R"j(-web-1"],)j" +
         R"j("Image":"127.0.0.1:5000/shop/web:1.4.2",)j"
         R"j("ImageID":"sha256:1e5f3c5b981a9f91ca91cf13ce87c2eedfc7a083f4f279552084dd08fc477512",)j"
         R"j("Command":"/docker-entrypoint.sh nginx -g 'daemon off;'","Created":1714567890,)j"
         R"j("Ports":[{"IP":"0.0.0.0","PrivatePort":8080,"PublicPort":18080,"Type":"tcp"},)j"
         R"j({"IP":"::","PrivatePort":8080,"PublicPort":18080,"Type":"tcp"}],)j"
         R"j("Labels":{"com.docker.compose.config-hash":"5b1f0e2a9c7d4e8f","com.docker.compose.container-number":"1",)j"
         R"j("com.docker.compose.oneoff":"False","com.docker.compose.project":"shop-)j" + n +
         R"j(","com.docker.compose.project.config_files":"/var/lib/vantorel/apps/shop/compose.yaml",)j"
         R"j("com.docker.compose.service":"web","com.docker.compose.version":"2.26.1"},)j"
         R"j("State":"running","Status":"Up 6 seconds (healthy)","HostConfig":{"NetworkMode":"shop_default"},)j"
         R"j("NetworkSettings":{"Networks":{"shop_default":{"IPAMConfig":null,"Links":null,"Aliases":null,)j"
         R"j("MacAddress":"02:42:ac:12:00:03","DriverOpts":null,"NetworkID":"4a0d2b7c9e1f","EndpointID":"77e0f1a2b3c4",)j"
         R"j("Gateway":"172.18.0.1","IPAddress":"172.18.0.3","IPPrefixLen":16,"IPv6Gateway":"","GlobalIPv6Address":"",)j"
         R"j("GlobalIPv6PrefixLen":0,"DNSNames":["shop-)j" + n + R"j(-web-1","web","9f3c1a2b4d5e"]}}},)j"
         R"j("Mounts":[{"Type":"bind","Source":"/srv/shop/conf","Destination":"/etc/nginx/conf.d","Mode":"ro",)j"
         R"j("RW":false,"Propagation":"rprivate"}]})j";
}

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

inline double mib(long kibibytes) { return static_cast<double>(kibibytes) / 1024.0; }

inline void shapes() {
  // Every list is built in its shape's own process, so that none is resident in the others.
  const Shape all[] = {
      {"empty objects     [{},...]", [] { return reply("[", [](size_t) { return "{}"; }, "]"); }},
      {"null containers   [null,...]", [] { return reply("[", [](size_t) { return "null"; }, "]"); }},
      {"empty lists       [[],...]", [] { return reply("[", [](size_t) { return "[]"; }, "]"); }},
      {"zeros             [0,...]", [] { return reply("[", [](size_t) { return "0"; }, "]"); }},
      {"empty strings     [\"\",...]", [] { return reply("[", [](size_t) { return R"("")"; }, "]"); }},
      {"empty members     [{\"Image\":\"\"},...]",
       [] { return reply("[", [](size_t) { return R"({"Image":""})"; }, "]"); }},
      {"long strings      [{\"Image\":\"<1 MiB>\"},...]",
       [] {
         const std::string image = R"({"Image":")" + std::string(1u << 20, 'x') + R"("})";
         return reply("[", [&](size_t) { return image; }, "]");
       }},
      {"one long string   [{\"Image\":\"<16 MiB>\"}]",
       [] { return R"([{"Image":")" + std::string(kReply - 14, 'x') + R"("}])"; }},
      // Each invalid byte reads as U+FFFD, three bytes, in the parser's repaired copy of the list
      // and in the text it reads.
      {"invalid UTF-8     [{\"Image\":\"<1 MiB \\xff>\"},...]",
       [] {
         const std::string image = R"({"Image":")" + std::string(1u << 20, '\xff') + R"("})";
         return reply("[", [&](size_t) { return image; }, "]");
       }},
      {"invalid UTF-8     [{\"Image\":\"<16 MiB \\xff>\"}]",
       [] { return R"([{"Image":")" + std::string(kReply - 14, '\xff') + R"("}])"; }},
      {"unknown keys      [{\"Labels\":{\"a\":\"<64>\"}},...]",
       [] {
         const std::string labels = R"({"Labels":{"a":")" + std::string(64, 'v') + R"("}})";
         return reply("[", [&](size_t) { return labels; }, "]");
       }},
      {"unknown members   [{\"a\":0,...}]",
       [] { return reply("[{", [](size_t i) { return "\"" + memberName(i) + "\":0"; }, "}]"); }},
      {"repeated members  [{\"Id\":\"\",\"Id\":\"\",...}]",
       [] { return reply("[{", [](size_t) { return R"("Id":"")"; }, "}]"); }},
      {"names at the cap  [{\"Names\":[\"\",...]}]",
       [] { return reply(R"([{"Names":[)", [](size_t) { return R"("")"; }, "]}]"); }},
      {"16-byte names     [{\"Names\":[\"/<16>\",...]}]",
       [] {
         const std::string name = "\"/" + std::string(16, 'n') + "\"";
         return reply(R"([{"Names":[)", [&](size_t) { return name; }, "]}]");
       }},
      {"ports at the cap  [{\"Ports\":[{},...]}]",
       [] { return reply(R"([{"Ports":[)", [](size_t) { return "{}"; }, "]}]"); }},
      {"null ports        [{\"Ports\":[null,...]}]",
       [] { return reply(R"([{"Ports":[)", [](size_t) { return "null"; }, "]}]"); }},
      {"containers of 17 names  [{\"Names\":[\"\"x17]},...]",
       [] { return reply("[", [](size_t) { return R"({"Names":[)" + repeat(R"("")", 17) + "]}"; }, "]"); }},
      {"containers of 1000 names [{\"Names\":[\"\"x1000]},...]",
       [] { return reply("[", [](size_t) { return R"({"Names":[)" + repeat(R"("")", 1000) + "]}"; }, "]"); }},
      {"containers with a name and a port",
       [] { return reply("[", [](size_t) { return R"({"Names":["/a"],"Ports":[{}]})"; }, "]"); }},
      {"realistic         ~1.5 KiB per container", [] { return reply("[", realisticContainer, "]"); }},
  };
  std::printf("%-52s %9s %11s %7s %8s %17s %9s  %s\n", "Engine list shape (16 MiB)", "peak RSS", "peak growth",
              "ratio", "decode", "kept/listed", "texts", "target");
  for (const Shape& s : all) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::string body = s.make();
      if (body.size() != kReply) body.resize(kReply, ' ');
      const long before = statusKiB("VmRSS:");
      const bool reset = resetPeak();
      const auto start = std::chrono::steady_clock::now();
      const DockerInventory inv = parseContainerList(body);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const long peak = statusKiB("VmHWM:");
      const double ratio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kReply);
      size_t kept = 0, texts = 0;
      if (inv.containers) {
        kept = inv.containers->size();
        for (const auto& c : *inv.containers) texts += c.Names.size() + (c.Ports ? c.Ports->size() : 0);
      }
      char counts[32];
      std::snprintf(counts, sizeof counts, "%zu/%lld", kept, static_cast<long long>(inv.total));
      std::printf("%-52s %5.1f MiB %7.1f MiB %6.1fx %5.0f ms %17s %9zu  %s%s\n", s.name, mib(peak), mib(peak - before),
                  ratio, ms, counts, texts, ratio <= kTarget ? "within" : "OVER", reset ? "" : " (peak not reset)");
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::printf("peak growth: the highest resident size during the decode above the size with the list in memory;\n"
              "ratio: that growth per byte of the list; target: at most %.0f times the list\n",
              kTarget);
}

// What handing freed memory back costs and gives: after a heartbeat's usual list, and after a large one.
inline void trimCost() {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    std::string small = "[";
    for (size_t i = 0; i < 20; ++i) small += (i ? "," : "") + realisticContainer(i);
    small += "]";
    constexpr int kRounds = 500;
    double trimMs = 0;
    long given = 0;
    for (int i = 0; i < kRounds; ++i) {
      (void)parseContainerList(small);
      const long rss = statusKiB("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      malloc_trim(0);
      trimMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      given += rss - statusKiB("VmRSS:");
    }
    std::printf("malloc_trim(0) after a 20-container list (%zu KiB): %.1f us, %.1f KiB handed back (mean of %d)\n",
                small.size() / 1024, trimMs * 1000.0 / kRounds, static_cast<double>(given) / kRounds, kRounds);

    // parseContainerList trims after a list this large itself, before its result is freed.
    const std::string large = reply("[", realisticContainer, "]");
    const long before = statusKiB("VmRSS:");
    long held = 0;
    {
      const DockerInventory inv = parseContainerList(large);
      held = statusKiB("VmRSS:") - before;
    }
    std::printf("a 16 MiB realistic list leaves %.1f MiB resident with its result, %.1f MiB once that is freed\n",
                mib(held), mib(statusKiB("VmRSS:") - before));
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// The Engine's part of bench/poll_memory.
inline void run() {
  shapes();
  std::printf("\n");
  trimCost();
}

}  // namespace vantorel::bench::engine_list
