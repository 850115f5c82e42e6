/*
 * Tests the discovery and probing of CV devices in two layers. The parsers are given fixed tool
 * output and checked on what they extract. The probes then run against fake command-line tools and
 * a fake file tree, where the tests compare the record's fields, the commands issued, the messages
 * printed and the logs kept. The last group runs setup_device_properties from end to end, where
 * order matters: the pryle table has to be loaded before the NIC version can fall back on it, and
 * an exception in one probe stops the later ones.
 */
#include "orvo_installer/utils/device/device_operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/fake_tools.hpp"

namespace {

using namespace orvo_installer::utils::device;
namespace pp = probe_parse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using StringMap = std::map<std::string, std::string>;

// Has no line break at its end; the listings built from it add their own where another line
// follows.
const std::string kCv3Line =
    "0000:03:00.0 Ethernet controller [0200]: Corvane Technologies CV3 integrated network controller [1f2e:c3ac] "
    "(rev 01)";

TEST(LspciParser, FindsOneRecordPerDpuFunction) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::pair<std::string, std::string>> expected;  // address, type
  };
  // A match needs a PCI address, a blank, some text and then a bracketed device ID, all on one
  // line. Where a line holds two IDs the last one counts: c3a6 alone means cv2, but followed by
  // c3ac the line gives cv3. The .1 port listed beside .0 gives no record of its own, while a .2
  // function with a matching ID does.
  const Case cases[] = {
      {"second port skipped",
       kCv3Line + "\n0000:03:00.1 Ethernet controller [0200]: Corvane CV3 [1f2e:c3ac] (rev 01)\n",
       {{"0000:03:00.0", "cv3"}}},
      {"c3a6 is generation 2", "0000:81:00.0 Ethernet controller [0200]: Corvane CV2 [1f2e:c3a6]\n",
       {{"0000:81:00.0", "cv2"}}},
      {"other device IDs of the vendor give nothing",
       "0000:03:00.2 DMA controller [0801]: Corvane Technologies CV3 SoC Management Interface [1f2e:c2d5] (rev 01)\n"
       "0000:00:00.0 Host bridge [0600]: Intel Corporation Device [8086:09a2] (rev 04)\n",
       {}},
      {"a function other than 0 or 1 gives its own record",
       "0000:03:00.2 Ethernet controller [0200]: CV3 [1f2e:c3ac]\n", {{"0000:03:00.2", "cv3"}}},
      {"listing order, upper-case hex, domains kept",
       "0001:AF:00.0 Eth [0200]: x [1f2e:c3ac]\n0000:03:00.0 Eth [0200]: y [1f2e:c3a6]\n",
       {{"0001:AF:00.0", "cv3"}, {"0000:03:00.0", "cv2"}}},
      {"the last device ID of a line decides", "0000:03:00.0 X [1f2e:c3a6] alias [1f2e:c3ac]\n",
       {{"0000:03:00.0", "cv3"}}},
      {"device ID must be in brackets", "0000:03:00.0 Eth 1f2e:c3ac\n", {}},
      {"the address needs a blank after it", "0000:03:00.0\t[1f2e:c3ac]\n", {}},
      {"something between the address and the ID", "0000:03:00.0 [1f2e:c3ac]\n", {}},
      {"an address inside the line counts", "dev 0000:05:00.0 Eth [1f2e:c3ac]\n", {{"0000:05:00.0", "cv3"}}},
      {"no line breaks across", "0000:03:00.0 Eth\n[1f2e:c3ac]\n", {}},
      {"empty listing", "", {}},
  };
  for (const auto& c : cases) {
    auto devices = DeviceDiscovery::parse_cv_devices(c.listing);
    std::vector<std::pair<std::string, std::string>> got;
    // Records cannot be copied, so address and type are pulled out as pairs. Comparing the vectors
    // also checks the order, which must follow the listing.
    for (const auto& d : devices) got.push_back({d->cv_pci_address(), d->cv_type()});
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(LspciParser, FindsTheManagementFunctionOfTheSameBusAndDevice) {
  // The buses stand for separate cases: 03 has a management function, 04 has no sibling, 05 has a
  // sibling with another vendor ID, 06 has its ID broken onto the next line, and 07 has its
  // management function at .1.
  const std::string listing =
      kCv3Line +
      "\n0000:03:00.2 DMA controller [0801]: Corvane Technologies CV3 SoC Management Interface [1f2e:c2d5]\n"
      "0000:04:00.0 Ethernet controller [0200]: Corvane CV3 [1f2e:c3ac]\n"
      "0000:05:00.0 Ethernet controller [0200]: Corvane CV2 [1f2e:c3a6]\n"
      "0000:05:00.3 System peripheral [0880]: Corvane Management [8086:1234]\n"
      "0000:06:00.0 Ethernet controller [0200]: Corvane CV2 [1f2e:c3a6]\n"
      "0000:06:00.1 DMA controller [0801]: Corvane DMA\n[1f2e:c2d2]\n"
      "0000:07:00.0 Ethernet controller [0200]: Corvane CV3 [1f2e:c3ac]\n"
      "0000:07:00.1 Management [1f2e:c2d5]\n";
  // The search goes by bus and device, so asking for function .0 returns its sibling .2.
  EXPECT_EQ(pp::find_management_function(listing, "0000:03:00.0"), "0000:03:00.2");
  EXPECT_EQ(pp::find_management_function(listing, "0000:04:00.0"), std::nullopt);
  EXPECT_EQ(pp::find_management_function(listing, "0000:05:00.0"), std::nullopt);  // not the maker's vendor ID
  EXPECT_EQ(pp::find_management_function(listing, "0000:06:00.0"), std::nullopt);  // ID on the next line
  // The function digit is not fixed at 2; the vendor and device ID on the line decide.
  EXPECT_EQ(pp::find_management_function(listing, "0000:07:00.0"), "0000:07:00.1");
}

TEST(PryleParser, ReadsKeyLinesAndContinuations) {
  struct Case {
    const char* name;
    std::string output;
    StringMap expected;
  };
  // An indented line is trimmed and joined to the current key's value with one space. The space is
  // added even when the value is still empty, so "K:" followed by "  more" gives " more". A line
  // without a colon is dropped but does not end the current key, so a later indented line still
  // belongs to it. A lone CR also ends a line, which is why "B: 2" and "cont" are joined as two
  // lines.
  const Case cases[] = {
      {"the tool's table",
       "Image type:            FS4\nFW Version:            24.35.1000\nFW Version(Running):   24.34.1002\n"
       "Description:           Corvane-3 DPU 200GbE\n                       Crypto Enabled; Secure Boot Enabled\n"
       "PSID:                  CVN0000000030\n",
       {{"Image type", "FS4"},
        {"FW Version", "24.35.1000"},
        {"FW Version(Running)", "24.34.1002"},
        {"Description", "Corvane-3 DPU 200GbE Crypto Enabled; Secure Boot Enabled"},
        {"PSID", "CVN0000000030"}}},
      {"first line indented is ignored", "   orphan\nA: 1\n", {{"A", "1"}}},
      {"two continuations", "K: v\n\tone \n  two\n", {{"K", "v one two"}}},
      {"empty value then continuation", "K:\n  more\n", {{"K", " more"}}},
      {"only the first colon splits", "FW Release Date: 10:11:12\n", {{"FW Release Date", "10:11:12"}}},
      {"a line without colon keeps the current key", "K: v\nnoise\n  more\n", {{"K", "v more"}}},
      {"blank lines skipped, CR and CRLF break lines", "A: 1\r\n\r\n   \rB: 2\r  cont\n", {{"A", "1"}, {"B", "2 cont"}}},
      {"later key overwrites", "A: 1\nA: 2\n", {{"A", "2"}}},
      {"empty key", ": v\n  w\n", {{"", "v w"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::parse_pryle_output(c.output), c.expected) << c.name;
}

TEST(ModeParser, TakesTheCurrentValueOfTheLastMatchingLine) {
  const std::string header = "Configurations:                                          Default             Current\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  // The line is split on blanks and the third field is the current value: name, default, current.
  // On a changed row the leading "*" is dropped first; otherwise the third field would be the
  // default ENABLED(0) and the row would read as DPU instead of NIC. Any field that contains
  // DISABLED means NIC, so the test is not for an exact word.
  const Case cases[] = {
      {"DPU mode", header + "        INTERNAL_CPU_OFFLOAD_ENGINE    ENABLED(0)    ENABLED(0)    ENABLED(0)\n", "DPU"},
      {"NIC mode", header + "        INTERNAL_CPU_OFFLOAD_ENGINE    ENABLED(0)    DISABLED(1)   DISABLED(1)\n", "NIC"},
      {"changed row: first field dropped", "*  INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0) DISABLED(1) ENABLED(0)\n", "NIC"},
      {"three fields", "INTERNAL_CPU_OFFLOAD_ENGINE x DISABLED_SOON\n", "NIC"},
      {"containment test", "INTERNAL_CPU_OFFLOAD_ENGINE a NOT_DISABLEDX b\n", "NIC"},
      {"last line wins", "INTERNAL_CPU_OFFLOAD_ENGINE a DISABLED(1)\nINTERNAL_CPU_OFFLOAD_ENGINE a ENABLED(0)\n", "DPU"},
      {"no matching line", "-E- Failed to open device: 0000:03:00.0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::parse_device_mode(c.output), c.expected) << c.name;
  // A matching line with only two fields has no current value. That raises an exception, unlike
  // output with no matching line, which gives no mode.
  EXPECT_THROW(pp::parse_device_mode("INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0)\n"), std::out_of_range);
}

TEST(LspciVerboseParser, FindsPartAndSerialNumbers) {
  const std::string vpd =
      "03:00.0 Ethernet controller: Corvane\n\tCapabilities: [48] Vital Product Data\n"
      "\t\tRead-only fields:\n\t\t\t[PN] Part number: 900-9D3B6-00CV-AA0\n"
      "\t\t\t[EC] Engineering changes: A6\n\t\t\t[SN] Serial number: MT2245X01234\n";
  auto both = pp::parse_part_and_serial(vpd);
  EXPECT_EQ(both.part_number, "900-9D3B6-00CV-AA0");
  EXPECT_EQ(both.serial_number, "MT2245X01234");
  // The value ends at the first blank, so "trailing" is left out. The two numbers are found
  // independently, and a missing serial does not discard the part number.
  auto part_only = pp::parse_part_and_serial("[PN] Part number: PN-1 trailing\n");
  EXPECT_EQ(part_only.part_number, "PN-1");
  EXPECT_EQ(part_only.serial_number, std::nullopt);
  // An empty value is passed over for a later label.
  auto later = pp::parse_part_and_serial("[SN] Serial number: \n[SN] Serial number: SN2\n");
  EXPECT_EQ(later.serial_number, "SN2");
}

TEST(PrivilegeParser, FirstLevelLineDecides) {
  // Only the first level line is looked at, so RESTRICTED followed by PRIVILEGED is false. The
  // word must match whole and in upper case: a trailing dot is enough to fail it. Output without a
  // level line counts as not privileged.
  const std::pair<std::string, bool> cases[] = {
      {"Current host configuration:\nlevel                         : PRIVILEGED\n", true},
      {"level : RESTRICTED\nlevel : PRIVILEGED\n", false},
      {"level : privileged\n", false},
      {"level : PRIVILEGED.\n", false},
      {"Level : PRIVILEGED\n", false},
      {"", false},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(pp::parse_privileged(output), expected) << output;
}

TEST(NicVersionFromPryle, FollowsTheDualFirmwareRule) {
  struct Case {
    StringMap table;
    std::string running;
    std::string pending;
  };
  // With both keys present, "FW Version(Running)" is the running version and "FW Version" the
  // pending one: 24.34 runs and 24.35 waits. With a single key, that value is the running version
  // and nothing is pending. A key that is present but blank is returned as it stands, not turned
  // into "N/A".
  const Case cases[] = {
      {{{"FW Version", "24.35"}, {"FW Version(Running)", "24.34"}}, "24.34", "24.35"},
      {{{"FW Version", "24.35"}}, "24.35", "N/A"},
      {{{"FW Version(Running)", "24.34"}}, "24.34", "N/A"},
      {{}, "N/A", "N/A"},
      {{{"FW Version", ""}}, "", "N/A"},
  };
  for (const auto& c : cases) {
    CVDevice device("0000:03:00.0", DeviceType::CV3);
    // The version methods read this table from the record, so it has to be filled before they are
    // called.
    device.pryle_dict = c.table;
    FirmwareOperations ops(device);
    EXPECT_EQ(ops.get_nic_fw_from_pryle(false), c.running);
    EXPECT_EQ(ops.get_nic_fw_from_pryle(true), c.pending);
    // The record's own method reports a missing version as an empty optional where
    // FirmwareOperations gives the text "N/A". Callers must not mix the two conventions.
    EXPECT_EQ(device._get_nic_fw_from_pryle(false), c.running == "N/A" ? std::nullopt : std::optional(c.running));
  }
}

// ---------------------------------------------------------------------------
// Probes through fake tools.

class Probes : public ::testing::Test {
 protected:
  // Declared before the record, so the fake host is built first and destroyed last.
  orvo_test::FakeTools host;
  CVDevice device{"0000:03:00.0", DeviceType::CV3};
};

TEST_F(Probes, FailedQueriesLeaveTheirLogsMessagesAndDefaults) {
  // Old values are planted so that the checks can tell a field that was kept from one that was
  // reset.
  device.pryle_dict = {{"PSID", "OLD"}};
  device.set_part_number("old-pn");
  // The outputs below carry usable values along with a non-zero exit status, which shows which
  // probes go by the status and which go by the text.
  host.tool_output("pryle", "-E- Cannot open Device: 0000:03:00.0. No such file or directory\n", 1);
  host.tool_output("kvtconfig", "  INTERNAL_CPU_OFFLOAD_ENGINE  ENABLED(0)  DISABLED(1)  DISABLED(1)\n", 3);
  host.tool_output("lspci", "[PN] Part number: X\n", 1);
  host.tool_output("kvtprivhost", "level : PRIVILEGED\n", 1);
  DevicePropertiesManager props(device);
  props.populate_pryle_dict();
  props.set_device_mode();
  props.set_nic_part_and_serial_number();
  props.set_privileged_mode();
  // A failed pryle query leaves the previous table in place, whereas the failed lspci query below
  // clears the old part number.
  EXPECT_EQ(device.pryle_dict, (StringMap{{"PSID", "OLD"}}));
  EXPECT_EQ(device.mode(), "NIC");  // scanned whatever the status
  EXPECT_EQ(device.part_number(), std::nullopt);
  // The output says PRIVILEGED, but the exit status overrules it and the state becomes DISABLED.
  EXPECT_EQ(device.configuration.privileged_state, PrivilegedState::DISABLED);
  // There is no message for kvtconfig, although it exited with 3: its status is not reported.
  EXPECT_EQ(host.printed(),
            "ERROR: Failed to run pryle command (pryle -d 0000:03:00.0 q full) for 0000:03:00.0\n"
            "ERROR: Failed to get part number and serial number for CV device 0000:03:00.0\n"
            "ERROR: Failed to get privileged firmware state for CV device 0000:03:00.0\n");
  // Log names are built from the PCI address with its colons turned into underscores, followed by
  // the name of the query.
  const char* logs[] = {"CV_0000_03_00.0_pryle_cmd_output_", "CV_0000_03_00.0_kvtconfig_check_nic_mode_cmd_output_",
                        "CV_0000_03_00.0_lspci_verbose_cmd_output_", "CV_0000_03_00.0_kvtprivhost_cmd_output_"};
  for (const char* log : logs) {
    auto names = host.logs(log);
    ASSERT_EQ(names.size(), 1u) << log;
    // rfind with position 0 matches only at the start, so this checks that the log lies in the
    // device's own directory.
    EXPECT_EQ(names[0].rfind("CV_0000_03_00.0_logs/", 0), 0u) << names[0];
  }
  // Output of a failed command is logged as well, below the command line and a blank line.
  EXPECT_EQ(host.log("CV_0000_03_00.0_pryle_cmd_output_"),
            "Command: pryle -d 0000:03:00.0 q full\n\n-E- Cannot open Device: 0000:03:00.0. No such file or directory\n");
  // ElementsAre checks order and count too, so an added, repeated or moved query fails here.
  EXPECT_THAT(host.calls(), ElementsAre("pryle -d 0000:03:00.0 q full",
                                        "kvtconfig -d 0000:03:00.0 -e q INTERNAL_CPU_OFFLOAD_ENGINE",
                                        "lspci -s 0000:03:00.0 -vvv", "kvtprivhost -d 0000:03:00.0 q"));
}

TEST_F(Probes, DisplayLevelIsWrittenOnlyOnceTheChannelIsKnown) {
  DevicePropertiesManager props(device);
  props.set_display_level();
  // With no gatvo device on the record the call does nothing, and it does so without a message.
  EXPECT_FALSE(std::filesystem::exists(host.root() + "/dev/gatvo0/misc"));
  // The directory has to exist before the write, as the probe is expected to write a file inside
  // it.
  std::filesystem::create_directories(host.root() + "/dev/gatvo0");
  device.set_gatvo_device("gatvo0");
  device.set_display_level();
  EXPECT_EQ(host.read_file(host.root() + "/dev/gatvo0/misc"), "DISPLAY_LEVEL 2\n");
  EXPECT_EQ(host.printed(), "");
}

TEST_F(Probes, BindingSkipsBoundAndMissingFunctions) {
  const std::string sys = host.root() + "/sys/bus/pci";
  // A directory named after a function below the driver marks it as bound to kvt5_core, and a
  // "driver" entry below the device marks it as held by some driver.
  std::filesystem::create_directories(sys + "/drivers/kvt5_core");
  struct Case {
    const char* name;
    std::string pci;
    std::vector<std::string> present;  // functions on the bus
    std::vector<std::string> bound_kvt;
    std::vector<std::string> other_driver;
    std::string bind_file;  // expected content of the bind file afterwards
  };
  // The function digit of the record's address is replaced by 0 and then 1. For 0000:06:00.2 the
  // probe writes 0000:06:00.0 and then 0000:06:00.1, and a plain file keeps just the second write.
  // On a single-port card .1 is not on the bus and is passed over. A function that another driver
  // holds is left with it, so only .0 is written for 0000:05:00.0.
  const Case cases[] = {
      {"single port: only .0", "0000:03:00.0", {"0000:03:00.0"}, {}, {}, "0000:03:00.0\n"},
      {"both bound already", "0000:04:00.0", {"0000:04:00.0", "0000:04:00.1"}, {"0000:04:00.0", "0000:04:00.1"}, {}, ""},
      {"other driver kept", "0000:05:00.0", {"0000:05:00.0", "0000:05:00.1"}, {}, {"0000:05:00.1"}, "0000:05:00.0\n"},
      {"function digit not 0 (the bind file keeps the last write)", "0000:06:00.2", {"0000:06:00.0", "0000:06:00.1"}, {}, {},
       "0000:06:00.1\n"},
  };
  for (const auto& c : cases) {
    // The bind file is removed between cases so that text from one case cannot pass for the result
    // of the next.
    std::filesystem::remove(sys + "/drivers/kvt5_core/bind");
    // Directories pile up over the cases, which works because the cases use different bus numbers.
    // A new case needs its own bus.
    for (const auto& f : c.present) std::filesystem::create_directories(sys + "/devices/" + f);
    for (const auto& f : c.bound_kvt) std::filesystem::create_directories(sys + "/drivers/kvt5_core/" + f);
    for (const auto& f : c.other_driver) std::filesystem::create_directories(sys + "/devices/" + f + "/driver");
    CVDevice dpu(c.pci, DeviceType::CV3);
    dpu.bind_device();
    EXPECT_EQ(host.read_file(sys + "/drivers/kvt5_core/bind"), c.bind_file) << c.name;
  }
  EXPECT_EQ(host.printed(), "");
  // A failed bind warns and goes on with the next function.
  std::filesystem::remove_all(sys + "/drivers/kvt5_core");
  // Removing the driver directory makes the bind write fail. Only .1 is put on the bus here, yet a
  // warning is expected for .0 too: function 0 is tried without a check for its presence, function
  // 1 only when it exists.
  std::filesystem::create_directories(sys + "/devices/0000:07:00.1");
  CVDevice lone("0000:07:00.0", DeviceType::CV3);
  lone.bind_device();
  EXPECT_THAT(host.printed(), HasSubstr("WARN: Failed to bind device 0000:07:00.0: "));
  EXPECT_THAT(host.printed(), HasSubstr("WARN: Failed to bind device 0000:07:00.1: "));
}

// kvtreg answering every register read with one fixed text per register.
void fake_registers(orvo_test::FakeTools& host, const std::string& misoc, int misoc_status, const std::string& mcqi,
                    int mcqi_status) {
  // The answers go into files that the script prints, so their text needs no shell quoting.
  host.write_file(host.root() + "/misoc.out", misoc);
  host.write_file(host.root() + "/mcqi.out", mcqi);
  // The script picks its answer by the register name among its arguments and fails for other
  // registers. The MCQI branch first reads its input to the end, so a caller that writes to the
  // tool is not cut off by an early exit.
  host.tool("kvtreg", "case \"$*\" in\n*MISOC*) cat '" + host.root() + "/misoc.out'; exit " +
                          std::to_string(misoc_status) + ";;\n*MCQI*) cat >/dev/null; cat '" + host.root() +
                          "/mcqi.out'; exit " + std::to_string(mcqi_status) + ";;\nesac\nexit 1");
}

TEST_F(Probes, PreInstallVersionsFollowTheGenerationSequence) {
  // Each register line holds one character code: 0x34, 0x2e and 0x39 are "4", "." and "9", hence
  // the "4.9" expected below. MCQI fails, which forces the NIC version onto its fallback.
  fake_registers(host, "version[0] | 0x34\nversion[1] | 0x2e\nversion[2] | 0x39\n", 0, "", 1);
  device.set_hqt_address("/dev/hqt/qd50086_pciconf0");
  device.pryle_dict = {{"FW Version", "24.35.1000"}, {"FW Version(Running)", "24.34.1002"}};
  FirmwareOperations(device).set_pre_install_firmware_versions();
  // One MISOC answer serves all components, so these checks show that the slots were filled, not
  // that the right component was asked for.
  for (auto component : {FirmwareComponent::ATF, FirmwareComponent::UEFI, FirmwareComponent::BMC,
                         FirmwareComponent::CEC}) {
    EXPECT_EQ(device.firmware.get_version(component, FirmwareState::PRE_RUNNING), "4.9");
    EXPECT_EQ(device.firmware.get_version(component, FirmwareState::PRE_PENDING), "4.9");
  }
  // MCQI gives nothing: the pryle table decides both NIC states.
  EXPECT_EQ(device.firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING), "24.34.1002");
  EXPECT_EQ(device.firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_PENDING), "24.35.1000");
  // Four components in two states make eight MISOC reads, and the two NIC states add two MCQI
  // attempts.
  EXPECT_EQ(host.calls().size(), 10u);
  // The log name carries component, phase and state, so reads of different slots do not share a
  // name.
  EXPECT_EQ(host.logs("CV_0000_03_00.0_misoc_cec_pre_install_pending_").size(), 1u);

  orvo_test::FakeTools host2;
  // Here a word packs four characters, highest byte first: 0x32342e33 is "24.3" and 0x34000000 is
  // "4" followed by zero bytes, which end the text. Together they give "24.34".
  fake_registers(host2, "", 0, "version_string[0] | 0x32342e33\nversion_string[1] | 0x34000000\n", 0);
  CVDevice cv2("0000:81:00.0", DeviceType::CV2);
  cv2.set_hqt_address("/dev/hqt/qd41686_pciconf0");
  FirmwareOperations(cv2).set_pre_install_firmware_versions();
  EXPECT_EQ(cv2.firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING), "24.34");
  EXPECT_EQ(cv2.firmware.get_version(FirmwareComponent::ATF, FirmwareState::PRE_RUNNING), "N/A");
  EXPECT_EQ(cv2.firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_PENDING), "N/A");
  // On a CV2 record just the running NIC version is read, in one call. The other slots keep "N/A".
  EXPECT_EQ(host2.calls().size(), 1u);
}

TEST_F(Probes, PostInstallRefreshClearsWhatALimitedAtfCannotReport) {
  struct Case {
    const char* atf;
    bool cleared;
  };
  // The two versions lie on either side of the limit and also check how it is compared: as text
  // "4.10.0" sorts before "4.9.2", so only a comparison number by number puts them in the right
  // order.
  for (const Case& c : {Case{"4.9.2", true}, Case{"4.10.0", false}}) {
    orvo_test::FakeTools h;
    std::string misoc;
    int i = 0;
    // Turns the version into the register dump the tool would print, one line per character: the
    // leading "4" becomes "version[0] | 0x34". The unsigned type keeps the value passed to the
    // format from going negative.
    for (unsigned char ch : std::string(c.atf)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "version[%d] | 0x%02x\n", i++, ch);
      misoc += buf;
    }
    fake_registers(h, misoc, 0, "", 1);
    // MCQI fails, so the NIC version comes from this table. It has no separate running entry,
    // which makes 24.35.1000 the running version and leaves pending at "N/A".
    h.tool_output("pryle", "FW Version: 24.35.1000\n");
    CVDevice dpu("0000:03:00.0", DeviceType::CV3);
    dpu.set_hqt_address("/dev/hqt/qd50086_pciconf0");
    dpu._update_post_installation_fw_versions();
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::ATF, FirmwareState::POST_RUNNING), c.atf);
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::UEFI, FirmwareState::POST_RUNNING), c.atf);
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::NIC, FirmwareState::POST_RUNNING), "24.35.1000");
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::NIC, FirmwareState::POST_PENDING), "N/A");
    // The running ATF and UEFI versions survive in both cases. With the older ATF the BMC, CEC and
    // pending slots checked below are reset to "N/A".
    const std::string expected = c.cleared ? "N/A" : c.atf;
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::BMC, FirmwareState::POST_RUNNING), expected);
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::CEC, FirmwareState::POST_PENDING), expected);
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::ATF, FirmwareState::POST_PENDING), expected);
    EXPECT_EQ(dpu.firmware.get_version(FirmwareComponent::UEFI, FirmwareState::POST_PENDING), expected);
    // Ten register reads and one pryle query. The count is the same for both versions, so the
    // values are read first and cleared afterwards, not skipped.
    EXPECT_EQ(h.calls().size(), 11u);
    EXPECT_EQ(h.logs("CV_0000_03_00.0_misoc_atf_post_install_running_").size(), 1u);
  }
}

// setup_device_properties against a complete set of fakes.
class Setup : public Probes {
 protected:
  // The default line has ENABLED as its current value and so gives DPU mode; a test can pass
  // another line to change just this answer.
  void install_tools(const std::string& kvtconfig_line = "INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0) ENABLED(0) ENABLED(0)") {
    // The blanks after the PSID check that it is trimmed before it reaches the record.
    host.tool_output("pryle", "FW Version:   24.35.1000\nPSID:   CVN0000000030  \n");
    host.tool_output("kvtconfig", kvtconfig_line + "\n");
    host.tool_output("lspci", "\t[PN] Part number: 900-9D3B6\n\t[SN] Serial number: SN1\n");
    host.tool_output("kvtprivhost", "level : PRIVILEGED\n");
    // Register reads fail here, so the NIC version has to come from the pryle table.
    host.tool_output("kvtreg", "", 1);
    // Numbers repeat between the sections: "1:" is an unsupported reset level and also a supported
    // sync owner. A parser that ignored the section headings would report level 1 as supported.
    host.tool_output("kvtfwreset",
                     "Reset-levels:\n"
                     "0: Driver, PCI link, network link will remain up (\"live-Patch\")      -Supported     (default)\n"
                     "1: Only ARM side will not remain up (\"Immediate reset\").             -Not Supported\n"
                     "3: Driver restart and PCI reset                                      -Supported     (default)\n"
                     "Reset-types (relevant only for reset-levels 1,3,4):\n"
                     "4: ARM OS shut down                                                  -Supported\n"
                     "Reset sync (relevant only for reset-level 3):\n"
                     "1: Driver is the owner                                               -Supported\n"
                     "Reset-reason: Warm reboot\nTimestamp of last cold reset: 1765000000\n");
  }
};

TEST_F(Setup, FillsTheRecordInItsFixedOrder) {
  install_tools();
  // The PCI listing is handed in as text, so the management function is found without another
  // lspci call.
  const std::string listing = kCv3Line + "\n0000:03:00.2 DMA controller [0801]: Corvane Management [1f2e:c2d5]\n";
  setup_device_properties(device, {{"0000:03:00.0", "/dev/hqt/qd50086_pciconf0"}}, listing);
  EXPECT_EQ(device.gatvo_pci_address(), "0000:03:00.2");
  EXPECT_EQ(device.hqt_address(), "/dev/hqt/qd50086_pciconf0");
  EXPECT_EQ(device.psid(), "CVN0000000030");
  // The pryle table has "FW Version" alone, with no separate running entry, so the device does not
  // count as running two firmware versions.
  EXPECT_FALSE(device.running_dual_fw());
  EXPECT_EQ(device.mode(), "DPU");
  EXPECT_EQ(device.part_number(), "900-9D3B6");
  EXPECT_EQ(device.serial_number(), "SN1");
  EXPECT_EQ(device.nic_fw_privileged_state(), "ENABLED");
  EXPECT_EQ(device.firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING), "24.35.1000");
  // Stops the test if the reset query left nothing, since the checks below dereference the result.
  ASSERT_TRUE(device.reset_manager.reset_capabilities.has_value());
  EXPECT_TRUE(device.reset_manager.reset_capabilities->supports_corvane_system_reboot());
  EXPECT_FALSE(device.reset_manager.reset_capabilities->supports_system_level_reset());  // level 1 not supported
  EXPECT_EQ(device.reset_manager.reset_capabilities->last_cold_reset_timestamp, "1765000000");
  // The reset query is addressed by the HQT node, not by the PCI address that the pryle and
  // kvtconfig calls use.
  EXPECT_THAT(host.log("CV_0000_03_00.0_kvtfwreset_query_"), HasSubstr("Command: kvtfwreset -d /dev/hqt/qd50086_pciconf0 q\n\nReset-levels:"));
  auto calls = host.calls();
  // One pryle query, ten register reads at positions 1 to 10, kvtconfig at 11, then lspci,
  // kvtprivhost and kvtfwreset make 15. A probe that is added or moved shifts these positions.
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls.front(), "pryle -d 0000:03:00.0 q full");
  EXPECT_EQ(calls[1].rfind("kvtreg", 0), 0u);
  EXPECT_EQ(calls[11], "kvtconfig -d 0000:03:00.0 -e q INTERNAL_CPU_OFFLOAD_ENGINE");
  EXPECT_EQ(calls.back(), "kvtfwreset -d /dev/hqt/qd50086_pciconf0 q");
  EXPECT_EQ(host.printed(), "");
}

TEST_F(Setup, MissingManagementFunctionAndHqtNodeDoNotStopTheProbes) {
  install_tools();
  // The empty map leaves the device without an HQT node, and the listing has no management
  // function. Both are reported as warnings and the fields stay unset, while the PSID is still
  // read.
  setup_device_properties(device, {}, kCv3Line + "\n");
  EXPECT_EQ(device.gatvo_pci_address(), std::nullopt);
  EXPECT_EQ(device.hqt_address(), std::nullopt);
  EXPECT_EQ(device.psid(), "CVN0000000030");
  EXPECT_EQ(host.printed(),
            "WARN: No management interface found for CV device 0000:03:00.0\n"
            "WARN: No HQT address for 0000:03:00.0 - cannot query reset capabilities\n");
}

TEST_F(Setup, AMalformedModeLineEndsTheAttempt) {
  install_tools("INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0)");
  // The line has two fields, so reading the current mode throws, and setup_device_properties
  // passes the exception on to its caller. A caller handling several devices must catch it per
  // device if the others are to continue.
  EXPECT_THROW(setup_device_properties(device, {}, kCv3Line), std::out_of_range);
  EXPECT_EQ(device.mode(), std::nullopt);
  EXPECT_EQ(device.part_number(), std::nullopt);  // later probes did not run
  // The kvtconfig query is the last call recorded, which proves that the lspci, privilege and
  // reset queries come after the mode and were not started.
  EXPECT_EQ(host.calls().back(), "kvtconfig -d 0000:03:00.0 -e q INTERNAL_CPU_OFFLOAD_ENGINE");
}

}  // namespace
