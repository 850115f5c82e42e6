// Unicode character classes that Python's text rules rely on, as sorted,
// disjoint code-point ranges.
//
// The ranges live in unicode_data.cpp, which script/gen-unicode-table
// generates from Python's unicodedata; that file's header names the Unicode
// version it follows.  pystr.hpp holds the lookups built on them, except the
// decimal-digit value, which is looked up here.  The same file holds the case
// mappings of str.upper() and str.lower().
#pragma once

#include <algorithm>
#include <cstdint>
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

// The code points that are cased (lower case, upper case or title case) and
// those that are case-ignorable, the two classes str.lower() looks at around
// a capital sigma to tell a word-final one (which becomes U+03C2) from any
// other (U+03C3).
extern const std::span<const CodePointRange> CASED_RANGES;
extern const std::span<const CodePointRange> CASE_IGNORABLE_RANGES;

// A run of code points whose upper (or lower) case is one code point at a
// fixed distance: first, first + stride, first + 2 * stride, ... up to last
// map to the code point plus delta.  The stride is 1, or 2 for the runs of
// alternating capital and small letters; the code points a run of stride 2
// steps over have no mapping of that kind.  Runs are sorted and disjoint.
struct CaseDelta {
  char32_t first;
  char32_t last;  // inclusive
  std::uint32_t stride;
  std::int32_t delta;
};
// A code point whose upper (or lower) case is two or three code points
// (special casing: U+00DF gives "SS"); unused places hold 0.  Sorted.
struct CaseSpecial {
  char32_t cp;
  char32_t to[3];
};
// str.upper() and str.lower() of each single code point, capital sigma's
// context aside: a code point in no table maps to itself.  A code point is
// never in both tables of one direction.
extern const std::span<const CaseDelta> UPPER_DELTAS;
extern const std::span<const CaseSpecial> UPPER_SPECIALS;
extern const std::span<const CaseDelta> LOWER_DELTAS;
extern const std::span<const CaseSpecial> LOWER_SPECIALS;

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
