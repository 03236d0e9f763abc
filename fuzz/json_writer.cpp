// Fuzzes the JSON writer: values parsed from the input are written and read back, the input's
// bytes are written as one string, and its bytes taken eight at a time are written as doubles.
//
// Properties beyond not crashing: what the writer writes for a value parses back to the same value
// (integers exactly, doubles to the same double), compact and indented alike, and the two forms
// differ only in white space; a string reads back as the input with invalid UTF-8 replaced by
// U+FFFD, and its written form is valid UTF-8 with no raw control character, "<", ">", "&",
// U+2028 or U+2029; a double's text reads back bit for bit, sign of zero included, and uses an
// exponent exactly when the magnitude is below 1e-6 or at least 1e21, with no leading zero in the
// exponent and no decimal point in a whole number.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "support.h"

using namespace vantorel;

namespace {

// The parsed tree as a writer's input, number kinds kept as parsed.
json::Dynamic toWriterInput(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::array: {
      json::Dynamic out = json::Dynamic::array();
      for (const auto& e : v) out.push_back(toWriterInput(e));
      return out;
    }
    case json::Value::value_t::object: {
      json::Dynamic out = json::Dynamic::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = toWriterInput(it.value());
      return out;
    }
    case json::Value::value_t::number_integer: return v.get<int64_t>();
    case json::Value::value_t::number_unsigned: return v.get<uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::boolean: return v.get<bool>();
    default: return nullptr;
  }
}

bool sameInteger(const json::Dynamic& a, const json::Dynamic& b) {
  const bool negA = !a.is_number_unsigned() && a.get<int64_t>() < 0;
  const bool negB = !b.is_number_unsigned() && b.get<int64_t>() < 0;
  if (negA != negB) return false;
  if (negA) return a.get<int64_t>() == b.get<int64_t>();
  const uint64_t ua = a.is_number_unsigned() ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
  const uint64_t ub = b.is_number_unsigned() ? b.get<uint64_t>() : static_cast<uint64_t>(b.get<int64_t>());
  return ua == ub;
}

// Equal as written values: integers must come back as the same integer, a double as any number
// with the same value (a whole double is written without a point and reads back as an integer).
bool same(const json::Dynamic& a, const json::Dynamic& b) {
  if (a.is_number_float()) return b.is_number() && b.get<double>() == a.get<double>();
  if (a.is_number_integer()) return b.is_number_integer() && sameInteger(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !same(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

// The text with white space outside string literals removed.
std::string squeeze(std::string_view text) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void checkValue(std::string_view input) {
  auto doc = json::parseFirst(input);
  if (!doc) return;
  const json::Dynamic value = toWriterInput(*doc);

  json::Writer compact, indented(2);
  compact.value(value);
  indented.value(value);
  for (const std::string* text : {&compact.str(), &indented.str()}) {
    auto back = json::parseOnly(*text);
    FUZZ_CHECK(back.has_value(), *text);
    FUZZ_CHECK(same(value, toWriterInput(*back)), *text);
  }
  FUZZ_CHECK(squeeze(indented.str()) == compact.str(), indented.str());
}

void checkString(std::string_view input) {
  json::Writer w;
  w.string(input);
  const std::string& text = w.str();
  FUZZ_CHECK(validUTF8(text), text);
  for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&', text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos, text);
  auto back = json::parseOnly(text);
  FUZZ_CHECK(back.has_value() && back->is_string(), text);
  FUZZ_CHECK(back->get<std::string>() == toValidUTF8(input), text);
}

void checkDouble(double d) {
  const std::string s = json::formatDouble(d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(s == "null", s);
    return;
  }
  const double back = std::strtod(s.c_str(), nullptr);
  FUZZ_CHECK(std::memcmp(&back, &d, sizeof d) == 0, s);
  const double mag = std::fabs(d);
  const bool exponent = s.find('e') != std::string::npos;
  FUZZ_CHECK(exponent == (d != 0 && (mag < 1e-6 || mag >= 1e21)), s);
  if (exponent) {
    const size_t e = s.find('e');
    FUZZ_CHECK((s[e + 1] == '+' || s[e + 1] == '-') && s[e + 2] != '0', s);
  } else if (std::trunc(d) == d) {
    FUZZ_CHECK(s.find('.') == std::string::npos, s);
  } else {
    FUZZ_CHECK(s.find('.') != std::string::npos && s.back() != '0', s);
  }
  // The writer's number is the same text.
  json::Writer w;
  w.number(d);
  FUZZ_CHECK(w.str() == s, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkValue(input);
  checkString(input);
  for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
    uint64_t bits;
    std::memcpy(&bits, data + i, 8);
    checkDouble(std::bit_cast<double>(bits));
  }
  return 0;
}
