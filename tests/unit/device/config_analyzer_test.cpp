/*
 * Checks the configuration analysis from raw text to printed advice: parsing the kvtconfig table,
 * the computed change flags, the query over several devices and the reset that is recommended.
 * Parser and record tests use literals, while the query tests run a fake kvtconfig found through
 * PATH, whose output and status come from files named after the device node. A parameter counts as
 * changed when its current and next-boot values differ; the default plays no part. Console output
 * is compared in full, so a change of wording in the analysis code has to be repeated here.
 */
#include "orvo_installer/utils/device/config_analyzer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
using namespace orvo_installer::utils::device;
using orvo_installer::utils::firmware::CapabilityEntry;
using orvo_installer::utils::firmware::ResetCapabilities;

using orvo_test::ConsoleCapture;
using orvo_test::slurp;

namespace {

// Rows count only once this line has been seen. The three columns after the name set the order of
// the values in ParsedRow.
constexpr const char* HEADER = "Configurations:                              Default         Current         Next Boot";

struct ParsedRow {
  std::string name, default_value, current_value, next_boot_value;
  bool is_read_only;
  bool has_changes;
};

// An empty row list means the parser must return no parameters; it reports unusable text that way
// and does not throw.
struct ParseCase {
  const char* title;
  std::string output;
  std::vector<ParsedRow> rows;
};

TEST(ParseKvtconfigOutput, ReadsTheTableRowsAsTheToolPrintsThem) {
  const std::string h = std::string(HEADER) + "\n";
  // A row is an optional "*", an optional "RO", a name and at least three values. The mark is
  // ignored in favour of the values: "* SAME_VALUES 1 1 1" has no change, while the unmarked
  // "DIFFERENT 0 0 1" has one. "RO" has to stand as a word of its own, so ROCE_ENABLE is an
  // ordinary name. In "RO -x a b" the token "-x" cannot be a name, so "RO" itself becomes the name
  // and the row is not read-only.
  const ParseCase cases[] = {
      {"changed row with mark",
       h + "*       VIRTIO_BLK_EMULATION_NUM_MSIX               2                    0                    2\n",
       {{"VIRTIO_BLK_EMULATION_NUM_MSIX", "2", "0", "2", false, true}}},
      {"mark does not decide, values do",
       h + "* SAME_VALUES 1 1 1\n  DIFFERENT 0 0 1\n",
       {{"SAME_VALUES", "1", "1", "1", false, false}, {"DIFFERENT", "0", "0", "1", false, true}}},
      {"read-only row",
       h + "RO  ADVANCED_TESTABILITY   False(0)   False(0)   False(0)\n",
       {{"ADVANCED_TESTABILITY", "False(0)", "False(0)", "False(0)", true, false}}},
      {"marked read-only row", h + "*  RO  LOCKED 1 2 3\n", {{"LOCKED", "1", "2", "3", true, true}}},
      {"name beginning with RO is not read-only", h + "ROCE_ENABLE True(1) True(1) False(0)\n",
       {{"ROCE_ENABLE", "True(1)", "True(1)", "False(0)", false, true}}},
      {"rows before the header are ignored", "PRE_HEADER 1 2 3\n" + h + "AFTER 1 2 3\n",
       {{"AFTER", "1", "2", "3", false, true}}},
      {"no header gives nothing", "ONE 1 2 3\nTWO 4 5 6\n", {}},
      {"two values skipped, four values use the first three", h + "SHORT 1 2\nLONG 1 2 3 4\n",
       {{"LONG", "1", "2", "3", false, true}}},
      {"a word and one token after the table is skipped; later rows still read",
       h + "A 1 1 1\n\nDevice #1:\nB 0 1 2\n",
       {{"A", "1", "1", "1", false, false}, {"B", "0", "1", "2", false, true}}},
      {"a second header changes nothing", h + "A 1 1 1\n" + h + "B 1 2 2\n",
       {{"A", "1", "1", "1", false, false}, {"B", "1", "2", "2", false, false}}},
      {"surrounding blanks and carriage returns are trimmed", h + "\t  NAME   1   2   3  \r\n",
       {{"NAME", "1", "2", "3", false, true}}},
      {"a row that starts with punctuation is skipped", h + "-- 1 2 3\n# note a b c\n", {}},
      {"RO followed only by values falls back to RO as the name", h + "RO -x a b\n",
       {{"RO", "-x", "a", "b", false, true}}},
      {"values with brackets are single tokens", h + "MODE NIC(1)[x] DPU(0) DPU(0)\n",
       {{"MODE", "NIC(1)[x]", "DPU(0)", "DPU(0)", false, false}}},
      {"empty output", "", {}},
      // The name is what Python's \w takes: letters and digits of any script
      // and "_", no combining mark (values from Python 3.11's re).
      {"names in other scripts", h + "VALUE\u00b2 1 2 3\n\u00c9T\u00c9_\u0660 4 5 6\nMARK\u0301 1 2 3\n",
       {{"VALUE\u00b2", "1", "2", "3", false, true}, {"\u00c9T\u00c9_\u0660", "4", "5", "6", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto params = _parse_kvtconfig_output(c.output);
    // The loop below uses the same index for both lists, so their sizes must agree. A failure here
    // leaves the whole test, and later cases do not run.
    ASSERT_EQ(params.size(), c.rows.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i].name, c.rows[i].name);
      EXPECT_EQ(params[i].default_value, c.rows[i].default_value);
      EXPECT_EQ(params[i].current_value, c.rows[i].current_value);
      EXPECT_EQ(params[i].next_boot_value, c.rows[i].next_boot_value);
      EXPECT_EQ(params[i].is_read_only, c.rows[i].is_read_only);
      EXPECT_EQ(params[i].has_changes, c.rows[i].has_changes);
    }
  }
}

TEST(ConfigRecords, ComputedFieldsFollowTheValues) {
  // The arguments are name, default, current and next boot. The default 1 differs from both 2s,
  // yet nothing changes at the next boot.
  ConfigParameter p("X", "1", "2", "2");
  EXPECT_FALSE(p.has_changes);
  // C goes from 1 back to its default 0 and still counts as changed. The computed fields come from
  // the parameters alone, so a null device is enough here.
  DeviceConfigAnalysis a(nullptr, {ConfigParameter("A", "0", "0", "1"), ConfigParameter("B", "0", "0", "0"),
                                   ConfigParameter("C", "0", "1", "0")});
  EXPECT_TRUE(a.has_config_changes);
  EXPECT_EQ(a.changed_parameters, (std::vector<std::string>{"A", "C"}));
  DeviceConfigAnalysis none(nullptr, {ConfigParameter("B", "0", "0", "0")});
  EXPECT_FALSE(none.has_config_changes);
  EXPECT_TRUE(none.changed_parameters.empty());
}

// A host with a fake kvtconfig on PATH and logs below a temporary root.
class ConfigQueryTest : public ::testing::Test {
 protected:
  ConfigQueryTest() {
    // The script is written into this directory, so it is created first. In "kvtconfig -d hqt0 -e
    // q" the script sees the node as $2. A node without answer files gives empty output and status
    // 0.
    fs::create_directories(bin);
    // Per device node: the file <node>.out is printed, <node>.rc is the status.
    orvo_test::write_script(bin / "kvtconfig",
                            "d=\"" + (root / "answers").string() + "/$2\"\n"
                            "echo \"$@\" >> \"" + (root / "calls").string() + "\"\n"
                            "cat \"$d.out\" 2>/dev/null\n"
                            "exit $(cat \"$d.rc\" 2>/dev/null || echo 0)");
    // An output stream does not create parent directories, so answer() depends on this one.
    fs::create_directories(root / "answers");
  }

  // GoogleTest builds the fixture while its test is current, so the test info is not null here.
  orvo_test::ScratchDir scratch{std::string("cfg_analyzer_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // Each of the next three members reads an earlier one, so their order has to stay as it is.
  fs::path root = scratch.path();
  fs::path bin = root / "bin";
  orvo_test::PathFirst fake_tools{bin};
  orvo_test::EnvVar host_root{"ORVO_INSTALLER_ROOT", root.string()};

  // The node must be the same text as the device's hqt address, since the script builds the file
  // names from it.
  void answer(const std::string& node, const std::string& out, int rc = 0) {
    std::ofstream(root / "answers" / (node + ".out")) << out;
    std::ofstream(root / "answers" / (node + ".rc")) << rc;
  }

  // Takes the address as it appears in file names, with underscores for colons, such as
  // 0000_03_00.0. The order is unspecified, so a caller should check for a single entry before
  // indexing.
  std::vector<fs::path> logs_of(const std::string& pci_for_names) {
    std::vector<fs::path> found;
    fs::path dir = fs::path(orvo_installer::utils::infrastructure::get_log_dir()) / ("CV_" + pci_for_names + "_logs");
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path());
    return found;
  }
};

TEST_F(ConfigQueryTest, ChecksEveryDeviceAndKeepsOnlyThoseWithChanges) {
  // The five devices stand for five outcomes: changes, no changes, no address, a failing tool and
  // output without a table.
  auto changed = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
  changed->set_hqt_address("hqt0");
  auto unchanged = std::make_unique<CVDevice>("0000:04:00.0", DeviceType::CV3);
  unchanged->set_hqt_address("hqt1");
  auto no_hqt = std::make_unique<CVDevice>("0000:05:00.0", DeviceType::CV3);
  auto failing = std::make_unique<CVDevice>("0000:06:00.0", DeviceType::CV3);
  failing->set_hqt_address("hqt3");
  auto unparsable = std::make_unique<CVDevice>("0000:07:00.0", DeviceType::CV2);
  unparsable->set_hqt_address("hqt4");

  const std::string h = std::string(HEADER) + "\n";
  // A_PARAM goes from 1 to 2 and C_PARAM from y to z, while B_PARAM stays 0, which gives two
  // changes. The line before the header is skipped by the parser but kept in the log.
  answer("hqt0", "Device #1:\n" + h + "*  A_PARAM  1  1  2\n   B_PARAM  0  0  0\n*  C_PARAM  x  y  z\n");
  answer("hqt1", h + "A_PARAM 1 1 1\n");
  // The final newline of this answer is carried into the error message, which explains the blank
  // line after "device busy" in the expected text.
  answer("hqt3", "-E- device busy\n", 3);
  // Status 0 without a table is not an error: it prints a warning, and the device is then reported
  // as unchanged.
  answer("hqt4", "nothing useful\n");

  ConsoleCapture console;
  // A failure on one device is printed and the loop goes on, so the last device is still queried.
  auto result = check_all_devices_config_changes(
      {changed.get(), unchanged.get(), no_hqt.get(), failing.get(), unparsable.get()});

  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].device, changed.get());
  EXPECT_EQ(result[0].changed_parameters, (std::vector<std::string>{"A_PARAM", "C_PARAM"}));
  EXPECT_EQ(console.text,
            "Checking configuration changes on 5 device(s)...\n\n"
            "Analyzing device 0000:03:00.0...\n"
            "  ✅ Found 2 parameter change(s)\n"
            "Analyzing device 0000:04:00.0...\n"
            "  ✅ No configuration changes\n"
            "Analyzing device 0000:05:00.0...\n"
            "  ❌ Config query failed: No HQT address for 0000:05:00.0 - cannot analyze config changes\n"
            "Analyzing device 0000:06:00.0...\n"
            "  ❌ Config query failed: Failed to query device configuration for 0000:06:00.0: -E- device busy\n\n"
            "Analyzing device 0000:07:00.0...\n"
            "WARN: Could not parse kvtconfig output for 0000:07:00.0\n"
            "  ✅ No configuration changes\n");

  // The calls appear in device order, one each. The device at 0000:05:00.0 has no line because the
  // tool is never started without an address.
  EXPECT_EQ(slurp(root / "calls"), "-d hqt0 -e q\n-d hqt1 -e q\n-d hqt3 -e q\n-d hqt4 -e q\n");
  // Every query leaves its log in the DPU's directory, a failed one too; the
  // DPU without an hqt address leaves none.
  auto logs = logs_of("0000_03_00.0");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].filename().string().rfind("CV_0000_03_00.0_kvtconfig_config_changes_", 0), 0u);
  EXPECT_EQ(slurp(logs[0]).rfind("Command: kvtconfig -d hqt0 -e q\n\nDevice #1:\n", 0), 0u);
  EXPECT_EQ(logs_of("0000_06_00.0").size(), 1u);
  EXPECT_TRUE(logs_of("0000_05_00.0").empty());
}

TEST_F(ConfigQueryTest, HqtNodeIsQuotedOnTheCommandLine) {
  auto device = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
  // Unquoted, the semicolon would end the kvtconfig command and the shell would run touch,
  // creating the file checked for below. No answer exists for this node, so the result is empty.
  device->set_hqt_address("hqt0; touch " + (root / "pwned").string());
  ConsoleCapture console;
  auto result = check_all_devices_config_changes({device.get()});
  EXPECT_TRUE(result.empty());
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

// Called directly, the analysis throws for a missing address; check_all_devices_config_changes
// turns the same condition into a printed line and continues.
TEST_F(ConfigQueryTest, AnalyzeRaisesItsOwnErrorForAMissingAddress) {
  auto device = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
  device->set_hqt_address("");
  EXPECT_THROW(analyze_device_config_changes(*device), DeviceConfigQueryException);
}

// The flags work in pairs: level 3 with sync 1 allows the reboot reset, and level 1 with type 4
// the system-level one. The map keys are strings, not numbers.
ResetCapabilities caps(bool level3, bool sync1, bool level1, bool type4) {
  ResetCapabilities c;
  c.reset_levels["3"] = CapabilityEntry{level3, "", false};
  c.reset_levels["1"] = CapabilityEntry{level1, "", false};
  c.reset_sync["1"] = CapabilityEntry{sync1, "", false};
  c.reset_types["4"] = CapabilityEntry{type4, "", false};
  return c;
}

TEST(DisplayConfigChanges, PrintsEachDeviceWithTheResetItsCapabilitiesAllow) {
  CVDevice reboot("0000:03:00.0", DeviceType::CV3);
  reboot.set_hqt_address("hqt0");
  reboot.reset_manager.reset_capabilities = caps(true, true, true, true);  // both: level 3 wins
  CVDevice system("0000:04:00.0", DeviceType::CV3);
  system.set_hqt_address("hqt1");
  // Level 3 is available but sync 1 is not, so the first pair is incomplete and the advice falls
  // back to level 1 with type 4.
  system.reset_manager.reset_capabilities = caps(true, false, true, true);
  CVDevice manual("0000:05:00.0", DeviceType::CV3);
  manual.set_hqt_address("hqt2");
  // Capabilities that are known but empty lead to a manual power cycle with a command. The next
  // device never has them set and gets the "capabilities unknown" line without one.
  manual.reset_manager.reset_capabilities = ResetCapabilities{};
  CVDevice unknown("0000:06:00.0", DeviceType::CV2);
  unknown.set_hqt_address("hqt3");

  // The analyses keep plain pointers to the devices above, which therefore have to live until the
  // report is printed.
  std::vector<DeviceConfigAnalysis> analyses;
  // Two rows with the same name: the reported line shows the first row's values.
  analyses.emplace_back(&reboot, std::vector<ConfigParameter>{ConfigParameter("A", "0", "0", "1"),
                                                              ConfigParameter("B", "0", "0", "0"),
                                                              ConfigParameter("A", "0", "5", "6")});
  analyses.emplace_back(&system, std::vector<ConfigParameter>{ConfigParameter("S", "x", "y", "z")});
  analyses.emplace_back(&manual, std::vector<ConfigParameter>{ConfigParameter("M", "1", "2", "3")});
  analyses.emplace_back(&unknown, std::vector<ConfigParameter>{ConfigParameter("U", "1", "2", "3")});

  ConsoleCapture console;
  display_config_changes(analyses);
  const std::string rule(80, '=');
  // Each parameter line shows current → next boot and leaves out the default: M with the values 1,
  // 2, 3 prints as 2 → 3. The count covers changed rows, so B is not included in the first
  // device's 2.
  EXPECT_EQ(console.text,
            "CONFIGURATION CHANGES DETECTED\n" + rule +
                "\n"
                "⚠️  Some devices have NVCONFIG changes requiring reset activation.\n\n"
                "- Device: 0000:03:00.0 (HQT: hqt0)\n"
                "   Changed Parameters: 2\n"
                "   * A: 0 → 1\n"
                "   * A: 0 → 1\n"
                "   Reset Required: CORVANE_REBOOT (Level 3)\n"
                "   Command: kvtfwreset -d hqt0 -y -l 3 --sync 1 r\n\n"
                "- Device: 0000:04:00.0 (HQT: hqt1)\n"
                "   Changed Parameters: 1\n"
                "   * S: y → z\n"
                "   Reset Required: SYSTEM_LEVEL_RESET (Level 4)\n"
                "   Steps:\n"
                "     1. kvtfwreset -d hqt1 -l 1 -t 4 r\n"
                "     2. reboot  # Warm reboot required\n\n"
                "- Device: 0000:05:00.0 (HQT: hqt2)\n"
                "   Changed Parameters: 1\n"
                "   * M: 2 → 3\n"
                "   Reset Required: POWER_CYCLE (Manual)\n"
                "   Command: ipmitool power cycle\n\n"
                "- Device: 0000:06:00.0 (HQT: hqt3)\n"
                "   Changed Parameters: 1\n"
                "   * U: 2 → 3\n"
                "   Reset Required: Power cycle (capabilities unknown)\n\n" +
                rule + "\n");
}

}  // namespace
