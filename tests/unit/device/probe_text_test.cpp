/*
 * Holds the text helpers of the device probes to exact results on literal inputs: numbers in base
 * 16, line splitting, lenient UTF-8, PCI addresses, white space and the value after a bar. The
 * cases follow Python's reading of the same text, down to single underscores between digits. The
 * inputs are literals, so no fake host and no order of calls is needed.
 */
#include "orvo_installer/utils/device/probe_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvo_installer::utils::device::probe_text;

TEST(HexNumber, ReadsWhatIntWithBase16Reads) {
  struct Case {
    std::string text;
    bool valid;
    bool zero;
    // The byte is taken as in two's complement, so -1 gives 0xff and -0x100 gives 0x00. The zero
    // flag speaks of the whole number: 0x100 has low byte 0 and is still not zero.
    int low_byte;
  };
  const Case cases[] = {
      {"0x00000041", true, false, 0x41},  {"41", true, false, 0x41},     {" 0X1F\t", true, false, 0x1f},
      {"0x00000100", true, false, 0x00},  {"0", true, true, 0},          {"+0x0", true, true, 0},
      {"-1", true, false, 0xff},          {"-0x100", true, false, 0x00}, {"0x_1", true, false, 0x01},
      {"1_0", true, false, 0x10},         {"123456789abcdef0123", true, false, 0x23},
      {"_1", false, false, 0},            {"1__0", false, false, 0},     {"1_", false, false, 0},
      {"0x", false, false, 0},            {"", false, false, 0},         {"zz", false, false, 0},
      {"0x1 2", false, false, 0},         {"--1", false, false, 0},
  };
  for (const auto& c : cases) {
    auto n = parse_hex_number(c.text);
    ASSERT_EQ(n.has_value(), c.valid) << "'" << c.text << "'";
    if (!n) continue;
    EXPECT_EQ(n->zero, c.zero) << c.text;
    EXPECT_EQ(n->low_byte, c.low_byte) << c.text;
  }
}

TEST(TextScan, LinesUtf8AndAddresses) {
  EXPECT_EQ(split_lines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(split_newline("a\n"), (std::vector<std::string>{"a", ""}));
  // Invalid bytes dropped, the valid sequence after them kept.
  EXPECT_EQ(decode_utf8_ignore("A\xe2\x82" "B\xed\xa0\x80" "C\xc3\xa9\xff"), "ABC\xc3\xa9");
  // The explicit length keeps the NULs in the literal from ending it; the one between a and b must
  // survive.
  EXPECT_EQ(strip_nul(std::string("\0a\0b\0\0", 6)), std::string("a\0b", 3));
  EXPECT_EQ(latin1_to_utf8("\x7b\xe9"), "{\xc3\xa9");
  EXPECT_TRUE(is_full_pci_address("0000:03:00.0"));
  EXPECT_TRUE(is_full_pci_address("abcd:Ef:1F.7"));
  for (const char* bad : {"0000:03:00.a", "000:03:00.0", "0000:03:00.00", "0000-03:00.0", ""}) {
    EXPECT_FALSE(is_full_pci_address(bad)) << bad;
  }
  // Python's white space: NBSP and the ideographic space count, a letter does not.
  EXPECT_EQ(skip_spaces(" \t\xc2\xa0\xe3\x80\x80x", 0), 7u);
  EXPECT_EQ(bar_value("version[0]   |  0x41 | extra"), "0x41");
  EXPECT_EQ(bar_value("name | "), "");
  EXPECT_EQ(bar_value("no bar"), std::nullopt);
}

}  // namespace
