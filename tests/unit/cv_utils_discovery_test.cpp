/*
 * Follows the way from a host's tools and device files to the records of its DPUs. The first tests
 * hand text straight to the parsers for PCIe addresses, channel names and boot versions. The
 * fixtures then put a FakeTools host underneath: a test first writes device files and tool scripts
 * into it, calls the code, and reads back what was printed, logged or launched. Channels covers
 * the lookup, reset, configuration dump and boot versions of single devices, while Discovery runs
 * get_cv_devices_in_parallel as a whole, including retries, simultaneous probes and refused
 * threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "orvo_installer/utils/core/threads.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/fake_tools.hpp"

namespace {

namespace utils = orvo_installer::utils;
namespace cp = orvo_installer::utils::cv_parse;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using StringMap = std::map<std::string, std::string>;

// Places the given line in the middle of a full status text, so the search has to get past other
// fields first.
std::string misc_text(const std::string& dev_name_line) {
  return "DISPLAY_LEVEL   2 (0:basic, 1:advanced, 2:log)\nBOOT_MODE       1 (0:gatvo, 1:emmc)\n" + dev_name_line +
         "\nDEV_INFO        Corvane3(Rev 1)\nUP_TIME         16855(s)\n---------------------------------------\n"
         "             Log Messages\n---------------------------------------\n INFO[MISC]: DPU is ready\n";
}

TEST(MiscDevName, FindsTheFirstPcieAddress) {
  // A DEV_NAME whose address does not fit is passed over and the search goes on, so the pcie-bogus
  // row yields the address of its second line. The domain is required, which rules out
  // pcie-03:00.2, and the case of the digits is kept, as in AF.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {misc_text("DEV_NAME        pcie-0000:03:00.2"), "0000:03:00.2"},
      {misc_text("DEV_NAME\tpcie-0000:AF:00.2 extra"), "0000:AF:00.2"},
      {"DEV_NAME pcie-0000:03:00.2\nDEV_NAME pcie-0000:04:00.2\n", "0000:03:00.2"},
      {"DEV_NAME pcie-bogus\nDEV_NAME pcie-0000:04:00.2\n", "0000:04:00.2"},
      {"DEV_NAME\npcie-0000:05:00.2\n", "0000:05:00.2"},  // white space includes the line break
      {"DEV_NAMEpcie-0000:03:00.2\n", std::nullopt},
      {"DEV_NAME pcie-03:00.2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cp::find_dev_name_address(text), expected) << text;
}

TEST(ChannelNames, OnlyPlainGatvoNamesAreChannels) {
  // The whole name has to fit, from "gatvo" at its start through letters, digits, "_" or "-" to
  // its end. One blank, semicolon or slash anywhere is enough to reject it.
  for (const char* ok : {"gatvo", "gatvo0", "gatvo_12-b", "gatvoA"}) EXPECT_TRUE(cp::is_valid_channel_name(ok)) << ok;
  for (const char* bad : {"gatvo0;reboot", "gatvo 1", "gatvo$(id)", "xgatvo0", "gatvo0/..", ""}) {
    EXPECT_FALSE(cp::is_valid_channel_name(bad)) << bad;
  }
}

TEST(ConsoleVersions, ReadTheBootLines) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The first of the pair comes from the BL2 line and the second from the UEFI line; each is
  // looked for separately, so one may be absent. Within a BL2 line the last "(release):" wins,
  // giving 2.0 rather than 1.0, and the search does not cross a line break. The UEFI text may be
  // split over two lines. In the 4.9+3 row the run stops at "+", where white space is required, so
  // the next line's 8.0 is taken.
  const std::pair<std::string, Pair> cases[] = {
      {"NOTICE:  BL2: v2.2(release):4.9.3-12-gabc\nUEFI firmware (version Corvane:4.9.3-10-g8a1 built at 10:11)\n",
       {"4.9.3-12-gabc", "4.9.3-10-g8a1"}},
      {"UEFI firmware (version Corvane:4.9.3 built)\n", {std::nullopt, "4.9.3"}},
      {"BL2: v2.2(release):1.0 (release):2.0\n", {"2.0", std::nullopt}},
      {"BL2: x(release):3.1\n", {"3.1", std::nullopt}},
      {"BL2:(release):3.1\n", {std::nullopt, std::nullopt}},  // ".+" needs a character
      {"BL2: first line\nNOTICE: BL2: v(release):5.5\n", {"5.5", std::nullopt}},
      {"BL2: v(release):\nlater (release):6.0\n", {std::nullopt, std::nullopt}},
      {"UEFI firmware (version Corvane:4.9.3)\n", {std::nullopt, std::nullopt}},  // needs white space after
      {"UEFI firmware\n  (version Corvane:7.1\n", {std::nullopt, "7.1"}},
      {"UEFI firmware (version Corvane:4.9+3 x)\nUEFI firmware (version Corvane:8.0 y)\n", {std::nullopt, "8.0"}},
      {"BL2: v(release):1.2/3\n", {"1.2", std::nullopt}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cp::parse_console_versions(text), expected) << text;
}

// \w is Python's for a text pattern: Unicode letters and digits and "_", but
// no combining mark, format character or symbol.  Expected values are what
// Python 3.11's re gives for the two patterns.
TEST(ConsoleVersions, WordCharactersAreUnicodeLettersAndDigits) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The same combining mark has different effects on the two patterns. After BL2's 1.0 it merely
  // ends the version, but after UEFI's 7.0 it stands where white space is required, so nothing is
  // found. The wide blank U+3000 and the no-break space U+00A0 do count as white space, which is
  // why 5.0 and 6.0 are read.
  const std::pair<std::string, Pair> cases[] = {
      {"\u00e9\u00e9BL2:(release):\t(release):\u00e9UEFI firmware", {"\u00e9UEFI", std::nullopt}},
      {"BL2: v(release):4.9\u00b2_\u0660x\n", {"4.9\u00b2_\u0660x", std::nullopt}},  // No, "_", Nd
      {"BL2: v(release):1.0\u0301x\n", {"1.0", std::nullopt}},                       // Mn ends it
      {"BL2: v(release):2.0 (release):\u0301\n", {"2.0", std::nullopt}},             // no word: earlier marker
      {"BL2: v(release):3.\u200b" "1\n", {"3.", std::nullopt}},                       // Cf ends it
      {"UEFI firmware (version Corvane:4.9-\u00df\u3007 built)\n", {std::nullopt, "4.9-\u00df\u3007"}},  // Ll, Nl
      {"UEFI firmware\u3000(version Corvane:5.0\u3000" "built)\n", {std::nullopt, "5.0"}},
      {"UEFI firmware (version Corvane:6.0\u00a0x)\n", {std::nullopt, "6.0"}},
      {"UEFI firmware (version Corvane:7.0\u0301 x)\n", {std::nullopt, std::nullopt}},  // no blank after the run
      {"UEFI firmware (version Corvane:8.0\U0001f600 x)\n", {std::nullopt, std::nullopt}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cp::parse_console_versions(text), expected) << text;
}

// ---------------------------------------------------------------------------

class Channels : public ::testing::Test {
 protected:
  orvo_test::FakeTools host;
  // Expected error texts quote this path too, so they are built from it rather than written out.
  std::string dev() const { return host.root() + "/dev"; }
};

TEST_F(Channels, MapsEveryReadableChannelByItsDevName) {
  host.write_file(dev() + "/gatvo0/misc", misc_text("DEV_NAME        pcie-0000:03:00.2"));
  host.write_file(dev() + "/gatvo1/misc", misc_text("DEV_NAME        pcie-0000:04:00.2"));
  host.write_file(dev() + "/gatvo2/misc", "DISPLAY_LEVEL 0\n");  // no DEV_NAME line
  // The invalid UTF-8 after the address must not cost the channel its entry: gatvo3 is expected in
  // the map.
  host.write_file(dev() + "/gatvo3/misc", std::string("DEV_NAME pcie-0000:05:00.2\n\xff\xfe bad bytes\n"));
  std::filesystem::create_directories(dev() + "/gatvo4");  // no misc file
  // The semicolon makes this an invalid channel name, so its address stays out of the map although
  // its DEV_NAME line is well formed.
  host.write_file(dev() + "/gatvo5;x/misc", "DEV_NAME pcie-0000:06:00.2\n");
  host.write_file(dev() + "/hqt/qd50086_pciconf0", "");
  EXPECT_EQ(utils::get_gatvo_devices(),
            (StringMap{{"0000:03:00.2", "gatvo0"}, {"0000:04:00.2", "gatvo1"}, {"0000:05:00.2", "gatvo3"}}));
  // The printed text is compared as a whole, which also shows that gatvo2, without an address, and
  // the invalid name are passed over silently. Only the missing misc file is reported, and it does
  // not stop the channels after it.
  EXPECT_EQ(host.printed(), "ERROR: Error reading from " + dev() + "/gatvo4/misc: [Errno 2] No such file or directory: '" +
                                dev() + "/gatvo4/misc'\n");
}

TEST_F(Channels, NoChannelGivesAnEmptyMap) {
  EXPECT_TRUE(utils::get_gatvo_devices().empty());
  EXPECT_EQ(host.printed(), "");
}

TEST_F(Channels, ResetAndConfigurationDumpNeedTheirAddresses) {
  CVDevice device("0000:03:00.0", DeviceType::CV3);
  utils::sw_reset_cv_device(device);
  EXPECT_EQ(host.printed(), "No gatvo device available for 0000:03:00.0\n");
  // The result is a pair of output and error with one side filled: a missing address or a failing
  // tool gives only the error, a successful run only the output.
  auto [out, err] = utils::dump_kvtconfig(device);
  EXPECT_FALSE(out);
  EXPECT_EQ(err, "No HQT address available");
  // Both refusals come before any tool is launched.
  EXPECT_TRUE(host.calls().empty());

  host.clear_printed();
  // The file starts empty, so the text read back after the reset is exactly what the reset wrote.
  host.write_file(dev() + "/gatvo0/misc", "");
  device.set_gatvo_device("gatvo0");
  utils::sw_reset_cv_device(device);
  EXPECT_EQ(host.read_file(dev() + "/gatvo0/misc"), "SW_RESET 1\n");
  device.set_gatvo_device("gatvo9");  // no such channel: the write fails
  utils::sw_reset_cv_device(device);
  EXPECT_THAT(host.printed(), HasSubstr("ERROR: Failed to reset CV device 0000:03:00.0: "));

  device.set_hqt_address("/dev/hqt/qd50086_pciconf0");
  host.tool_output("kvtconfig", "Configurations:   Next Boot\n", 0);
  EXPECT_EQ(utils::dump_kvtconfig(device), std::make_pair(std::optional<std::string>("Configurations:   Next Boot\n"),
                                                          std::optional<std::string>()));
  // The status decides, not the text: with 3 the same kind of output moves into the error message.
  host.tool_output("kvtconfig", "-E- Failed to open device\n", 3);
  auto [out2, err2] = utils::dump_kvtconfig(device);
  EXPECT_FALSE(out2);
  EXPECT_EQ(err2, "kvtconfig command failed: -E- Failed to open device\n");
  // In log names the colons of the address become underscores and the dot stays, so 0000:03:00.0
  // turns into 0000_03_00.0.
  EXPECT_THAT(host.log("CV_0000_03_00.0_kvtconfig_output_"), HasSubstr("Command: kvtconfig -d /dev/hqt/qd50086_pciconf0 q\n\n"));
  EXPECT_THAT(host.calls().back(), "kvtconfig -d /dev/hqt/qd50086_pciconf0 q");
}

TEST_F(Channels, BootVersionsComeFromTheRegisterOrTheConsole) {
  CVDevice cv3("0000:03:00.0", DeviceType::CV3);
  cv3.set_hqt_address("/dev/hqt/qd50086_pciconf0");
  // The register gives one character code per line: 0x34, 0x2e and 0x39 are "4", "." and "9". The
  // resulting 4.9 is returned for both versions, since there is only one register text.
  host.tool_output("kvtreg", "version[0] | 0x34\nversion[1] | 0x2e\nversion[2] | 0x39\n");
  EXPECT_EQ(utils::get_atf_uefi_versions(cv3), std::make_pair(std::optional<std::string>("4.9"),
                                                              std::optional<std::string>("4.9")));
  EXPECT_EQ(host.logs("CV_0000_03_00.0_misoc_atf_console_fallback_running_").size(), 1u);
  // A version read from the register makes the console unnecessary, so no capture is logged.
  EXPECT_TRUE(host.logs("CV_0000_03_00.0_gatvo").empty());

  // Without a channel the console cannot be opened: no reset, no capture.
  host.tool_output("kvtreg", "", 1);
  // The failure to open the console is printed, not thrown; the caller sees two absent versions.
  EXPECT_EQ(utils::get_atf_uefi_versions(cv3), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_THAT(host.printed(), HasSubstr("ERROR: Error processing console output: "));
  EXPECT_TRUE(host.logs("CV_0000_03_00.0_None_console").empty());

  // A generation-2 DPU is always reset and captured for the whole time-out.
  host.clear_printed();
  CVDevice cv2("0000:81:00.0", DeviceType::CV2);
  cv2.set_gatvo_device("gatvo1");
  host.write_file(dev() + "/gatvo1/misc", "");
  // The byte \xff is not valid UTF-8. It must neither end up in the version, which is 2.1, nor be
  // lost from the saved capture.
  host.write_file(dev() + "/gatvo1/console",
                  std::string("NOTICE:  BL2: v2.2(release):2.1\xff\n") + "UEFI firmware (version Corvane:2.2 built)\n");
  // Both versions are in the console file from the start, so a lower limit on the elapsed time
  // shows that the capture does not stop once it has them.
  const auto start = std::chrono::steady_clock::now();
  auto versions = utils::get_atf_uefi_versions(cv2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(versions, std::make_pair(std::optional<std::string>("2.1"), std::optional<std::string>("2.2")));
  EXPECT_EQ(host.read_file(dev() + "/gatvo1/misc"), "SW_RESET 1\n");
  auto captures = host.logs("CV_0000_81_00.0_gatvo1_console_");
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_THAT(host.read_file(host.log_dir() + "/" + captures[0]), HasSubstr("2.1\xff\n"));  // raw bytes kept
  EXPECT_EQ(host.printed(), "");
}

// ---------------------------------------------------------------------------
// Discovery through fake tools.

class Discovery : public ::testing::Test {
 protected:
  orvo_test::FakeTools host;

  // Fakes for a host whose listing holds the given DPU lines; kvtconfig
  // answers per address from <root>/mode/<addr> (a malformed line for the
  // addresses listed there, once or always).
  void install(const std::string& listing, const std::string& pryle_delay = "0") {
    host.write_file(host.root() + "/listing", listing);
    // One script plays two parts. With -D first it prints the listing; otherwise it prints a part
    // number made from its second argument, so a record shows which address was asked for.
    host.tool("lspci",
              "[ \"$1\" = -D ] && { cat '" + host.root() + "/listing'; exit 0; }\n"
              "echo '[PN] Part number: PN-'\"$2\"; echo '[SN] Serial number: SN'");
    // Calls other than status, such as "hqt start", print nothing. The closing exit 0 is needed
    // because the failed test before it would otherwise become the script's status.
    host.tool("hqt", "[ \"$1\" = status ] && echo 'C /dev/hqt/qd50086_pciconf0 03:00.0'\nexit 0");
    // The delay lets a test measure whether probes overlap, and the second argument comes back in
    // the PSID so that mixed-up records would show.
    host.tool("pryle", "sleep " + pryle_delay + "\necho \"PSID: PSID-$2\"");
    // Marker files under <root>/bad choose the answer. A .once file is deleted by the call that
    // finds it, so the next call gets the good line; an .always file stays and spoils each call.
    // tr changes the colons just as malformed() does, and the two must agree: 0000:81:00.0 is
    // looked up as 0000_81_00.0.
    host.tool("kvtconfig",
              "f='" + host.root() + "/bad/'$(echo \"$2\" | tr : _)\n"
              "if [ -e \"$f.always\" ] || [ -e \"$f.once\" ]; then rm -f \"$f.once\"; "
              "echo 'INTERNAL_CPU_OFFLOAD_ENGINE X'; exit 0; fi\n"
              "echo 'INTERNAL_CPU_OFFLOAD_ENGINE a DISABLED(1) b'");
    host.tool_output("kvtprivhost", "level : PRIVILEGED\n");
    host.tool_output("kvtreg", "", 1);
    host.tool_output("kvtfwreset", "Reset-levels:\n", 0);
  }
  // The script looks for its marker on each run, so this may be called after install(), as long as
  // it comes before the discovery. `kind` is the file's ending, "once" or "always".
  void malformed(const std::string& pci, const char* kind) {
    std::string name = pci;
    std::replace(name.begin(), name.end(), ':', '_');
    host.write_file(host.root() + "/bad/" + name + "." + kind, "");
  }
};

// The id decides the type of the record: a line with c3a6 comes back as cv2.
std::string dpu_line(const std::string& pci, const char* id = "c3ac") {
  return pci + " Ethernet controller [0200]: Corvane Technologies CV [1f2e:" + id + "] (rev 01)\n";
}

TEST_F(Discovery, ReturnsTheRecordsInListingOrderWithARetryForAFailedOne) {
  // Four lines but three records: 0000:03:00.1 is the second function of the card at 0000:03:00.0
  // and gets no record of its own.
  install(dpu_line("0000:03:00.0") + dpu_line("0000:03:00.1") + dpu_line("0000:81:00.0", "c3a6") +
          dpu_line("0000:82:00.0"));
  malformed("0000:81:00.0", "once");
  malformed("0000:82:00.0", "always");
  auto devices = utils::get_cv_devices_in_parallel();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->cv_pci_address(), "0000:03:00.0");
  EXPECT_EQ(devices[1]->cv_type(), "cv2");
  EXPECT_EQ(devices[2]->cv_pci_address(), "0000:82:00.0");
  // The tool's map says 03:00.0 without a domain, yet it is matched to 0000:03:00.0.
  EXPECT_EQ(devices[0]->hqt_address(), "/dev/hqt/qd50086_pciconf0");
  EXPECT_EQ(devices[0]->mode(), "NIC");
  EXPECT_EQ(devices[1]->mode(), "NIC");          // the retry filled it
  EXPECT_EQ(devices[1]->part_number(), "PN-0000:81:00.0");
  EXPECT_EQ(devices[2]->mode(), std::nullopt);   // both attempts failed
  EXPECT_EQ(devices[2]->psid(), "PSID-0000:82:00.0");  // what the attempts filled stays
  const std::string printed = host.printed();
  EXPECT_THAT(printed, HasSubstr("ERROR: Failed fetching details of 0000:82:00.0 DPU after 1 retries\n"));
  // A device whose retry succeeds is not reported at all.
  EXPECT_THAT(printed, Not(HasSubstr("0000:81:00.0 DPU after")));
  // rfind with position 0 can match only at the very start, so this checks that the log begins
  // with the command and the listing.
  EXPECT_EQ(host.log("lspci_cmd_output_").rfind("Command: lspci -D -nn\n\n0000:03:00.0 Ethernet", 0), 0u);
  EXPECT_EQ(host.logs("hqt_status_-v_for_map_").size(), 1u);
  auto calls = host.calls();
  // Only these first four calls have a fixed place. The probes that follow run at the same time,
  // so their calls may be recorded in any order.
  EXPECT_EQ(calls[0], "hqt start");
  EXPECT_EQ(calls[1], "lspci -D -nn");
  EXPECT_EQ(calls[2], "hqt start");
  EXPECT_EQ(calls[3], "hqt status -v");
}

TEST_F(Discovery, ProbesAllDpusAtTheSameTime) {
  std::string listing;
  for (int i = 0; i < 6; ++i) listing += dpu_line("0000:0" + std::to_string(i) + ":00.0");
  install(listing, "0.6");
  const auto start = std::chrono::steady_clock::now();
  auto devices = utils::get_cv_devices_in_parallel();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(devices.size(), 6u);
  // One after another, the six pryle sleeps alone would take 6 x 600 = 3600 ms. The limit is half
  // of that, 1800 ms, which leaves 1200 ms beyond a single sleep for starting the processes.
  EXPECT_LT(elapsed, std::chrono::milliseconds(6 * 600 / 2));
}

TEST_F(Discovery, ADpuThatGetsNoThreadIsProbedOnTheCallersThread) {
  install(dpu_line("0000:03:00.0") + dpu_line("0000:04:00.0") + dpu_line("0000:05:00.0"));
  // A single name is refused, so the other probes still get their threads. If the refused DPU were
  // skipped, its mode and PSID would be missing below.
  orvo_installer::utils::core::set_thread_start_check(
      [](const std::string& name) { return name == "DiscoveryThread-1" ? EAGAIN : 0; });
  auto devices = utils::get_cv_devices_in_parallel();
  // Cleared before the first assertion, because a failing ASSERT_EQ leaves the test at once and
  // the check would stay in place for later ones.
  orvo_installer::utils::core::set_thread_start_check({});
  ASSERT_EQ(devices.size(), 3u);
  for (const auto& d : devices) {
    EXPECT_EQ(d->mode(), "NIC") << d->cv_pci_address();
    EXPECT_EQ(d->psid(), "PSID-" + d->cv_pci_address());
  }
  // Falling back to the caller's thread is not reported as an error.
  EXPECT_THAT(host.printed(), Not(HasSubstr("ERROR")));
}

TEST_F(Discovery, AFailedOrEmptyListingGivesNoRecords) {
  // The output contains a valid DPU line on purpose: with status 1 it must not be turned into a
  // record.
  host.tool("lspci", "echo 'pcilib: Cannot open /proc/bus/pci'; echo '" + dpu_line("0000:03:00.0") + "'; exit 1");
  host.tool_output("hqt", "");
  EXPECT_TRUE(utils::get_cv_devices_in_parallel().empty());
  EXPECT_THAT(host.printed(), HasSubstr("ERROR: Failed to run lspci command: pcilib: Cannot open /proc/bus/pci\n"));
  // The output of the failed command is logged all the same.
  EXPECT_EQ(host.logs("lspci_cmd_output_").size(), 1u);
  EXPECT_TRUE(host.logs("hqt_status").empty());  // no map built

  host.clear_printed();
  // Here the command succeeds but lists no DPU, which is an ordinary result: no records and
  // nothing printed.
  host.tool_output("lspci", "0000:00:00.0 Host bridge [0600]: Intel [8086:09a2]\n");
  EXPECT_TRUE(utils::get_cv_devices_in_parallel().empty());
  EXPECT_EQ(host.printed(), "");
}

}  // namespace
