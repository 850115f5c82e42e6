/*
 * Byte-level scanners over tool output held in string views, with no regular expressions. The
 * position-based helpers take a text and an offset and return a length, a new offset or a yes/no,
 * so a parser chains them by feeding each result into the next call; an offset at or past the end
 * gives zero, the same offset or false. The remaining functions take a whole text and return a new
 * string, a list of lines or a parsed number. Nothing here keeps state between calls.
 */
#include "orvo_installer/utils/device/probe_text.hpp"

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::device::probe_text {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // Steps over the line feed of a "\r\n" pair so that the pair ends one line; without this,
      // "a\r\nb" would give an extra empty line between "a" and "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Only a non-empty remainder is added, so "a\n" gives one line and an empty text gives none.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_newline(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The remainder is added even when empty, so the result holds at least one element: "a\n"
      // gives "a" and "", and an empty text gives one empty line.
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::size_t space_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  core::Utf8Unit u = core::decode_utf8_at(text, pos);
  return (u.valid && core::is_space_code_point(u.cp)) ? u.len : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t len = space_length(text, pos);
    if (len == 0) break;
    pos += len;
  }
  return pos;
}

std::size_t skip_non_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    core::Utf8Unit u = core::decode_utf8_at(text, pos);
    if (u.valid && core::is_space_code_point(u.cp)) break;
    // A byte that is not valid UTF-8 counts as non-space and moves the scan on by one, so the loop
    // ends on binary input too.
    pos += u.valid ? u.len : 1;
  }
  return pos;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t hex_run(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && is_hex_digit(text[pos + n])) ++n;
  return n;
}

std::size_t digit_run(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && is_ascii_digit(text[pos + n])) ++n;
  return n;
}

bool short_pci_address_at(std::string_view text, std::size_t pos) {
  // This length test comes first because the tests below index up to pos + 6 without further
  // checks.
  if (pos + 7 > text.size()) return false;
  return is_hex_digit(text[pos]) && is_hex_digit(text[pos + 1]) && text[pos + 2] == ':' &&
         is_hex_digit(text[pos + 3]) && is_hex_digit(text[pos + 4]) && text[pos + 5] == '.' &&
         is_ascii_digit(text[pos + 6]);
}

bool pci_address_at(std::string_view text, std::size_t pos) {
  if (pos + PCI_ADDRESS_LENGTH > text.size()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!is_hex_digit(text[pos + k])) return false;
  }
  return text[pos + 4] == ':' && short_pci_address_at(text, pos + 5);
}

bool is_full_pci_address(std::string_view text) {
  return text.size() == PCI_ADDRESS_LENGTH && pci_address_at(text, 0);
}

std::string decode_utf8_ignore(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    core::Utf8Unit u = core::decode_utf8_at(bytes, i);
    if (u.valid) out.append(bytes.substr(i, u.len));
    i += u.len;
  }
  return out;
}

std::string strip_nul(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && text[b] == '\0') ++b;
  while (e > b && text[e - 1] == '\0') --e;
  return std::string(text.substr(b, e - b));
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Values from 0x80 to 0xFF need two bytes in UTF-8: the top two bits go into the lead byte
      // and the low six into the continuation byte. For example, 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<HexNumber> parse_hex_number(std::string_view raw) {
  std::string text = core::strip(raw);
  std::string_view s = text;
  HexNumber n;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    n.negative = s[i] == '-';
    ++i;
  }
  bool after_prefix = false;
  // The prefix is consumed only when both characters are there, so a lone "0" is still read as a
  // digit, while a bare "0x" leaves no digits and is refused below.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    after_prefix = true;
  }
  std::string digits;
  bool last_underscore = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Python allows one "_" between digits, and one right after the prefix.
      if (last_underscore || (digits.empty() && !after_prefix)) return std::nullopt;
      last_underscore = true;
      continue;
    }
    if (!is_hex_digit(c)) return std::nullopt;
    // Digits are stored in lower case because the hexval lambda below handles only '0' to '9' and
    // 'a' to 'f', and callers compare the digits as text.
    digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    last_underscore = false;
  }
  if (digits.empty() || last_underscore) return std::nullopt;
  std::size_t first = digits.find_first_not_of('0');
  // Dropping leading zeros gives each magnitude one spelling: "0x0041" becomes "41", and a run of
  // zeros becomes "0".
  n.digits = first == std::string::npos ? std::string("0") : digits.substr(first);
  n.zero = n.digits == "0";
  auto hexval = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  unsigned low = 0;
  std::size_t len = n.digits.size();
  low = static_cast<unsigned>(hexval(n.digits[len - 1]));
  // The last two digits are enough for the low byte, so a number of any length is handled without
  // overflow.
  if (len >= 2) low |= static_cast<unsigned>(hexval(n.digits[len - 2])) << 4;
  // Takes the two's complement of the low byte: -1 gives 256 - 1 = 0xFF. The mask matters for
  // -0x100, where 256 - 0 would not fit into a byte.
  if (n.negative && !n.zero) low = (256 - low) & 0xFF;
  // Minus zero is turned into plain zero, so a caller never sees a negative zero.
  if (n.zero) n.negative = false;
  n.low_byte = static_cast<std::uint8_t>(low);
  return n;
}

std::optional<std::string> bar_value(std::string_view line) {
  std::size_t first = line.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find('|', first + 1);
  // For "version[0] | 0x41 | RO" the part is " 0x41 ", stripped to "0x41"; with no second bar it
  // runs to the end of the line. A line with nothing after the bar gives an empty string, not
  // nullopt.
  std::string_view part = second == std::string_view::npos ? line.substr(first + 1)
                                                            : line.substr(first + 1, second - first - 1);
  return core::strip(part);
}

bool is_shell_safe(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvo_installer::utils::device::probe_text
