// The byte-exact JSON writer.
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vantorel::json {

namespace {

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

// Printable ASCII that JSON and HTML leave as it is.
constexpr bool needsNoEscape(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters that stand for themselves goes in at once: keys and most values are
    // nothing else.
    std::size_t plain = i;
    while (plain < text.size() && needsNoEscape(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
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
        // The other control characters; everything else below 0x80 went in with its run above.
        default: appendHexEscape(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t n = runeLength(text, i);
    if (n == 0) {
      out += kReplacementCharacter;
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

Writer& Writer::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  stack_.emplace_back();
  return *this;
}

Writer& Writer::close(char bracket) {
  bool empty = true;
  if (!stack_.empty()) {
    empty = stack_.back().empty;
    stack_.pop_back();
  }
  if (!empty) newline();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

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

}  // namespace vantorel::json
