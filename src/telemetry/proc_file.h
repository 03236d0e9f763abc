// Reading kernel text files cheaply: block reads into a buffer owned by the reader, lines and
// fields handed out in place, numbers parsed without copies. A snapshot reads a dozen such files
// every few seconds for months, so nothing here allocates per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::proc {

// Reads a file line by line in 64 KiB blocks. A line longer than the buffer is skipped whole.
class LineReader {
 public:
  explicit LineReader(const char* path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False when the file could not be opened; error() then holds errno.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

  // The next line without its line feed; false at the end of the file or on a read error. The view
  // stays valid until the next call.
  bool next(std::string_view& line);

 private:
  bool fill();

  static constexpr size_t kBufferSize = 64 * 1024;
  int fd_ = -1;
  int error_ = 0;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  char buf_[kBufferSize];
};

// Reads a small file whole into buf (at most size bytes; the rest of a larger file is not read).
// False when it cannot be opened or read.
bool readSmall(const char* path, char* buf, size_t size, std::string_view& out);

// Files of a line or two (loadavg, uptime, pressure): a stack buffer of this size holds them many
// times over.
inline constexpr size_t kTinyFile = 512;
// Reads such a file whole. When it fills the buffer the file may go on and its last field may be cut
// in two, so the text after the last white space is dropped rather than read as a number.
bool readTiny(const char* path, char (&buf)[kTinyFile], std::string_view& out);

// Splits text at runs of ASCII white space, handing out one field per call.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  // False when no field is left.
  bool next(std::string_view& field);

 private:
  std::string_view rest_;
};

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// ASCII white space removed at both ends.
std::string_view trim(std::string_view s);

// An unsigned decimal integer made only of digits; anything else (a sign, other characters, an
// empty field, a value beyond 64 bits) gives 0.
uint64_t parseU64(std::string_view s);

// A decimal floating-point number as the kernel writes them ("0.52", "1234.56"); an optional sign,
// exponents and inf/nan are accepted too. Anything that is not wholly a number gives 0.
double parseDouble(std::string_view s);

}  // namespace vantorel::proc
