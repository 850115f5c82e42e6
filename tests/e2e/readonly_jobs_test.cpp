// End-to-end: the jobs that only read (running firmware, component
// information, configuration changes) and the device checks in front of them
// (gatvo channels, exclusion, generation-2 rules with their prompt, PSID),
// run with the real binary on the simulated host.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;
using orvo_e2e::count;
using orvo_e2e::has;
using orvo_e2e::run_dir;
using orvo_e2e::run_files;

// The parentheses matter: they ask for 80 copies of '='. With braces, the two values would be
// taken as a list of characters and give the two-character string "P=".
const std::string RULE_EQ(80, '=');

// Every line printed after the log set-up is also in the transcript; these
// runs print nothing before it.
void expect_transcript_is_stdout(const SimHost& host, const RunResult& r) {
  // More than one log directory would leave it unclear which transcript to compare. A failed
  // assertion here returns from this helper only and not from the test, so the callers use it as
  // their last step.
  ASSERT_EQ(host.log_dirs().size(), 1u);
  auto transcript = host.read_file(run_dir(host) + "/CV_Upgrade.log");
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(*transcript, r.out);
}

// In this file the count is 0 for runs that succeed and one per discovered DPU for runs that fail.
// The cast avoids comparing signed with unsigned values in EXPECT_EQ.
int hqtdumps(const SimHost& host) { return static_cast<int>(host.commands("hqtdump").size()); }

int service_restarts(const SimHost& host) {
  int n = 0;
  for (const auto& c : host.commands("systemctl")) {
    // The whole argument string must match, so other systemctl calls are not counted. One restart
    // is normal even when all channels are present; repeated attempts to find a channel add more.
    if (c.args() == "restart gatvo.service") ++n;
  }
  return n;
}

std::string terminating(int status) {
  return "ERROR: Process is terminating with exit code " + std::to_string(status) + "!\n";
}
// Tests join this to terminating() to show that the dumps are announced directly after the exit
// message.
const std::string DUMPING = "INFO: Running hqtdump on devices, this may take few minutes\n";

// Two generation-3 DPUs (0000:03:00.0 in DPU mode with a pending NIC
// firmware, 0000:04:00.0 in NIC mode) and a generation-2 DPU (0000:05:00.0).
const char* MIXED = R"(
dpus:
  - generation: 3
    serial_number: SN-DPU-A
    firmware:
      pending: {nic: 32.45.1020}
  - generation: 3
    serial_number: SN-DPU-B
    mode: NIC
  - generation: 2
    serial_number: SN-DPU-C
)";

// The same as MIXED without the generation-2 DPU, so --show-running-fw can go ahead without asking
// a question.
const char* GEN3_PAIR = R"(
dpus:
  - generation: 3
    serial_number: SN-DPU-A
    firmware:
      pending: {nic: 32.45.1020}
  - generation: 3
    serial_number: SN-DPU-B
    mode: NIC
)";

// The run reads firmware from both DPUs, prints one table for each and saves one document. That
// document is also written to the export directory, so the test first checks its content in the
// run directory and then compares the copy.
TEST(ReadOnlyJobs, RunningFirmwareShowsTablesAndWritesTheDocumentTwice) {
  SimHost host(GEN3_PAIR);
  host.sh("mkdir -p " + host.path("export"));
  auto r = host.run({"--show-running-fw", "--export-yaml", host.path("export")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nGathering firmware versions from available devices...\n\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\nCurrent Firmware Information:\n" + RULE_EQ + "\n"));
  EXPECT_TRUE(has(r.out, "Device: 0000:03:00.0 (PSID: CV_0000000035, Type: CV3)\n"));
  EXPECT_TRUE(has(r.out, "Device: 0000:04:00.0 (PSID: CV_0000000035, Type: CV3)\n"));
  // Only the DPU with a pending NIC firmware gets the pending column.
  EXPECT_EQ(count(r.out, "Current Version (Pending)"), 1);
  EXPECT_TRUE(has(r.out, "32.45.1020"));
  EXPECT_FALSE(has(r.out, "Continue with the available devices?"));
  EXPECT_EQ(hqtdumps(host), 0);

  auto docs = run_files(host, "running_firmware_");
  ASSERT_EQ(docs.size(), 1u);
  auto doc = host.read_file(run_dir(host) + "/" + docs[0]);
  ASSERT_TRUE(doc.has_value());
  // A result of 0 from rfind at position 0 means that the document starts with this text. The
  // serial numbers are listed first, and each then serves as the key of its own block.
  EXPECT_EQ(doc->rfind("Devices:\n- SN-DPU-A\n- SN-DPU-B\nSN-DPU-A:\n", 0), 0u) << *doc;
  EXPECT_TRUE(has(*doc, "  PCI_Address: 0000:03:00.0\n  GATVO: gatvo0\n  Mode: DPU\n"));
  EXPECT_TRUE(has(*doc, "  Pending_versions:\n  - NIC_FW\n"));
  EXPECT_TRUE(has(*doc, "    NIC_FW (Pending): 32.45.1020\n"));
  EXPECT_TRUE(has(*doc, "  PCI_Address: 0000:04:00.0\n  GATVO: gatvo1\n  Mode: NIC\n"));
  auto exported = host.list_dir("export");
  // The export directory was empty before the run, so exactly one entry shows that nothing but the
  // document is written there.
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0], docs[0]);
  EXPECT_EQ(host.read_file("export/" + exported[0]), doc);
  expect_transcript_is_stdout(host, r);
}

// Three DPUs cover three outcomes: data that can be read, a DPU skipped for its mode, and a read
// that fails. The NIC-mode DPU has data of its own, which shows that the mode and not missing data
// is the reason for skipping it.
TEST(ReadOnlyJobs, ComponentInformationSkipsNicModeAndSurvivesAFailedRead) {
  SimHost host(R"(
dpus:
  - generation: 3
    midv: {firmware: {atf: 4.9.3, nic: 32.43.1014}, orvo: {version: 1.2.3}, extra_key: hello}
  - generation: 3
    mode: NIC
    midv: {firmware: {atf: 4.9.3}}
  - generation: 3
    midv: null
)");
  auto r = host.run({"--show-orvo-info"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Device: 0000:04:00.0 is running in NIC mode and will be skipped.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "ORVO COMPONENT INFORMATION\n"));
  EXPECT_TRUE(has(r.out, "Device 1: 0000:03:00.0\n"));
  // Numbering starts after the NIC-mode DPU has been dropped, so the third DPU of the host is
  // shown as Device 2.
  EXPECT_TRUE(has(r.out, "Device 2: 0000:05:00.0\n"));
  // The line break after the address is needed: the message about skipping also contains ":
  // 0000:04:00.0", but goes on with " is running".
  EXPECT_FALSE(has(r.out, ": 0000:04:00.0\n"));
  EXPECT_TRUE(has(r.out, "\n  Firmware Components:\n    atf            : 4.9.3\n"));
  // The total is 2 because the skipped DPU is not counted. One successful read is enough for
  // status 0.
  EXPECT_TRUE(has(r.out, "SUMMARY: Partially extracted ORVO information from 1/2 device(s)\n"));
  EXPECT_EQ(hqtdumps(host), 0);
  auto docs = run_files(host, "orvo_information_");
  ASSERT_EQ(docs.size(), 1u);
  auto doc = host.read_file(run_dir(host) + "/" + docs[0]);
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(has(*doc, "0000:03:00.0")) << *doc;
  // The DPU whose read failed still appears in the document; only the skipped one is left out.
  EXPECT_TRUE(has(*doc, "0000:05:00.0"));
  EXPECT_FALSE(has(*doc, "0000:04:00.0"));
  expect_transcript_is_stdout(host, r);
}

TEST(ReadOnlyJobs, ComponentInformationFailsWhenNothingCanBeRead) {
  struct Case {
    const char* title;
    const char* scenario;
    std::string expected;
  };
  // In the first case no DPU is left after the mode check. In the second, one DPU is left and its
  // read fails, which is why the message says "all 1 device(s)" on a host with two.
  const Case cases[] = {
      {"every DPU in NIC mode", "dpus: [{generation: 3, mode: NIC}, {generation: 3, mode: NIC}]",
       "INFO: --show-orvo-info is only supported in DPU mode.\nERROR: No devices in DPU mode found.\n" +
           terminating(1) + DUMPING},
      {"no MIDV read succeeds", "dpus: [{generation: 3, midv: null}, {generation: 3, mode: NIC}]",
       "SUMMARY: Failed to extract ORVO information from all 1 device(s)\n" + RULE_EQ + "\n" + terminating(1) +
           DUMPING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(c.scenario);
    auto r = host.run({"--show-orvo-info"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.expected)) << r.out;
    EXPECT_EQ(hqtdumps(host), 2);  // every discovered DPU
    expect_transcript_is_stdout(host, r);
  }
}

// A parameter counts as changed when its current and next values differ; the default plays no
// part. VIRTIO_BLK_EMULATION_NUM_MSIX goes from 0 to 2 and is reported although 2 is also its
// default. PF_LOG_BAR_SIZE stays at 5 and is not, so the second DPU has one change.
TEST(ReadOnlyJobs, ConfigurationChangesReportOneOfThreeDpus) {
  SimHost host(R"(
dpus:
  - generation: 3
  - generation: 3
    config:
      - {name: VIRTIO_BLK_EMULATION_NUM_MSIX, default: 2, current: 0, next: 2}
      - {name: PF_LOG_BAR_SIZE, default: 5, current: 5, next: 5}
  - generation: 3
)");
  // The check covers every discovered DPU, also one that --exclude drops.
  auto r = host.run({"--check-config-changes", "--exclude", "gatvo2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Excluded: 0000:05:00.0 (gatvo: gatvo2)\n")) << r.out;
  // The text runs through all three DPUs without a gap, so the excluded 0000:05:00.0 is seen to be
  // analysed between the second DPU and the final heading.
  EXPECT_TRUE(has(r.out,
                  "Checking device configuration changes...\n"
                  "(Analyzing Current vs Next Boot differences)\n\n"
                  "Checking configuration changes on 3 device(s)...\n\n"
                  "Analyzing device 0000:03:00.0...\n  ✅ No configuration changes\n"
                  "Analyzing device 0000:04:00.0...\n  ✅ Found 1 parameter change(s)\n"
                  "Analyzing device 0000:05:00.0...\n  ✅ No configuration changes\n"
                  "CONFIGURATION CHANGES DETECTED\n" +
                      RULE_EQ + "\n⚠️  Some devices have NVCONFIG changes requiring reset activation.\n\n"))
      << r.out;
  const std::string device_line = "- Device: 0000:04:00.0 (HQT: ";
  auto at = r.out.find(device_line);
  ASSERT_NE(at, std::string::npos);
  const auto hqt_end = r.out.find(")\n", at);
  // The device path is cut out of the output, from the end of the label to the closing
  // parenthesis, and not written into the test. It is then used again below, which shows that the
  // reset command names the same device as the heading.
  const std::string hqt = r.out.substr(at + device_line.size(), hqt_end - at - device_line.size());
  EXPECT_TRUE(has(hqt, "qd50086_pciconf1")) << hqt;
  EXPECT_TRUE(has(r.out, device_line + hqt +
                             ")\n"
                             "   Changed Parameters: 1\n"
                             "   * VIRTIO_BLK_EMULATION_NUM_MSIX: 0 → 2\n"
                             "   Reset Required: CORVANE_REBOOT (Level 3)\n"
                             "   Command: kvtfwreset -d " +
                             hqt + " -y -l 3 --sync 1 r\n\n" + RULE_EQ +
                             "\n\nSUMMARY: 1/3 device(s) have configuration changes requiring reset\n"))
      << r.out;
  EXPECT_EQ(count(r.out, "- Device: "), 1);
  // This is a lower limit, at least one query per DPU, so the check does not depend on how many
  // calls one analysis takes.
  EXPECT_GE(host.commands("kvtconfig").size(), 3u);
  // Colons in the address become underscores in log names, so 0000:04:00.0 is found as
  // 0000_04_00.0.
  EXPECT_EQ(run_files(host, "CV_0000_04_00.0_logs/CV_0000_04_00.0_kvtconfig_config_changes_").size(), 1u);
  EXPECT_EQ(hqtdumps(host), 0);
  expect_transcript_is_stdout(host, r);
}

// The generation-2 DPU at 0000:04:00.0 is analysed like the other one. This check has no
// generation rule, whereas --show-running-fw skips or refuses such devices.
TEST(ReadOnlyJobs, ConfigurationCheckWithoutChangesSaysSo) {
  SimHost host("dpus: [{generation: 3}, {generation: 2}]");
  auto r = host.run({"--check-config-changes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Analyzing device 0000:04:00.0...\n  ✅ No configuration changes\n"
                         "[V] No devices have configuration changes requiring reset\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "CONFIGURATION CHANGES DETECTED"));
  expect_transcript_is_stdout(host, r);
}

TEST(DeviceChecks, AChannelThatNeverAppearsEndsTheRunAfterFiveAttempts) {
  // The second channel would appear only after 99 restarts, far beyond the five that the tool
  // makes, so each attempt fails in the same way.
  SimHost host("dpus: [{generation: 3}, {generation: 3, gatvo_appears_after_restarts: 99}]");
  auto r = host.run({"--show-running-fw"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(count(r.out, "ERROR: Failed to find GATVO port for CV device 0000:04:00.0!\n"), 5) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: 1 out of 2 CV DPUs missing GATVO port! Retrying...\n"), 5);
  EXPECT_FALSE(has(r.out, "CV device 0000:03:00.0!"));
  // The last "Retrying..." is followed directly by the summary, so there is no sixth attempt. The
  // restart count of five confirms it.
  EXPECT_TRUE(has(r.out, "ERROR: 1 out of 2 CV DPUs missing GATVO port! Retrying...\n"
                         "\nSummary:\nERROR: Issue was found in GATVO device. .\n"
                         "ERROR: Please review the logs, and verify the GATVO devices status.\n"
                         "CV Devices Upgrade Result: FAILED\n\n" +
                             terminating(1) + DUMPING));
  EXPECT_EQ(service_restarts(host), 5);
  EXPECT_EQ(hqtdumps(host), 2);
  EXPECT_FALSE(has(r.out, "Current Firmware Information"));
  expect_transcript_is_stdout(host, r);
}

TEST(DeviceChecks, NamedChannelSelectsItsDpuAndAnUnknownNameEndsTheRun) {
  SimHost host(GEN3_PAIR);
  auto r = host.run({"--show-running-fw", "--gatvo", "gatvo1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Device: 0000:04:00.0 (PSID:"));
  EXPECT_FALSE(has(r.out, "Device: 0000:03:00.0 (PSID:"));
  // The service is restarted once even though both channels are there from the start.
  EXPECT_EQ(service_restarts(host), 1);

  // A second host gives the failing run its own journal and log directory, so the counts below do
  // not include the first run.
  SimHost other(GEN3_PAIR);
  auto bad = other.run({"--show-running-fw", "--gatvo", "gatvo7"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  EXPECT_TRUE(has(bad.out, "ERROR: Got request to upgrade specific GATVO device gatvo7!\n\n"
                           "ERROR: Failed to find device with GATVO port gatvo7!\n\n"
                           "\nSummary:\nERROR: Issue was found in GATVO device. .\n"))
      << bad.out;
  // An unknown channel name is not retried: one restart is recorded here, against five for a
  // channel that is missing from a DPU.
  EXPECT_EQ(service_restarts(other), 1);
  EXPECT_EQ(hqtdumps(other), 2);
  expect_transcript_is_stdout(other, bad);
}

// Both names follow a single --exclude. An empty selection ends with status 2 and not 1, and the
// dumps still cover both discovered DPUs although none is left to work on.
TEST(DeviceChecks, ExcludingEveryChannelEndsWithStatusTwo) {
  SimHost host(GEN3_PAIR);
  auto r = host.run({"--show-running-fw", "--exclude", "gatvo0", "gatvo1"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Excluded: 0000:03:00.0 (gatvo: gatvo0)\n"
                         "  Excluded: 0000:04:00.0 (gatvo: gatvo1)\n"
                         "No devices remaining after exclusion filter\n" +
                             terminating(2) + DUMPING))
      << r.out;
  EXPECT_EQ(hqtdumps(host), 2);
  expect_transcript_is_stdout(host, r);
}

TEST(DeviceChecks, AGeneration2OnlyHostIsRefusedWithoutAPrompt) {
  SimHost host("dpus: [{generation: 2}, {generation: 2}]");
  // A "y" is waiting on standard input, so the refusal cannot be mistaken for a declined question;
  // the missing "(y/N)" shows that nothing was asked.
  auto r = host.run({"--show-running-fw"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "ERROR: --show-running-fw is not supported on CV2 devices.\n"
                         "Found 2 CV2 device(s):\n  - 0000:03:00.0\n  - 0000:04:00.0\n"
                         "\nFirmware version display is not available on CV2 devices.\n" +
                             terminating(1) + DUMPING))
      << r.out;
  EXPECT_FALSE(has(r.out, "(y/N)"));
  EXPECT_EQ(hqtdumps(host), 2);
  expect_transcript_is_stdout(host, r);
}

TEST(DeviceChecks, AMixedHostAsksBeforeSkippingGeneration2) {
  // The question ends without a line break. The input is piped and not echoed, so whatever the
  // tool prints next follows directly, and the checks below join it to this text.
  const std::string question =
      "WARNING: --show-running-fw is not supported on CV2 devices.\n"
      "Proceeding with 2 CV3 device(s):\n  - 0000:03:00.0\n  - 0000:04:00.0\n"
      "Skipping 1 CV2 device(s):\n  - 0000:05:00.0\n"
      "Firmware version display is not available on CV2 devices.\n"
      "\nContinue with the available devices? (y/N): ";
  struct Case {
    const char* title;
    std::string input;
    int status;
  };
  // End of input counts as a refusal, so a run without anyone to answer stops instead of skipping
  // devices silently.
  const Case cases[] = {
      {"answered y", "y\n", 0},
      {"answered n", "n\n", 1},
      {"end of input", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(MIXED);
    auto r = host.run({"--show-running-fw"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The question is asked once, also after "n" or at the end of input; it is not repeated.
    EXPECT_EQ(count(r.out, "(y/N): "), 1);
    if (c.status == 0) {
      EXPECT_TRUE(has(r.out, question + "\nCurrent Firmware Information:\n")) << r.out;
      EXPECT_TRUE(has(r.out, "Device: 0000:04:00.0 (PSID:"));
      EXPECT_FALSE(has(r.out, "Device: 0000:05:00.0 (PSID:"));
      EXPECT_EQ(hqtdumps(host), 0);
    } else {
      EXPECT_TRUE(has(r.out, question + terminating(1) + DUMPING)) << r.out;
      EXPECT_FALSE(has(r.out, "Current Firmware Information"));
      // After a refusal all three DPUs are dumped, including the generation-2 one that the job
      // would have skipped.
      EXPECT_EQ(hqtdumps(host), 3);
    }
    expect_transcript_is_stdout(host, r);
  }
}

// Each DPU is compared with the required PSID and skipped by itself, with its own line. The run
// fails only because none is left, and the dumps then cover both skipped DPUs.
TEST(DeviceChecks, APsidThatMatchesNothingEndsTheRun) {
  SimHost host(GEN3_PAIR);
  auto r = host.run({"--show-running-fw", "-p", "CV_9999999999"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Device 0000:03:00.0 PSID CV_0000000035 doesn't match required CV_9999999999 - Skipping\n"
                         "Device 0000:04:00.0 PSID CV_0000000035 doesn't match required CV_9999999999 - Skipping\n"
                         "\nSummary:\nERROR: CV devices does not meet the prerequisites.\n"
                         "CV Device Firmware Upgrade Result: FAILED\n\n" +
                             terminating(1) + DUMPING))
      << r.out;
  EXPECT_EQ(hqtdumps(host), 2);
  expect_transcript_is_stdout(host, r);
}

}  // namespace
