// The JSON wire form: the byte-exact writer, UTF-8 repair, parsing and binding members to fields.
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "common/text.h"

namespace vantorel::json {

namespace {

// Deeper documents are refused. nlohmann parses without recursion, but every walk over the tree
// (copies, dumps, toDynamic, Writer::value) recurses, and it must fit a thread's stack even in a
// sanitizer build; real replies and payloads nest a few levels.
constexpr std::size_t kMaxDepth = 1000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
std::size_t runeLength(std::string_view s, std::size_t i) {
  const auto [rune, n] = decodeRune(s, i);
  return rune < 0 ? 0 : n;
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendHexEscape(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

// ---- writing ----

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so the text is safe to embed in HTML.
        case '<':
        case '>':
        case '&': appendHexEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendHexEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = runeLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string formatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // The shortest digits come from the scientific form; the plain form is built from them, because
  // to_chars' own fixed form prints large values with all their exact digits rather than zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);

  const double mag = std::fabs(v);
  if (mag < 1e-6 || mag >= 1e21) {
    std::string s(sci);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  const int intDigits = exp + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-intDigits), '0');
    out += digits;
  } else if (intDigits >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(intDigits - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(intDigits));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(intDigits));
  }
  return out;
}

std::string formatTime(Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);  // floor, so instants before 1970 land on the right day
  const year_month_day ymd{day};
  const int64_t ns = (t - day).count();
  const int64_t secs = ns / 1'000'000'000;
  const int64_t frac = ns % 1'000'000'000;

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view f(buf, static_cast<std::size_t>(n));
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out.push_back('Z');
  return out;
}

void Writer::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

Writer& Writer::endObject() {
  bool empty = true;
  if (!stack_.empty()) {
    empty = stack_.back().empty;
    stack_.pop_back();
  }
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

Writer& Writer::endArray() {
  bool empty = true;
  if (!stack_.empty()) {
    empty = stack_.back().empty;
    stack_.pop_back();
  }
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (!stack_.empty()) {
    Level& level = stack_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    newline();
  }
  appendString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::number(double v) {
  beforeValue();
  out_ += formatDouble(v);  // "null" for a non-finite value
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::time(Time t) {
  beforeValue();
  appendString(out_, formatTime(t));
  return *this;
}

Writer& Writer::value(const Dynamic& v) {
  switch (v.type()) {
    case Dynamic::value_t::boolean: return boolean(v.get<bool>());
    case Dynamic::value_t::string: return string(v.get_ref<const std::string&>());
    case Dynamic::value_t::number_integer: return integer(v.get<int64_t>());
    case Dynamic::value_t::number_unsigned: return unsignedInteger(v.get<uint64_t>());
    case Dynamic::value_t::number_float: return number(v.get<double>());
    case Dynamic::value_t::array:
      beginArray();
      for (const auto& e : v) value(e);
      return endArray();
    case Dynamic::value_t::object:
      // The map is ordered by key bytes already.
      beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return endObject();
    default: return null();  // null, and kinds a payload never holds
  }
}

// ---- UTF-8 ----

bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = runeLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = runeLength(text, i);
    if (n == 0) {
      out += kReplacement;  // one per invalid byte, as a decoder reads them
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- parsing ----

namespace {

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

// nlohmann's DOM builder with a nesting limit and the parse error kept instead of thrown.
class BoundedDomParser {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit BoundedDomParser(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    position_ = position;
    message_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  std::size_t position_ = 0;
  std::string message_;
};

Result<Value> parse(std::string_view input, bool strict) {
  // Invalid bytes inside strings read as U+FFFD; outside strings they remain a syntax error.
  std::string repaired;
  if (!validUTF8(input)) {
    repaired = toValidUTF8(input);
    input = repaired;
  }

  std::string unpaired;
  if (auto replaced = replaceLoneSurrogates(input)) {
    unpaired = std::move(*replaced);
    input = unpaired;
  }

  // nlohmann reads a leading EF byte as the start of a byte order mark and skips a whole one; a
  // JSON text starts with neither, and a repaired invalid byte (EF BF BD) would read as a bad mark.
  if (!input.empty() && static_cast<unsigned char>(input.front()) == 0xEF) {
    return fail("json: invalid character looking for beginning of value");
  }

  Value root;
  BoundedDomParser sax(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(input.begin(), input.end(), &sax, nlohmann::detail::input_format_t::json,
                          strict);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (ok) return root;
  if (sax.tooDeep()) return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  // The lexer reports one past the end when the input ran out before the value was complete.
  if (sax.position() > input.size()) return fail("unexpected end of JSON input");
  std::string_view msg = sax.message();
  if (!msg.empty() && msg.front() == '[') {
    const std::size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  if (msg.empty()) msg = "invalid JSON input";
  return fail("json: " + std::string(msg));
}

// Case folding for member names: ASCII letters, plus the two non-ASCII characters that fold to
// ASCII letters (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

const Field* matchField(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.key == name) return &f;
  }
  const std::string folded = foldName(name);
  for (const Field& f : fields) {
    if (foldName(f.key) == folded) return &f;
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

// ---- binding ----

Status decodeObject(const Value& doc, std::string_view typeName, std::span<const Field> fields) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return fail("json: cannot decode " + std::string(kindName(doc)) + " into " + std::string(typeName));
  }
  // Like a lenient decoder, a member of the wrong type does not stop the others from being
  // assigned; the first such error is the result.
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
