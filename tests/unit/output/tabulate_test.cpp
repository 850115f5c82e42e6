/*
 * Pins the exact text that out::tabulate draws for a boxed table, and the character counts that
 * out::visible_width returns. Layout cases are plain data: layout_cases() builds the table, the
 * parameterized suite turns each entry into its own test, and a single test body renders the entry
 * and compares the whole string. Widths are checked directly in a separate test at the end,
 * because padding in the drawn tables depends on how escape sequences, line breaks and non-ASCII
 * text are counted.
 */
#include "orvo_installer/utils/output/tabulate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace out = orvo_installer::utils::output;
using out::TableCell;
using out::TableRow;

namespace {

// An absent cell, which is distinct from an empty string: with "N/A" as the missing text, a row of
// NONE and "" is expected to show N/A in the first column and a blank in the second.
const TableCell NONE = std::nullopt;

struct LayoutCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold just
  // ASCII letters, digits and underscores.
  const char* name;
  // The cells of a column jointly decide its alignment. "24.10.1" and "N/A" make their column
  // text, so the "4.9" beside them is flush left too, while a lone "24.10" counts as a number and
  // goes right.
  std::vector<TableRow> rows;
  // A header sets a minimum column width of its own length plus two: "Mode" gives 4 + 2 = 6, and
  // one blank on each side makes 8 bars. An empty list drops the header row and its double rule,
  // leaving the widest cell to set the width.
  std::vector<std::string> headers;
  // Text drawn for absent cells; nullopt leaves them blank. It doesn't turn a number column into
  // text: "7" above a missing "N/A" stays flush right.
  std::optional<std::string> missingval;
  // Compared byte for byte, including padding and colour codes, and has no newline after the
  // bottom border.
  std::string expected;
};

// Number columns line up on the point, so "12" above or below "4.10" gets three blanks on its
// right to cover ".10", giving a width of 5. An exponent's "e" lines up the same way: in "1e3",
// ".5" and "5." the "e" and both points share one column. Escape sequences stay in the output but
// add no width: the coloured "4.9.2" counts as 5, so under "Post" (4 + 2 = 6) it gets one blank of
// fill before the usual margin.
std::vector<LayoutCase> layout_cases() {
  return {
      {"single_text_column_has_header_plus_two_width",
       {{"DPU"}, {"NIC"}},
       {"Mode"},
       std::nullopt,
       "╒════════╕\n"
       "│ Mode   │\n"
       "╞════════╡\n"
       "│ DPU    │\n"
       "├────────┤\n"
       "│ NIC    │\n"
       "╘════════╛"},
      {"digit_only_column_is_flush_right_with_its_header",
       {{"123"}, {"45678"}},
       {"Serial"},
       std::nullopt,
       "╒══════════╕\n"
       "│   Serial │\n"
       "╞══════════╡\n"
       "│      123 │\n"
       "├──────────┤\n"
       "│    45678 │\n"
       "╘══════════╛"},
      {"number_column_keeps_text_and_lines_up_points",
       {{"4.10"}, {"12"}},
       {"V"},
       std::nullopt,
       "╒═══════╕\n"
       "│     V │\n"
       "╞═══════╡\n"
       "│  4.10 │\n"
       "├───────┤\n"
       "│ 12    │\n"
       "╘═══════╛"},
      {"two_point_versions_and_na_are_text",
       {{"24.10.1"}, {"N/A"}, {"4.9"}},
       {"Ver"},
       std::nullopt,
       "╒═════════╕\n"
       "│ Ver     │\n"
       "╞═════════╡\n"
       "│ 24.10.1 │\n"
       "├─────────┤\n"
       "│ N/A     │\n"
       "├─────────┤\n"
       "│ 4.9     │\n"
       "╘═════════╛"},
      {"lone_version_with_one_point_is_not_rewritten",
       {{"24.10"}},
       {"Version"},
       std::nullopt,
       "╒═══════════╕\n"
       "│   Version │\n"
       "╞═══════════╡\n"
       "│     24.10 │\n"
       "╘═══════════╛"},
      {"absent_value_shows_missing_text_empty_text_stays_empty",
       {{NONE, ""}},
       {"A", "B"},
       "N/A",
       "╒═════╤═════╕\n"
       "│ A   │ B   │\n"
       "╞═════╪═════╡\n"
       "│ N/A │     │\n"
       "╘═════╧═════╛"},
      {"absent_value_without_missing_text_is_blank",
       {{NONE, "x"}},
       {"A", "B"},
       std::nullopt,
       "╒═════╤═════╕\n"
       "│ A   │ B   │\n"
       "╞═════╪═════╡\n"
       "│     │ x   │\n"
       "╘═════╧═════╛"},
      {"missing_text_in_integer_column_is_placed_flush_right",
       {{"7"}, {NONE}},
       {"N"},
       "N/A",
       "╒═════╕\n"
       "│   N │\n"
       "╞═════╡\n"
       "│   7 │\n"
       "├─────┤\n"
       "│ N/A │\n"
       "╘═════╛"},
      {"text_cells_are_trimmed_headers_are_not",
       {{"  DPU "}},
       {" H "},
       std::nullopt,
       "╒═══════╕\n"
       "│  H    │\n"
       "╞═══════╡\n"
       "│ DPU   │\n"
       "╘═══════╛"},
      {"integer_cells_keep_their_blanks",
       {{" 7 "}, {"10"}},
       {"N"},
       std::nullopt,
       "╒═════╕\n"
       "│   N │\n"
       "╞═════╡\n"
       "│  7  │\n"
       "├─────┤\n"
       "│  10 │\n"
       "╘═════╛"},
      {"exponent_and_bare_point_forms_are_numbers",
       {{"1e3"}, {".5"}, {"5."}},
       {"X"},
       std::nullopt,
       "╒═════╕\n"
       "│   X │\n"
       "╞═════╡\n"
       "│ 1e3 │\n"
       "├─────┤\n"
       "│  .5 │\n"
       "├─────┤\n"
       "│ 5.  │\n"
       "╘═════╛"},
      {"out_of_range_and_spelled_infinity_are_text",
       {{"1e400"}, {"infinity"}},
       {"X"},
       std::nullopt,
       "╒══════════╕\n"
       "│ X        │\n"
       "╞══════════╡\n"
       "│ 1e400    │\n"
       "├──────────┤\n"
       "│ infinity │\n"
       "╘══════════╛"},
      {"underscore_grouped_digits_are_integers",
       {{"1_000"}, {"-5"}},
       {"N"},
       std::nullopt,
       "╒═══════╕\n"
       "│     N │\n"
       "╞═══════╡\n"
       "│ 1_000 │\n"
       "├───────┤\n"
       "│    -5 │\n"
       "╘═══════╛"},
      {"colour_codes_take_no_width",
       {{"\x1b[42m4.9.2\x1b[0m"}, {"N/A"}},
       {"Post"},
       std::nullopt,
       "╒════════╕\n"
       "│ Post   │\n"
       "╞════════╡\n"
       "│ \x1b[42m4.9.2\x1b[0m  │\n"
       "├────────┤\n"
       "│ N/A    │\n"
       "╘════════╛"},
      {"coloured_number_is_still_a_number",
       {{"\x1b[43m12\x1b[0m"}, {"3"}},
       {"N"},
       std::nullopt,
       "╒═════╕\n"
       "│   N │\n"
       "╞═════╡\n"
       "│  \x1b[43m12\x1b[0m │\n"
       "├─────┤\n"
       "│   3 │\n"
       "╘═════╛"},
      {"hyperlink_counts_only_its_text",
       {{"\x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\"}},
       {"L"},
       std::nullopt,
       "╒═════╕\n"
       "│ L   │\n"
       "╞═════╡\n"
       "│ \x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\  │\n"
       "╘═════╛"},
      {"non_ascii_widths_count_code_points",
       {{"Größe"}, {"日本"}},
       {"Name"},
       std::nullopt,
       "╒════════╕\n"
       "│ Name   │\n"
       "╞════════╡\n"
       "│ Größe  │\n"
       "├────────┤\n"
       "│ 日本     │\n"
       "╘════════╛"},
      {"multi_line_cell_makes_row_taller",
       {{"x\nyy", "z"}},
       {"A", "B"},
       std::nullopt,
       "╒═════╤═════╕\n"
       "│ A   │ B   │\n"
       "╞═════╪═════╡\n"
       "│ x   │ z   │\n"
       "│ yy  │     │\n"
       "╘═════╧═════╛"},
      {"multi_line_header_and_right_aligned_lines",
       {{"1", "a"}},
       {"N", "two\nlines"},
       std::nullopt,
       "╒═════╤═════════╕\n"
       "│   N │ two     │\n"
       "│     │ lines   │\n"
       "╞═════╪═════════╡\n"
       "│   1 │ a       │\n"
       "╘═════╧═════════╛"},
      {"header_only_table_is_four_lines",
       {},
       {"Component", "Corvane-2"},
       std::nullopt,
       "╒═════════════╤═════════════╕\n"
       "│ Component   │ Corvane-2   │\n"
       "╞═════════════╪═════════════╡\n"
       "╘═════════════╧═════════════╛"},
      {"without_headers_width_is_widest_cell",
       {{"orvo_installer", "1.3.10"}, {"x", "2"}},
       {},
       std::nullopt,
       "╒════════════════╤════════╕\n"
       "│ orvo_installer │ 1.3.10 │\n"
       "├────────────────┼────────┤\n"
       "│ x              │ 2      │\n"
       "╘════════════════╧════════╛"},
      {"cell_wider_than_header_sets_width",
       {{"0000:03:00.0"}},
       {"PCI"},
       std::nullopt,
       "╒══════════════╕\n"
       "│ PCI          │\n"
       "╞══════════════╡\n"
       "│ 0000:03:00.0 │\n"
       "╘══════════════╛"},
      {"nothing_at_all_is_empty_text", {}, {}, std::nullopt, ""},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// LayoutCase. Without it, parameters would be printed as a raw byte dump.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TabulateLayout : public ::testing::TestWithParam<LayoutCase> {};

// Runs once per table entry; a change to a single space or border character in the output fails
// the matching entry.
TEST_P(TabulateLayout, RendersExactly) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(out::tabulate(c.rows, c.headers, c.missingval), c.expected) << c.name;
}

// The lambda replaces GoogleTest's default numeric suffixes with the case names, so one layout can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, TabulateLayout, ::testing::ValuesIn(layout_cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// A string's width is that of its widest line, not the sum: "ab\nabcd\n" gives 4, and the trailing
// newline adds nothing.
TEST(TabulateWidth, EscapeSequencesAndLinesCountAsTheyShow) {
  // The literal holds 14 characters, 5 + 4 of them in the two colour sequences, which leaves 5 for
  // "4.9.2".
  EXPECT_EQ(out::visible_width("\x1b[42m4.9.2\x1b[0m"), 5u);
  EXPECT_EQ(out::visible_width("ab\nabcd\n"), 4u);
  // Counts code points, neither UTF-8 bytes (6 here) nor the double-width columns a terminal
  // usually gives these characters.
  EXPECT_EQ(out::visible_width("日本"), 2u);
}

}  // namespace
