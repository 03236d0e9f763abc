// Reading kernel text files cheaply: block reads, lines and fields in place.
#include "telemetry/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vantorel::proc {

LineReader::LineReader(const char* path) {
  fd_.reset(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) error_ = errno;
}

LineReader::LineReader(TextSource source) : text_(source.text) {}

LineReader::~LineReader() = default;

// Moves what is left to the front and reads more behind it; false when nothing more came.
bool LineReader::fill() {
  if (eof_ || !ok()) return false;
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (text_) {
    // A block of the text as a read of a regular file would give it: as much as there is room for.
    const size_t n = std::min(text_->size(), kBufferSize - end_);
    if (n == 0) {
      eof_ = true;
      return false;
    }
    std::memcpy(buf_ + end_, text_->data(), n);
    text_->remove_prefix(n);
    end_ += n;
    return true;
  }
  for (;;) {
    ssize_t n = read(fd_.get(), buf_ + end_, kBufferSize - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool readSmall(const char* path, char* buf, size_t size, std::string_view& out) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  size_t got = 0;
  bool ok = true;
  while (got < size) {
    ssize_t n = read(fd.get(), buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out = std::string_view(buf, got);
  return ok;
}

bool readTiny(const char* path, char (&buf)[kTinyFile], std::string_view& out) {
  if (!readSmall(path, buf, sizeof buf, out)) return false;
  if (out.size() == sizeof buf) {
    size_t keep = out.size();
    while (keep > 0 && !isSpace(out[keep - 1])) --keep;
    out = out.substr(0, keep);
  }
  return true;
}

bool Fields::next(std::string_view& field) {
  size_t i = 0;
  while (i < rest_.size() && isSpace(rest_[i])) ++i;
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  size_t start = i;
  while (i < rest_.size() && !isSpace(rest_[i])) ++i;
  field = rest_.substr(start, i - start);
  rest_.remove_prefix(i);
  return true;
}

uint64_t parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

double parseDouble(std::string_view s) {
  // from_chars takes no leading "+", which the usual float parsers accept.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

}  // namespace vantorel::proc
