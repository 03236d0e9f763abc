// Reading JSON: the parse (with its repairs and nesting limit) and binding members to fields.
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/text.h"

namespace vantorel::json {

namespace {

// Deeper documents are refused. nlohmann parses without recursion, but every walk over the tree
// (copies, dumps, toDynamic, Writer::value) recurses, and it must fit a thread's stack even in a
// sanitizer build; real replies and payloads nest a few levels.
constexpr std::size_t kMaxDepth = 1000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text with every escaped surrogate that is not half of a pair replaced by "\ufffd", which
// reads as U+FFFD; std::nullopt when there is none. nlohmann refuses such a string outright, and
// one bad character in one job would stop the whole poll. Only escapes inside strings are looked
// at; everything else, malformed escapes included, is left for the parser to judge.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is, cannot end the string
      continue;
    }
    const long next = escapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied)).append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// A text with invalid UTF-8 bytes is read without a repaired copy: each invalid byte reads as one
// byte that the text does not hold otherwise (the stand-in), and strings and keys get U+FFFD for it
// as the parse hands them over. A copy with each invalid byte as the three bytes of U+FFFD would
// triple a string of them, and the lexer holds every string twice more while it reads it.
class StandInReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  StandInReader(std::string_view text, std::size_t at, char standIn) : text_(text), at_(at), standIn_(standIn) {}

  char operator*() const {
    if (at_ >= validUntil_) {
      const std::size_t n = runeLength(text_, at_);
      if (n == 0) return standIn_;
      validUntil_ = at_ + n;
    }
    return text_[at_];
  }
  StandInReader& operator++() {
    ++at_;
    return *this;
  }
  StandInReader operator++(int) {
    StandInReader before = *this;
    ++at_;
    return before;
  }
  bool operator==(const StandInReader& other) const { return at_ == other.at_; }

 private:
  std::string_view text_;
  std::size_t at_;
  char standIn_;
  mutable std::size_t validUntil_ = 0;  // the end of the valid character that at_ lies in
};

// A byte that can stand for the invalid bytes of text: one the text does not hold, that JSON reads
// as itself inside a string and as an error outside one, and that no parse error message of
// nlohmann's spells.
std::optional<char> standInFor(std::string_view text) {
  bool present[256] = {};
  for (const char c : text) present[static_cast<unsigned char>(c)] = true;
  for (const char c : std::string_view("\x7F~|^`#$%&@!?*=")) {
    if (!present[static_cast<unsigned char>(c)]) return c;
  }
  return std::nullopt;
}

// A parse error message as the parse of the text with each invalid byte repaired to U+FFFD gives
// it: the bytes read so far on the line count three for each repaired one, and the token read so
// far spells U+FFFD for each, but only the first of its bytes for the one the lexer stopped at.
std::string repairedMessage(std::string message, std::string_view text, std::size_t position, char standIn) {
  const std::string_view columnAt = "column ";
  const std::size_t c = message.find(columnAt);
  if (c != std::string::npos) {
    const std::size_t digits = c + columnAt.size();
    std::size_t column = 0;
    const auto [end, ec] = std::from_chars(message.data() + digits, message.data() + message.size(), column);
    if (ec == std::errc() && column > 0 && position > 0) {
      const std::size_t failed = std::min(position - 1, text.size());
      const std::size_t newline = text.substr(0, failed).rfind('\n');
      const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
      std::size_t invalid = 0;
      for (std::size_t i = lineStart; i < failed;) {
        const std::size_t n = runeLength(text, i);
        invalid += n == 0 ? 1 : 0;
        i += n == 0 ? 1 : n;
      }
      message.replace(digits, static_cast<std::size_t>(end - (message.data() + digits)), std::to_string(column + 2 * invalid));
    }
  }
  const std::string_view lastRead = "; last read: '";
  const std::size_t r = message.find(lastRead);
  if (r == std::string::npos || message.size() < r + lastRead.size() + 1) return message;
  const std::size_t tokenStart = r + lastRead.size();
  // The token ends at its closing quote, which the token type the parser expected may follow.
  std::size_t tokenEnd = message.size() - 1;
  for (const std::string_view expected :
       {"true literal", "false literal", "null literal", "string literal", "number literal", "'['", "'{'", "']'", "'}'",
        "':'", "','", "end of input", "'[', '{', or a literal", "<uninitialized>", "<parse error>", "unknown token"}) {
    const std::string suffix = "'; expected " + std::string(expected);
    if (message.size() >= tokenStart + suffix.size() && message.ends_with(suffix)) {
      tokenEnd = message.size() - suffix.size();
      break;
    }
  }
  std::string token;
  for (std::size_t i = tokenStart; i < tokenEnd; ++i) {
    if (message[i] != standIn) {
      token.push_back(message[i]);
    } else {
      token += i + 1 == tokenEnd ? kReplacementCharacter.substr(0, 1) : kReplacementCharacter;
    }
  }
  return message.replace(tokenStart, tokenEnd - tokenStart, token);
}

}  // namespace

void repairStandIns(std::string& text, char standIn) {
  const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), standIn));
  if (count == 0) return;
  std::string out;
  out.reserve(text.size() + 2 * count);
  for (const char c : text) {
    if (c == standIn) {
      out += kReplacementCharacter;
    } else {
      out.push_back(c);
    }
  }
  // The text's own buffer takes the repaired text, so that it may still be moved on.
  text.swap(out);
}

namespace {

// Hands nlohmann's parse events on to a reader's Events, with the nesting limit, and keeps the
// parse error instead of throwing it.
class EventFeed final : public nlohmann::json_sax<Value> {
 public:
  // standIn, when set, is the byte that each invalid UTF-8 byte of the text was read as: it turns
  // back into U+FFFD in every string and key before the reader sees it.
  EventFeed(Events& events, std::optional<char> standIn) : events_(events) {
    if (standIn && events.keepsStandIns()) {
      events.standIn(*standIn);
    } else {
      standIn_ = standIn;
    }
  }

  bool null() override { return pass([this] { events_.null(); }); }
  bool boolean(bool v) override { return pass([&] { events_.boolean(v); }); }
  bool number_integer(number_integer_t v) override { return pass([&] { events_.integer(v); }); }
  bool number_unsigned(number_unsigned_t v) override { return pass([&] { events_.unsignedInteger(v); }); }
  bool number_float(number_float_t v, const string_t&) override { return pass([&] { events_.floating(v); }); }
  bool string(string_t& v) override { return pass([&] { events_.string(repaired(v)); }); }
  bool binary(binary_t&) override { return true; }  // only the binary formats have it

  // The element counts are only known to the binary formats; JSON text always reports none.
  bool start_object(std::size_t) override { return open([this] { events_.beginObject(); }); }
  bool start_array(std::size_t) override { return open([this] { events_.beginArray(); }); }
  bool end_object() override { return close([this] { events_.endObject(); }); }
  bool end_array() override { return close([this] { events_.endArray(); }); }
  bool key(string_t& name) override { return pass([&] { events_.key(repaired(name)); }); }

  bool parse_error(std::size_t position, const std::string&, const Value::exception& ex) override {
    position_ = position;
    message_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  std::string& repaired(std::string& v) const {
    if (standIn_) repairStandIns(v, *standIn_);
    return v;
  }

  template <typename F>
  static bool pass(F&& deliver) {
    deliver();
    return true;
  }
  template <typename F>
  bool open(F&& deliver) {
    if (depth_ >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    deliver();
    return true;
  }
  template <typename F>
  bool close(F&& deliver) {
    --depth_;
    deliver();
    return true;
  }

  Events& events_;
  std::optional<char> standIn_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  std::size_t position_ = 0;
  std::string message_;
};

// Builds the document from the parse events. It makes the same tree nlohmann's own parse would:
// numbers keep the kind the lexer gives them (unsigned, signed or double), members keep their
// document order, and a repeated key keeps its first place with its last value.
//
// Strings and keys are copied out of the lexer's buffer, not moved: a moved string would take the
// buffer's doubling slack with it (up to twice its length, for every string of a large reply) and
// leave the lexer to grow a fresh buffer for the next one; a copy is sized exactly.
class DocumentBuilder final : public Events {
 public:
  explicit DocumentBuilder(Value& root) : root_(root) {}

  void null() override { place(nullptr); }
  void boolean(bool v) override { place(v); }
  void integer(int64_t v) override { place(v); }
  void unsignedInteger(uint64_t v) override { place(v); }
  void floating(double v) override { place(v); }
  void string(std::string& v) override { place(std::as_const(v)); }

  void beginObject() override { open(Value::value_t::object); }
  void beginArray() override { open(Value::value_t::array); }
  void endObject() override { close(); }
  void endArray() override { close(); }

  void key(std::string& name) override {
    auto& members = open_.back()->get_ref<Value::object_t&>();
    OpenObject& object = objects_.back();
    // Small objects are searched in place; a large one gets an index of its member positions, so
    // a reply with a million members costs a million lookups, not half a million squared.
    if (!object.index && members.size() >= kIndexFrom) {
      object.index.emplace(members.size() * 2, KeyHash{&members}, KeyEqual{&members});
      for (std::size_t i = 0; i < members.size(); ++i) object.index->insert(i);
    }
    if (object.index) {
      if (auto it = object.index->find(std::string_view(name)); it != object.index->end()) {
        member_ = &members.begin()[static_cast<std::ptrdiff_t>(*it)].second;
        return;
      }
      member_ = &members.emplace_back(std::as_const(name), nullptr).second;
      object.index->insert(members.size() - 1);
      return;
    }
    for (auto& member : members) {
      if (member.first == name) {
        member_ = &member.second;
        return;
      }
    }
    member_ = &members.emplace_back(std::as_const(name), nullptr).second;
  }

 private:
  // Places a value: the root, the next element of the open array, or the member whose key came
  // last. Returns where it went.
  template <typename T>
  Value* place(T&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<T>(v));
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      return &elements.emplace_back(std::forward<T>(v));
    }
    *member_ = Value(std::forward<T>(v));
    return member_;
  }

  void open(Value::value_t kind) {
    open_.push_back(place(kind));
    if (kind == Value::value_t::object) objects_.emplace_back();
  }

  void close() {
    if (open_.back()->is_object()) objects_.pop_back();
    open_.pop_back();
  }

  // Positions in an object's member list, hashed and compared by the member's key, and found by a
  // key that is not a member yet. Positions stay valid while the list grows; the keys' storage
  // does not (short keys live inside the elements, which move).
  // The member list is a vector whose operator[] takes a key, not a position.
  static std::string_view keyAt(const Value::object_t* members, std::size_t i) {
    return members->begin()[static_cast<std::ptrdiff_t>(i)].first;
  }
  struct KeyHash {
    using is_transparent = void;
    const Value::object_t* members;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    std::size_t operator()(std::size_t i) const { return (*this)(keyAt(members, i)); }
  };
  struct KeyEqual {
    using is_transparent = void;
    const Value::object_t* members;
    std::string_view keyOf(std::size_t i) const { return keyAt(members, i); }
    bool operator()(std::size_t a, std::size_t b) const { return keyOf(a) == keyOf(b); }
    bool operator()(std::string_view k, std::size_t i) const { return k == keyOf(i); }
    bool operator()(std::size_t i, std::string_view k) const { return keyOf(i) == k; }
  };
  struct OpenObject {
    std::optional<std::unordered_set<std::size_t, KeyHash, KeyEqual>> index;
  };
  static constexpr std::size_t kIndexFrom = 32;

  Value& root_;
  // The objects not yet closed, innermost last, with their member index once they have one.
  std::vector<OpenObject> objects_;
  // The objects and arrays not yet closed, innermost last. Each lives inside its parent's storage,
  // which does not move while it is open: its parent gains no new element until it is closed.
  std::vector<Value*> open_;
  Value* member_ = nullptr;
};

// One parse of text by nlohmann, with its error in the project's words; ranOut is set when the
// text ended before the value did.
Status parseText(std::string_view input, bool strict, Events& events, bool& ranOut, std::optional<char> standIn) {
  EventFeed feed(events, standIn);
  bool ok = false;
  ranOut = false;
  try {
    if (standIn) {
      ok = Value::sax_parse(StandInReader(input, 0, *standIn), StandInReader(input, input.size(), *standIn), &feed,
                            Value::input_format_t::json, strict);
    } else {
      ok = Value::sax_parse(input.begin(), input.end(), &feed, Value::input_format_t::json, strict);
    }
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (ok) return {};
  if (feed.tooDeep()) return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  // The lexer reports one past the end when the input ran out before the value was complete.
  if (feed.position() > input.size()) {
    ranOut = true;
    return fail("unexpected end of JSON input");
  }
  std::string_view msg = feed.message();
  if (!msg.empty() && msg.front() == '[') {
    const std::size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  if (msg.empty()) msg = "invalid JSON input";
  if (standIn) return fail("json: " + repairedMessage(std::string(msg), input, feed.position(), *standIn));
  return fail("json: " + std::string(msg));
}

// The position of the first NUL byte outside strings, or npos. A NUL inside a string is left to
// the parser, which refuses it as an unescaped control character.
std::size_t nulOutsideStrings(std::string_view text) {
  const std::size_t first = text.find('\0');
  if (first == std::string_view::npos) return first;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '\0') return i;
      inString = c == '"';
    } else if (c == '\\') {
      ++i;  // the escaped character, whatever it is, cannot end the string
    } else if (c == '"') {
      inString = false;
    } else if (c == '\0') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

Status parseRepaired(std::string_view input, bool strict, Events& events) {
  // Invalid bytes inside strings read as U+FFFD; outside strings they remain a syntax error.
  std::string repaired;
  std::optional<char> standIn;
  if (!validUTF8(input)) {
    standIn = standInFor(input);
    if (!standIn) {
      repaired = toValidUTF8(input);
      input = repaired;
    }
  }

  if (auto replaced = replaceLoneSurrogates(input)) {
    repaired = std::move(*replaced);
    input = repaired;
  }

  // nlohmann reads a leading EF byte as the start of a byte order mark and skips a whole one; a
  // JSON text starts with neither, and a repaired invalid byte (EF BF BD) would read as a bad mark.
  if (!input.empty() && (static_cast<unsigned char>(input.front()) == 0xEF || runeLength(input, 0) == 0)) {
    return fail("json: invalid character looking for beginning of value");
  }

  // nlohmann's lexer takes a NUL byte for the end of the input, so "{...}\0garbage" would pass as
  // a whole document. No JSON text holds a raw NUL: the text before it is judged on its own, and
  // the NUL is an error wherever a strict parse reaches it, and wherever the first value needs
  // more text.
  bool ranOut = false;
  const std::size_t nul = nulOutsideStrings(input);
  if (nul == std::string_view::npos) return parseText(input, strict, events, ranOut, standIn);
  auto before = parseText(input.substr(0, nul), strict, events, ranOut, standIn);
  if (before) {
    if (!strict) return before;
    return fail("json: invalid character '\\x00' after top-level value");
  }
  if (!ranOut) return before;  // an error ahead of the NUL, as the whole text gives it
  const bool nothingYet = input.substr(0, nul).find_first_not_of(" \t\r\n") == std::string_view::npos;
  return fail(nothingYet ? "json: invalid character '\\x00' looking for beginning of value"
                         : "json: invalid character '\\x00' before the end of the value");
}

Result<Value> parse(std::string_view input, bool strict) {
  Value root;
  DocumentBuilder builder(root);
  if (auto s = parseRepaired(input, strict, builder); !s) return fail(s.error());
  return root;
}

const Field* matchField(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.key == name) return &f;
  }
  for (const Field& f : fields) {
    if (foldedEqual(name, f.key)) return &f;
  }
  return nullptr;
}

Error typeError(const Value& v, std::string_view key, std::string_view type) {
  std::string msg = "json: cannot decode ";
  msg += kindName(v);
  if (v.is_number_float()) {
    msg += " " + formatDouble(v.get<double>());
  } else if (v.is_number()) {
    msg += " " + v.dump();
  }
  msg += " into field \"";
  msg += key;
  msg += "\" of type ";
  msg += type;
  return Error(std::move(msg));
}

}  // namespace

Result<Value> parseFirst(std::string_view text) { return parse(text, false); }

Result<Value> parseOnly(std::string_view text) { return parse(text, true); }

Status parseEvents(std::string_view text, bool strict, Events& events) { return parseRepaired(text, strict, events); }

bool foldedEqual(std::string_view name, std::string_view field) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (const char want : field) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      c = 'k';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      c = 's';
      i += 2;
    } else {
      c = lower(c);
      ++i;
    }
    if (c != lower(want)) return false;
  }
  return i == name.size();
}

// ---- binding ----

Status decodeObject(const Value& doc, std::string_view typeName, std::span<const Field> fields) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return fail("json: cannot decode " + std::string(kindName(doc)) + " into " + std::string(typeName));
  }
  // A member of the wrong type does not stop the others from being assigned; the first such error
  // is the result.
  std::optional<Error> first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Field* f = matchField(fields, it.key());
    if (f == nullptr || !f->assign || it.value().is_null()) continue;
    if (Status s = f->assign(it.value()); !s && !first) first = s.error();
  }
  if (first) return fail(std::move(*first));
  return {};
}

Field textField(std::string_view key, std::string& out) {
  return {key, [key = std::string(key), &out](const Value& v) -> Status {
            if (!v.is_string()) return fail(typeError(v, key, "string"));
            out = v.get<std::string>();
            return {};
          }};
}

Field int64Field(std::string_view key, int64_t& out) {
  return {key, [key = std::string(key), &out](const Value& v) -> Status {
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<int64_t>();
              return {};
            }
            if (v.is_number_unsigned() &&
                v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              out = static_cast<int64_t>(v.get<uint64_t>());
              return {};
            }
            return fail(typeError(v, key, "int64"));
          }};
}

Field uint64Field(std::string_view key, uint64_t& out) {
  return {key, [key = std::string(key), &out](const Value& v) -> Status {
            if (v.is_number_unsigned()) {
              out = v.get<uint64_t>();
              return {};
            }
            if (v.is_number_integer() && v.get<int64_t>() >= 0) {
              out = static_cast<uint64_t>(v.get<int64_t>());
              return {};
            }
            return fail(typeError(v, key, "uint64"));
          }};
}

Field doubleField(std::string_view key, double& out) {
  return {key, [key = std::string(key), &out](const Value& v) -> Status {
            if (!v.is_number()) return fail(typeError(v, key, "double"));
            out = v.get<double>();
            return {};
          }};
}

Field boolField(std::string_view key, bool& out) {
  return {key, [key = std::string(key), &out](const Value& v) -> Status {
            if (!v.is_boolean()) return fail(typeError(v, key, "bool"));
            out = v.get<bool>();
            return {};
          }};
}

std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::object: return "object";
    case Value::value_t::array:
    case Value::value_t::binary: return "array";
    case Value::value_t::boolean: return "bool";
    default: return "null";
  }
}

Dynamic toDynamic(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::array: {
      Dynamic out = Dynamic::array();
      for (const auto& e : v) out.push_back(toDynamic(e));
      return out;
    }
    case Value::value_t::object: {
      Dynamic out = Dynamic::object();
      // A repeated key keeps its last value.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = toDynamic(it.value());
      return out;
    }
    default: return nullptr;
  }
}

}  // namespace vantorel::json
