/*
 * Draws rows and headers as one box-bordered text table. The main tabulate works in passes: it
 * settles the column count, classifies the columns from their cells, pads decimals so that the
 * points line up, measures content widths, and only then builds the lines, since borders and cells
 * depend on the final widths. The helpers keep the text as written, escapes included, apart from
 * its visible width, which the padding uses. The overload for plain strings converts its rows and
 * calls the main one. Nothing is kept between calls.
 */
#include "orvo_installer/utils/output/tabulate.hpp"

#include <algorithm>
#include <cmath>

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::output {
namespace {

namespace core = orvo_installer::utils::core;

constexpr char ESC = '\x1b';

// Length of the escape sequence starting at text[i] (an ESC), or 0 when the
// ESC starts no sequence we recognise (it then counts as a character).
std::size_t escape_length(const std::string& text, std::size_t i) {
  if (i + 1 >= text.size()) return 0;
  if (text[i + 1] == '[') {  // CSI: parameters, intermediates, final byte
    std::size_t j = i + 2;
    while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3f) ++j;
    while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2f) ++j;
    // For ESC followed by "[31m" j stops at 4, on the "m", and 5 is returned. A sequence cut off
    // before its final byte gives 0, so its characters count as text.
    if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7e) return j + 1 - i;
    return 0;
  }
  if (text[i + 1] == ']') {  // OSC (hyperlinks): up to ST or BEL
    for (std::size_t j = i + 2; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == ESC && j + 1 < text.size() && text[j + 1] == '\\') return j + 2 - i;
    }
    return 0;
  }
  return 0;
}

std::string strip_escapes(const std::string& text) {
  if (text.find(ESC) == std::string::npos) return text;
  std::string r;
  r.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ESC) {
      std::size_t n = escape_length(text, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    // An ESC that starts no recognised sequence is copied like other characters, so i moves on in
    // either case and the loop ends.
    r.push_back(text[i++]);
  }
  return r;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Splits at "\r\n", "\r" and "\n"; a final line break gives no empty last
// line, and an empty text is one empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      // Skips the "\n" of a "\r\n" pair, so that "a\r\nb" gives "a" and "b" with no empty line
      // between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  // After "a\n" cur is empty and one line is stored, so nothing is added; for "" none is stored
  // and one empty line results. Callers can count on at least one line.
  if (!cur.empty() || lines.empty()) lines.push_back(cur);
  return lines;
}

std::size_t line_width(const std::string& line) { return core::utf8_length(strip_escapes(line)); }

// int(): blanks around, an optional sign, digits with single "_" between two.
bool is_int_text(const std::string& raw) {
  std::string s = core::strip(raw);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return false;
  // A "_" clears prev_digit and needs a digit on both sides, so "1_000" passes while "1__0" and
  // "_1" fail.
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      prev_digit = false;
    } else {
      return false;
    }
  }
  return prev_digit;
}

// float(): a finite value, or exactly inf, -inf or nan in any letter case.
bool is_number_text(const std::string& s) {
  std::optional<double> v = core::parse_float(s);
  if (!v) return false;
  // A text that parses to infinity without being spelled that way, or is spelled "+inf", is no
  // number here and makes its column a text column.
  if (std::isinf(*v) || std::isnan(*v)) {
    std::string l = core::lower(s);
    return l == "inf" || l == "-inf" || l == "nan";
  }
  return true;
}

enum class ColumnKind { TEXT, INTEGER, NUMBER };

// Characters after the decimal point (or after the "e" of an exponent
// without a point); -1 for integers and non-numbers, so that the point's own
// place is kept free when columns are lined up.
long after_point(const std::string& cell) {
  std::string s = strip_escapes(cell);
  if (is_int_text(s) || !is_number_text(s)) return -1;
  std::size_t pos = s.rfind('.');
  if (pos == std::string::npos) pos = core::ascii_lower(s).rfind('e');
  if (pos == std::string::npos) return -1;
  // "24.10" gives 2 and "1e5" gives 1.
  return static_cast<long>(core::utf8_length(s.substr(pos + 1)));
}

// A line that is already wide enough comes back unchanged and is never cut. The width leaves out
// escapes, so coloured text still gets its full padding.
std::string pad_right(const std::string& line, std::size_t width) {
  std::size_t w = line_width(line);
  return w >= width ? line : line + std::string(width - w, ' ');
}

std::string pad_left(const std::string& line, std::size_t width) {
  std::size_t w = line_width(line);
  return w >= width ? line : std::string(width - w, ' ') + line;
}

// Takes a string and not a char because box-drawing characters are several bytes long in UTF-8.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string r;
  r.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) r += piece;
  return r;
}

std::string rule(const std::vector<std::size_t>& widths, const char* left, const char* fill,
                 const char* junction, const char* right) {
  std::string line = left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += junction;
    // The 2 extra match the blanks append_row puts on either side of a cell; without them rules
    // and rows would differ in length.
    line += repeat(fill, widths[c] + 2);
  }
  line += right;
  return line;
}

// One table row: each cell already split into lines of its column's width.
void append_row(std::vector<std::string>& lines, const std::vector<std::vector<std::string>>& cells,
                const std::vector<std::size_t>& widths) {
  std::size_t height = 1;
  for (const auto& c : cells) height = std::max(height, c.size());
  for (std::size_t l = 0; l < height; ++l) {
    std::string line = "│";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      line += " ";
      // A cell with fewer lines than the row gets blank lines below its text, which keeps the
      // borders straight.
      line += l < cells[c].size() ? cells[c][l] : std::string(widths[c], ' ');
      line += " │";
    }
    lines.push_back(line);
  }
}

}  // namespace

std::size_t visible_width(const std::string& text) {
  std::size_t w = 0;
  for (const auto& line : split_lines(text)) w = std::max(w, line_width(line));
  return w;
}

std::string tabulate(const std::vector<TableRow>& rows, const std::vector<std::string>& headers_in,
                     const std::optional<std::string>& missingval) {
  std::size_t ncols = headers_in.size();
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return "";

  std::vector<std::string> headers = headers_in;
  // Missing headers are added on the left: two headers over three columns name the last two. Short
  // rows, by contrast, lack their cells on the right.
  if (!headers.empty() && headers.size() < ncols) headers.insert(headers.begin(), ncols - headers.size(), "");

  bool multiline = false;
  for (const auto& h : headers) multiline = multiline || has_line_break(h);
  for (const auto& r : rows)
    for (const auto& c : r) multiline = multiline || (c && has_line_break(*c));

  // Column kinds, from the cells that hold a value.
  std::vector<ColumnKind> kinds(ncols, ColumnKind::TEXT);
  for (std::size_t c = 0; c < ncols; ++c) {
    bool any = false, all_int = true, all_numeric = true;
    for (const auto& r : rows) {
      // Absent cells do not vote, so a gap leaves a numeric column numeric; a column with no value
      // at all stays text.
      if (c >= r.size() || !r[c]) continue;
      any = true;
      std::string s = strip_escapes(*r[c]);
      bool i = is_int_text(s);
      all_int = all_int && i;
      all_numeric = all_numeric && (i || is_number_text(s));
    }
    if (any && all_int)
      kinds[c] = ColumnKind::INTEGER;
    else if (any && all_numeric)
      kinds[c] = ColumnKind::NUMBER;
  }

  // Cell texts: missing values, trimming of text cells, decimal alignment.
  std::vector<std::vector<std::string>> cols(ncols, std::vector<std::string>(rows.size()));
  for (std::size_t c = 0; c < ncols; ++c) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // The conditional yields a temporary, either a copy of the cell or an empty one, and binding
      // it to the const reference keeps it alive for this pass.
      const TableCell& cell = c < rows[r].size() ? rows[r][c] : TableCell{};
      std::string text = cell ? *cell : missingval.value_or("");
      if (kinds[c] == ColumnKind::TEXT) text = core::strip(text);
      cols[c][r] = text;
    }
    if (kinds[c] != ColumnKind::TEXT && !rows.empty()) {
      std::vector<long> decimals;
      for (const auto& s : cols[c]) decimals.push_back(after_point(s));
      // The longest fraction sets the padding: with "24.10" (2) and "7" (-1) maxdec is 2, so "7"
      // gets 3 blanks, the width of ".10".
      long maxdec = *std::max_element(decimals.begin(), decimals.end());
      for (std::size_t r = 0; r < rows.size(); ++r)
        cols[c][r] += std::string(static_cast<std::size_t>(maxdec - decimals[r]), ' ');
    }
  }

  // Content widths.
  std::vector<std::size_t> widths(ncols, 0);
  for (std::size_t c = 0; c < ncols; ++c) {
    // A header claims two columns more than its text: "ID" over "7" gives a width of 4, and the
    // rule above it is 6 long.
    if (!headers.empty()) widths[c] = visible_width(headers[c]) + 2;
    for (const auto& s : cols[c]) widths[c] = std::max(widths[c], visible_width(s));
  }

  auto aligned = [&](const std::string& text, std::size_t c) {
    std::vector<std::string> parts = multiline ? split_lines(text) : std::vector<std::string>{text};
    // Headers go through here too, so the header of a numeric column is flush right like its
    // cells.
    for (auto& p : parts) p = kinds[c] == ColumnKind::TEXT ? pad_right(p, widths[c]) : pad_left(p, widths[c]);
    return parts;
  };

  std::vector<std::string> lines;
  lines.push_back(rule(widths, "╒", "═", "╤", "╕"));
  if (!headers.empty()) {
    std::vector<std::vector<std::string>> cells;
    for (std::size_t c = 0; c < ncols; ++c) cells.push_back(aligned(headers[c], c));
    append_row(lines, cells, widths);
    lines.push_back(rule(widths, "╞", "═", "╪", "╡"));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) lines.push_back(rule(widths, "├", "─", "┼", "┤"));
    std::vector<std::vector<std::string>> cells;
    for (std::size_t c = 0; c < ncols; ++c) cells.push_back(aligned(cols[c][r], c));
    append_row(lines, cells, widths);
  }
  lines.push_back(rule(widths, "╘", "═", "╧", "╛"));
  return core::join(lines, "\n");
}

std::string tabulate(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& headers,
                     const std::optional<std::string>& missingval) {
  std::vector<TableRow> converted;
  converted.reserve(rows.size());
  // An empty string becomes a cell that has a value, so missingval does not replace it; here
  // missingval shows only where a row is shorter than the table.
  for (const auto& r : rows) converted.emplace_back(r.begin(), r.end());
  return tabulate(converted, headers, missingval);
}

}  // namespace orvo_installer::utils::output
