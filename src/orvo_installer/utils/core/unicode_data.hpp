// Unicode character classes that Python's text rules rely on, as sorted,
// disjoint code-point ranges.
//
// The ranges live in unicode_data.cpp, which script/gen-unicode-table
// generates from Python's unicodedata; that file's header names the Unicode
// version it follows.  pystr.hpp holds the lookups built on them, except the
// decimal-digit value, which is looked up here.
#pragma once

#include <algorithm>
#include <iterator>
#include <span>

namespace orvo_installer::utils::core::unicode_data {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// The code points that str.isprintable() rejects.
extern const std::span<const CodePointRange> NOT_PRINTABLE_RANGES;
// The code points that \w matches in a text pattern of Python's re.
extern const std::span<const CodePointRange> WORD_RANGES;
// The code points that \d matches in a text pattern of Python's re (the
// decimal digits, category Nd).  Each range is made of whole runs of ten
// consecutive digits with the values 0 to 9.
extern const std::span<const CodePointRange> DECIMAL_DIGIT_RANGES;

// The value that int() gives a decimal digit of any script (0 to 9), or -1
// for a code point that \d does not match.
inline int decimal_digit_value(char32_t c) {
  const auto ranges = DECIMAL_DIGIT_RANGES;
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const CodePointRange& r) { return v < r.first; });
  if (it == ranges.begin() || c > std::prev(it)->last) return -1;
  return static_cast<int>((c - std::prev(it)->first) % 10);
}

}  // namespace orvo_installer::utils::core::unicode_data
