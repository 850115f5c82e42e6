// The fake cvb-install drives the device: resets, boot lines, readiness texts
// and the versions that the registers give afterwards.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim_host.hpp"

namespace {

using orvo_sim::SimHost;

// Runs the fake cvb-install in simulated hosts and checks that its output, the misc file and the
// firmware queries tell the same story. Most install tests take their YAML from scenario(), which
// provides one device and a bundle with versions newer than those running; the help and activation
// tests write their own. Tables of cases vary the device knobs and the command flags. The usual
// sequence is to note the state, run the tool through the host's shell, then read the device
// again, and a drop in uptime is the evidence of a reset.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Gives the whole seconds from the UP_TIME line, or -1 when the text has no such line.
long uptime(const std::string& misc) {
  std::smatch m;
  if (!std::regex_search(misc, m, std::regex(R"(UP_TIME\s+(\d+)\(s\))"))) return -1;
  return std::stol(m[1]);
}

// A host whose bundle is cv-bundle.cvb in $ROOT/bundles, log shown in misc.
std::string scenario(const std::string& dpu_extra, const std::string& top_extra = "") {
  // dpu_extra is pasted inside the braces of the device, so it must be empty or begin with a
  // comma. top_extra is pasted between two top-level keys and must end with a newline if it is not
  // empty. Display level 2 keeps the log visible in misc.
  return "bundles: [{file: cv-bundle.cvb, atf: 4.10.5-1-gnew, uefi: 4.10.5-2-gnew, members: {CV3_NIC_FW: 32.47.1000, "
         "CV3_BMC_FW: 25.10-1, CV3_CEC_FW: 00.02.0300}}]\n" +
         top_extra + "dpus:\n  - {generation: 3, display_level: 2, boot: {seconds: 20, push_seconds: 5}" + dpu_extra + "}\n";
}

// The variable is expanded by the shell inside the host, not here, so the same text works for any
// root.
const char* kMisc = "cat \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"";

// in_output and in_misc are separate because the ready text can reach the installer's output
// without showing up in the device log. resets says whether the uptime must fall.
struct InstallCase {
  const char* name;
  const char* dpu_extra;
  const char* flags;
  const char* ready_text;
  bool in_output;
  bool in_misc;
  bool resets;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Install : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Install, ReadinessTextsAndResetFollowModeAndKnobs) {
  const InstallCase& c = GetParam();
  SimHost host(scenario(c.dpu_extra));
  const long before = uptime(host.sh(kMisc).out);
  // Reading once with CLEAR_ON_READ on empties the log. Without this step a ready line from before
  // the install could satisfy the misc check, and the NeverReady row would prove nothing.
  host.sh("echo 'CLEAR_ON_READ 1' > $ORVO_INSTALLER_ROOT/dev/gatvo0/misc; cat $ORVO_INSTALLER_ROOT/dev/gatvo0/misc >/dev/null; "
          "echo 'CLEAR_ON_READ 0' > $ORVO_INSTALLER_ROOT/dev/gatvo0/misc");
  const auto r = host.sh("$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -b $ORVO_INSTALLER_ROOT/bundles/cv-bundle.cvb -r gatvo0 " +
                         std::string(c.flags));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string misc = host.sh(std::string("sleep 0.1; ") + kMisc).out;  // plain files lag up to 50 ms
  EXPECT_EQ(contains(r.out, c.ready_text), c.in_output) << r.out;
  EXPECT_EQ(contains(misc, c.ready_text), c.in_misc) << misc;
  // A device that was not reset keeps counting, so its uptime cannot be below the earlier reading.
  EXPECT_EQ(uptime(misc) < before, c.resets) << misc;
  EXPECT_FALSE(contains(r.out, "timed out"));
}

// OnlyInInstallLog is the row where the two places differ. NeverReady still expects status 0 and a
// reset, only without the text. The --runtime and --deferred rows finish with their own message
// and leave the uptime running.
INSTANTIATE_TEST_SUITE_P(
    Modes, Install,
    ::testing::Values(InstallCase{"DpuMode", "", "", "DPU is ready", true, true, true},
                      InstallCase{"NicMode", ", mode: NIC", "", "In Enhanced NIC mode", true, true, true},
                      InstallCase{"OnlyInInstallLog", ", ready_only_in_install_log: true", "", "DPU is ready", true, false, true},
                      InstallCase{"NeverReady", ", never_ready: true", "", "DPU is ready", false, false, true},
                      InstallCase{"Runtime", "", "--runtime", "Runtime upgrade finished", true, true, false},
                      InstallCase{"DeferredActivate", "", "--deferred -a 1", "Live Patch NIC Firmware reset done", true, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(InstallVersions, NormalInstallRunsTheBundleRuntimeLeavesItPending) {
  SimHost host(scenario(""));
  const std::string cvb = "$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -b $ORVO_INSTALLER_ROOT/bundles/cv-bundle.cvb -r gatvo0";
  const std::string query = "pryle -d 0000:03:00.0 q full | grep '^FW Version'";
  // The runtime install has to come first: after a normal one the bundle's version would already
  // be running and nothing would be pending.
  ASSERT_EQ(host.sh(cvb + " --runtime").status, 0);
  // Two lines mean that the stored and the running version differ: 32.47.1000 is installed while
  // 32.43.1014 still runs. After the normal install below, the Running line is gone.
  EXPECT_EQ(host.sh(query).out, "FW Version:            32.47.1000\nFW Version(Running):   32.43.1014\n");
  ASSERT_EQ(host.sh(cvb).status, 0);
  EXPECT_EQ(host.sh(query).out, "FW Version:            32.47.1000\n");
  // The register gives the version as character codes. The bundle's ATF version 4.10.5-1-gnew
  // begins with "4", which is 0x34 in ASCII.
  const auto atf = host.sh("kvtreg -d /dev/hqt/qd50086_pciconf0 --reg_name MISOC --get --index type=0,query_pending=0 | grep 'version\\[0\\]'");
  EXPECT_TRUE(contains(atf.out, "| 0x00000034")) << atf.out;  // "4"
}

TEST(InstallErrors, UnknownChannelAndUnreadableBundleFail) {
  SimHost host(scenario(""));
  // The scenario has a single device, gatvo0, so gatvo9 names no channel.
  EXPECT_EQ(host.sh("$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -b $ORVO_INSTALLER_ROOT/bundles/cv-bundle.cvb -r gatvo9").status, 1);
  const auto r = host.sh("$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -b /etc/hostname -r gatvo0");
  EXPECT_EQ(r.status, 1);
  // Both failures return 1, so the message is what ties this one to the bundle.
  EXPECT_TRUE(contains(r.out, "ERROR: Cannot read bundle")) << r.out;
}

TEST(InstallConfig, ConfigFileContentIsJournaled) {
  SimHost host(scenario(""));
  host.sh("printf 'A=\"x\"\\n' > /tmp/cvsim-test-gatvo0.cfg; $ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -b "
          "$ORVO_INSTALLER_ROOT/bundles/cv-bundle.cvb -r gatvo0 -c /tmp/cvsim-test-gatvo0.cfg -k >/dev/null; rm -f /tmp/cvsim-test-gatvo0.cfg");
  const auto cmds = host.commands("cvb-install");
  ASSERT_EQ(cmds.size(), 1u);
  // The shell line deletes the file before the journal is read, so the content must have been
  // recorded while the tool ran. The backslash-n given to printf arrives as a real newline.
  EXPECT_EQ(cmds[0].raw.value("config", ""), "A=\"x\"\n");
}

// flags_yaml is a YAML list pasted in as help_flags; the two booleans say which options the help
// text must then show.
struct HelpCase {
  const char* name;
  const char* flags_yaml;
  bool has_k, has_runtime;
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, ListsTheScenarioFlags) {
  const HelpCase& c = GetParam();
  SimHost host(std::string("tools: {cvb_install: {help_flags: ") + c.flags_yaml + "}}\ndpus: [{generation: 3}]\n");
  const auto r = host.sh("$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install --help");
  EXPECT_EQ(r.status, 0);
  // This is a substring search, so a longer option such as --keep would count as -k too.
  EXPECT_EQ(contains(r.out, "-k"), c.has_k) << r.out;
  EXPECT_EQ(contains(r.out, "--runtime"), c.has_runtime) << r.out;
}

// The empty list expects neither option, which shows that the scenario's list replaces the tool's
// flags instead of adding to them.
INSTANTIATE_TEST_SUITE_P(Flags, Help,
                         ::testing::Values(HelpCase{"All", "[-k, --runtime, --deferred]", true, true},
                                           HelpCase{"OldTool", "[]", false, false},
                                           HelpCase{"NoKeepLog", "[--runtime]", false, true}),
                         [](const auto& info) { return info.param.name; });

// still_pending is judged by whether the query prints a separate Running version, which it does
// while the installed and the running firmware differ.
struct ActivationCase {
  const char* name;
  const char* dpu_extra;
  int status;
  const char* text;
  bool still_pending;
};
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }
class Activation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, OutcomeFollowsPendingFirmwareAndKnob) {
  const ActivationCase& c = GetParam();
  SimHost host(std::string("dpus: [{generation: 3") + c.dpu_extra + "}]\n");
  // No bundle is given: -a 1 acts on firmware that the scenario already declares as pending.
  const auto r = host.sh("$ORVO_INSTALLER_ROOT/usr/sbin/cvb-install -v -a 1 -r gatvo0");
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_TRUE(contains(r.out, c.text)) << r.out;
  const auto q = host.sh("sleep 0.1; pryle -d 0000:03:00.0 q full");
  EXPECT_EQ(contains(q.out, "FW Version(Running)"), c.still_pending) << q.out;
}

// Having nothing to activate counts as success. The two failing rows return 1 and must leave the
// pending version in place, while Done must clear it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Activation,
    ::testing::Values(ActivationCase{"Done", ", firmware: {pending: {nic: 32.44.1}}", 0, "Live Patch NIC Firmware reset done", false},
                      ActivationCase{"NothingPending", "", 0, "No pending firmware to activate", false},
                      ActivationCase{"NotSupported", ", firmware: {pending: {nic: 32.44.1}}, activation: not_supported", 1,
                                     "Live Patch NIC Firmware reset not supported", true},
                      ActivationCase{"Failed", ", firmware: {pending: {nic: 32.44.1}}, activation: failed", 1,
                                     "ERROR: Live Patch NIC Firmware reset failed", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
