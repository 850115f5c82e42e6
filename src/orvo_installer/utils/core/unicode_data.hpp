// Unicode character classes that Python's text rules rely on, as sorted,
// disjoint code-point ranges.
//
// The ranges live in unicode_data.cpp, which script/gen-unicode-table
// generates from Python's unicodedata; that file's header names the Unicode
// version it follows.  pystr.hpp holds the lookups built on them.
#pragma once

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

}  // namespace orvo_installer::utils::core::unicode_data
