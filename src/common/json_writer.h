// The byte-exact JSON writer.
//
// It is hand-made because no library writes exactly this form (the escapes of < > & and
// U+2028/U+2029, invalid UTF-8 as U+FFFD, shortest doubles with these exponent rules, RFC 3339 UTC
// times).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace vantorel::json {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Streaming writer. Compact by default (no white space at all, no final line break). With an
// indent, objects and arrays spread over lines indented by that many spaces per level, with one
// blank after each colon; empty objects and arrays stay "{}" and "[]".
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  Writer& number(double v);  // a non-finite value has no JSON form and is written as null
  Writer& boolean(bool v);
  Writer& null();
  Writer& time(Time t);
  // A dynamic value: maps with sorted keys, numbers as doubles unless stored as integers.
  Writer& value(const Dynamic& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  // Opens or closes an object or array: the bracket, and the nesting level it starts or ends.
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string out_;
  int indent_ = 0;
  // An open object or array, innermost last: whether it has no member or element yet.
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends text as a quoted JSON string with the wire escapes.
void appendString(std::string& out, std::string_view text);
// The shortest form of a double that reads back as the same value (see Writer::number).
std::string formatDouble(double v);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros removed: 2024-05-01T13:07:42.5Z.
std::string formatTime(Time t);

}  // namespace vantorel::json
