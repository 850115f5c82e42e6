// The console table renderer.
//
// Every table the tool prints is drawn here in one layout ("fancy_grid"):
// box-drawing borders, a double rule under the header row and a single rule
// between data rows.  Columns whose values all read as numbers are flush
// right and lined up on their decimal point; every other column is flush
// left with its cells trimmed.  A cell's text is never rewritten (a version
// "24.10" stays "24.10").  Terminal escape sequences (colours, hyperlinks)
// pass through but take no width; widths count code points.  Cells holding
// line breaks make their row several lines high.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo_installer::utils::output {

// A cell: a text, or no value (shown as the missing-value text, or blank).
using TableCell = std::optional<std::string>;
using TableRow = std::vector<TableCell>;

// Renders rows under headers (none: no header row).  missingval is the text
// shown for a cell with no value; without it such a cell stays blank.  The
// result holds the table's lines joined by "\n", with no final line break;
// with neither headers nor rows it is empty.
std::string tabulate(const std::vector<TableRow>& rows,
                     const std::vector<std::string>& headers = {},
                     const std::optional<std::string>& missingval = std::nullopt);

// The same for rows of plain texts (no missing cells).
std::string tabulate(const std::vector<std::vector<std::string>>& rows,
                     const std::vector<std::string>& headers = {},
                     const std::optional<std::string>& missingval = std::nullopt);

// Width of a text as the table counts it: code points, escape sequences
// excluded; for a text of several lines, its widest line.
std::size_t visible_width(const std::string& text);

}  // namespace orvo_installer::utils::output
