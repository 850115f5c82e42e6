// The simulated host as a whole: journal, fault knobs, bundles, teardown and
// script/sim-run.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_host.hpp"

namespace {

using orvo_sim::SimHost;
namespace fs = std::filesystem;

// Checks the simulated host from outside: most tests write a short YAML scenario, build a SimHost
// from it, run shell lines in it and then compare exit status, output, elapsed time or the
// journal. The sim-run test goes through the script with run_process instead and builds no SimHost
// of its own. Two helpers look past the class, at the kernel's mount table and at /proc, so that
// leftovers show up even where SimHost reports nothing. Hosts are not shared between tests, but
// the process environment is, and the teardown test changes it.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Fields in the mount table are separated by blanks, so the blanks around target make the whole
// field match. A mount on target/gatvo0 therefore does not count as one on target.
bool mounted(const std::string& target) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line))
    if (contains(line, " " + target + " ")) return true;
  return false;
}

// Processes whose environment names root (fake commands started in it).
int processes_in(const std::string& root) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Only entries that begin with a digit are processes. The cast is needed because isdigit is
    // undefined for negative char values.
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // A process that has ended, or whose environment may not be read, gives an empty string here
    // and is not counted.
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Entries in environ end with a NUL byte. Including it keeps /tmp/a from matching a process of
    // /tmp/ab. It is built with a count because a "\0" literal would append nothing.
    if (contains(ss.str(), "ORVO_INSTALLER_ROOT=" + root + std::string(1, '\0'))) ++n;
  }
  closedir(d);
  return n;
}

TEST(Journal, RecordsCommandsWithArgvCwdAndStdinAndMiscWrites) {
  SimHost host(R"(dpus: [{generation: 3, hqt: node0}])");
  auto r = host.sh("cd /tmp && printf 'n' | kvtreg -d /dev/hqt/node0 --reg_name MCQI --set \"info_type=1,data_size=0x34,offset=0\" "
                   "--indexes=\"component_index=0,device_index=1,read_pending_component=0,device_type=0\" >/dev/null; "
                   "echo 'DISPLAY_LEVEL 2' > \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"");
  // This is the status of the final echo; the semicolon drops that of kvtreg.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto cmds = host.commands("kvtreg");
  ASSERT_EQ(cmds.size(), 1u);
  // Index 0 is the program name, then come -d, the device, --reg_name, MCQI and --set, so the
  // value of --set is at 6. The shell has already removed the quotes, which is why index 7 is one
  // plain word.
  EXPECT_EQ(cmds[0].argv.at(6), "info_type=1,data_size=0x34,offset=0");
  EXPECT_EQ(cmds[0].argv.at(7), "--indexes=component_index=0,device_index=1,read_pending_component=0,device_type=0");
  EXPECT_EQ(cmds[0].cwd, "/tmp");
  EXPECT_EQ(cmds[0].stdin_data, "n");
  const auto writes = host.misc_writes("gatvo0");
  ASSERT_EQ(writes.size(), 1u);
  // The newline comes from echo and belongs to the recorded bytes.
  EXPECT_EQ(writes[0].data, "DISPLAY_LEVEL 2\n");
}

// One row of the knob table. fault is a YAML flow mapping that becomes the single entry below
// faults, and command is a shell line. output_has must appear in stdout, and an empty output_lacks
// means there is no text to rule out. name becomes part of the test name, so it may hold only
// letters, digits and underscores.
struct FaultCase {
  const char* name;
  const char* fault;
  const char* command;
  int status;
  const char* output_has;
  const char* output_lacks;
};

// GoogleTest finds this overload by argument lookup and prints the name; otherwise it would dump
// the bytes of the struct, which are mostly pointers.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, KnobChangesStatusAndOutput) {
  const FaultCase& c = GetParam();
  SimHost host(std::string("dpus: [{generation: 3}]\nfaults:\n  - ") + c.fault + "\n");
  const auto r = host.sh(c.command);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, c.output_has)) << r.out;
  // An empty needle is found in any string, so without this guard the rows with no forbidden text
  // would fail.
  if (*c.output_lacks) {
    EXPECT_FALSE(contains(r.out, c.output_lacks)) << r.out;
  }
}

// Some rows pass because the fault does not fire. "hqt start" lacks the matched word status, so it
// keeps status 0 instead of 5. With times: 1 the first gatvo call takes the 9 and the second
// succeeds, and the shell returns the last status, 0. In the removal row "status -v" does not
// match version, so the directory is still there for the first test and gone after the second
// call; the tests use absolute paths because the shell's own working directory is the one removed.
INSTANTIATE_TEST_SUITE_P(
    Knobs, Faults,
    ::testing::Values(
        FaultCase{"ReplacedOutput", "{command: lspci, match: '-D', status: 3, output: \"boom\\n\"}", "lspci -D -nn", 3, "boom", "1f2e"},
        FaultCase{"MatchSelectsTheCall", "{command: hqt, match: status, status: 5}", "hqt start", 0, "Success", ""},
        FaultCase{"NonUtf8Bytes", "{command: gatvo, non_utf8: true}", "gatvo --version", 0, "gatvo 2.0.19\ncaf\xe9 \xff\xfe", ""},
        FaultCase{"OnlyTheFirstTimes", "{command: gatvo, status: 9, times: 1}", "gatvo --version; gatvo --version", 0, "gatvo", ""},
        FaultCase{"RemovesAPathWhenTheMatchingCallIsAnswered", "{command: hqt, match: version, remove: work}",
                  "mkdir -p \"$ORVO_INSTALLER_ROOT/work/sub\" && cd \"$ORVO_INSTALLER_ROOT/work\" && "
                  "hqt status -v >/dev/null; test -d \"$ORVO_INSTALLER_ROOT/work/sub\" && echo kept; "
                  "hqt version >/dev/null; test -e \"$ORVO_INSTALLER_ROOT/work\" || echo removed",
                  0, "kept\nremoved\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(FaultTiming, DelayAndHangFollowTheTimeScale) {
  SimHost host(R"(
dpus: [{generation: 3}]
faults:
  - {command: gatvo, delay: 30}
  - {command: hqt, hang: 30}
)");
  for (const char* cmd : {"gatvo --version", "hqt version"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = host.sh(cmd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << cmd;
    // The default time scale is 0.01, so 30 scenario seconds last 0.3 real ones. The upper bound
    // of 5 leaves room for a slow machine and still rules out an unscaled wait.
    EXPECT_GE(s, 0.3) << cmd;
    EXPECT_LT(s, 5.0) << cmd;
  }
}

TEST(FaultTiming, HangIsBoundedByTheCallerAndLeavesNoProcess) {
  SimHost host(R"(
dpus: [{generation: 3}]
faults:
  - {command: hqt, hang: true, ignore_sigterm: true, grandchild: true}
)");
  const auto t0 = std::chrono::steady_clock::now();
  // The limit of 1.0 is in real seconds and is what ends this call, since hang: true names no
  // duration.
  const auto r = host.sh("hqt start", 1.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  // The kernel ends the rest of the PID namespace right after its first process.
  for (int i = 0; i < 200 && processes_in(host.root()) > 0; ++i) usleep(10000);
  // The loop above waits up to 200 times 10 ms, about 2 s. The host is still alive here, so a
  // count of zero is not owed to its destructor.
  EXPECT_EQ(processes_in(host.root()), 0);
}

TEST(FaultTiming, GrandchildKeepsTheOutputOpenAfterItsParentExits) {
  SimHost host(R"(
dpus: [{generation: 3}]
faults:
  - {command: gatvo, grandchild: 50}
)");
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = host.exec({"/bin/sh", "-c", "gatvo --version | cat"});
  EXPECT_EQ(r.status, 0);
  // The grandchild holds the write end of the pipe for 50 scenario seconds, 0.5 real ones, and cat
  // sees end of file only when the last writer closes it. The bound of 0.4 leaves some margin.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.4);
}

TEST(Teardown, LeavesNoMountNoDaemonAndNoRoot) {
  // With ORVO_SIM_KEEP=1 in the caller's environment the destructor would keep the root and the
  // last check would fail.
  unsetenv("ORVO_SIM_KEEP");
  std::string root;
  int pid;
  {
    SimHost host(R"(dpus: [{generation: 3}, {generation: 2}])");
    // Copied into a variable outside the block, because root() returns a reference into the host
    // that is about to be destroyed.
    root = host.root();
    pid = host.daemon_pid();
    // Without FUSE the channels are plain files and there is no mount.
    ASSERT_EQ(mounted(root + "/dev"), !host.exists(".sim/plain-files"));
    ASSERT_EQ(host.sh("lspci -D -nn >/dev/null").status, 0);
  }
  EXPECT_FALSE(mounted(root + "/dev"));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so the daemon must have been reaped as well as stopped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(root));
}

TEST(Bundle, ShellPipelinesOfTheExtractionGiveTheVersions) {
  SimHost host(R"(dpus: [{generation: 3}])");
  orvo_sim::BundleOptions o;
  o.atf = "4.10.1-3-gabc";
  o.uefi = "4.10.1-4-gdef";
  o.members = {{"CV3_NIC_FW", "32.45.1020"}};
  const std::string bundle = host.make_bundle("cv-bundle-3.2.0-14_25.10-prod.cvb", o);
  // Exit 9 marks a failed extraction. The UEFI version is stored as 16-bit characters in a
  // compressed bl33, hence zcat and strings -el, while the ATF version is plain text in bl2. UEFI
  // is printed first, then ATF, then the JSON of info-v0.
  const auto r = host.sh("d=$(mktemp -d) && cd $d && for s in info-v0 bl33-v0 bl2-v0; do kvt-mkcvb -x -n $s " + bundle +
                         " >/dev/null || exit 9; done; "
                         "zcat $d/dump-bl33-v0 | strings -el | grep 'Corvane' | cut -d':' -f 2; "
                         "strings $d/dump-bl2-v0 | grep '(release)' | cut -d':' -f 2; cat $d/dump-info-v0; rm -rf $d");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each pipeline gives exactly one line: the version.
  EXPECT_EQ(r.out.rfind("4.10.1-4-gdef\n4.10.1-3-gabc\n{", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"Name\": \"CV3_NIC_FW\"")) << r.out;
  EXPECT_EQ(host.sh("kvt-mkcvb -x -n nosuch " + bundle).status, 1);
}

TEST(SimRun, RunsACommandInAFreshHostAndReturnsItsStatus) {
  const std::string script = orvo_sim::source_dir() + "/script/sim-run";
  const std::string scenario = orvo_sim::source_dir() + "/tests/sim/scenarios/small.yaml";
  const auto r = orvo_sim::run_process(
      {script, "--exec", scenario, "--", "/bin/sh", "-c", "lspci -D -nn | grep -c 1f2e:c3a; echo pid=$$; exit 7"},
      {{"ORVO_BUILD_DIR", SIM_BINARY_DIR}}, "", 60);
  // The 7 must come through the script unchanged. In the output, pid=1 shows that the command is
  // the first process of its own PID namespace; no outer shell expands $$ because the arguments
  // are passed as a list.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_TRUE(contains(r.out, "6\npid=1\n")) << r.out;
}

}  // namespace

namespace {

TEST(Sysfs, BindFileBindsAnUnboundFunctionAndIsJournaled) {
  // The first function starts without a driver; the second starts bound and serves as the control
  // for the paths checked below.
  SimHost host(R"(dpus: [{generation: 3, pci: "0000:03:00.0", pci_driver: none}, {generation: 3, pci: "0000:04:00.0"}])");
  const std::string drv = "sys/bus/pci/drivers/kvt5_core/";
  EXPECT_FALSE(host.exists(drv + "0000:03:00.0"));
  EXPECT_TRUE(host.exists(drv + "0000:04:00.0"));
  EXPECT_TRUE(host.exists("sys/bus/pci/devices/0000:04:00.0/driver"));
  ASSERT_EQ(host.sh("echo 0000:03:00.0 > \"$ORVO_INSTALLER_ROOT/" + drv + "bind\"; sleep 0.2").status, 0);
  EXPECT_TRUE(fs::exists(host.path(drv + "0000:03:00.0")));
  EXPECT_TRUE(fs::exists(host.path("sys/bus/pci/devices/0000:03:00.0/driver")));
  int binds = 0;
  // The && is evaluated before +=, so a record adds 0 or 1. The kind is tested first, so the
  // address is looked up only in bind records.
  for (const auto& r : host.journal()) binds += r.kind == "bind" && r.raw.value("address", "") == "0000:03:00.0";
  EXPECT_EQ(binds, 1);
}

}  // namespace
