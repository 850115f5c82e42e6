/*
 * Checks string helpers that reproduce Python's text, number and path functions on UTF-8 bytes
 * held in std::string. Most tests walk a table of inputs with fixed results and compare row by
 * row, so a new case is usually one more row. Two tests look at the generated Unicode tables
 * directly, since the rows can only sample a few code points. The tests share no state except the
 * process's working directory, which one of them changes and puts back.
 */
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/unicode_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <span>
#include <stdexcept>
#include <unistd.h>

using namespace orvo_installer::utils::core;
using V = std::vector<std::string>;

// Without a separator a run of blanks counts as one cut, and blanks at either end give no field,
// so text of blanks alone gives an empty list.
TEST(PyStr, SplitOnAnyUnicodeBlank) {
  struct Case { std::string in; V want; };
  // A literal is broken after an escape such as \xa0 when a hex digit follows: written together,
  // the "b" would be read as part of the escape.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b", {"a", "b"}},
      {"  a\t\tb\n", {"a", "b"}},
      {"a\xc2\xa0" "b", {"a", "b"}},          // no-break space
      {"a\xe2\x80\x83" "b", {"a", "b"}},      // em space
      {"a\x1c" "b", {"a", "b"}},              // file separator counts as blank
      {"x\xff y", {"x\xff", "y"}},            // invalid byte stays in its field
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << c.in;
}

// Expected values are what Python 3.11 (Unicode 14.0.0) gives for
// chr(cp).isprintable() and re.fullmatch(r"\w", chr(cp)), taken on both sides
// of category borders.
TEST(PyStr, PrintableAndWordCodePointsFollowPython) {
  // The two answers are held apart because they differ: "/" (0x2F) is printable but no word
  // character. In these rows a word character is always printable as well.
  struct Case { char32_t cp; bool printable; bool word; };
  const Case cases[] = {
      {0x001F, false, false},   // Cc
      {0x0020, true, false},    // the one printable Zs
      {0x002F, true, false},  {0x0030, true, true},  {0x0039, true, true},  {0x003A, true, false},
      {0x0040, true, false},  {0x0041, true, true},  {0x005A, true, true},  {0x005B, true, false},
      {0x005F, true, true},   // "_"
      {0x0060, true, false},  {0x0061, true, true},  {0x007A, true, true},  {0x007B, true, false},
      {0x002D, true, false},  {0x007E, true, false},
      {0x007F, false, false}, {0x0085, false, false}, {0x009F, false, false},  // Cc
      {0x00A0, false, false},   // Zs
      {0x00A1, true, false},    // Po
      {0x00AA, true, true},     // Lo
      {0x00AC, true, false},    // Sm
      {0x00AD, false, false},   // Cf
      {0x00AE, true, false},    // So
      {0x00B2, true, true},     // No (superscript two)
      {0x00B5, true, true},     // Ll
      {0x00BD, true, true},     // No (one half)
      {0x02B0, true, true},     // Lm
      {0x0301, true, false},    // Mn: a combining mark is no word character
      {0x0377, true, true},     // Ll
      {0x0378, false, false},   // Cn
      {0x037A, true, true},     // Lm
      {0x0660, true, true},     // Nd (Arabic-Indic zero)
      {0x0870, true, true},     // Lo, assigned in Unicode 14.0
      {0x088F, false, false},   // Cn
      {0x200A, false, false},   // Zs
      {0x200B, false, false},   // Cf
      {0x200F, false, false},   // Cf
      {0x2010, true, false},    // Pd
      {0x2027, true, false},    // Po
      {0x2028, false, false},   // Zl
      {0x2029, false, false},   // Zp
      {0x202F, false, false},   // Zs
      {0x2160, true, true},     // Nl
      {0x3000, false, false},   // Zs
      {0x3001, true, false},    // Po
      {0x3007, true, true},     // Nl
      {0xD800, false, false},   {0xDFFF, false, false},  // Cs
      {0xE000, false, false},   {0xF8FF, false, false},  // Co
      {0xF900, true, true},     // Lo
      {0xFEFF, false, false},   // Cf
      {0xFF10, true, true},     // Nd (full-width zero)
      {0x1F600, true, false},   // So
      {0xE0000, false, false},  // Cn
      {0xE0001, false, false},  {0xE007F, false, false},  // Cf
      {0xE0100, true, false},   // Mn
      {0x10FFFF, false, false},  // Cn
  };
  for (const auto& c : cases) {
    // The cast makes the failure message show a hexadecimal number; a char32_t cannot be streamed
    // to a narrow stream in C++20.
    EXPECT_EQ(is_printable_code_point(c.cp), c.printable) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_word_code_point(c.cp), c.word) << std::hex << static_cast<unsigned>(c.cp);
  }
}

// The lookups search the generated ranges by bisection: they must be sorted,
// disjoint and within the code space.
TEST(PyStr, GeneratedRangesAreSortedAndDisjoint) {
  for (auto ranges : {unicode_data::NOT_PRINTABLE_RANGES, unicode_data::WORD_RANGES,
                      unicode_data::DECIMAL_DIGIT_RANGES, unicode_data::CASED_RANGES,
                      unicode_data::CASE_IGNORABLE_RANGES}) {
    // On an empty table the loop below would pass without having checked anything.
    ASSERT_FALSE(ranges.empty());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last) << i;
      EXPECT_LE(ranges[i].last, 0x10FFFFu) << i;
      if (i > 0) {
        // At least one code point must lie between neighbours: after a range ending at 0x39 the
        // next may start at 0x3B, but not at 0x3A, which would belong to the same range.
        EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << i;  // adjacent ranges are merged
      }
    }
  }
}

// The case lookups bisect the runs and the special lists: each must be
// sorted and disjoint, a run's last code point a whole number of strides from
// its first, and no code point in a run and in the special list at once.
TEST(PyStr, GeneratedCaseTablesAreSortedAndDisjoint) {
  // Both directions have the same layout, so one loop checks them; the title tells which table a
  // failing index belongs to.
  const struct {
    const char* title;
    std::span<const unicode_data::CaseDelta> deltas;
    std::span<const unicode_data::CaseSpecial> specials;
  } directions[] = {
      {"upper", unicode_data::UPPER_DELTAS, unicode_data::UPPER_SPECIALS},
      {"lower", unicode_data::LOWER_DELTAS, unicode_data::LOWER_SPECIALS},
  };
  for (const auto& dir : directions) {
    SCOPED_TRACE(dir.title);
    ASSERT_FALSE(dir.deltas.empty());
    ASSERT_FALSE(dir.specials.empty());
    for (std::size_t i = 0; i < dir.deltas.size(); ++i) {
      const auto& d = dir.deltas[i];
      EXPECT_LE(d.first, d.last) << i;
      EXPECT_LE(d.last, 0x10FFFFu) << i;
      // This has to be an ASSERT, since a stride of 0 would make the remainder below a division by
      // zero. Stride 2 serves alphabets where capitals and small letters alternate: a run from
      // 0x100 to 0x104 then holds 0x100, 0x102 and 0x104, while a last of 0x105 would leave a
      // remainder of 1.
      ASSERT_TRUE(d.stride == 1 || d.stride == 2) << i;
      EXPECT_EQ((d.last - d.first) % d.stride, 0u) << i;
      // A run with delta 0 would map its letters to themselves, which is the same as having no
      // entry.
      EXPECT_NE(d.delta, 0) << i;
      if (i > 0) {
        // Unlike the plain ranges above, runs may touch, because neighbours can differ in delta or
        // stride.
        EXPECT_GT(d.first, dir.deltas[i - 1].last) << i;
      }
    }
    for (std::size_t i = 0; i < dir.specials.size(); ++i) {
      const auto& sp = dir.specials[i];
      // A mapping to a single code point can be written as a delta, so the special list is kept
      // for expansions such as sharp s to "SS".
      EXPECT_NE(sp.to[1], 0u) << i;  // two code points at least
      if (i > 0) {
        // Strictly ascending, which also rules out two entries for one code point.
        EXPECT_GT(sp.cp, dir.specials[i - 1].cp) << i;
      }
      for (const auto& d : dir.deltas) {
        // Lying between first and last is not enough to be in a run: 0x101 falls inside a stride 2
        // run from 0x100 but is skipped by it. The lower bound is tested first, so the unsigned
        // subtraction cannot wrap.
        EXPECT_FALSE(sp.cp >= d.first && sp.cp <= d.last && (sp.cp - d.first) % d.stride == 0)
            << std::hex << static_cast<unsigned>(sp.cp);
      }
    }
  }
}

// With a separator empty fields are kept, so the trailing "::" yields a last "" and empty text
// yields one empty field, not none. The third argument limits the number of cuts, counted from the
// left by split and from the right by rsplit.
TEST(PyStr, SplitAndRsplitWithSeparator) {
  EXPECT_EQ(split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(split("a=b=c", "=", 1), (V{"a", "b=c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(rsplit("a=b=c", "=", 1), (V{"a=b", "c"}));
  EXPECT_EQ(rsplit("abc", "=", 1), (V{"abc"}));
}

TEST(PyStr, StripFamilies) {
  EXPECT_EQ(strip(" \t x y \r\n"), "x y");
  EXPECT_EQ(strip("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  EXPECT_EQ(strip("--x--", "-"), "x");
  // Stripping stops at the first character that is not listed, so the colons inside the address
  // stay.
  EXPECT_EQ(rstrip("0000:03:00.0:", ":"), "0000:03:00.0");
  EXPECT_EQ(strip("xx", "x"), "");
}

// A break ends a line and does not start another, so "a\nb\n" gives two items, while the empty
// line in "a\n\nb" is kept. "\r\n" is one break, not two.
TEST(PyStr, SplitlinesKnowsPythonLineBreaks) {
  struct Case { std::string in; V want; };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\vb\fc\x1d" "d", {"a", "b", "c", "d"}},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.in), c.want) << c.in;
  // With true as second argument each line keeps its own break, here both bytes of "\r\n".
  EXPECT_EQ(splitlines("a\r\nb", true), (V{"a\r\n", "b"}));
}

TEST(PyStr, ParseIntFollowsPythonInt) {
  struct Case { std::string in; int base; std::optional<long long> want; };
  // An empty want means the text is refused. Base 0 takes the base from the prefix, so "0x10" is
  // 16, but it refuses "010" and allows zeros only for zero itself; base 10 accepts "007". One
  // above the largest long long is refused instead of wrapping, where Python would give a bigger
  // integer.
  const Case cases[] = {
      {"42", 10, 42},          {" -7 \n", 10, -7},      {"+3", 10, 3},
      {"1_000", 10, 1000},     {"1__0", 10, {}},        {"_1", 10, {}},
      {"1_", 10, {}},          {"12abc", 10, {}},       {"", 10, {}},
      {"  ", 10, {}},          {"0x1f", 16, 31},        {"1F", 16, 31},
      {"0x10", 0, 16},         {"010", 0, {}},          {"00", 0, 0},
      {"0x10", 10, {}},        {"3.5", 10, {}},         {"9223372036854775807", 10, 9223372036854775807LL},
      {"9223372036854775808", 10, {}},                  {"007", 10, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.in, c.base), c.want) << c.in;
}

// The comparisons are exact, so the parser has to arrive at the same double as the literal. The
// whole text must be used up, which refuses "4.9.1", and hexadecimal is refused although strtod
// would read it.
TEST(PyStr, ParseFloat) {
  EXPECT_EQ(parse_float(" 4.9 "), 4.9);
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float("1_0.5"), 10.5);
  EXPECT_FALSE(parse_float("0x10"));
  EXPECT_FALSE(parse_float("4.9.1"));
  EXPECT_FALSE(parse_float(""));
  EXPECT_FALSE(parse_float("."));
}

TEST(PyStr, Utf8DecodingReplacesMaximalInvalidSubsequences) {
  struct Case { std::string in; std::string want; };
  // U+FFFD, the replacement character, as UTF-8.
  const std::string R = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe2\x82", R},                     // truncated three-byte sequence: one replacement
      {"\xe2\x82" "x", R + "x"},
      {"\xed\xa0\x80", R + R + R},         // surrogate: each byte replaced
      {"\xc0\xaf", R + R},                 // overlong form
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
    // Text is valid exactly when lossy decoding leaves it unchanged, so the want column serves
    // both checks.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
  // Counts code points, not bytes: 1 + 3 + 1 bytes make 3.
  EXPECT_EQ(utf8_length("a\xe2\x94\x80" "b"), 3u);
}

TEST(PyStr, DecodeAtGivesTheCodePointAndTheBytesItTook) {
  // pos and len count bytes. In each row len is at least 1, also for invalid input, so a loop that
  // advances by len gets on.
  struct Case { std::string in; std::size_t pos; char32_t cp; std::size_t len; bool valid; };
  const Case cases[] = {
      {"a", 0, U'a', 1, true},
      {"x\xc3\xa9", 1, 0xE9, 2, true},
      {"\xe2\x94\x80", 0, 0x2500, 3, true},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"\xff", 0, 0xFFFD, 1, false},
      {"\xe2\x82" "x", 0, 0xFFFD, 2, false},  // truncated: the valid prefix goes as one
      {"\xf0\x9f\x98", 0, 0xFFFD, 3, false},  // cut off at the end of the text
      {"\xed\xa0\x80", 0, 0xFFFD, 1, false},  // surrogate: the lead byte alone
  };
  for (const auto& c : cases) {
    Utf8Unit u = decode_utf8_at(c.in, c.pos);
    EXPECT_EQ(u.cp, c.cp) << c.in;
    EXPECT_EQ(u.len, c.len) << c.in;
    // Only this flag tells an error from a real U+FFFD in the text, as both have the same cp.
    EXPECT_EQ(u.valid, c.valid) << c.in;
  }
}

TEST(PyStr, FloatReprIsTheShortestTextThatReadsBack) {
  struct Case { double in; const char* want; };
  // Exponents start below 0.0001 and from 1e16 on, and have at least two digits: 1e15 is still
  // written out, with ".0" to mark a float. Comparing text also covers what == on doubles cannot:
  // -0.0 equals 0.0, and nan equals nothing.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1234.5e-10, "1.2345e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.in), c.want) << c.want;
}

// The empty word becomes '' so that it remains an argument. A single quote cannot stand inside
// single quotes, so "it's" is closed after "it", continues with the quote in double quotes, and is
// opened again for "s".
TEST(PyStr, ShellQuoteLeavesOrdinaryWordsAlone) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"/dev/hqt/cv0_pciconf0", "/dev/hqt/cv0_pciconf0"},
      {"0000:03:00.0", "0000:03:00.0"},
      {"", "''"},
      {"a b", "'a b'"},
      {"x;rm -rf /", "'x;rm -rf /'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(id)", "'$(id)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want);
}

TEST(PyStr, PathHelpers) {
  // Works on the text alone: "." and the doubled slash drop out and ".." cancels "b". With nothing
  // left to cancel, ".." stays in a relative path but vanishes at the root.
  EXPECT_EQ(normpath("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(normpath("../x/.."), "..");
  EXPECT_EQ(normpath("/.."), "/");
  EXPECT_EQ(normpath(""), ".");
  EXPECT_EQ(base_name("/tmp/x.cvb"), "x.cvb");
  EXPECT_EQ(dir_name("/tmp/x.cvb"), "/tmp");
  EXPECT_EQ(dir_name("/x"), "/");
  EXPECT_EQ(dir_name("x"), "");
  EXPECT_EQ(abspath("/a/../b"), "/b");
  // The rest depends on where the test is run, so only the leading slash can be checked.
  EXPECT_EQ(abspath("rel").front(), '/');
}

TEST(PyStr, AbspathInADeletedWorkingDirectoryIsAnErrorNotTheRoot) {
  const auto old_cwd = std::filesystem::current_path();
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const auto gone = std::filesystem::temp_directory_path() / ("orvo_pystr_gone_" + std::to_string(::getpid()));
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  // Linux lets a process remove the directory it works in; asking for the working directory then
  // fails with ENOENT, the errno 2 expected below.
  std::filesystem::remove(gone);
  // Stays empty when nothing is thrown, and the comparison below then fails.
  std::string error;
  try {
    (void)abspath("../x.cvb");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // Must run while the working directory is still gone, or it would not show that an absolute path
  // does without one.
  const std::string absolute = abspath("/a/./x.cvb");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(error, "[Errno 2] No such file or directory");
  EXPECT_EQ(absolute, "/a/x.cvb");  // needs no working directory
}

// Expected values are what Python 3.11 (Unicode 14.0.0) gives for
// str.upper() and str.lower(); invalid bytes stand where Python would hold
// the replacement character or a surrogate escape, neither of which has a case.
TEST(PyStr, UpperAndLowerFollowPythonsFullCaseMapping) {
  // The title names a failing row, since the raw bytes are hard to read in a message.
  struct Case { const char* title; std::string in; std::string upper; std::string lower; };
  // The byte length may change either way: dotless i shrinks from two bytes to one, and U+0149
  // grows from two to three, so offsets into the input do not hold in the result. A sigma takes
  // its final form when a cased letter comes before it and none after, skipping case-ignorable
  // characters: in "A'Σ" the search passes the apostrophe and finds A, in "AΣ.B" it passes the dot
  // and finds B. An invalid byte stops the search.
  const Case cases[] = {
      {"ASCII", "AbC-9 x_Y", "ABC-9 X_Y", "abc-9 x_y"},
      {"dotless i", "24.10-6 fa\xc4\xb1led", "24.10-6 FAILED", "24.10-6 fa\xc4\xb1led"},
      {"long s", "\xc5\xbf", "S", "\xc5\xbf"},
      {"sharp s", "Stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e"},
      {"fi ligature", "\xef\xac\x81", "FI", "\xef\xac\x81"},
      {"ffi ligature", "\xef\xac\x83", "FFI", "\xef\xac\x83"},
      {"Kelvin sign", "\xe2\x84\xaa", "\xe2\x84\xaa", "k"},
      {"capital I with dot", "\xc4\xb0", "\xc4\xb0", "i\xcc\x87"},
      {"n after apostrophe", "\xc5\x89", "\xca\xbcN", "\xc5\x89"},
      {"three code points", "\xce\x90", "\xce\x99\xcc\x88\xcc\x81", "\xce\x90"},
      {"alpha with ypogegrammeni", "\xe1\xbe\xb3", "\xce\x91\xce\x99", "\xe1\xbe\xb3"},
      {"title-case digraph", "\xc7\x85", "\xc7\x84", "\xc7\x86"},
      {"alternating pairs", "\xc4\x80\xc4\x81\xc4\xae\xc4\xaf", "\xc4\x80\xc4\x80\xc4\xae\xc4\xae",
       "\xc4\x81\xc4\x81\xc4\xaf\xc4\xaf"},
      {"four-byte letters", "\xf0\x90\x90\x80\xf0\x90\x90\xa8", "\xf0\x90\x90\x80\xf0\x90\x90\x80",
       "\xf0\x90\x90\xa8\xf0\x90\x90\xa8"},
      {"no case", "\xe2\x94\x80\xe4\xb8\x80", "\xe2\x94\x80\xe4\xb8\x80", "\xe2\x94\x80\xe4\xb8\x80"},
      {"invalid bytes kept", "a\xff" "b\xc3", "A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"invalid bytes around a letter", "\xed\xa0\x80\xc3\xa9\xe2\x82", "\xed\xa0\x80\xc3\x89\xe2\x82",
       "\xed\xa0\x80\xc3\xa9\xe2\x82"},
      // Greek capital sigma: final form at the end of a word only.
      {"sigma ending a word", "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3",
       "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3",
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
      {"sigma alone", "\xce\xa3", "\xce\xa3", "\xcf\x83"},
      {"sigma starting a word", "\xce\xa3\xce\x91", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},
      {"two sigmas", "\xce\xa3\xce\xa3", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x82"},
      {"sigma after a digit", "1\xce\xa3", "1\xce\xa3", "1\xcf\x83"},
      {"sigma before a digit", "A\xce\xa3" "1", "A\xce\xa3" "1", "a\xcf\x82" "1"},
      {"case-ignorable before", "A'\xce\xa3", "A'\xce\xa3", "a'\xcf\x82"},
      {"case-ignorable after, end", "A\xce\xa3.", "A\xce\xa3.", "a\xcf\x82."},
      {"case-ignorable after, letter", "A\xce\xa3.B", "A\xce\xa3.B", "a\xcf\x83.b"},
      {"combining mark after", "A\xce\xa3\xcc\x81" "B", "A\xce\xa3\xcc\x81" "B", "a\xcf\x83\xcc\x81" "b"},
      {"cased but case-ignorable before", "\xca\xb0\xce\xa3", "\xca\xb0\xce\xa3", "\xca\xb0\xcf\x83"},
      {"invalid byte before", "A\xff\xce\xa3", "A\xff\xce\xa3", "a\xff\xcf\x83"},
      {"invalid byte after", "A\xce\xa3\xff", "A\xce\xa3\xff", "a\xcf\x82\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upper(c.in), c.upper) << c.title;
    EXPECT_EQ(lower(c.in), c.lower) << c.title;
  }
}

// The ASCII forms change ASCII letters alone and so keep every byte's place.
TEST(PyStr, AsciiCaseChangesAsciiLettersOnly) {
  EXPECT_EQ(ascii_upper("fa\xc4\xb1led \xc3\x9f-x"), "FA\xc4\xb1LED \xc3\x9f-X");
  // The full mapping would turn the Kelvin sign into "k" and lower the sigma; here only N and F
  // change.
  EXPECT_EQ(ascii_lower("\xe2\x84\xaa\xc4\xb0NF\xce\xa3"), "\xe2\x84\xaa\xc4\xb0nf\xce\xa3");
}

TEST(PyStr, SmallHelpers) {
  EXPECT_EQ(replace_all("a:b:c", ":", "_"), "a_b_c");
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(is_digits("0123"));
  // Empty text has no digit, so the answer is false, as with Python's isdigit.
  EXPECT_FALSE(is_digits(""));
  EXPECT_FALSE(is_digits("1a"));
}
