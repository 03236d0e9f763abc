// Reading JSON: parsing replies and files with nlohmann-json, and binding object members to
// records by the project's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace vantorel::json {

// Parses the first JSON value in text and ignores whatever follows it (replies of the control
// server and the Docker Engine). Empty input or an incomplete value is an error.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);
// Parses text that must hold exactly one JSON value and nothing but white space around it; a NUL
// byte anywhere is an error ("json: invalid character '\x00' after top-level value" after a
// complete value).
[[nodiscard]] Result<Value> parseOnly(std::string_view text);

// The events of one parse, in document order, for readers that bind a large reply straight into
// their own records: a document of the whole reply costs many times the reply. Handlers record
// their own errors and keep going, so that a syntax error later in the text still wins.
class Events {
 public:
  virtual ~Events() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void integer(int64_t v) = 0;           // a negative integer within int64
  virtual void unsignedInteger(uint64_t v) = 0;  // a non-negative integer within uint64
  virtual void floating(double v) = 0;           // any other number, possibly infinite
  virtual void string(std::string& v) = 0;       // may be moved from
  virtual void beginObject() = 0;
  virtual void key(std::string& name) = 0;  // may be moved from
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;

  // Invalid UTF-8 bytes are read as U+FFFD. A text holding some is parsed without a repaired copy:
  // each invalid byte reads as a byte the text does not hold otherwise (the stand-in), and strings
  // and keys are repaired as they are handed over, unless the reader keeps the stand-ins: then it
  // is told the stand-in before the first event and repairs what it keeps with repairStandIns,
  // when it likes (a long string is cheaper to repair once the parse has let go of it).
  virtual bool keepsStandIns() const { return false; }
  virtual void standIn(char) {}
};

// Turns every stand-in byte of text into U+FFFD.
void repairStandIns(std::string& text, char standIn);

// Parses text as parseFirst (strict false) or parseOnly (strict true) does, with the same
// repairs, nesting limit and errors, handing every event to events. A text that turns out invalid
// may have delivered events before its error: the caller keeps nothing of a failed parse.
[[nodiscard]] Status parseEvents(std::string_view text, bool strict, Events& events);

// Binding of object members to record fields. A member matches a field when the names are equal,
// or failing that when they are equal without regard to letter case; members matching no field are
// ignored; a null member leaves its field untouched; a member of the wrong JSON type is an error.
struct Field {
  std::string_view key;
  // Called with the member's non-null value; returns an error for a value of the wrong type.
  std::function<Status(const Value&)> assign;
};

// Whether a member name binds the field named field (ASCII): equal without regard to ASCII letter
// case, with KELVIN SIGN read as k and LATIN SMALL LETTER LONG S as s.
bool foldedEqual(std::string_view name, std::string_view field);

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
