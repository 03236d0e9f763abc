// Reading kernel text files cheaply: block reads into a buffer owned by the reader, lines and
// fields handed out in place, numbers parsed without copies. A snapshot reads a dozen such files
// every few seconds for months, so nothing here allocates per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace vantorel::proc {

// Text held in memory, for a LineReader to read in place of a file.
struct TextSource {
  std::string_view text;
};

// Reads a file line by line in 64 KiB blocks. A line longer than the buffer is skipped whole.
// Over a TextSource it hands out exactly the lines it would for a file holding that text, through
// the same buffer: the parsers over text (parseCPU, parseMemoryStats, ...) read as the files do.
class LineReader {
 public:
  explicit LineReader(const char* path);
  explicit LineReader(TextSource source);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False when the file could not be opened; error() then holds errno. Always true over text.
  bool ok() const { return text_ || fd_.valid(); }
  int error() const { return error_; }

  // The next line without its line feed; false at the end of the file or on a read error. The view
  // stays valid until the next call. Inline: a TCP table has 100 000 lines on a busy host.
  inline bool next(std::string_view& line);

 private:
  bool fill();

  static constexpr size_t kBufferSize = 64 * 1024;
  UniqueFd fd_;
  std::optional<std::string_view> text_;  // what is left of a TextSource, in place of the file
  int error_ = 0;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  alignas(4096) char buf_[kBufferSize];  // page aligned wherever the reader lives: reads land alike
};

inline bool LineReader::next(std::string_view& line) {
  bool skipping = false;  // inside a line too long for the buffer
  for (;;) {
    const char* from = buf_ + start_;
    if (const void* nl = std::memchr(from, '\n', end_ - start_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - from);
      start_ += len + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      line = std::string_view(from, len);
      return true;
    }
    if (start_ == 0 && end_ == kBufferSize) {
      // The buffer holds part of one line only: drop it and skip to the line's end.
      start_ = end_ = 0;
      skipping = true;
    }
    if (!fill()) {
      // A last line without a line feed still counts; the tail of an over-long one does not.
      if (start_ == end_ || skipping) return false;
      line = std::string_view(buf_ + start_, end_ - start_);
      start_ = end_;
      return true;
    }
  }
}

// What parse, given a LineReader, makes of the lines of text or of the file at path: the one way
// every reader of a many-line file and its parser over text share the parsing.
template <typename Parse>
auto parseLines(std::string_view text, Parse parse) {
  LineReader reader(TextSource{text});
  return parse(reader);
}
template <typename Parse>
auto parseFileLines(const std::string& path, Parse parse) {
  LineReader reader(path.c_str());
  return parse(reader);
}

// Reads a small file whole into buf (at most size bytes; the rest of a larger file is not read).
// False when it cannot be opened or read.
bool readSmall(const char* path, char* buf, size_t size, std::string_view& out);

// Files of a line or two (loadavg, uptime, pressure): a stack buffer of this size holds them many
// times over.
inline constexpr size_t kTinyFile = 512;
// Reads such a file whole. When it fills the buffer the file may go on and its last field may be cut
// in two, so the text after the last white space is dropped rather than read as a number.
bool readTiny(const char* path, char (&buf)[kTinyFile], std::string_view& out);
// What parse makes of a tiny file read as readTiny reads it; a default result when it cannot be read.
template <typename Parse>
auto parseTinyFile(const std::string& path, Parse parse) {
  char buf[kTinyFile];
  std::string_view text;
  if (!readTiny(path.c_str(), buf, text)) return decltype(parse(text)){};
  return parse(text);
}

// Splits text at runs of ASCII white space, handing out one field per call.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  // False when no field is left.
  bool next(std::string_view& field);

 private:
  std::string_view rest_;
};

// Space, or one of \t \n \v \f \r (9 to 13).
inline bool isSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }

// An unsigned decimal integer made only of digits; anything else (a sign, other characters, an
// empty field, a value beyond 64 bits) gives 0.
uint64_t parseU64(std::string_view s);

// A decimal floating-point number as the kernel writes them ("0.52", "1234.56"); an optional sign,
// exponents and inf/nan are accepted too. Anything that is not wholly a number gives 0.
double parseDouble(std::string_view s);

}  // namespace vantorel::proc
