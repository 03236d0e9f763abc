// The compiled domain pattern itself, for the site-route code and its test: everything else checks
// domains through validDomain and never sees the regular-expression library.
#pragma once

#include <re2/re2.h>

namespace vantorel {

// Dot-separated labels of ASCII letters, digits and inner hyphens, ending in a label of 2 to 63
// letters; compiled once and only read afterwards.
const RE2& domainPattern();

}  // namespace vantorel
