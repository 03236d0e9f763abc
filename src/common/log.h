// The process-wide logger: one entry per message on standard error, with the local date and time
// in front ("2024/05/01 13:07:42 message").
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// Writes one entry; a line break is added when the message lacks one. Inner line breaks stay.
void logLine(std::string_view message);

// Where entries go (standard error by default); tests redirect it. Not thread-safe to change
// while others log.
void setLogFd(int fd);

// The entry as logLine writes it, for a given wall-clock time in seconds since the epoch.
std::string formatLogEntry(std::string_view message, long long unixSeconds);

// The local time of day as log entries show it ("13:07:42").
std::string timeOfDay(long long unixSeconds);

}  // namespace vantorel
