// Text helpers shared by every module: strict UTF-8 decoding and repair, and the forms (white
// space trimming, quoting) that messages and the wire form rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// Decodes the UTF-8 sequence at s[i] strictly (no overlong forms, surrogates, values above
// U+10FFFF or truncated sequences): the code point and its length, or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
size_t runeLength(std::string_view s, size_t i);

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what an invalid byte reads as.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when text is valid UTF-8.
bool validUTF8(std::string_view text);
// Text with every invalid UTF-8 sequence replaced by U+FFFD, one per invalid byte.
std::string toValidUTF8(std::string_view text);

// Removes white space at both ends: ASCII white space and the Unicode space characters.
std::string_view trimSpace(std::string_view s);
// Removes ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) at
// both ends: for the kernel's text files and HTTP header lines.
std::string_view trimASCII(std::string_view s);

// The lines of text with surrounding white space removed, blank ones left out, in order.
std::vector<std::string> nonEmptyLines(std::string_view text);

// Text in double quotes with backslash escapes for quotes, backslashes and characters that cannot
// be printed (\a \b \f \n \r \t \v for those controls, \xHH for other ASCII controls and invalid
// bytes, \uHHHH or \UHHHHHHHH above ASCII): the form in which error messages quote outside input.
std::string quote(std::string_view s);

// The first 12 characters of a container id, or the whole id when shorter: the form Docker itself
// prints and the one messages and heartbeats use.
std::string shortID(std::string_view id);

// Bytes as standard base64 with padding (RFC 4648), for files that keep arbitrary bytes inside JSON
// text, whose strings must be valid UTF-8.
std::string base64Encode(std::string_view bytes);
// The bytes of padded standard base64; nullopt for anything else (a wrong length, a character
// outside the alphabet, padding out of place, bits set past the last byte).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vantorel
