// The wire form of JSON: a byte-exact writer and the reading rules every reply and file follows.
//
// The writer is hand-made because no library writes exactly this form (the escapes of < > & and
// U+2028/U+2029, invalid UTF-8 as U+FFFD, shortest doubles with these exponent rules, RFC 3339 UTC
// times). Reading parses with nlohmann-json and binds members to records by the project's rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vantorel::json {

// A parsed document; object members keep their document order.
using Value = nlohmann::ordered_json;
// A dynamic value of a job payload or result map: objects are maps sorted by key in byte order,
// and every number read from a payload is a double.
using Dynamic = nlohmann::json;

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

  std::string out_;
  int indent_ = 0;
  struct Level {
    bool object;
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

// True when text is valid UTF-8.
bool validUTF8(std::string_view text);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// Parses the first JSON value in text and ignores whatever follows it (replies of the control
// server and the Docker Engine). Empty input or an incomplete value is an error.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);
// Parses text that must hold exactly one JSON value and nothing but white space around it.
[[nodiscard]] Result<Value> parseOnly(std::string_view text);

// Binding of object members to record fields. A member matches a field when the names are equal,
// or failing that when they are equal without regard to letter case; members matching no field are
// ignored; a null member leaves its field untouched; a member of the wrong JSON type is an error.
struct Field {
  std::string_view key;
  // Called with the member's non-null value; returns an error for a value of the wrong type.
  std::function<Status(const Value&)> assign;
};

// Decodes an object into fields. A null document leaves everything untouched; any other
// non-object is an error naming typeName.
[[nodiscard]] Status decodeObject(const Value& doc, std::string_view typeName, std::span<const Field> fields);

Field textField(std::string_view key, std::string& out);
Field int64Field(std::string_view key, int64_t& out);
Field uint64Field(std::string_view key, uint64_t& out);
Field doubleField(std::string_view key, double& out);
Field boolField(std::string_view key, bool& out);

// The kind of a value as error messages name it: "string", "number", "object", "array", "bool", "null".
std::string_view kindName(const Value& v);

// A parsed value as a payload value: the same tree with every number turned into a double.
Dynamic toDynamic(const Value& v);

}  // namespace vantorel::json
