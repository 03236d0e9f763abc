// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// Removes white space at both ends: ASCII white space and the Unicode space characters.
std::string_view trimSpace(std::string_view s);

// Text in double quotes with backslash escapes for quotes, backslashes and characters that cannot
// be printed, as error messages quote outside input ("%q").
std::string quote(std::string_view s);

}  // namespace vantorel
