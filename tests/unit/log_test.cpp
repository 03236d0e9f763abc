// The log entry layout.
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using namespace vantorel;

TEST(Log, EntryLayoutInLocalTime) {
  // TZ is process-wide and the C library holds on to the zone it read, so tzset has to follow a
  // change to the variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-05-01 13:07:42 UTC
  EXPECT_EQ(formatLogEntry("enrolled server srv-1", 1714568862), "2024/05/01 13:07:42 enrolled server srv-1\n");
  EXPECT_EQ(formatLogEntry("ends\n", 1714568862), "2024/05/01 13:07:42 ends\n");
  EXPECT_EQ(formatLogEntry("HTTP 500 a\nb", 1714568862), "2024/05/01 13:07:42 HTTP 500 a\nb\n");
  setenv("TZ", "IST-5:30", 1);  // a POSIX rule, so no time zone database is needed
  tzset();
  // POSIX offsets count westwards, so -5:30 lies ahead of UTC: 13:07 plus 5:30 gives 18:37.
  EXPECT_EQ(formatLogEntry("x", 1714568862), "2024/05/01 18:37:42 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, OneWritePerEntryToTheLogDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setLogFd(fds[1]);
  logLine("heartbeat failed: HTTP 401 no");
  // Descriptor 2 goes back in before the pipe closes, or later entries would be written to a
  // closed descriptor.
  setLogFd(2);
  close(fds[1]);
  char buf[256];
  auto n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 20);
  std::string got(buf, static_cast<size_t>(n));
  // Date and time take up the first 19 characters.
  EXPECT_EQ(got.substr(19), " heartbeat failed: HTTP 401 no\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
}
