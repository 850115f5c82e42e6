/*
 * Splits, strips, re-cases, parses, formats and quotes UTF-8 text held as plain bytes, and tidies
 * paths as text. Functions that care about code points step through their input with
 * decode_utf8_at, whose length is at least one and stops at the end of the text, so their loops
 * finish and malformed bytes pass through as units of their own. append_utf8 is the way back from
 * code points to bytes, and the character classes and case mappings come from binary searches in
 * the unicode_data tables. Larger functions build on smaller ones: the number parsers start with
 * strip, normpath with split and join, abspath with current_directory. Nothing is remembered
 * between calls; strip_view and for_each_line hand out views into the caller's text, so that text
 * must outlive them.
 */
#include "orvo_installer/utils/core/pystr.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/unicode_data.hpp"

namespace orvo_installer::utils::core {

// The lead byte gives the number of continuation bytes and the top bits of cp; each continuation
// byte then adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC and len is 3. The caller
// must pass i < s.size(), since the first byte is read unchecked.
Utf8Unit decode_utf8_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  // The bounds for the second byte are narrower after four lead bytes: E0 and F0 raise lo to shut
  // out overlong forms, ED lowers hi to shut out surrogates, and F4 lowers hi to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached by a stray continuation byte and by C0, C1 and F5 to FF, which can't begin a
    // sequence. Taking one byte lets the caller try again at the next.
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Here k counts the bytes accepted so far, so a sequence cut off by the end of the text takes
    // exactly what is left.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    unsigned char t = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80;
    unsigned char h = (k == 1) ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a code point of its own: in E2 82 41 the
    // first two bytes form one invalid unit and the 41 is then read as "A".
    if (t < l || t > h) return {0xFFFD, k, false};
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, need + 1, true};
}

namespace {

// The inverse of decode_utf8_at: the size of cp picks one to four bytes, the lead byte takes the
// top bits and each later byte takes six more. U+20AC comes out as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Byte length of the white-space code point at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  Utf8Unit d = decode_utf8_at(s, i);
  return (d.valid && is_space_code_point(d.cp)) ? d.len : 0;
}

// Byte length of the white-space code point that ends just before end, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes to find the lead byte. For U+3000 (E3 80 80)
  // lengths 1 and 2 are passed over and length 3 decodes.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80 && len < 4) continue;  // continuation byte
    Utf8Unit d = decode_utf8_at(s, start);
    // The decoded length must reach exactly to end. In a space followed by a stray 0x80, the space
    // decodes with length 1 while len is 2, so the stray byte is not stripped along with it.
    if (d.valid && d.len == len && is_space_code_point(d.cp)) return len;
    return 0;
  }
  return 0;
}

bool in_chars(const std::u32string& chars, char32_t c) {
  return chars.find(c) != std::u32string::npos;
}

// The ranges must be sorted by first and must not overlap. upper_bound finds the first range
// starting after c, so the one before it is the sole candidate, and its last is inclusive.
bool in_ranges(std::span<const unicode_data::CodePointRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const unicode_data::CodePointRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above the largest base parse_int accepts, 36, so its d >= base test also turns away
  // characters that are no digit at all.
  return 99;
}

}  // namespace

bool is_space_code_point(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case 0x0B: case 0x0C: case U'\r':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run U+2000 to U+200A is tested as a range; U+200B, the zero-width space, lies just
      // outside and does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_printable_code_point(char32_t c) { return !in_ranges(unicode_data::NOT_PRINTABLE_RANGES, c); }

bool is_word_code_point(char32_t c) { return in_ranges(unicode_data::WORD_RANGES, c); }

// Alternates between skipping white space and collecting a field. Invalid bytes are not white
// space, so they stay inside their field. Empty or all-blank text gives an empty vector.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t sp;
    while (i < s.size() && (sp = space_at(s, i)) > 0) i += sp;
    // Trailing white space ends here; without this check it would add an empty last field.
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) i += decode_utf8_at(s, i).len;
    parts.emplace_back(s.substr(start, i - start));
  }
  return parts;
}

// The text after the last split is appended even when empty, so n splits give n + 1 fields: "a,,b"
// gives "a", "" and "b", and empty text gives one empty field. With maxsplit 1, "a,b,c" gives "a"
// and "b,c". A negative maxsplit means no limit, and an empty sep hands over to the white-space
// split, which ignores maxsplit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  std::vector<std::string> parts;
  if (sep.empty()) return split(s);
  std::size_t start = 0;
  int done = 0;
  while (maxsplit < 0 || done < maxsplit) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
    ++done;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

// Collects the fields from the right and reverses them at the end. "a/b/c" with maxsplit 1 finds
// the slash at 3, stores "c", sets end to 3 and then stores "a/b".
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) return split(s);
  std::vector<std::string> rev;
  std::size_t end = s.size();
  int done = 0;
  while (maxsplit < 0 || done < maxsplit) {
    // Keeps end - sep.size() below from wrapping around, as both are unsigned.
    if (end < sep.size()) break;
    // The limit makes a match finish at or before end, so it can't overlap a separator already
    // used.
    std::size_t pos = s.rfind(sep, end - sep.size());
    if (pos == std::string_view::npos) break;
    rev.emplace_back(s.substr(pos + sep.size(), end - pos - sep.size()));
    end = pos;
    ++done;
  }
  rev.emplace_back(s.substr(0, end));
  return {rev.rbegin(), rev.rend()};
}

namespace {

std::string_view lstrip_view(std::string_view s) {
  std::size_t i = 0, sp;
  while (i < s.size() && (sp = space_at(s, i)) > 0) i += sp;
  return s.substr(i);
}

std::string_view rstrip_view(std::string_view s) {
  std::size_t end = s.size(), sp;
  while (end > 0 && (sp = space_before(s, end)) > 0) end -= sp;
  return s.substr(0, end);
}

}  // namespace

std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string_view strip_view(std::string_view s) { return lstrip_view(rstrip_view(s)); }

std::string lstrip(std::string_view s, std::string_view chars) {
  std::u32string cs = utf8_to_u32(chars);
  std::u32string t = utf8_to_u32(s);
  std::size_t i = 0;
  while (i < t.size() && in_chars(cs, t[i])) ++i;
  if (i == 0) return std::string(s);
  // Re-encode from the byte offset of code point i to keep invalid bytes as they are.
  std::size_t byte = 0;
  // t holds one entry per decode step, so i steps of the same decoder lead to the matching byte
  // offset. Stripping "é" from "éa" gives i = 1 and byte = 2.
  for (std::size_t k = 0; k < i; ++k) byte += decode_utf8_at(s, byte).len;
  return std::string(s.substr(byte));
}

std::string rstrip(std::string_view s, std::string_view chars) {
  std::u32string cs = utf8_to_u32(chars);
  // Code-point starts are gathered from the front, because with malformed bytes a backward walk
  // could disagree with the decoder about where units begin.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8_at(s, i).len) starts.push_back(i);
  std::size_t keep = starts.size();
  while (keep > 0) {
    Utf8Unit d = decode_utf8_at(s, starts[keep - 1]);
    if (!d.valid || !in_chars(cs, d.cp)) break;
    --keep;
  }
  // starts[keep] is the first stripped code point. It does not exist when nothing was stripped,
  // which includes empty text, hence the separate case. "ab//" without "/" ends with keep = 2 and
  // end = 2.
  std::size_t end = keep == starts.size() ? s.size() : starts[keep];
  return std::string(s.substr(0, end));
}

std::string strip(std::string_view s, std::string_view chars) {
  return lstrip(rstrip(s, chars), chars);
}

// start marks the beginning of the current line and i the scan position. For "a\r\nb" the break at
// 1 is two bytes long, so fn gets "a", start becomes 3 and the rest, "b", is passed after the
// loop. Two breaks in a row yield an empty line between them.
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& fn, bool keepends) {
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    Utf8Unit d = decode_utf8_at(s, i);
    std::size_t brk = 0;
    // The validity test matters for U+0085, which counts as a break in its encoded form C2 85,
    // while a lone 0x85 byte is ordinary line content.
    if (d.valid) {
      switch (d.cp) {
        case U'\r':
          // A carriage return and the line feed after it form one break; counting them apart would
          // yield an extra empty line.
          brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
          break;
        case U'\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
          brk = d.len;
          break;
        default:
          break;
      }
    }
    if (brk > 0) {
      fn(s.substr(start, (keepends ? i + brk : i) - start));
      i += brk;
      start = i;
    } else {
      i += d.len;
    }
  }
  if (start < s.size()) fn(s.substr(start));
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  // Each view is copied into its own string, so the result does not depend on s staying alive.
  for_each_line(s, [&lines](std::string_view line) { lines.emplace_back(line); }, keepends);
  return lines;
}

namespace {

// Appends the case of c that the tables give: its run's distance, its
// special form, or c itself.
void append_case(std::string& out, char32_t c, std::span<const unicode_data::CaseDelta> deltas,
                 std::span<const unicode_data::CaseSpecial> specials) {
  auto run = std::upper_bound(deltas.begin(), deltas.end(), c,
                              [](char32_t v, const unicode_data::CaseDelta& d) { return v < d.first; });
  if (run != deltas.begin()) {
    const unicode_data::CaseDelta& d = *std::prev(run);
    // A run covers every stride-th code point from first to last. With first 0x100 and stride 2,
    // 0x102 belongs to it and 0x101 does not; the latter goes on to the specials.
    if (c <= d.last && (c - d.first) % d.stride == 0) {
      // The sum is signed and 64 bits wide because delta can point downwards as well as upwards.
      append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(c) + d.delta));
      return;
    }
  }
  auto special = std::lower_bound(specials.begin(), specials.end(), c,
                                  [](const unicode_data::CaseSpecial& sp, char32_t v) { return sp.cp < v; });
  if (special != specials.end() && special->cp == c) {
    // Zero entries in to are unused slots, so a mapping may be shorter than the array.
    for (char32_t t : special->to)
      if (t != 0) append_utf8(out, t);
    return;
  }
  append_utf8(out, c);
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;

bool is_case_ignorable(const Utf8Unit& u) { return u.valid && in_ranges(unicode_data::CASE_IGNORABLE_RANGES, u.cp); }
bool is_cased(const Utf8Unit& u) { return u.valid && in_ranges(unicode_data::CASED_RANGES, u.cp); }

// The capital sigma that ends just before pos, after a cased letter, is
// word-final unless a cased letter follows it, case-ignorable code points
// between them not counting.  Bytes that are not valid UTF-8 count as a
// code point that is neither.
bool no_cased_letter_follows(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    Utf8Unit u = decode_utf8_at(s, pos);
    if (!is_case_ignorable(u)) return !is_cased(u);
    pos += u.len;
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  // CE A3 is the encoded capital sigma. Without it the cased-letter tracking has no use, and its
  // table searches are skipped.
  const bool has_sigma = s.find("\xCE\xA3") != std::string_view::npos;
  std::string r;
  r.reserve(s.size());
  bool after_cased = false;  // the last code point not case-ignorable was cased
  for (std::size_t i = 0; i < s.size();) {
    Utf8Unit u = decode_utf8_at(s, i);
    if (!u.valid) {
      r.append(s.substr(i, u.len));
    } else if (u.cp < 0x80) {
      r.push_back(static_cast<char>(u.cp >= 'A' && u.cp <= 'Z' ? u.cp - 'A' + 'a' : u.cp));
    } else if (u.cp == CAPITAL_SIGMA) {
      // Final form needs both a cased letter before and none after. A sigma standing alone becomes
      // U+03C3, since after_cased starts out false.
      const bool final = after_cased && no_cased_letter_follows(s, i + u.len);
      append_utf8(r, final ? 0x03C2 : 0x03C3);
    } else {
      append_case(r, u.cp, unicode_data::LOWER_DELTAS, unicode_data::LOWER_SPECIALS);
    }
    // Updated after the output so that a sigma is judged by what precedes it, not by itself.
    // Case-ignorable code points leave the flag as it was.
    if (has_sigma && !is_case_ignorable(u)) after_cased = is_cased(u);
    i += u.len;
  }
  return r;
}

// Unlike lower, it needs no context: each code point is mapped on its own. The reserve is just a
// first guess, as a mapping may be longer than its source.
std::string upper(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Unit u = decode_utf8_at(s, i);
    if (!u.valid) {
      r.append(s.substr(i, u.len));
    } else if (u.cp < 0x80) {
      r.push_back(static_cast<char>(u.cp >= 'a' && u.cp <= 'z' ? u.cp - 'a' + 'A' : u.cp));
    } else {
      append_case(r, u.cp, unicode_data::UPPER_DELTAS, unicode_data::UPPER_SPECIALS);
    }
    i += u.len;
  }
  return r;
}

// Bytes of multi-byte sequences are 0x80 or above and so never match A to Z. Offsets in the result
// are therefore valid in s as well.
std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string ascii_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// An empty needle is found in any haystack, even an empty one.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Searches s and never the result, so new_text may itself contain old_text; shell_quote depends on
// this when it replaces a quote with text that holds quotes.
std::string replace_all(std::string_view s, std::string_view old_text, std::string_view new_text) {
  // An empty old_text would match at start without moving it on, and the loop would not end.
  if (old_text.empty()) return std::string(s);
  std::string r;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(old_text, start);
    if (pos == std::string_view::npos) break;
    r.append(s.substr(start, pos - start));
    r.append(new_text);
    start = pos + old_text.size();
  }
  r.append(s.substr(start));
  return r;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) r.append(sep);
    r.append(parts[i]);
  }
  return r;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<long long> parse_int(std::string_view text, int base) {
  std::string s = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  auto prefix_base = [&](std::size_t at) -> int {
    if (at + 1 >= s.size() || s[at] != '0') return 0;
    // Setting bit 0x20 folds the letter to lower case, so "0X" works like "0x".
    char p = static_cast<char>(s[at + 1] | 0x20);
    if (p == 'x') return 16;
    if (p == 'o') return 8;
    if (p == 'b') return 2;
    return 0;
  };
  int pb = prefix_base(i);
  if (base == 0) {
    if (pb) {
      base = pb;
      i += 2;
    } else {
      base = 10;
      // base 0 rejects leading zeros in non-zero decimals ("010")
      std::size_t k = i;
      // Underscores do not spoil all_zero, so "0", "00" and "0_0" go on to the digit loop and give
      // 0.
      bool all_zero = true, leading_zero = k < s.size() && s[k] == '0';
      for (; k < s.size(); ++k)
        if (s[k] != '0' && s[k] != '_') all_zero = false;
      if (leading_zero && !all_zero) return std::nullopt;
    }
  } else if (pb == base && base != 10) {
    i += 2;
    if (i < s.size() && s[i] == '_') ++i;  // int("0x_1f", 16) is allowed
  }
  // Checked once base 0 has been resolved. It also keeps the division in the overflow test away
  // from zero.
  if (base < 2 || base > 36) return std::nullopt;
  // Catches blank text, a sign alone and a prefix alone, such as "0x".
  if (i >= s.size()) return std::nullopt;
  unsigned long long value = 0;
  bool prev_digit = false;
  // The negative side reaches one further, so the digits are gathered as an unsigned magnitude and
  // the sign is applied last.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL
                                            : static_cast<unsigned long long>(LLONG_MAX);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // prev_digit is false at the start and after an underscore, which rules out "_1" and "1__0";
      // the second test rules out "1_".
      if (!prev_digit || i + 1 >= s.size()) return std::nullopt;
      prev_digit = false;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tests value * base + d <= limit without computing a product that could wrap. In base 10 with
    // value 922337203685477580, the digit 7 gives a quotient equal to value and passes, while 8
    // gives one less and is refused.
    if (value > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base))
      return std::nullopt;
    value = value * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;
  if (negative) {
    // This magnitude does not fit in long long, so it can't be converted and then negated like the
    // others.
    if (value == static_cast<unsigned long long>(LLONG_MAX) + 1ULL) return LLONG_MIN;
    return -static_cast<long long>(value);
  }
  return static_cast<long long>(value);
}

// Checks the syntax itself and builds a copy without underscores for strtod, which on its own
// would also take hexadecimal floats and stop quietly at trailing text. "1_000.5" is cleaned to
// "1000.5".
std::optional<double> parse_float(std::string_view text) {
  std::string s = strip(text);
  if (s.empty()) return std::nullopt;
  std::string cleaned;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') cleaned.push_back(s[i++]);
  std::string rest = ascii_lower(s.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    cleaned += rest;
    return std::strtod(cleaned.c_str(), nullptr);
  }
  bool digit_before = false, seen_dot = false, seen_exp = false, any_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      cleaned.push_back(c);
      digit_before = true;
      any_digit = true;
    } else if (c == '_') {
      // The underscore is dropped but must stand between two digits. digit_before stays true
      // across it, so looking at the next character is what refuses "1__0".
      if (!digit_before || i + 1 >= s.size() || !(s[i + 1] >= '0' && s[i + 1] <= '9')) return std::nullopt;
    } else if (c == '.' && !seen_dot && !seen_exp) {
      cleaned.push_back(c);
      seen_dot = true;
      digit_before = false;
    } else if ((c == 'e' || c == 'E') && !seen_exp && any_digit) {
      cleaned.push_back(c);
      seen_exp = true;
      digit_before = false;
      // Cleared so that the exponent needs digits of its own; "1e" and "1e+" then fail the check
      // after the loop.
      any_digit = false;
      // Takes the sign along with the e, as a sign anywhere else in the loop is an error.
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) cleaned.push_back(s[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // A number too large for double comes back from strtod as infinity, so "1e999" yields inf and
  // not nullopt.
  double v = std::strtod(cleaned.c_str(), &end);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same double.
  // The rest of the function just moves the point: 1234.5 arrives as "1.2345e+03" and is taken
  // apart into digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exp >= -4 && exp < 16) {
    // For 0.00012 exp is -4 and digits are "12", so three zeros go between the point and the
    // digits.
    if (exp < 0) return sign + "0." + std::string(std::size_t(-exp - 1), '0') + digits;
    const std::size_t int_len = std::size_t(exp) + 1;
    // Too few digits for the whole part are padded with zeros: 100.0 has digits "1" and int_len 3,
    // giving "100.0". With 1234.5, int_len is 4 and the next line cuts after "1234".
    if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  std::string exp_text = std::to_string(std::abs(exp));
  // The exponent has at least two digits, so 1.5e-7 is written "1.5e-07".
  if (exp_text.size() < 2) exp_text.insert(exp_text.begin(), '0');
  return sign + mantissa + "e" + (exp < 0 ? "-" : "+") + exp_text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy allows the read at any alignment, where a cast pointer would not.
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask picks the top bit of each byte, so zero means eight ASCII bytes, whatever the
      // byte order. Otherwise one code point is decoded below and the fast path is tried again
      // from there.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    Utf8Unit d = decode_utf8_at(bytes, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // The exact size first: a large capture is then held once more, never
  // twice more while a growing result moves.
  std::size_t size = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Unit d = decode_utf8_at(bytes, i);
    // U+FFFD takes three bytes in UTF-8, however many bytes it replaces: "a", FF, "b" needs 1 + 3
    // + 1 = 5. Both loops must step alike for the reserved size to be exact.
    size += d.valid ? d.len : 3;
    i += d.len;
  }
  std::string r;
  r.reserve(size);
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Unit d = decode_utf8_at(bytes, i);
    if (d.valid)
      r.append(bytes.substr(i, d.len));
    else
      append_utf8(r, 0xFFFD);
    i += d.len;
  }
  return r;
}

// Counts decoder steps, so the result equals the size of utf8_to_u32(s). A truncated sequence such
// as E2 82 counts once, not once per byte.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8_at(s, i).len) ++n;
  return n;
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string r;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Unit d = decode_utf8_at(s, i);
    r.push_back(d.cp);
    i += d.len;
  }
  return r;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string r;
  for (char32_t c : s) append_utf8(r, c);
  return r;
}

std::string shell_quote(std::string_view s) {
  // Without the quotes an empty argument would vanish from the command line instead of being an
  // empty word.
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  // Nothing can be escaped inside single quotes, so each one in the text closes the quoted part,
  // adds a quote in double quotes and opens a new part: it's becomes 'it'"'"'s'.
  return "'" + replace_all(s, "'", "'\"'\"'") + "'";
}

// Works on the text alone and asks nothing of the file system, so "a/.." becomes "." even where a
// is a symbolic link.
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  int initial_slashes = 0;
  if (path[0] == '/') {
    initial_slashes = 1;
    // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own; three
    // or more shrink to one.
    if (path.size() > 1 && path[1] == '/' && !(path.size() > 2 && path[2] == '/')) initial_slashes = 2;
  }
  std::vector<std::string> out;
  for (const std::string& comp : split(path, "/")) {
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept when a relative path has nothing left to remove: "a/../../b" drops a, keeps
    // the second ".." and gives "../b". In an absolute path with nothing to remove it is dropped,
    // so "/../a" gives "/a".
    if (comp != ".." || (!initial_slashes && out.empty()) || (!out.empty() && out.back() == "..")) {
      out.push_back(comp);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
  std::string r = join(out, "/");
  if (initial_slashes) r = std::string(static_cast<std::size_t>(initial_slashes), '/') + r;
  return r.empty() ? "." : r;
}

std::string current_directory() {
  // Given a null buffer and size 0, getcwd allocates the result with malloc, so it must be
  // released with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) throw std::runtime_error(os_error_text(errno));
  // The std::string result is built before cwd goes out of scope and frees the buffer.
  return cwd.get();
}

// An empty path gives the normalized working directory itself. An absolute path never asks for the
// working directory, so it works even when that is gone.
std::string abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  return normpath(current_directory() + "/" + std::string(path));
}

// A path that ends in a slash has an empty base name: "/a/b/" gives "".
std::string base_name(std::string_view path) {
  std::size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string dir_name(std::string_view path) {
  std::size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return "";
  std::string head(path.substr(0, pos + 1));
  std::string stripped = rstrip(head, "/");
  // Trailing slashes are removed unless the head is nothing but slashes: "/a/b" gives "/a", while
  // "/a" keeps its root "/".
  if (!stripped.empty()) return stripped;
  return head;
}

}  // namespace orvo_installer::utils::core
