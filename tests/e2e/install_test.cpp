// End-to-end: bundle installations on the simulated host, from the bundle
// step to the outcome: verified installations, DPUs that never become ready,
// bundles without target versions, OPN-specific bundles, per-device
// configuration files and an interrupt in the middle of an installation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_host.hpp"
#include "support/deep_directory.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;
using orvo_sim::SimOptions;
using orvo_e2e::has;
using orvo_e2e::run_dir;
using orvo_e2e::run_files;

// The channels the fake cvb-install was asked to install on, sorted (the
// installations run at the same time).
std::vector<std::string> installed_channels(const SimHost& host) {
  std::vector<std::string> channels;
  for (const auto& c : host.commands("cvb-install")) {
    // Entries without an "install" object are skipped, so other runs of the tool do not count. An
    // entry whose object has no channel adds an empty string, so the size and equality checks
    // still notice it.
    if (c.raw.contains("install")) channels.push_back(c.raw["install"].value("channel", ""));
  }
  std::sort(channels.begin(), channels.end());
  return channels;
}

// The arguments hqtdump was run with, sorted.
std::vector<std::string> dumped(const SimHost& host) {
  std::vector<std::string> nodes;
  for (const auto& c : host.commands("hqtdump")) nodes.push_back(c.args());
  // Sorting makes the result independent of the order in which the dumps were started, which lets
  // a test look at nodes[0] and nodes[1] by index.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// The text ends in a newline, so a test can join it to the hqtdump notice and prove that nothing
// is printed between the two.
std::string terminating(int status) {
  return "ERROR: Process is terminating with exit code " + std::to_string(status) + "!\n";
}

// Expected when the bundle lacks its version component. An error during the extraction gives a
// different message, and the test for that case checks that this one is absent.
const std::string EXTRACTION_WARNING =
    "Warning: Failed to extract firmware versions from the image bundle - Will not be able to verify post "
    "installation versions.\n";

// The same text is expected in two situations: the bundle really lacks the component, or the
// component is there but the extraction failed. Both leave the run without target versions to
// compare with.
const std::string NO_INFO_V0 =
    "However, the provided bundle does not contain the required 'info-v0' component needed for firmware version "
    "validation.\n"
    "The installation was successful, but post-installation verification cannot be performed.\n"
    "Make sure to verify the devices manually.\n";

// A host whose DPUs never become ready spends the whole readiness budget
// waiting; a faster clock keeps that short.
SimOptions fast_clock() {
  SimOptions o;
  // Needed by the tests that use never_ready DPUs; the others keep the default options, because
  // their DPUs become ready.
  o.time_scale = 0.001;
  return o;
}

// Two generation-3 DPUs (one in NIC mode, whose new NIC firmware stays
// pending after the installation) and a generation-2 DPU.
const char* MIXED = R"(
bundles: [{file: cv-bundle.cvb}]
dpus:
  - {generation: 3, serial_number: SN-A}
  - generation: 3
    serial_number: SN-B
    mode: NIC
    after_install:
      running: {atf: 4.10.0-20-g0a1b2c3, uefi: 4.10.0-19-g1b2c3d4, nic: 32.43.1014, bmc: 25.04-7, cec: 00.02.0201}
      pending: {nic: 32.45.1020}
  - {generation: 2, serial_number: SN-C}
)";

// The three DPUs take three paths through one run. SN-A runs the target versions afterwards and
// counts as matching. SN-B still runs NIC firmware 32.43.1014 with 32.45.1020 pending, so it
// counts as successful but needs a reset. SN-C is generation 2 and is installed without
// verification. Hence three installations, but two verified devices in the summary and in the
// results document.
TEST(Install, MixedHostIsInstalledVerifiedAndGivenResetAdvice) {
  SimHost host(MIXED);
  // The export directory exists before the run starts; the copy written there is compared with the
  // one in the run directory further down.
  host.sh("mkdir -p " + host.path("export"));
  const std::string bundle = host.path("bundles/cv-bundle.cvb");
  auto r = host.run({"-b", bundle, "--export-yaml", host.path("export")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string in_order[] = {
      "\nExtracting firmware versions from " + bundle + "\n",
      "Target Firmware Versions of the provided image:\n",
      "\nBundle install of " + bundle + " image\n\n",
      "Logs will be saved to " + host.path(run_dir(host)) + " directory\n\n",
      "\nAvailable DPUs on host:\n",
      "\nThe following DPUs are about to be upgrade:\n",
      "3 CV DPUs:\n",
      "Note: 1 CV2 device(s) completed installation without verification:\n  - 0000:05:00.0: Installation completed\n",
      "Validating new FW on 2 CV3 DPU(s)...\n",
      "Verification for device: 0000:03:00.0 (PSID: CV_0000000035)\n",
      "Verification for device: 0000:04:00.0 (PSID: CV_0000000035)\n",
      "│ Component   │ Pre Upgrade       │ Target (Offline)   │ Post Upgrade (Running)   │ Post Upgrade (Pending)   │\n",
      "UPGRADE SUMMARY REPORT\n",
      "[V] Upgrade Successful: 1\n[!] Upgrade Successful - Matching Pending Activation: 1\n",
      "FIRMWARE ACTIVATION REQUIRED\n",
      "DEVICES REQUIRING RESET:\n   - 0000:04:00.0: Pending NIC_FW\n",
      "[L3] CORVANE SYSTEM REBOOT (Level 3 - No Host Reboot)\n",
      "      kvtfwreset -d /dev/hqt/qd50086_pciconf1 -y -l 3 --sync 1 r\n",
      "\nSUMMARY: Using CORVANE_REBOOT (Level 3) for ALL 1 device(s)\n",
  };
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    // Each search starts where the previous match ended, so the pieces must appear in this order
    // and may not overlap. A piece of 10 characters found at 40 moves the start to 50. The
    // assertion has to stop the test on a miss, since adding to npos would give a meaningless
    // start.
    const std::size_t found = r.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << r.out;
    at = found + piece.size();
  }
  EXPECT_FALSE(has(r.out, "Warning:"));
  EXPECT_FALSE(has(r.out, "'info-v0'"));
  EXPECT_EQ(installed_channels(host).size(), 3u);
  // A successful run makes no hqtdump calls; the dumps belong to runs that end through the
  // terminating message.
  EXPECT_TRUE(dumped(host).empty());
  EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));

  auto docs = run_files(host, "upgrade_results_");
  // This must be an assertion, because docs[0] is read next and an empty list has no first
  // element.
  ASSERT_EQ(docs.size(), 1u);
  auto doc = host.read_file(run_dir(host) + "/" + docs[0]);
  ASSERT_TRUE(doc.has_value());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // document begins with this text. The total is 2, one matching and one pending, because the
  // generation-2 DPU is not counted.
  EXPECT_EQ(doc->rfind("Summary:\n  Statistics:\n    total: 2\n    matching: 1\n    pending_activation: 1\n", 0), 0u)
      << *doc;
  EXPECT_TRUE(has(*doc, "Device:\n- SN-A\n- SN-B\nSN-A:\n")) << *doc;
  EXPECT_FALSE(has(*doc, "SN-C"));
  // Joining the last line of SN-A's block to the heading of SN-B's block ties the false value to
  // SN-A; the true value checked next can then only be SN-B's.
  EXPECT_TRUE(has(*doc, "  ResetRequired: false\nSN-B:\n")) << *doc;
  EXPECT_TRUE(has(*doc, "  ResetRequired: true\n  ResetMethod: CORVANE_REBOOT\n")) << *doc;
  EXPECT_TRUE(has(*doc, "  ResetReason: Pending NIC_FW\n")) << *doc;
  // The exported copy has the same file name and the same bytes. Since doc is known to hold a
  // value here, a missing export compares unequal instead of passing as two empty optionals.
  EXPECT_EQ(host.read_file("export/" + docs[0]), doc);
  // The transcript must equal standard output byte for byte, including the lines about the
  // extraction at the start of the run.
  EXPECT_EQ(host.read_file(run_dir(host) + "/CV_Upgrade.log"), r.out);
}

// A bundle without target versions is installed all the same; the run ends
// naming the ready DPUs, and fails when some DPU did not become ready.
TEST(Install, BundleWithoutTargetVersionsIsInstalledButNotVerified) {
  struct Case {
    const char* title;
    const char* second_dpu;
    int status;
    const char* ready;
  };
  // Only the second DPU differs between the cases. When it never becomes ready, 0000:04:00.0 drops
  // out of the ready list and the status becomes 1, while the other two DPUs are still reported as
  // installed.
  const Case cases[] = {
      {"every DPU ready", "{generation: 3}", 0, "0000:03:00.0, 0000:04:00.0, 0000:05:00.0"},
      {"one DPU never ready", "{generation: 3, never_ready: true}", 1, "0000:03:00.0, 0000:05:00.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(std::string("bundles: [{file: cv-bundle.cvb, omit: [info-v0]}]\n"
                             "dpus: [{generation: 3}, ") +
                     c.second_dpu + ", {generation: 2}]\n",
                 fast_clock());
    const std::string bundle = host.path("bundles/cv-bundle.cvb");
    auto r = host.run({"-b", bundle});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\nExtracting firmware versions from " + bundle + "\n")) << r.out;
    // The warning is followed directly by the heading of the installation, which shows that the
    // missing versions do not stop the run or add a question.
    EXPECT_TRUE(has(r.out, EXTRACTION_WARNING + "\nBundle install of " + bundle + " image\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Target Firmware Versions"));
    EXPECT_TRUE(has(r.out, std::string("\nInstallation completed successfully on device(s): ") + c.ready + "\n" +
                               NO_INFO_V0))
        << r.out;
    // Three installations are expected in both cases: a never_ready DPU is installed like the
    // others and fails only in the wait that follows.
    EXPECT_EQ(installed_channels(host).size(), 3u);
    EXPECT_FALSE(has(r.out, "Verification for device"));
    EXPECT_TRUE(run_files(host, "upgrade_results_").empty());
    // Status 1 does not imply dumps. With at least one DPU ready, the run ends without the
    // terminating message and without hqtdump, unlike the run in which no DPU becomes ready.
    EXPECT_TRUE(dumped(host).empty());
    EXPECT_FALSE(has(r.out, "Process is terminating"));
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

// A bundle wins over --show-running-fw (the run installs), while
// --check-config-changes still ends the run after the bundle step.
TEST(Install, ReadOnlyFlagsBesideABundle) {
  struct Case {
    const char* title;
    const char* flag;
    std::string printed;
    // One value drives two checks, the recorded installations and the verification text, so a case
    // cannot pass with an installation that was not verified or the reverse.
    bool installs;
  };
  const Case cases[] = {
      {"running firmware", "--show-running-fw",
       "\nINFO: Both bundle image and --show-running-fw flag were provided.\n"
       "      The --show-running-fw flag will be ignored.\n"
       "      Tool will proceed with bundle installation and display running firmware versions.\n\n",
       true},
      {"configuration changes", "--check-config-changes",
       "Checking device configuration changes...\n(Analyzing Current vs Next Boot differences)\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host("bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}]\n");
    const std::string bundle = host.path("bundles/cv-bundle.cvb");
    auto r = host.run({c.flag, "-b", bundle});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.printed)) << r.out;
    EXPECT_TRUE(has(r.out, "Target Firmware Versions of the provided image:\n"));
    // This heading is printed in both cases, even when nothing is installed afterwards. It
    // therefore proves only that the bundle step was reached; the recorded cvb-install runs decide
    // whether an installation took place.
    EXPECT_TRUE(has(r.out, "\nBundle install of " + bundle + " image\n"));
    EXPECT_FALSE(has(r.out, "Gathering firmware versions"));
    EXPECT_FALSE(has(r.out, "Current Firmware Information"));
    EXPECT_EQ(!installed_channels(host).empty(), c.installs);
    EXPECT_EQ(has(r.out, "Verification for device: 0000:03:00.0"), c.installs);
  }
}

// An error inside the extraction (here: no scratch directory can be made in
// the directory for temporary files) is reported and the installation goes
// on without target versions.
TEST(Install, ExtractionErrorIsReportedAndTheInstallationGoesOn) {
  SimHost host("bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}]\n");
  const std::string bundle = host.path("bundles/cv-bundle.cvb");
  const std::string deep = orvo_e2e::directory_too_deep_for_scratch(host);
  // The binary is started through env so that TMPDIR is changed for the tool alone. The
  // directories that the test itself works with are not affected.
  auto r = host.exec({"env", "TMPDIR=" + deep, orvo_sim::orvo_installer_binary(), "-b", bundle});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The expected text stops at the colon, which leaves the wording of the underlying error open.
  EXPECT_TRUE(has(r.out, "\nExtracting firmware versions from " + bundle +
                             "\nERROR: An unexpected error occurred while processing the image: "))
      << r.out;
  EXPECT_TRUE(has(r.out, "\nContinuing with installation...\n\n\nBundle install of " + bundle + " image\n")) << r.out;
  // The error message takes the place of the usual warning, so a user sees one explanation for the
  // missing versions and not two.
  EXPECT_FALSE(has(r.out, "Warning: Failed to extract"));
  EXPECT_TRUE(has(r.out, "\nInstallation completed successfully on device(s): 0000:03:00.0\n" + NO_INFO_V0)) << r.out;
  EXPECT_EQ(installed_channels(host), (std::vector<std::string>{"gatvo0"}));
}

// A firmware bundle whose file name names an OPN goes only to the DPUs of
// that part number; none of them ends the run with status 2.
TEST(Install, OpnSpecificBundleGoesOnlyToDpusOfItsOpn) {
  // The part number follows the version in the file name: in
  // cv-fwbundle-3.2.0-14-900-9D3B6-00CV-BB1_25.10_prod.cvb it starts after "3.2.0-14-" and ends
  // before the underscore. The DPUs cover a default part number, none at all, and one that matches
  // the second bundle.
  const char* scenario = R"(
bundles:
  - {file: cv-fwbundle-3.2.0-14-900-9D3B6-00CV-ZZ0_25.10_prod.cvb}
  - {file: cv-fwbundle-3.2.0-14-900-9D3B6-00CV-BB1_25.10_prod.cvb}
dpus:
  - {generation: 3}
  - {generation: 3, part_number: null}
  - {generation: 3, part_number: 900-9D3B6-00CV-BB1}
)";
  {
    SCOPED_TRACE("no DPU of the OPN");
    SimHost host(scenario);
    auto r = host.run({"-b", host.path("bundles/cv-fwbundle-3.2.0-14-900-9D3B6-00CV-ZZ0_25.10_prod.cvb")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out,
                    "Detected OPN-specific bundle: '900-9D3B6-00CV-ZZ0'\n"
                    "Filtering devices to only those with OPN '900-9D3B6-00CV-ZZ0'...\n"))
        << r.out;
    // The list names all three DPUs, not just those with a known part number; the DPU with a null
    // part number appears as Unknown and does not match the bundle.
    EXPECT_TRUE(has(r.out,
                    "ERROR: No devices found with OPN '900-9D3B6-00CV-ZZ0' matching the bundle\n"
                    "Available devices and their OPNs:\n"
                    "  0000:03:00.0: OPN = 900-9D3B6-00CV-AA0\n"
                    "  0000:04:00.0: OPN = Unknown\n"
                    "  0000:05:00.0: OPN = 900-9D3B6-00CV-BB1\n" +
                        terminating(2) + "INFO: Running hqtdump on devices, this may take few minutes\n"))
        << r.out;
    // All three DPUs are dumped although the filter left none of them to install on.
    EXPECT_EQ(dumped(host).size(), 3u);
    EXPECT_TRUE(installed_channels(host).empty());
  }
  {
    SCOPED_TRACE("one DPU of the OPN");
    SimHost host(scenario);
    auto r = host.run({"-b", host.path("bundles/cv-fwbundle-3.2.0-14-900-9D3B6-00CV-BB1_25.10_prod.cvb")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Detected OPN-specific bundle: '900-9D3B6-00CV-BB1'\n")) << r.out;
    EXPECT_TRUE(has(r.out, "1 CV DPUs:\n")) << r.out;
    // The matching DPU is the third in the scenario, hence channel gatvo2 and address
    // 0000:05:00.0. Comparing the whole list also shows that the other two were left alone.
    EXPECT_EQ(installed_channels(host), (std::vector<std::string>{"gatvo2"}));
    EXPECT_TRUE(has(r.out, "Verification for device: 0000:05:00.0"));
    EXPECT_TRUE(dumped(host).empty());
  }
}

// Both candidates are installed but neither becomes ready, so there is nothing to report as
// finished. The run then ends through the terminating message and the dumps, which a run with at
// least one ready DPU does not do.
TEST(Install, NoDpuReadyEndsWithOneAndDumpsTheCandidatesOnly) {
  SimHost host(R"(
bundles: [{file: cv-bundle.cvb}]
dpus:
  - {generation: 3, never_ready: true}
  - {generation: 3, never_ready: true, hqt: qd50086_pciconf7}
  - {generation: 3}
)",
               fast_clock());
  // The excluded DPU is discovered but is no candidate: it is not dumped.
  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "--exclude", "gatvo2"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The total is 2 and not 3, because the excluded DPU is not waited for.
  EXPECT_TRUE(has(r.out, "Installation is over, 0/2 devices finished.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n\nERROR: No devices are ready after install in time\n" + terminating(1) +
                             "INFO: Running hqtdump on devices, this may take few minutes\n"))
      << r.out;
  EXPECT_EQ(installed_channels(host), (std::vector<std::string>{"gatvo0", "gatvo1"}));
  const auto nodes = dumped(host);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(has(nodes[0], "qd50086_pciconf0")) << nodes[0];
  // The second DPU is given node 7 in the scenario, where its position would suggest 1. The dump
  // must therefore use the node found for the device and not one worked out from its position.
  EXPECT_TRUE(has(nodes[1], "qd50086_pciconf7")) << nodes[1];
  EXPECT_FALSE(has(r.out, "Installation completed successfully"));
  EXPECT_TRUE(run_files(host, "upgrade_results_").empty());
  EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
}

// SIGTERM while cvb-install runs (a child that ignores SIGTERM and leaves a
// grandchild holding its output): the tool ends every child group, releases
// the lock and ends with status 1.
TEST(Install, InterruptDuringTheInstallationEndsTheChildrenAndReleasesTheLock) {
  // The fault applies to the cvb-install runs whose arguments contain "-b ", that is, the
  // installations. Because the child ignores SIGTERM, a polite signal alone cannot end it.
  SimHost host(R"(
bundles: [{file: cv-bundle.cvb}]
dpus: [{generation: 3}, {generation: 3}]
faults:
  - {command: cvb-install, match: "-b ", hang: true, ignore_sigterm: true, grandchild: true}
)");
  // The script starts the tool in the background and polls for up to 400 times 0.05 s, about 20 s,
  // until two installations are in the journal. It counts the running cvb-install processes, sends
  // SIGTERM and saves the status from wait. After a pause it lists what remains, leaving out its
  // own sh, ps and grep; an empty list is possible only where ps sees no unrelated processes. The
  // last grep fails when it prints nothing, so the script ends with an explicit exit 0.
  const std::string script =
      "R=\"$ORVO_INSTALLER_ROOT\"\n"
      "\"$1\" -b \"$R/bundles/cv-bundle.cvb\" >\"$R/out\" 2>\"$R/err\" </dev/null &\n"
      "pid=$!\n"
      "n=0\n"
      "while [ $n -lt 400 ] && [ \"$(grep -c '\"install\"' \"$R/.sim/journal.jsonl\")\" -lt 2 ]; do\n"
      "  n=$((n+1)); sleep 0.05\n"
      "done\n"
      "sleep 0.3\n"
      "ps -e -o comm= | grep -c '^cvb-install' > \"$R/during\"\n"
      "kill -TERM $pid; wait $pid; echo $? > \"$R/status\"\n"
      "sleep 0.5\n"
      "ps -e -o pid=,comm= | grep -v -e ' sh$' -e ' ps$' -e ' grep$' > \"$R/left\"\n"
      "exit 0\n";
  // After the script text, "sh" becomes $0 and the path of the binary becomes $1, which is what
  // the script starts.
  auto r = host.exec({"/bin/sh", "-c", script, "sh", orvo_sim::orvo_installer_binary()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each install child and its grandchild.
  EXPECT_GE(std::stoi(host.read_file("during").value_or("0")), 2) << "cvb-install was not running when the signal came";
  // A status of 1 means that the tool caught the signal and ended by itself. Had the signal killed
  // it, the shell would report 128 + 15 = 143.
  EXPECT_EQ(host.read_file("status"), "1\n") << host.read_file("out").value_or("") << host.read_file("err").value_or("");
  EXPECT_EQ(host.read_file("left"), "") << "processes left behind";
  EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  EXPECT_NE(host.read_file("err").value_or(""), "");
  EXPECT_FALSE(has(host.read_file("out").value_or(""), "Installation completed successfully"));
}

// --config-file: each DPU gets its own file below the root's /tmp (mode
// 0600), and its cvb-install run is given that file.
TEST(Install, ConfigurationFileBecomesOneFilePerDpu) {
  struct Case {
    const char* title;
    // The extension selects the format. The upper-case .YAML shows that its case does not matter,
    // and .cfg selects the legacy format.
    const char* file_name;
    const char* content;
    const char* gatvo0_text;
    const char* gatvo1_text;
  };
  // In YAML, a channel's value replaces the global one in place and new names go to the end:
  // gatvo1 gets BOOT_TIMEOUT=300 first and EXTRA last. Strings are quoted, numbers are not, and
  // yes becomes True. Command lines are indented by four spaces, keep their own indent and lose
  // trailing spaces. In the legacy format, GATVO0_KEY1="b" turns KEY1=a into KEY1="b" for gatvo0,
  // while the line for gatvo1 stays below the marker.
  const Case cases[] = {
      {"YAML", "settings.YAML",
       "global_configs:\n"
       "  variables: {BOOT_TIMEOUT: 150, UPDATE_ATF: yes, NAME: cv}\n"
       "  methods:\n"
       "    pre_install: {command: \"echo pre\\n  echo two  \\n\"}\n"
       "gatvo:\n"
       "  gatvo1:\n"
       "    variables: {BOOT_TIMEOUT: 300, EXTRA: \"1.5\"}\n",
       "BOOT_TIMEOUT=150\nUPDATE_ATF=True\nNAME=\"cv\"\n\npre_install()\n{\n    echo pre\n      echo two\n}",
       "BOOT_TIMEOUT=300\nUPDATE_ATF=True\nNAME=\"cv\"\nEXTRA=\"1.5\"\n\npre_install()\n{\n    echo pre\n      echo two\n}"},
      {"legacy", "settings.cfg", "KEY1=a\nGATVO0_KEY1=\"b\"\nGATVO1_KEY1=c\n",
       "KEY1=\"b\"\n\n# ORIGINAL-CONFIG-CONTENT\n\nGATVO1_KEY1=c",
       "KEY1=c\n\n# ORIGINAL-CONFIG-CONTENT\n\nGATVO0_KEY1=\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host("bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}, {generation: 3, mode: NIC}]\n");
    const std::string config = host.path(std::string("cfg/") + c.file_name);
    // printf with '%s' writes the content unchanged, so the \n inside the YAML string reaches the
    // parser as an escape. The content stands in single quotes and so must not contain one.
    host.sh("mkdir -p " + host.path("cfg") + " && printf '%s' '" + c.content + "' > " + config);
    // A stale file of an earlier run is replaced.
    host.sh("echo stale > " + host.path("tmp/gatvo0-cv.cfg") + " && chmod 644 " + host.path("tmp/gatvo0-cv.cfg"));
    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", config});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::pair<const char*, const char*> expected[] = {{"gatvo0", c.gatvo0_text}, {"gatvo1", c.gatvo1_text}};
    for (const auto& [channel, text] : expected) {
      SCOPED_TRACE(channel);
      const std::string rel = std::string("tmp/") + channel + "-cv.cfg";
      EXPECT_EQ(host.read_file(rel), std::string(text));
      struct stat st {};
      // lstat does not follow symbolic links, so a link in place of the file would fail the check
      // for a regular file.
      ASSERT_EQ(::lstat(host.path(rel).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The stale gatvo0 file was set to 0644, and merely rewriting a file keeps its mode. This
      // check therefore covers the permissions of a replaced file as well as of a new one.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Without this flag the loop would pass silently when no installation was recorded for the
      // channel.
      bool given = false;
      for (const auto& cmd : host.commands("cvb-install")) {
        if (!cmd.raw.contains("install") || cmd.raw["install"].value("channel", "") != channel) continue;
        given = true;
        EXPECT_TRUE(has(cmd.args(), "-c " + host.path(rel))) << cmd.args();
        // The text recorded with the installation must equal the file's content, so the run was
        // given the finished file and not a stale or partial one.
        EXPECT_EQ(cmd.raw.value("config", ""), text);
      }
      EXPECT_TRUE(given);
    }
  }
}

// The format is rejected after the DPUs have been listed but before the first installation. No
// per-device file is written and the lock is released. Unlike the ERROR lines checked elsewhere,
// this message is expected on standard error.
TEST(Install, ConfigurationFileOfAnUnknownTypeEndsTheRunBeforeInstalling) {
  SimHost host("bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}]\n");
  host.sh("echo 'KEY=1' > " + host.path("settings.ini"));
  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("settings.ini")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Unsupported configuration file format: .ini")) << r.err;
  EXPECT_TRUE(has(r.out, "The following DPUs are about to be upgrade:")) << r.out;
  EXPECT_TRUE(installed_channels(host).empty());
  EXPECT_FALSE(host.exists("tmp/gatvo0-cv.cfg"));
  EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
}

}  // namespace
