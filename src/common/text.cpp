// Text helpers shared by every module: UTF-8 decoding and repair, trimming, quoting.
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vantorel {

std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {-1, 1};
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return {-1, 1};
  int32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if (k > 1 && (b(k) < 0x80 || b(k) > 0xBF)) return {-1, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, n};
}

size_t runeLength(std::string_view s, size_t i) {
  const auto [rune, n] = decodeRune(s, i);
  return rune < 0 ? 0 : n;
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = runeLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  // Sized exactly first: a text of invalid bytes triples, and growing to that by doubling would
  // hold the old and the new buffer at once.
  size_t invalid = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = runeLength(text, i);
    invalid += n == 0 ? 1 : 0;
    i += n == 0 ? 1 : n;
  }
  std::string out;
  out.reserve(text.size() + invalid * (kReplacementCharacter.size() - 1));
  for (size_t i = 0; i < text.size();) {
    const size_t n = runeLength(text, i);
    if (n == 0) {
      out += kReplacementCharacter;  // one per invalid byte, as a decoder reads them
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable, approximately (no full Unicode category tables): everything but control characters,
// the soft hyphen, the Unicode separators other than the plain space, and invalid bytes.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;
  return r == ' ' || !isSpaceRune(r);
}

}  // namespace

std::string_view trimASCII(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = decodeRune(s, start);
    if (r < 0 || !isSpaceRune(r)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: the multi-byte spaces all end in a continuation byte, so step back to a lead byte.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, n] = decodeRune(s, i);
    if (r < 0 || i + n != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    char buf[16];
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may end in padding: "x===" is no encoding, "xy==" and "xyz=" are.
    size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const size_t v = kBase64.find(text[i + k]);
      if (v == std::string_view::npos) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // The bits that padding leaves over must be zero, so that every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    for (size_t k = 0; k < 3 - padding; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace vantorel
