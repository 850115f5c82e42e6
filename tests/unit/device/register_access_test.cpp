/*
 * Checks how register dumps become versions, flags and JSON, first on the decoders themselves and
 * then through reads that run a fake kvtreg. Text built by dump and char_words goes either
 * straight to a decoder or into the fake's output, where the read runs the tool, logs what it
 * printed, judges its exit status and decodes the text. The tests then compare the returned value,
 * the recorded command lines, the console text and the log files. A fake has to be installed
 * before the read that is meant to use it.
 */
#include "orvo_installer/utils/device/register_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/output/display.hpp"
#include "orvo_installer/utils/output/yaml_emitter.hpp"
#include "unit/support/fake_tools.hpp"

namespace {

using namespace orvo_installer::utils::device;
namespace rd = register_decode;
using ::testing::HasSubstr;
using ::testing::Not;

// A kvtreg register dump with the given field lines.
std::string dump(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "Sending access register...\n\nField Name                     | Data\n"
                     "============================================\n";
  for (const auto& [name, value] : fields) {
    // snprintf cuts a row at 127 characters, and a cut row would lose its line break and run into
    // the next one. Keep the name, or 30 if that is more, plus the value within 123 characters.
    char line[128];
    std::snprintf(line, sizeof line, "%-30s | %s\n", name.c_str(), value.c_str());
    text += line;
  }
  return text + "============================================\n";
}

// version[i] words, one character per word (as MISOC and MIDV print them).
std::vector<std::pair<std::string, std::string>> char_words(const std::string& name, const std::string& text,
                                                            int zero_pad = 2) {
  std::vector<std::pair<std::string, std::string>> words;
  int i = 0;
  char value[16];
  // Unsigned, because a signed char would be sign-extended when passed to snprintf: the byte 0xe9
  // has to print as 0x000000e9 and not as 0xffffffe9.
  for (unsigned char c : text) {
    std::snprintf(value, sizeof value, "0x%08x", c);
    words.push_back({name + "[" + std::to_string(i++) + "]", value});
  }
  for (int k = 0; k < zero_pad; ++k) words.push_back({name + "[" + std::to_string(i++) + "]", "0x00000000"});
  return words;
}

struct MisocCase {
  const char* name;
  std::string output;
  // Absent stands for the not-available flag. The empty text is a different result, given when the
  // flag is not raised but no characters were found.
  std::optional<std::string> expected;
};

// A word of zero ends the text, so the 0x39 in version[4] of the first case is not read. A
// non-zero word gives its low byte: 0x141 becomes A, and 0x100 becomes a NUL, which is dropped at
// the end of the text. The last three cases pin how loosely the flag is found: white space may
// separate it from its value, but one line break by itself is not enough.
TEST(MisocDecoder, DecodesTheVersionWordsAsTheRegisterPrintsThem) {
  auto with_flag = [](const char* flag, std::vector<std::pair<std::string, std::string>> words) {
    words.insert(words.begin(), {"query_not_available", flag});
    return dump(words);
  };
  const MisocCase cases[] = {
      {"zero word ends the text",
       dump({{"version[0]", "0x00000034"}, {"version[1]", "0x0000002e"}, {"version[2]", "0x00000032"},
             {"version[3]", "0x00000000"}, {"version[4]", "0x00000039"}}),
       "4.2"},
      {"indexes in numeric order", dump({{"version[10]", "0x00000042"}, {"version[2]", "0x00000041"}}), "AB"},
      {"only the low byte counts", dump({{"version[0]", "0x00000141"}}), "A"},
      {"non-zero word with zero low byte is a NUL", dump(char_words("version", "A\x01" "B", 0)), "A\x01" "B"},
      {"trailing NULs stripped", dump({{"version[0]", "0x00000041"}, {"version[1]", "0x00000100"}}), "A"},
      {"invalid UTF-8 dropped", dump({{"version[0]", "0x000000ff"}, {"version[1]", "0x00000041"}}), "A"},
      {"not available with words", with_flag("0x00000001", char_words("version", "4.9.3")), std::nullopt},
      {"available flag zero", with_flag("0x00000000", char_words("version", "4.9.3")), "4.9.3"},
      {"no words is the empty text", dump({{"type", "0x00000000"}}), ""},
      {"first word zero", dump({{"version[0]", "0x00000000"}, {"version[1]", "0x00000041"}}), ""},
      {"version_string words are not MISOC words", dump({{"version_string[0]", "0x00000041"}}), ""},
      {"flag spread over a blank and a line break", "query_not_available \n0x00000001\n", std::nullopt},
      {"one line break alone is not enough", "query_not_available\n0x00000001\nversion[0] | 0x41\n", "A"},
      {"flag text later on the same line", "query_not_available | 0x00000000 0x00000001\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rd::decode_misoc_output(c.output), c.expected) << c.name;
  }
}

struct McqiCase {
  const char* name;
  std::string output;
  std::optional<std::string> expected;
};

// Hex digits are read in pairs, most significant first: 0x32342e33 gives 24.3, 0x352e3130 gives
// 5.10, and 0x30300000 gives 00 with two NULs that are stripped, together 24.35.1000. Leading
// zeros of a word do not count, so 0x00000123 leaves three digits, which cannot be paired, and the
// whole result is absent. Unlike in the MISOC text, a zero word stands for one NUL and does not
// end the walk. A result left empty after stripping is absent.
TEST(McqiDecoder, SpellsTheVersionFromEveryHexDigit) {
  const McqiCase cases[] = {
      {"four characters per word, trailing NULs stripped",
       dump({{"version_string[0]", "0x32342e33"}, {"version_string[1]", "0x352e3130"},
             {"version_string[2]", "0x30300000"}, {"version_string[3]", "0x00000000"}}),
       "24.35.1000"},
      {"missing index adds nothing", dump({{"version_string[0]", "0x32342e33"}, {"version_string[2]", "0x35000000"}}),
       "24.35"},
      {"odd digit count is absent", dump({{"version_string[0]", "0x00000123"}}), std::nullopt},
      {"small value padded to two digits", dump({{"version_string[0]", "0x00000041"}, {"version_string[1]", "0x42"}}),
       "AB"},
      {"a zero word is a NUL and the walk goes on",
       dump({{"version_string[0]", "0x41"}, {"version_string[1]", "0x0"}, {"version_string[2]", "0x42"}}),
       std::string("A\0B", 3)},
      {"later match of an index wins", dump({{"version_string[0]", "0x41"}, {"version_string[0]", "0x42"}}), "B"},
      {"no words", dump({{"info_type", "0x00000001"}}), std::nullopt},
      {"all words zero", dump({{"version_string[0]", "0x00000000"}, {"version_string[1]", "0x00000000"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rd::decode_mcqi_output(c.output), c.expected) << c.name;
  }
}

// The rules go from most to least specific: error code with syndrome, error code alone, then the
// first -E- line without its surrounding blanks. In the second case a line break parts the code
// from the syndrome number, so the code is reported alone. Text that fits none, such as a timeout
// message, gives absent and leaves the wording to the caller.
TEST(SyndromeDiagnostic, TakesTheFirstRuleThatApplies) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-E- Failed to send access register: ICMD error 0x3: ICMD operational error, Please check icmd.ctrl.status "
       "field and the syndrome number is: 0xE76A6E\n",
       "ICMD error 0x3, syndrome: 0xE76A6E"},
      {"-E- Failed: ICMD error 0x3: ICMD operational error,\nPlease check icmd.ctrl.status field and the syndrome "
       "number is: 0xE76A6E\n",
       "ICMD error 0x3"},
      {"some text\n   -E- Failed to open device: /dev/hqt/x   \n-E- second\n", "-E- Failed to open device: /dev/hqt/x"},
      {"Command timed out after 120 seconds", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(RegisterOperations::_extract_syndrome_number(output), expected) << output;
  }
}

TEST(MfrlParser, ReadsTheFirstPciRescanLine) {
  struct Case {
    std::string output;
    // Three outcomes: true for the value 1, false for other numbers such as 0 and 2, absent when
    // no number could be read.
    std::optional<bool> value;
    std::string warning;
  };
  const std::string pci = "0000:03:00.0";
  // The value is the text between the first bar and the next, so 0x1 | extra still reads as 1. The
  // first row that has the bar decides: when its value is zz, the good row below it is not tried
  // and the warning names zz.
  const Case cases[] = {
      {dump({{"reset_level", "0x00000003"}, {"pci_rescan_required", "0x00000001"}}), true, ""},
      {dump({{"pci_rescan_required", "0x00000000"}}), false, ""},
      {dump({{"pci_rescan_required", "0x00000002"}}), false, ""},
      {"pci_rescan_required | 1\n", true, ""},
      {"pci_rescan_required | 0x1 | extra\n", true, ""},
      {"pci_rescan_required is 1\n", std::nullopt,
       "WARN: pci_rescan_required field not found in MFRL register for 0000:03:00.0"},
      {"pci_rescan_required | zz\npci_rescan_required | 0x1\n", std::nullopt,
       "WARN: Could not parse pci_rescan_required value 'zz' for 0000:03:00.0"},
      {"pci_rescan_required |   \n", std::nullopt,
       "WARN: Could not parse pci_rescan_required value '' for 0000:03:00.0"},
  };
  for (const auto& c : cases) {
    auto parsed = rd::parse_mfrl_output(c.output, pci);
    EXPECT_EQ(parsed.rescan_required, c.value) << c.output;
    EXPECT_EQ(parsed.warning.value_or(""), c.warning) << c.output;
  }
}

// Both kinds of brace must be present before a parse is tried. With one of them the error speaks
// of missing boundaries; with both, as in } junk {, it says that the strategies failed. Text
// around the braces is ignored. A repeated key keeps its first place and takes its last value, so
// a, b, a gives a as 3 ahead of b.
TEST(MidvJsonFallback, TriesThreeCutOutsAroundTheBraces) {
  struct Case {
    std::string text;
    std::optional<std::string> document;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"xx{\"a\": 1}yy", R"({"a":1})", std::nullopt},
      {"{\"a\": {\"b\": 1}", std::nullopt, "All JSON parsing strategies failed"},
      {"} junk {", std::nullopt, "All JSON parsing strategies failed"},
      {"{\"a\": 1", std::nullopt, "No JSON boundaries found in MIDV data"},
      {"\"a\": 1}", std::nullopt, "No JSON boundaries found in MIDV data"},
      {"", std::nullopt, "No JSON boundaries found in MIDV data"},
      {"  {\"z\": 1, \"a\": [true, null]}  ", R"({"z":1,"a":[true,null]})", std::nullopt},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})", std::nullopt},
      {R"({"n": 100000000000000000000, "l": [-123456789012345678901, 18446744073709551615, 1.5e20]})",
       R"({"n":100000000000000000000,"l":[-123456789012345678901,18446744073709551615,1.5e+20]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [doc, error] = RegisterOperations::_parse_json_with_fallback_strategies(c.text);
    EXPECT_EQ(doc ? std::optional<std::string>(dump_keeping_big_integers(*doc, -1, false)) : std::nullopt,
              c.document)
        << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Python keeps such numbers whole; so do the log copy, the console report and
// the YAML document.
TEST(MidvJsonFallback, WholeNumbersBeyond64BitsPrintTheirDigitsEverywhere) {
  // Both spellings of a large number are tried. Digits without a point or exponent stay whole,
  // while 1e20 was written as a float and is printed as one in the three forms below. YAML gets
  // 1.0e+20, since YAML 1.1 readers need the point to see a float.
  auto [doc, error] = RegisterOperations::_parse_json_with_fallback_strategies(
      R"({"n": 100000000000000000000, "l": [-123456789012345678901, 1e20]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump_keeping_big_integers(*doc, 2, true),
            "{\n  \"n\": 100000000000000000000,\n  \"l\": [\n    -123456789012345678901,\n    1e+20\n  ]\n}");
  EXPECT_EQ(orvo_installer::utils::output::midv_text_form(*doc),
            "{'n': 100000000000000000000, 'l': [-123456789012345678901, 1e+20]}");
  EXPECT_EQ(orvo_installer::utils::output::yaml_dump(*doc),
            "n: 100000000000000000000\nl:\n- -123456789012345678901\n- 1.0e+20\n");
}

TEST(MidvText, RebuildsOneCharacterPerEntryUntilTheFirstZero) {
  // Taken as they stand, the rows give {, A from 0x141, a NUL from 0x100, nothing for zz, and two
  // UTF-8 bytes for 0xe9, five bytes in all; version[5] then ends the text before 0x42. Sorting by
  // index, as the MISOC decoder does, would put the NUL ahead of A.
  std::string part = dump({{"part_number", "0x00000000"},
                           {"version[0]", "0x0000007b"},
                           {"version[2]", "0x00000141"},
                           {"version[1]", "0x00000100"},
                           {"version[3]", "zz"},
                           {"version[4]", "0x000000e9"},
                           {"version[5]", "0x00000000"},
                           {"version[6]", "0x00000042"}});
  auto entries = rd::midv_part_entries(part);
  ASSERT_EQ(entries.size(), 6u);  // "zz" passed over
  // line order, low byte, ISO 8859-1 (é written as UTF-8), stop at zero
  EXPECT_EQ(rd::midv_rebuild_text(entries), std::string("{A\0\xc3\xa9", 5));
  EXPECT_EQ(rd::midv_field_text(dump({{"number_of_parts", "0x00000003"}}), "number_of_parts"), "0x00000003");
  EXPECT_EQ(rd::midv_field_text("number_of_parts 3\n", "number_of_parts"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Reads through a fake kvtreg.

class RegisterReads : public ::testing::Test {
 protected:
  orvo_test::FakeTools host;
  CVDevice cv3{"0000:03:00.0", DeviceType::CV3};
  CVDevice cv2{"0000:04:00.0", DeviceType::CV2};

  void SetUp() override {
    // The reads need this address to name the device to kvtreg. Both devices get one, so that a
    // test that expects no run for cv2 cannot pass merely because the address is absent.
    cv3.set_hqt_address("/dev/hqt/qd50086_pciconf0");
    cv2.set_hqt_address("/dev/hqt/qd41686_pciconf1");
  }
};

TEST_F(RegisterReads, MisocReadLogsEveryRunAndJudgesTheStatusByQuery) {
  // The fake prints a good dump but exits with 1, and it serves the three reads below. What
  // differs is their arguments: the running query must give up on the status, the pending one must
  // decode the text all the same.
  host.tool_output("kvtreg", dump(char_words("version", "4.9.3")), 1);
  // A failed running query gives absent; the same output of a pending query is decoded.
  EXPECT_EQ(RegisterOperations::get_misoc_version(cv3, "ATF", false, InstallationPhase::PRE_INSTALL), std::nullopt);
  EXPECT_EQ(RegisterOperations::get_misoc_version(cv3, "BMC", true, InstallationPhase::POST_INSTALL), "4.9.3");
  EXPECT_EQ(RegisterOperations::get_misoc_version(cv3, "UEFI"), std::nullopt);
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "kvtreg -d /dev/hqt/qd50086_pciconf0 --reg_name MISOC --get --index type=0,query_pending=0");
  EXPECT_EQ(calls[1], "kvtreg -d /dev/hqt/qd50086_pciconf0 --reg_name MISOC --get --index type=2,query_pending=1");
  EXPECT_THAT(host.log("CV_0000_03_00.0_misoc_atf_pre_install_running_"),
              HasSubstr("Command: kvtreg -d /dev/hqt/qd50086_pciconf0 --reg_name MISOC --get --index "
                        "type=0,query_pending=0\n\nSending access register"));
  EXPECT_EQ(host.logs("CV_0000_03_00.0_misoc_bmc_post_install_pending_").size(), 1u);
  EXPECT_EQ(host.logs("CV_0000_03_00.0_misoc_uefi_unknown_running_").size(), 1u);
  EXPECT_EQ(host.printed(), "");
}

TEST_F(RegisterReads, MisocReadRunsNothingForGenerationTwoOrAnUnknownComponent) {
  // A tool that would succeed, so an absent result below has to come from the checks made before
  // the run.
  host.tool_output("kvtreg", dump(char_words("version", "1.0")));
  EXPECT_EQ(RegisterOperations::get_misoc_version(cv2, "atf"), std::nullopt);
  EXPECT_EQ(host.printed(), "");
  // Component names are matched by case: atf is unknown, although ATF is accepted. The device is
  // checked first, which is why cv2 above gave no message for the same name.
  EXPECT_EQ(RegisterOperations::get_misoc_version(cv3, "atf"), std::nullopt);
  EXPECT_EQ(host.printed(), "ERROR: Unknown version type: atf\n");
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(RegisterReads, McqiReadFeedsTheLetterNAndNamesItsLog) {
  // The fake first saves its standard input, then prints the dump. The quoted EOF keeps the shell
  // from expanding the text, and the dump's own last line break puts the closing EOF on a line by
  // itself, as a here-document needs.
  host.tool("kvtreg", "cat > '" + host.root() + "/stdin.txt'\ncat <<'EOF'\n" +
                          dump({{"version_string[0]", "0x32342e33"}, {"version_string[1]", "0x35000000"}}) +
                          "EOF");
  EXPECT_EQ(RegisterOperations::get_mcqi_version(cv2, true, InstallationPhase::PRE_INSTALL), "24.35");
  EXPECT_EQ(host.read_file(host.root() + "/stdin.txt"), "n");
  EXPECT_EQ(host.calls().at(0),
            "kvtreg -d /dev/hqt/qd41686_pciconf1 --reg_name MCQI --set info_type=1,data_size=0x34,offset=0 "
            "--indexes=component_index=0,device_index=1,read_pending_component=1,device_type=0");
  EXPECT_THAT(host.log("CV_0000_04_00.0_mcqi_nic_fw_pre_install_pending_"),
              HasSubstr("Command: printf \"n\" | kvtreg -d /dev/hqt/qd41686_pciconf1 --reg_name MCQI --set "
                        "\"info_type=1,data_size=0x34,offset=0\" "
                        "--indexes=\"component_index=0,device_index=1,read_pending_component=1,device_type=0\"\n\n"));
}

TEST_F(RegisterReads, MfrlReadWarnsWithTheDiagnosticOfAFailedRun) {
  EXPECT_EQ(RegisterOperations::get_mfrl_pci_rescan_required(CVDevice("0000:05:00.0", DeviceType::CV3)), std::nullopt);
  EXPECT_EQ(host.printed(), "");  // no hqt address: nothing run, logged or printed
  host.tool_output("kvtreg", "-E- Failed to send access register: ICMD error 0x3\n", 1);
  EXPECT_EQ(RegisterOperations::get_mfrl_pci_rescan_required(cv3), std::nullopt);
  EXPECT_EQ(host.printed(), "WARN: Failed to query MFRL register for 0000:03:00.0: ICMD error 0x3\n");
  EXPECT_THAT(host.log("CV_0000_03_00.0_mfrl_pci_rescan_check_"), HasSubstr("ICMD error 0x3"));
  host.clear_printed();
  host.tool_output("kvtreg", "nothing useful\n", 2);
  EXPECT_EQ(RegisterOperations::get_mfrl_pci_rescan_required(cv3), std::nullopt);
  EXPECT_EQ(host.printed(), "WARN: Failed to query MFRL register for 0000:03:00.0\n");
  host.tool_output("kvtreg", dump({{"pci_rescan_required", "0x00000001"}}));
  EXPECT_EQ(RegisterOperations::get_mfrl_pci_rescan_required(cv3), true);
}

// The MIDV read against a fake kvtreg: the first base query, then the
// availability checks (the same command line), then the part queries.
struct MidvCase {
  const char* name;
  std::string base_output;
  int base_status;
  std::string check_output;
  int check_status;
  // Output and exit status for each part; the place in the list is the part number.
  std::vector<std::pair<std::string, int>> parts;
  std::optional<std::string> document;
  std::optional<std::string> error;
  std::string printed;
  std::vector<std::string> logs;  // log name prefixes expected to exist
};

// Writes the answers as files and a script that picks one by its arguments. The base query and the
// availability check have the same command line, so the script tells them apart by a marker file
// that the first one creates. The marker is not removed here: install once per host, or the new
// base answer is not given.
void install_midv(orvo_test::FakeTools& host, const MidvCase& c) {
  const std::string dir = host.root() + "/midv";
  host.write_file(dir + "/base", c.base_output);
  host.write_file(dir + "/check", c.check_output);
  std::string script = "d='" + dir + "'\ncase \"$*\" in\n";
  // The pattern is anchored at both ends, so *part_number=1 does not take part_number=11; it also
  // expects the part number to be the last argument. A part beyond the list matches nothing here
  // and gets the base or check answer.
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    host.write_file(dir + "/part" + std::to_string(i), c.parts[i].first);
    script += "  *part_number=" + std::to_string(i) + ") cat \"$d/part" + std::to_string(i) + "\"; exit " +
              std::to_string(c.parts[i].second) + ";;\n";
  }
  script += "esac\nif [ -e \"$d/seen\" ]; then cat \"$d/check\"; exit " + std::to_string(c.check_status) +
            "; fi\ntouch \"$d/seen\"\ncat \"$d/base\"\nexit " + std::to_string(c.base_status);
  host.tool("kvtreg", script);
}

using MidvRead = RegisterReads;

// No zero words at the end, unlike char_words by default, because a zero word would end the
// rebuilt text.
std::string part_text(const std::string& text) { return dump(char_words("version", text, 0)); }

// The cases walk the read in its order: base query, part count, availability checks and part
// queries, then the join and the parse. A failure of the base query, the count or a check ends the
// read with an error, whereas a failed part is reported and the rest is still joined. With no
// parts the joined text is empty, so the parser reports missing boundaries.
TEST(MidvReadPaths, FollowsEveryPathOfTheFailureTable) {
  const std::string pci = "0000:03:00.0";
  // The flag already says not available here, yet the case that uses it succeeds: the flag counts
  // when a check reads it, not in the base query.
  const std::string ok_base = dump({{"number_of_parts", "0x00000002"}, {"info_not_available", "0x00000001"}});
  const std::string available = dump({{"number_of_parts", "0x00000002"}, {"info_not_available", "0x00000000"}});
  const std::string syndrome =
      "-E- Failed: ICMD error 0x3: ICMD operational error, Please check icmd.ctrl.status field and the syndrome "
      "number is: 0xE76A6E\n";
  const MidvCase cases[] = {
      {"two parts joined (the first base query's flag is not looked at)", ok_base, 0, available, 0,
       {{part_text("{\"fw\": {\"atf\""), 0}, {part_text(": \"4.9.3\"}}") + part_text(std::string(1, '\0') + "tail"), 0}},
       R"({"fw":{"atf":"4.9.3"}})", std::nullopt, "",
       {"CV_0000_03_00.0_midv_initial_query_", "CV_0000_03_00.0_midv_part_0_", "CV_0000_03_00.0_midv_part_1_",
        "CV_0000_03_00.0_midv_parsed_json_"}},
      {"base query fails with a syndrome", syndrome, 1, "", 0, {}, std::nullopt, "ICMD error 0x3, syndrome: 0xE76A6E",
       "ERROR: Failed to query MIDV register for " + pci + "\n       ICMD error 0x3, syndrome: 0xE76A6E\n",
       {"CV_0000_03_00.0_midv_initial_query_"}},
      {"base query fails without one", "boom\n", 1, "", 0, {}, std::nullopt,
       "MIDV register access failed - device may not support MIDV or HQT tools unavailable",
       "ERROR: Failed to query MIDV register for " + pci +
           "\n       MIDV register access failed - device may not support MIDV or HQT tools unavailable\n",
       {}},
      {"no number_of_parts", dump({{"info_not_available", "0x0"}}), 0, "", 0, {}, std::nullopt,
       "Could not determine number_of_parts from MIDV register",
       "ERROR: Could not determine number_of_parts from MIDV register for " + pci + "\n", {}},
      {"information not available at a check", available, 0,
       dump({{"number_of_parts", "0x2"}, {"info_not_available", "0x1"}}), 0, {{part_text("{}"), 0}}, std::nullopt,
       "ORVO information is currently not available. Please try again in a couple of minutes.",
       "INFO: ORVO information is currently not available. Please try again in a couple of minutes.\n"
       "      Device " + pci + " may be initializing or updating internal data.\n",
       {}},
      {"availability check fails with a syndrome", available, 0, syndrome, 1, {}, std::nullopt,
       "Failed to check MIDV availability: ICMD error 0x3, syndrome: 0xE76A6E",
       "ERROR: Failed to check MIDV availability: ICMD error 0x3, syndrome: 0xE76A6E for " + pci + "\n", {}},
      {"availability check fails without one", available, 0, "", 1, {}, std::nullopt,
       "Failed to check MIDV register availability",
       "ERROR: Failed to check MIDV register availability for " + pci + "\n", {}},
      {"a failed part is skipped", available, 0, available, 0, {{"bad\n", 1}, {part_text("{\"a\": 1}"), 0}},
       R"({"a":1})", std::nullopt, "ERROR: Failed to query MIDV part 0 for " + pci + "\n",
       {"CV_0000_03_00.0_midv_part_0_", "CV_0000_03_00.0_midv_part_1_"}},
      {"no parts at all", dump({{"number_of_parts", "0x0"}}), 0, "", 0, {}, std::nullopt,
       "No JSON boundaries found in MIDV data", "ERROR: No JSON boundaries found in MIDV data for " + pci + "\n",
       {"CV_0000_03_00.0_midv_raw_ascii_"}},
      {"number_of_parts that is not a number", dump({{"number_of_parts", "zz"}}), 0, "", 0, {}, std::nullopt,
       "Exception during MIDV extraction: invalid literal for int() with base 16: 'zz'",
       "ERROR: Exception during MIDV extraction: invalid literal for int() with base 16: 'zz' for " + pci + "\n", {}},
  };
  for (const auto& c : cases) {
    orvo_test::FakeTools fresh;  // a clean host per case
    CVDevice device("0000:03:00.0", DeviceType::CV3);
    device.set_hqt_address("/dev/hqt/qd50086_pciconf0");
    install_midv(fresh, c);
    auto [doc, error] = RegisterOperations::get_midv_information(device);
    EXPECT_EQ(doc ? std::optional<std::string>(doc->dump()) : std::nullopt, c.document) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(fresh.printed(), c.printed) << c.name;
    for (const auto& log : c.logs) EXPECT_EQ(fresh.logs(log).size(), 1u) << c.name << ": " << log;
  }
}

TEST_F(MidvRead, WithoutHqtAddressRunsNothing) {
  CVDevice bare("0000:06:00.0", DeviceType::CV3);
  auto [doc, error] = RegisterOperations::get_midv_information(bare);
  EXPECT_FALSE(doc);
  EXPECT_EQ(error, "No HQT address available");
  EXPECT_EQ(host.printed(), "ERROR: No HQT address available for device 0000:06:00.0\n");
}

TEST_F(MidvRead, SavesTheDocumentIndentedWithUnicodeEscapes) {
  MidvCase c{"", dump({{"number_of_parts", "0x1"}}), 0, dump({{"info_not_available", "0x0"}}), 0,
             {{part_text("{\"b\": \"\xe9\", \"a\": [1]}"), 0}}, std::nullopt, std::nullopt, "", {}};
  install_midv(host, c);
  auto [doc, error] = RegisterOperations::get_midv_information(cv3);
  ASSERT_TRUE(doc);
  EXPECT_EQ(host.log("CV_0000_03_00.0_midv_parsed_json_"),
            "Command: MIDV JSON Data\n\n{\n  \"b\": \"\\u00e9\",\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
