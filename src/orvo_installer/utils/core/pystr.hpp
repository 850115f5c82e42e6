// Text helpers with Python's str semantics.
//
// The tool parses the text output of many host tools; the parse rules were
// written with Python's str methods in mind, whose notions of white space,
// line breaks and integer syntax differ from the C++ library's.  These helpers
// reproduce those rules on UTF-8 text so that parsers read as their rules do.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_installer::utils::core {

// str.split(): splits on runs of Unicode white space, drops empty fields.
std::vector<std::string> split(std::string_view s);
// str.split(sep, maxsplit): splits on every occurrence of a non-empty sep.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.rsplit(sep, maxsplit).
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);

// str.strip() / lstrip() / rstrip(): Unicode white space.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip() without a copy: the part of s between its leading and trailing
// white space.
std::string_view strip_view(std::string_view s);
// str.strip(chars) and friends: strips any of the code points in chars.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.splitlines(keepends): breaks at \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85,
// U+2028 and U+2029; a final line break yields no empty last line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// splitlines() without copies: calls fn with each line, a view into s, in
// order.
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& fn, bool keepends = false);

// str.isspace() for a single code point.
bool is_space_code_point(char32_t c);
// str.isprintable() for a single code point: false for the categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp and Zs other than U+0020 (repr() escapes exactly these).
bool is_printable_code_point(char32_t c);
// What \w matches in a text pattern of Python's re: a Unicode letter or
// digit (str.isalnum()) or "_".
bool is_word_code_point(char32_t c);

// str.lower() / str.upper(): Python's full Unicode case mapping, so one code
// point may become several ("\u00df" upper-cases to "SS", U+0130 lower-cases
// to "i\u0307"), and lower() writes a capital sigma that ends a word as the
// final sigma U+03C2.  Bytes that are not valid UTF-8 are kept as they are.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// ASCII letters only, every other byte kept: for text that must keep its
// length, and for ASCII-only syntax.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view old_text, std::string_view new_text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool is_digits(std::string_view s);  // non-empty and ASCII digits only

// int(s, base): blanks around, an optional sign, "_" between digits, an
// optional 0x/0o/0b prefix matching the base (base 0 picks it from the prefix);
// anything else, or a value outside long long, gives nullopt.
std::optional<long long> parse_int(std::string_view s, int base = 10);
// float(s): blanks around, decimal notation, inf/nan; nullopt otherwise.
std::optional<double> parse_float(std::string_view s);
// repr(float): the shortest text that reads back; fixed notation for decimal
// exponents from -4 to 15 (a whole number with ".0"), else d.ddde+XX; "nan",
// "inf", "-inf".
std::string float_repr(double v);

// One code point decoded at byte pos (pos < s.size()): its value, the bytes
// it took and whether they were valid UTF-8.  An invalid sequence gives
// U+FFFD and the length of the maximal invalid subsequence (at least one).
struct Utf8Unit {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Unit decode_utf8_at(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);
// bytes.decode("utf-8", errors="replace"): each maximal invalid subsequence
// becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Number of code points (an invalid byte counts as one).
std::size_t utf8_length(std::string_view s);
// Decodes UTF-8 into code points (an invalid byte becomes U+FFFD).
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

// shlex.quote(): safe to paste into a /bin/sh command line as one word.
// Text made only of [A-Za-z0-9_@%+=:,./-] is returned unchanged.
std::string shell_quote(std::string_view s);

// os.getcwd(): the working directory.  When it cannot be had (above all a
// working directory that was deleted), throws std::runtime_error with the
// error's text, "[Errno 2] No such file or directory".
std::string current_directory();

// os.path helpers.  abspath joins a relative path to current_directory() and
// throws as it does; it never falls back on another directory.
std::string normpath(std::string_view path);
std::string abspath(std::string_view path);
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);

}  // namespace orvo_installer::utils::core
