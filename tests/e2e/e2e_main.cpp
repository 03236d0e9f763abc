// Moves the test process into private namespaces before anything else runs (the namespaces must be
// entered while the process has a single thread), then runs the end-to-end tests.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "e2e/sandbox.h"

namespace vantorel::testing {

namespace {
std::string failure = "not set up";

std::string enterSandbox() {
  auto why = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (geteuid() != 0) return "must run as root";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) return why("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("make mounts private");
  for (const char* dir : {"/var/lib", "/opt", "/run"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return why(dir);
  }
  if (sethostname(kSandboxHostname, std::strlen(kSandboxHostname)) != 0) return why("sethostname");
  // Bring up loopback in the new network namespace.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return why("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  int err = errno;
  close(s);
  if (!up) return std::string("loopback up: ") + std::strerror(err);
  return "";
}
}  // namespace

const std::string& sandboxFailure() { return failure; }

}  // namespace vantorel::testing

int main(int argc, char** argv) {
  // Test discovery only lists the tests; it needs no sandbox.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) vantorel::testing::failure = vantorel::testing::enterSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
