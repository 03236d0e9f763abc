// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// Decodes the UTF-8 sequence at s[i] strictly (no overlong forms, surrogates, values above
// U+10FFFF or truncated sequences): the code point and its length, or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// Removes white space at both ends: ASCII white space and the Unicode space characters.
std::string_view trimSpace(std::string_view s);

// The lines of text with surrounding white space removed, blank ones left out, in order.
std::vector<std::string> nonEmptyLines(std::string_view text);

// Text in double quotes with backslash escapes for quotes, backslashes and characters that cannot
// be printed, as error messages quote outside input ("%q").
std::string quote(std::string_view s);

// The first 12 characters of a container id, or the whole id when shorter: the form Docker itself
// prints and the one messages and heartbeats use.
std::string shortID(std::string_view id);

}  // namespace vantorel
