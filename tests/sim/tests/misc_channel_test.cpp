// The gatvo misc file behaves like the device: reads return the buffer,
// writes are commands, truncation never erases.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "sim_host.hpp"

namespace {

using orvo_sim::SimHost;

// Drives the misc and console files of a simulated device with cat and echo, as a script on a real
// host would. Most checks compare the text below the "Log Messages" divider or the uptime before
// and after a command is written. The MiscChannel fixture and some of the fault tests need the
// FUSE mount and skip themselves without it; the last test forces the plain-file fallback and
// allows it time to catch up. Reads can change state, because with CLEAR_ON_READ on a read empties
// the log, so the number and order of reads matter.
const char* kOneDpu = R"(
dpus:
  - generation: 3
    pci: "0000:03:00.0"
    display_level: 2
    boot: {seconds: 20}
)";

// Returns what follows the three-line divider. A hidden log gives "<no divider>" and an emptied
// one gives "", so the tests can tell the two apart.
std::string log_section(const std::string& misc) {
  const std::string divider = std::string(39, '-') + "\n" + std::string(13, ' ') + "Log Messages\n" + std::string(39, '-') + "\n";
  const size_t p = misc.find(divider);
  return p == std::string::npos ? "<no divider>" : misc.substr(p + divider.size());
}

// A missing UP_TIME line gives -1.
long uptime(const std::string& misc) {
  std::smatch m;
  if (!std::regex_search(misc, m, std::regex(R"(UP_TIME\s+(\d+)\(s\))"))) return -1;
  return std::stol(m[1]);
}

// These pin the device-like misc file that the FUSE mount gives; the plain-file
// fallback (no FUSE on the machine) has its own, looser test below.
bool plain_files(const SimHost& host) { return host.exists(".sim/plain-files"); }

// GoogleTest creates a new fixture object for each test, so the host, its log and its settings
// start afresh every time.
class MiscChannel : public ::testing::Test {
 protected:
  SimHost host{kOneDpu};
  // The skip has to happen here: GTEST_SKIP only returns from the current function, and from SetUp
  // it also keeps the test body from running.
  void SetUp() override {
    if (plain_files(host)) GTEST_SKIP() << "FUSE cannot mount here; the simulator uses plain files";
  }
  std::string read() {
    auto r = host.sh("cat \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The command is placed in single quotes, so it must not contain one itself. The > opens the
  // file with truncation, which the device must not take as a request to erase.
  void write(const std::string& cmd) {
    auto r = host.sh("echo '" + cmd + "' > \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"");
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(MiscChannel, ReadShowsManagementAddressUptimeAndLog) {
  const std::string misc = read();
  EXPECT_NE(misc.find("DEV_NAME        pcie-0000:03:00.2\n"), std::string::npos) << misc;
  // A fresh host pretends to have been up for hours, which lets a later reset show as a clear
  // drop.
  EXPECT_GT(uptime(misc), 16000);
  EXPECT_NE(log_section(misc).find("DPU is ready"), std::string::npos) << misc;
}

TEST_F(MiscChannel, TruncatingWriteNeverErasesTheBuffer) {
  const std::string before = log_section(read());
  write("DISPLAY_LEVEL 2");
  write("CLEAR_ON_READ 0");
  // Both writes set values that are already in force, so any change in the log would come from the
  // truncation.
  EXPECT_EQ(log_section(read()), before);
  EXPECT_FALSE(before.empty());
}

TEST_F(MiscChannel, ClearOnReadGivesTheBufferThenAnEmptyLogSection) {
  const std::string full = log_section(read());
  write("CLEAR_ON_READ 1");
  // The read that clears still returns the full text; the next one finds nothing.
  EXPECT_EQ(log_section(read()), full);
  EXPECT_EQ(log_section(read()), "");
  write("CLEAR_ON_READ 0");
  // Turning the mode off does not bring the log back, so it was erased and not just hidden.
  EXPECT_EQ(log_section(read()), "");
}

TEST_F(MiscChannel, ClearOnReadEmptiesTheLogAlsoWhileTheLevelHidesIt) {
  write("DISPLAY_LEVEL 0");
  write("CLEAR_ON_READ 1");
  // This read shows only the header, yet it must empty the log behind it. Raising the level again
  // below proves that.
  const std::string header_only = read();
  EXPECT_EQ(header_only.find("Log Messages"), std::string::npos) << header_only;
  write("CLEAR_ON_READ 0");
  write("DISPLAY_LEVEL 2");
  EXPECT_EQ(log_section(read()), "");
}

TEST_F(MiscChannel, SoftwareResetRestartsUptimeAndPlaysTheBoot) {
  const long before = uptime(read());
  write("SW_RESET 1");
  const std::string just_after = read();
  EXPECT_LT(uptime(just_after), before);
  // The limit matches the boot length of 20 in kOneDpu.
  EXPECT_LT(uptime(just_after), 20);
  EXPECT_EQ(log_section(just_after).find("DPU is ready"), std::string::npos);
  // At the default scale of 0.01 a boot of 20 seconds takes 0.2 real ones, so 0.4 is enough for
  // the ready line to appear.
  const auto r = host.sh("sleep 0.4; cat \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"");
  EXPECT_NE(log_section(r.out).find(" INFO[MISC]: DPU is ready\n"), std::string::npos) << r.out;
}

TEST_F(MiscChannel, DisplayLevelZeroHidesTheLog) {
  write("DISPLAY_LEVEL 0");
  EXPECT_EQ(log_section(read()), "<no divider>");
}

TEST(MiscChannelFaults, ReadFailureKnobFailsTheFirstReadsOnly) {
  SimHost host(R"(dpus: [{generation: 3, misc_read_fails: 2}])");
  if (plain_files(host)) GTEST_SKIP() << "read failures need the FUSE mount";
  const std::string cmd = "cat \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\" >/dev/null";
  // Each cat uses up one of the two failures, so the third succeeds.
  EXPECT_NE(host.sh(cmd).status, 0);
  EXPECT_NE(host.sh(cmd).status, 0);
  EXPECT_EQ(host.sh(cmd).status, 0);
}

TEST(MiscChannelFaults, FloodKnobPutsDistinctFillerLinesFirstInEveryBoot) {
  SimHost host(R"(dpus: [{generation: 3, display_level: 2, boot: {seconds: 20}, misc_flood: 6500}])");
  if (plain_files(host)) GTEST_SKIP() << "the flood is checked on the FUSE mount";
  const std::string misc = "\"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"";
  EXPECT_EQ(log_section(host.sh("cat " + misc).out).find("flood"), std::string::npos);  // none before a boot
  const std::string log = log_section(host.sh("echo 'SW_RESET 1' > " + misc + "; sleep 0.4; cat " + misc).out);
  std::string filler;
  for (int i = 0; i < 101; ++i) {  // 6500 bytes: 101 whole lines of 64
    char line[80];
    // A line is 25 characters of prefix, 12 digits, a blank, 25 dots and the newline, 64 in all.
    // 101 lines make 6464 bytes, and the remaining 36 of the 6500 are too few for another.
    std::snprintf(line, sizeof line, " INFO[TRACE]: flood line %012d .........................\n", i);
    filler += line;
  }
  EXPECT_EQ(log.substr(0, filler.size()), filler);
  // The search starts behind the filler, so the ready line must come after it.
  EXPECT_NE(log.find(" INFO[MISC]: DPU is ready\n", filler.size()), std::string::npos) << log;
  // Clear-on-read takes the filler out with the rest.
  const auto drained = host.sh("echo 'CLEAR_ON_READ 1' > " + misc + "; cat " + misc + " >/dev/null; cat " + misc);
  // The first cat does the clearing and its output is thrown away; what is checked here comes from
  // the second.
  EXPECT_EQ(log_section(drained.out), "");
}

TEST(MiscChannelFaults, ChannelAppearsOnlyAfterServiceRestarts) {
  SimHost host(R"(dpus: [{generation: 3, gatvo_appears_after_restarts: 1}])");
  // Before the restart only the hqt directory exists, so its absence of company is the sign that
  // the channel is missing.
  EXPECT_EQ(host.list_dir("dev"), std::vector<std::string>{"hqt"});
  EXPECT_EQ(host.exec({"systemctl", "restart", "gatvo.service"}).status, 0);
  // The plain-file fallback makes the directory within a few milliseconds.
  for (int i = 0; i < 50 && host.list_dir("dev").size() < 2; ++i) host.sh("sleep 0.02");
  EXPECT_EQ(host.list_dir("dev"), (std::vector<std::string>{"gatvo0", "hqt"}));
}

TEST(Console, ReaderSeesBootVersionsAfterReset) {
  SimHost host(R"(dpus: [{generation: 3, firmware: {running: {atf: "4.9.3-1-gaaa", uefi: "4.9.3-2-gbbb"}}}])");
  // Descriptor 3 is opened before the reset so that the reader is already attached when the boot
  // lines come. timeout ends a cat that might otherwise wait on, and the final true hides its exit
  // status.
  const auto r = host.sh(
      "exec 3<\"$ORVO_INSTALLER_ROOT/dev/gatvo0/console\"; echo 'SW_RESET 1' > \"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"; "
      "timeout 1 cat <&3; true");
  EXPECT_NE(r.out.find("BL2: v2.2(release):4.9.3-1-gaaa"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("UEFI firmware (version Corvane:4.9.3-2-gbbb built"), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST(PlainFileFallback, WritesAreCommandsAndReadsSeeTheBuffer) {
  // The variable must be set before the constructor starts the daemon. It is removed right after,
  // so that later hosts in this process can use FUSE again.
  setenv("CVSIM_NO_FUSE", "1", 1);
  SimHost host(R"(dpus: [{generation: 3, boot: {seconds: 30}}])");
  unsetenv("CVSIM_NO_FUSE");
  ASSERT_TRUE(host.exists(".sim/plain-files"));
  const std::string misc = "\"$ORVO_INSTALLER_ROOT/dev/gatvo0/misc\"";
  auto r = host.sh("echo 'DISPLAY_LEVEL 2' > " + misc + "; sleep 0.3; cat " + misc);
  EXPECT_NE(log_section(r.out).find("DPU is ready"), std::string::npos) << r.out;
  const long before = uptime(r.out);
  // The boot of 30 seconds lasts 0.3 real ones, so after 0.15 only the uptime is checked. The
  // further 0.5 below covers the rest of the boot.
  r = host.sh("echo 'SW_RESET 1' > " + misc + "; sleep 0.15; cat " + misc);
  EXPECT_LT(uptime(r.out), before) << r.out;
  r = host.sh("sleep 0.5; cat " + misc);
  EXPECT_NE(log_section(r.out).find("DPU is ready"), std::string::npos) << r.out;
  ASSERT_GE(host.misc_writes("gatvo0").size(), 2u);
  // Index 0 is the DISPLAY_LEVEL write, so the reset is the second record.
  EXPECT_EQ(host.misc_writes("gatvo0")[1].data, "SW_RESET 1\n");
}

}  // namespace
