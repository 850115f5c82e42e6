// Small scanning helpers shared by the parsers of the host tools' outputs
// (lspci, pryle, kvtconfig, kvtprivhost, kvtreg, hqt, the gatvo misc and
// console texts).  The parsers are hand-written over these helpers rather than
// std::regex, which recurses per character and can overflow the stack on the
// large texts a misbehaving tool may print.  White space means Python's
// notion of it (any Unicode white space), digits and hexadecimal digits are
// ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_installer::utils::device::probe_text {

// Lines split at "\n", "\r" and "\r\n"; a final line break gives no empty
// last line.
std::vector<std::string> split_lines(std::string_view text);
// Lines split at "\n" only (Python's text.split("\n"): a final "\n" gives a
// last empty line).
std::vector<std::string> split_newline(std::string_view text);

// Byte length of the white-space code point at pos (0 when there is none).
std::size_t space_length(std::string_view text, std::size_t pos);
// Position after the run of white space that starts at pos.
std::size_t skip_spaces(std::string_view text, std::size_t pos);
// Position after the run of non-white-space code points that starts at pos.
std::size_t skip_non_spaces(std::string_view text, std::size_t pos);

bool is_hex_digit(char c);
bool is_ascii_digit(char c);
// Length of the run of hexadecimal digits that starts at pos.
std::size_t hex_run(std::string_view text, std::size_t pos);
// Length of the run of decimal digits that starts at pos.
std::size_t digit_run(std::string_view text, std::size_t pos);

// True when a full PCI address (dddd:bb:dd.f, f a decimal digit) starts at pos.
bool pci_address_at(std::string_view text, std::size_t pos);
inline constexpr std::size_t PCI_ADDRESS_LENGTH = 12;
// True when the whole text is a full PCI address.
bool is_full_pci_address(std::string_view text);
// True when a short PCI address (bb:dd.f) starts at pos.
bool short_pci_address_at(std::string_view text, std::size_t pos);

// bytes.decode("utf-8", errors="ignore"): every byte that is not part of a
// valid UTF-8 sequence is dropped.
std::string decode_utf8_ignore(std::string_view bytes);
// Removes NUL characters from both ends.
std::string strip_nul(std::string_view text);
// Text made of code points 0..255 (ISO 8859-1) written as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

// A base-16 number as Python's int(text, 16) reads it (white space around, a
// sign, an optional 0x prefix, "_" between digits), reduced to what the
// register decoders need of it, so that numbers of any size are read.
struct HexNumber {
  bool zero = false;        // the whole number is 0
  std::uint8_t low_byte{};  // number & 0xFF (two's complement for negatives)
  std::string digits;       // magnitude in lower-case hex without leading zeros ("0" for zero)
  bool negative = false;
};
std::optional<HexNumber> parse_hex_number(std::string_view text);

// The value part of a "name | value" field line: the text between the first
// and the second "|" (or the end of the line), white space stripped; nullopt
// when the line holds no "|".
std::optional<std::string> bar_value(std::string_view line);

// Safe file-name/shell characters: [A-Za-z0-9_@%+=:,./-].
bool is_shell_safe(std::string_view text);

}  // namespace orvo_installer::utils::device::probe_text
