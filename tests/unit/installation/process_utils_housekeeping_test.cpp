// GCC 12 misreads the constant case tables below (records holding
// std::optional) as possibly uninitialised when optimising.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvo_installer/utils/installation/process_utils.hpp"
#include "unit/support/fake_tools.hpp"

namespace {

using namespace orvo_installer::utils::installation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own FakeTools host, and the code under test finds its programs and writes its
// logs below that host's root. cvb() is therefore a path inside the fake root, and a test changes
// what the tool answers by rewriting or deleting that file between calls.
class Housekeeping : public ::testing::Test {
 protected:
  orvo_test::FakeTools host;
  std::string cvb() const { return host.root() + "/usr/sbin/cvb-install"; }
  // The help text goes into a file of its own and the script only prints it, so quotes, dollar
  // signs or line breaks in the text need no shell escaping. The script can be run only after the
  // chmod.
  void cvb_help(const std::string& text, int status = 0) {
    host.write_file(cvb() + ".out", text);
    host.write_file(cvb(), "#!/bin/sh\ncat '" + cvb() + ".out'\nexit " + std::to_string(status) + "\n");
    ::chmod(cvb().c_str(), 0755);
  }
};

TEST_F(Housekeeping, FlagProbeIsASubstringTestOfTheHelpText) {
  cvb_help("usage: cvb-install -b BUNDLE\n  -k, --keep-log   keep the log\n  --deferred\n");
  // The pair holds whether every flag was found, then the flags that were not, in the order asked.
  // Here only --runtime is absent from the help text, so it alone comes back.
  EXPECT_EQ(check_cvb_install_supports_flags({"-k", "--runtime", "--deferred"}),
            std::make_pair(false, std::vector<std::string>{"--runtime"}));
  EXPECT_EQ(check_cvb_install_supports_flags({"-k"}), std::make_pair(true, std::vector<std::string>{}));
  EXPECT_EQ(host.printed(), "");
  // -k was supported a moment ago and is now reported missing, so the answer must come from
  // running the tool anew on each call.
  std::filesystem::remove(cvb());  // a missing tool: the warning, every flag unsupported
  EXPECT_EQ(check_cvb_install_supports_flags({"-k", "--runtime"}),
            std::make_pair(false, std::vector<std::string>{"-k", "--runtime"}));
  EXPECT_EQ(host.printed(), "WARNING: Failed to get cvb-install help output. Assuming flags are not supported.\n");
}

TEST_F(Housekeeping, AdvancedModePrerequisitesStopAtTheFirstFailedCheck) {
  cvb_help("--runtime --deferred\n");
  // The fake ignores its arguments and answers by whether have_qemu exists, so a case switches
  // qemu on or off with a file and the script stays the same.
  host.tool("which", "[ -e '" + host.root() + "/have_qemu' ] && exit 0; exit 1");
  const std::string qemu_message =
      "\nERROR: qemu-aarch64-static is required for runtime upgrade operations on x86_64 hosts.\n"
      "To install qemu-aarch64-static, use the following command, or install it via your Linux distribution's "
      "package manager if available:\n"
      "docker run --rm --entrypoint tar multiarch/qemu-user-static -C /usr/bin -cf- . | sudo tar -C /usr/bin -xf-\n"
      "\nAlternatively, install via package manager:\n  Ubuntu/Debian: apt-get install qemu-user-static\n"
      "  RHEL/CentOS: yum install qemu-user-static\nFor more information please refer to official documentation\n\n";
  struct Case {
    const char* name;
    AdvancedModeOptions options;
    const char* machine;
    bool qemu;
    bool expected;
    std::string printed;
  };
  // The options are runtime, deferred and bundle, in that order. An empty bundle string counts as
  // no bundle. The deferred case without a bundle also lacks qemu on x86_64, yet only the bundle
  // message is expected, which fixes the order of these two checks. ARM64 must print nothing,
  // since only the exact name aarch64 gives the INFO line.
  const Case cases[] = {
      {"no advanced mode", {false, false, std::nullopt}, "x86_64", false, true, ""},
      {"deferred without bundle", {false, true, std::string("")}, "x86_64", false, false,
       "\nERROR: Deferred upgrade mode requires an image bundle.\nPlease provide --image-bundle <path> when using "
       "--deferred.\n\n"},
      {"runtime on x86_64 without qemu", {true, false, std::string("/b.cvb")}, "x86_64", false, false, qemu_message},
      {"runtime on x86_64 with qemu", {true, true, std::string("/b.cvb")}, "x86_64", true, true, ""},
      {"deferred on aarch64", {false, true, std::string("/b.cvb")}, "aarch64", false, true,
       "INFO: Running on aarch64 host - qemu-aarch64-static not required for native execution\n"},
      {"machine names compared exactly", {false, true, std::string("/b.cvb")}, "ARM64", true, true, ""},
  };
  for (const auto& c : cases) {
    // Each case compares the whole printed text, so output of the case before must go first.
    // Removing have_qemu when it does not exist is no error, which the first round relies on.
    host.clear_printed();
    std::filesystem::remove(host.root() + "/have_qemu");
    if (c.qemu) host.write_file(host.root() + "/have_qemu", "");
    EXPECT_EQ(validate_advanced_mode_prerequisites(c.options, c.machine), c.expected) << c.name;
    EXPECT_EQ(host.printed(), c.printed) << c.name;
  }
  // A tool without the mode's flag.
  host.clear_printed();
  // The last case of the table leaves have_qemu in place, so the refusal below can come only from
  // the flag missing in this new help text and not from the qemu check.
  cvb_help("-k --keep-log\n");
  EXPECT_FALSE(validate_advanced_mode_prerequisites({false, true, std::string("/b.cvb")}, "x86_64"));
  EXPECT_EQ(host.printed(),
            "\nERROR: The installed version of cvb-install does not support: --deferred\nPlease upgrade to a newer "
            "version of gatvo that includes support for these flags.\n\n");
}

TEST_F(Housekeeping, ServicesAreShownAndLogged) {
  host.tool("gatvo", "echo 'gatvo 4.9.1'");
  // The version stands on the second line of this output, so reading just the first line would
  // miss it. It appears in the log under the name xtk.
  host.tool("hqt", "echo 'Tool suite'; echo 'hqt: 4.30.0'");
  print_services("1.3.10");
  // The console gets the tool version alone; the versions of the other services go only to the
  // log.
  EXPECT_EQ(host.printed(),
            "\n╒══════════════╤════════╕\n│ Tool version │ 1.3.10 │\n╘══════════════╧════════╛\n");
  std::string log = host.log("system_services_");
  EXPECT_THAT(log, StartsWith("Command: print_services\n\nSystem Services Information:\n╒"));
  EXPECT_THAT(log, HasSubstr("│ Service name   │ Version   │\n╞"));
  EXPECT_THAT(log, HasSubstr("│ Tool version   │ 1.3.10    │"));
  EXPECT_THAT(log, HasSubstr("│ gatvo          │ 4.9.1     │"));
  EXPECT_THAT(log, HasSubstr("│ xtk            │ 4.30.0    │"));
  // The second log may fall into the same second as the first or the next one.
  for (const std::string& name : host.logs("system_services_")) std::filesystem::remove(host.log_dir() + "/" + name);
  // A service whose program is gone must not stop the report: the log is still written, with
  // Unknown in it.
  std::filesystem::remove(host.root() + "/bin/gatvo");
  print_services("1.3.10");
  EXPECT_THAT(host.log("system_services_"), HasSubstr("Unknown"));
}

TEST(InterferingProcesses, SelectsSuspectNamesButNeverTheToolOrItsAncestors) {
  // Names match by substring and by exact case: xscreensaver is selected because it contains
  // screen, while SCREEN is not. The empty name matches nothing.
  const std::vector<ProcessEntry> processes = {
      {1, "init"},         {10, "screen"},      {11, "SCREEN"},      {12, "minicom"}, {13, "xscreensaver"},
      {14, "tmux"},        {20, "screen"},      {21, "minicom-screen"}, {22, ""},
  };
  // The second argument lists the process ids to spare. Processes 10 and 20 are both called
  // screen, so only the id can keep 20 out of the result.
  auto selected = select_interfering_processes(processes, {20, 1});
  // Pairs can be compared and printed by the test library without asking either of ProcessEntry.
  // The comparison also fixes the order, which is that of the input.
  std::vector<std::pair<pid_t, std::string>> got;
  for (const auto& p : selected) got.push_back({p.pid, p.name});
  EXPECT_EQ(got, (std::vector<std::pair<pid_t, std::string>>{
                     {10, "screen"}, {12, "minicom"}, {13, "xscreensaver"}, {21, "minicom-screen"}}));
}

}  // namespace
