/*
 * Exercises the cvb-install orchestration from its text helpers up to the supervisors, with real
 * child processes and threads but shell scripts in place of the device tools. A test typically
 * places a script, puts text in a channel's misc file, calls one orchestration function and
 * compares its result with the printed text, the saved logs and the recorded calls. Worker and
 * monitor meet in one InstallProgress entry per device, guarded by one mutex, so tests of either
 * side preset that entry's fields to play the other. The time scale variable, the thread start
 * hook and the target version table are process-wide state, so these tests must not run at the
 * same time within one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "orvo_installer/utils/installation/installation_orchestrator.hpp"
#include "orvo_installer/utils/output/progress_bar.hpp"
#include "unit/support/fake_tools.hpp"

// Handed to posix_spawn below, so that the spawned scripts get the environment of the test
// process.
extern char** environ;

namespace {

using namespace orvo_installer::utils::installation;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceType;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a device that already has its channel and mode. The mode is optional because an unknown
// mode is a case of its own: it selects the same expected text as NIC mode.
std::unique_ptr<CVDevice> make_device(const std::string& pci, const std::string& channel,
                                      std::optional<std::string> mode = std::string("DPU"),
                                      DeviceType type = DeviceType::CV3) {
  auto d = std::make_unique<CVDevice>(pci, type);
  d->set_gatvo_device(channel);
  d->set_mode(mode);
  return d;
}

// A process that is gone or only a zombie no longer runs.
bool running(pid_t pid) {
  // A process that has been reaped has no stat file, so the read below fails and counts as not
  // running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  // The second field is the process name in parentheses and may itself contain spaces or a closing
  // parenthesis, so the last one is searched. In "123 (sh) S 1" it sits at index 7 and the state
  // letter at index 9, two further on.
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// Shared fixture with two DPUs on channels gatvo0 and gatvo1, neither marked ready. The fake host
// is declared before the devices, so it is set up first and torn down last. Paths are built under
// its root, which keeps the tests off the machine's own /dev and /usr/sbin.
class Orchestrator : public ::testing::Test {
 protected:
  orvo_test::FakeTools host;
  std::unique_ptr<CVDevice> dev0 = make_device("0000:03:00.0", "gatvo0");
  std::unique_ptr<CVDevice> dev1 = make_device("0000:04:00.0", "gatvo1");

  std::string cvb_path() const { return host.root() + "/usr/sbin/cvb-install"; }
  // The per-channel file that the monitor reads and that reset and flush write to. Here it is an
  // ordinary file, so it keeps its text after a read until something overwrites it.
  std::string misc(const std::string& channel) const { return host.root() + "/dev/" + channel + "/misc"; }
  // Installs the fake cvb-install: records its arguments, then runs body.
  void cvb(const std::string& body) {
    // The arguments are logged before the body runs, so a body that fails or is killed still
    // leaves its call behind. They are joined by spaces, one line per call, which means that the
    // log cannot show where one argument ends and the next begins.
    host.write_file(cvb_path(), "#!/bin/sh\necho \"$*\" >> '" + host.root() + "/cvb_calls.log'\n" + body + "\n");
    ::chmod(cvb_path().c_str(), 0755);
  }
  // Tests that expect no run compare this with an empty string, so a log file that does not exist
  // has to read as empty.
  std::string cvb_calls() const { return host.read_file(host.root() + "/cvb_calls.log"); }
};

// --- readiness text and activation output -------------------------------------------

TEST(ExpectedStatus, DependsOnModeFlagsActivateAndDeviceMode) {
  struct Case {
    bool deferred, runtime;
    std::optional<int> activate;
    std::optional<std::string> mode;
    const char* expected;
  };
  // Deferred or runtime mode is decided first, and there the device mode does not matter: activate
  // 1 expects the reset text, while 0 or no value expects "Runtime upgrade finished". Without
  // either flag activate is ignored and the device mode decides, with an unknown mode treated like
  // NIC.
  const Case cases[] = {
      {true, false, 1, "DPU", "Live Patch NIC Firmware reset done"},
      {false, true, 1, "NIC", "Live Patch NIC Firmware reset done"},
      {false, true, 0, "DPU", "Runtime upgrade finished"},
      {true, false, std::nullopt, std::nullopt, "Runtime upgrade finished"},
      {false, false, 1, "DPU", "DPU is ready"},
      {false, false, std::nullopt, "NIC", "In Enhanced NIC mode"},
      {false, false, std::nullopt, std::nullopt, "In Enhanced NIC mode"},
  };
  for (const auto& c : cases) {
    auto d = make_device("0000:03:00.0", "gatvo0", c.mode);
    EXPECT_EQ(_get_expected_status(*d, c.deferred, c.runtime, c.activate), c.expected)
        << c.deferred << c.runtime << c.activate.value_or(-1) << c.mode.value_or("none");
  }
}

TEST(ActivationOutput, IsClassifiedByIndicatorsThenReasonRowsInOrder) {
  struct Case {
    const char* output;
    bool success;
    const char* reason;
  };
  // The order of the checks matters. An error line beats a success line in the same output, and
  // specific reasons beat general ones: "not supported" wins although the same text also says that
  // the PCIe device was not found. The last row shows that the success text must match in case,
  // while a lower-case "error" is still enough for the general failure.
  const Case cases[] = {
      {"", false, "No output received"},
      {"...\nRuntime upgrade finished\n", true, "Activation successful"},
      {"Live Patch NIC Firmware reset done\n", true, "Activation successful"},
      {"Live Patch NIC Firmware reset done\nERROR: Failed to activate\n", false, "Firmware activation failed"},
      {"ERROR: Failed to activate LFWP, PCIe device not found\nfeature not supported\n", false,
       "Live Patch NIC Firmware reset not supported"},
      {"ERROR: Failed to activate LFWP, PCIe device not found\n", false,
       "Live Patch NIC Firmware reset not supported, PCIe device not found"},
      {"ERROR: Failed to activate LFWP, kvtfwreset not found\n", false,
       "Live Patch NIC Firmware reset not supported, kvtfwreset not found"},
      {"ERROR: Live Patch NIC Firmware reset failed\n", false, "Live Patch NIC Firmware reset failed"},
      {"an error happened\n", false, "Activation failed with errors"},
      {"No pending firmware to activate\n", false, "Activation status unclear"},
      {"live patch nic firmware reset done\n", false, "Activation status unclear"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_analyze_activation_output(c.output), std::make_pair(c.success, std::string(c.reason))) << c.output;
  }
}

// Devices keep the order of the list passed in, but each section counts from 1, so the third
// device becomes number 2 among the successes. The device without a PSID is shown as N/A.
TEST_F(Orchestrator, ActivationReportListsBothSectionsNumberedFromOne) {
  auto dev2 = make_device("0000:05:00.0", "gatvo2");
  dev0->set_psid("CV_0000000035");
  dev2->set_psid("CV_0000000036");
  ActivationProgress progress;
  // The second flag picks the section and the text after it is printed as the reason. The map is
  // keyed by device pointer, so the order of the report has to come from the device list and not
  // from the map.
  progress[dev0.get()] = {true, true, "Activation successful", ""};
  progress[dev1.get()] = {true, false, "Activation timed out", ""};
  progress[dev2.get()] = {true, true, "Activation successful", ""};
  display_activation_results({dev0.get(), dev1.get(), dev2.get()}, progress);
  const std::string rule(80, '=');
  EXPECT_EQ(host.printed(), "\n" + rule + "\nFIRMWARE ACTIVATION RESULTS\n" + rule +
                                "\n\nSuccessful activations (2 devices):\n"
                                "  1. 0000:03:00.0 (PSID: CV_0000000035) - Activation successful\n"
                                "  2. 0000:05:00.0 (PSID: CV_0000000036) - Activation successful\n"
                                "\nFailed activations (1 devices):\n"
                                "  1. 0000:04:00.0 (PSID: N/A) - Activation timed out\n"
                                "\nSummary: 2/3 devices successfully activated\n" +
                                rule + "\n");
  host.clear_printed();
  // With no devices both section headings are left out, and the summary still appears as 0/0.
  display_activation_results({}, {});
  EXPECT_EQ(host.printed(), "\n" + rule + "\nFIRMWARE ACTIVATION RESULTS\n" + rule +
                                "\n\nSummary: 0/0 devices successfully activated\n" + rule + "\n");
}

// --- the cvb-install command line ------------------------------------------------------

TEST_F(Orchestrator, InstallArgumentsFollowTheFixedOrder) {
  dev0->set_device_config_file(std::string("/tmp/gatvo0-cv.cfg"));
  const std::string cvb = cvb_path();
  struct Case {
    bool deferred, runtime, keep;
    std::optional<int> activate;
    std::vector<std::string> tail;
  };
  // After the fixed start come the config file, the mode flag, -k and last -a. An activate value
  // of 0 is passed on as "-a 0"; only a missing value drops the option, so the code under test
  // must check for presence and not for a non-zero number.
  const Case cases[] = {
      {false, true, true, 1, {"-c", "/tmp/gatvo0-cv.cfg", "--runtime", "-k", "-a", "1"}},
      {false, true, true, std::nullopt, {"-c", "/tmp/gatvo0-cv.cfg", "--runtime", "-k"}},
      {true, false, false, 0, {"-c", "/tmp/gatvo0-cv.cfg", "--deferred", "-a", "0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = {cvb, "-v", "-b", "/b/cv bundle.cvb", "-r", "gatvo0"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build_cvb_install_argv(*dev0, "/b/cv bundle.cvb", c.deferred, c.activate, c.runtime, c.keep), expected);
  }
  dev1->set_device_config_file(std::string(""));  // an empty file name is no file
  EXPECT_EQ(build_cvb_install_argv(*dev1, "/b.cvb", false, std::nullopt, false, false),
            (std::vector<std::string>{cvb, "-v", "-b", "/b.cvb", "-r", "gatvo1"}));
  // The text form is for logs and quotes an argument that contains a space, here the bundle path.
  // The argument vector above carries the same path unquoted, because no shell takes it apart.
  EXPECT_EQ(command_line_text({"/usr/sbin/cvb-install", "-v", "-b", "/b/cv bundle.cvb", "-r", "gatvo0"}),
            "/usr/sbin/cvb-install -v -b '/b/cv bundle.cvb' -r gatvo0");
  auto lost = make_device("0000:06:00.0", "gatvo6");
  lost->set_gatvo_device(std::nullopt);
  // Without a channel there is nothing to put after -r, so building the command throws. The worker
  // test further down relies on this to provoke an error before any process starts.
  EXPECT_THROW(build_cvb_install_argv(*lost, "/b.cvb", false, std::nullopt, false, false), std::runtime_error);
}

// --- the interruptible run -------------------------------------------------------------

class InterruptibleRun : public Orchestrator {
 protected:
  // The table that the run consults while its child is alive. A device must have an entry before
  // the run begins, which SetUp ensures for dev0.
  InstallProgress progress;
  std::mutex lock;
  void SetUp() override { progress.try_emplace(dev0.get()); }
  // Runs a shell script in place of cvb-install. The time-out is given in unscaled seconds, and
  // the default is far longer than any script here needs, so a test about time-outs passes its own
  // value.
  std::pair<std::string, int> run(const std::string& script, int timeout = 2700) {
    return _run_interruptible_cvb_install({"/bin/sh", "-c", script}, dev0.get(), progress, lock, timeout);
  }
};

TEST_F(InterruptibleRun, ChildEndingByItselfGivesItsOutputAndStatus) {
  struct Case {
    const char* script;
    std::string output;
    int status;
  };
  // Covers how raw output becomes text: CR LF and a lone CR both turn into a newline, the final
  // newline is dropped, and stderr joins stdout, so "d" followed by "err" gives "derr". The byte
  // 0xFF is not valid UTF-8 and becomes the three bytes of the replacement character. A child
  // killed by signal 9 reports -9, which keeps it apart from an ordinary exit status.
  const Case cases[] = {
      {"echo one; echo two; echo three", "one\ntwo\nthree", 0},
      {"true", "", 0},
      {"printf 'a\\r\\nb\\rc\\n\\nd'; echo err >&2; exit 3", "a\nb\nc\n\nderr", 3},
      {"printf 'bad \\377 byte\\n'", "bad \xEF\xBF\xBD byte", 0},
      {"kill -9 $$", "", -9},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script), std::make_pair(c.output, c.status)) << c.script;
}

TEST_F(InterruptibleRun, MissingProgramIsAStartFailure) {
  auto [output, status] =
      _run_interruptible_cvb_install({host.root() + "/no/cvb-install", "-v"}, dev0.get(), progress, lock, 10);
  // A program that cannot be started gives an ordinary result with status 1 and an explanation
  // instead of an exception, so the worker can treat it like a failed install.
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, StartsWith("Failed to start cvb-install process: "));
}

TEST_F(InterruptibleRun, WhatAChildThatEndedLeftBehindIsEnded) {
  // The child exits by itself; what it started is still in its group, with
  // the pipe held open or closed.  Its status and output are the child's own.
  const char* scripts[] = {
      "(trap '' TERM; sleep 60) & echo \"pid $!\"; exit 4",
      "(exec >/dev/null 2>&1; sleep 60) & echo \"pid $!\"; exit 4",
  };
  // The first script leaves a process that ignores SIGTERM and keeps the output pipe open, so
  // waiting for end of file alone would take 60 s. The second closes the pipe at once, so end of
  // file does not prove that the group is empty. In both cases status 4 of the shell itself must
  // survive the clean-up.
  for (const char* script : scripts) {
    const auto [output, status] = run(script);
    EXPECT_EQ(status, 4) << script;
    // The output is "pid" and a number. The count is asserted because the lines below index into
    // the words.
    auto words = orvo_installer::utils::core::split(output);
    ASSERT_EQ(words.size(), 2u) << output;
    EXPECT_EQ(words[0], "pid");
    pid_t pid = static_cast<pid_t>(std::stol(words[1]));
    // Allows up to 100 waits of 10 ms, about 1 s, since a killed process can remain visible for a
    // moment. The loop ends as soon as it is gone.
    for (int wait = 0; wait < 100 && running(pid); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(pid)) << script;
  }
}

TEST_F(InterruptibleRun, TimeOutKillsAStubbornGroupAndKeepsEverythingRead) {
  // The child ignores SIGTERM, leaves a grandchild holding the pipe, and
  // writes a line after the budget is over (read during the grace).  At half
  // speed the budget is 1 s and the grace 1 s.
  ::setenv("ORVO_INSTALLER_TIME_SCALE", "0.5", 1);
  // The line "late" comes at 1.4 s, between the end of the budget at 1 s and the end of the grace
  // at 2 s, so it is kept only if reading goes on after SIGTERM. An ignored SIGTERM is inherited
  // by the sleep commands too, which leaves SIGKILL to the whole group as the way to end them.
  const auto [output, status] = run(
      "trap '' TERM; (trap '' TERM; sleep 60) & echo \"pids $$ $!\"; sleep 1.4; echo late; sleep 60", 1);
  // Status 124 stands for a time-out, whatever signal ended the child.
  EXPECT_EQ(status, 124);
  auto lines = orvo_installer::utils::core::split(output, "\n");
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[1], "late");
  // The marker is added as a line of its own after the output and names the time-out as the caller
  // passed it.
  EXPECT_EQ(lines[2], "[TIMEOUT: cvb-install process killed after 1 seconds]");
  auto pids = orvo_installer::utils::core::split(lines[0]);
  ASSERT_EQ(pids.size(), 3u);
  // Word 0 is the label "pids"; words 1 and 2 are the shell and its background subshell. Both are
  // checked, because killing just the direct child would leave the second one alive.
  for (int i = 1; i <= 2; ++i) {
    pid_t pid = static_cast<pid_t>(std::stol(pids[i]));
    for (int wait = 0; wait < 100 && running(pid); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(pid)) << pids[i];
  }
}

TEST_F(InterruptibleRun, MonitorsReadyFlagEndsTheRunEarlyAsSuccess) {
  // Plays the monitor: the flag is already raised when the run starts, so the run has to notice it
  // by itself while the child is still sleeping.
  progress.at(dev0.get()).ready_found_in_misc_log = true;
  const auto start = std::chrono::steady_clock::now();
  auto [output, status] = run("echo pushing; exec sleep 60");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The child is ended by force here, yet the status is 0: readiness seen by the monitor counts as
  // a successful install, and the output read so far is kept in front of the marker.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "pushing\n[SUCCESS: Process terminated early - device ready status confirmed by misc monitoring]");
}

TEST_F(InterruptibleRun, ADeviceMissingFromTheTableIsAnErrorForTheCaller) {
  progress.clear();
  // A missing entry is a caller's mistake and comes out as an exception, unlike a failed start,
  // which is returned as a status.
  EXPECT_THROW(run("sleep 5"), std::out_of_range);
}

TEST_F(Orchestrator, KillCvbInstallEndsOnlyTheProcessesOfTheExactChannel) {
  const std::string script = host.root() + "/bin/cvb-install";
  // Starts the script directly and returns its pid without waiting. The argv pointers refer to the
  // strings in args, which must live until posix_spawn returns.
  auto spawn = [&](const std::string& channel_arg) {
    std::vector<std::string> args = {script, "-r", channel_arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  // The script's shell carries the script's name.
  host.write_file(script, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  ::chmod(script.c_str(), 0755);
  // Three processes that differ in the channel argument alone: the exact name, another channel,
  // and a path that contains the exact name. The first is the one that may be killed, so matching
  // part of the command line would be too broad.
  pid_t target = spawn("gatvo7");
  pid_t other = spawn("gatvo17");
  pid_t inside = spawn("/dev/gatvo7/misc");
  // Gives the shells time to be running under the script's name before the process list is
  // searched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill_cvb_install("gatvo7");
  int status = 0;
  // This wait blocks until the target has ended, and the status then shows that SIGKILL ended it
  // and not a normal exit.
  ASSERT_EQ(waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG a return of 0 means that the child exists and has not ended, so this proves that
  // the other two were spared.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);
  EXPECT_EQ(waitpid(inside, &status, WNOHANG), 0);
  // The spared scripts loop for ever, so they are killed and reaped here to leave nothing behind
  // after the test.
  for (pid_t pid : {other, inside}) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// --- the misc monitor -------------------------------------------------------------------

TEST(MonitorPolls, CountFollowsTheBudgetAndTheScaledInterval) {
  ::unsetenv("ORVO_INSTALLER_TIME_SCALE");
  // At normal speed a poll takes 0.25 s and the count is rounded down: 2700 / 0.25 = 10800, and
  // 0.3 / 0.25 = 1.2 gives 1. A budget below one interval gives 0 polls, which leaves the watch
  // with its last read alone.
  EXPECT_EQ(monitor_poll_count(2700), 10800);
  EXPECT_EQ(monitor_poll_count(120), 480);
  EXPECT_EQ(monitor_poll_count(0.3), 1);
  EXPECT_EQ(monitor_poll_count(0.2), 0);
  ::setenv("ORVO_INSTALLER_TIME_SCALE", "0.01", 1);
  // The interval does not shrink in step with the budget. Scaled alike it would be 2.5 ms and
  // there would still be 10800 polls; with 20 ms there are 27 / 0.02 = 1350.
  EXPECT_EQ(monitor_poll_count(2700), 1350);  // 27 s at 20 ms
  EXPECT_EQ(monitor_poll_count(120), 60);     // 1.2 s at 20 ms
  ::unsetenv("ORVO_INSTALLER_TIME_SCALE");
}

TEST_F(Orchestrator, SlowMiscReadsStretchAWatchOnlyAtNormalSpeed) {
  // Each read takes 0.3 s.  At normal speed the poll count alone bounds the
  // watch (4 polls and the last read for 1 s); scaled down, the scaled
  // time-out ends it long before its 60 polls (1.2 s).
  host.tool("cat", "echo read >> '" + host.root() + "/reads.log'; sleep 0.3; echo 'booting'");
  struct Case {
    const char* scale;
    double timeout;
    int min_reads, max_reads;
    const char* status_line;
  };
  // At scale 1 a budget of 1 s means 4 polls, and with the last read exactly 5 reads, although
  // these take longer than 1 s in total. At 0.01 a poll costs about 0.3 + 0.02 s, so the 1.2 s are
  // used up after roughly 4 polls; the range of 3 to 7 leaves room for a slow or busy machine.
  const Case cases[] = {
      {"1", 1, 5, 5, "[TIMEOUT: Device verification timed out after 1s - expected status 'DPU is ready' not found]"},
      {"0.01", 120, 3, 7,
       "[TIMEOUT: Device verification timed out after 120s - expected status 'DPU is ready' not found]"},
  };
  for (const auto& c : cases) {
    ::setenv("ORVO_INSTALLER_TIME_SCALE", c.scale, 1);
    // Both the logs and the read counter are removed, so that the second case counts its own reads
    // and is compared with its own log.
    std::filesystem::remove_all(host.log_dir());
    std::filesystem::remove(host.root() + "/reads.log");
    InstallProgress progress;
    progress.try_emplace(dev0.get());
    std::mutex lock;
    verify_device(dev0.get(), &progress, &lock, c.timeout);
    // Each read appends the word "read", so the number of words is the number of reads.
    const int reads = static_cast<int>(orvo_installer::utils::core::split(host.read_file(host.root() + "/reads.log")).size());
    EXPECT_GE(reads, c.min_reads) << c.scale;
    EXPECT_LE(reads, c.max_reads) << c.scale;
    EXPECT_EQ(progress.at(dev0.get()).reason, "Device verification timed out - DPU did not become ready") << c.scale;
    EXPECT_THAT(host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd"), EndsWith(c.status_line)) << c.scale;
  }
}

TEST_F(Orchestrator, MonitorStopsByEachOfItsWays) {
  // The first group of fields sets up the entry as the worker or the supervisor would have left
  // it, and the second group is what the monitor must leave behind. The same entry therefore
  // serves as input and as output.
  struct Case {
    const char* name;
    std::optional<std::string> misc_text;  // nullopt: the misc file is missing
    std::optional<std::string> mode;
    double timeout;
    bool tracked;
    // entry before
    bool install_done, monitor_done, ready_in_install_log;
    std::string reason;
    // after
    bool ready;
    std::string reason_after;
    // The misc flag is raised only while the install is still running, because its use is to end
    // that run early. A monitor that finds readiness after the worker has ended marks itself done
    // and leaves the flag down.
    bool monitor_done_after, ready_in_misc_log_after;
    std::string status_line;
  };
  const std::string way5 = "TIMEOUT: Device verification timed out after 0.5s - expected status 'In Enhanced NIC mode' not found";
  // Several rows hold the ready text in the misc file and still must not succeed, which shows that
  // the entry is looked at before the file. Both done flags together mean stop. A recorded failure
  // with a return code ends the watch, but a recorded command time-out does not, since the device
  // may still come up. The NIC row never matches its DPU text and so runs into its own time-out,
  // which replaces the earlier reason.
  const Case cases[] = {
      {"seen in misc", "UP_TIME 5(s)\n INFO: DPU is ready\n", "DPU", 2700, true, false, false, false, "", true,
       "Success", true, true, "SUCCESS: Expected status found"},
      {"seen after the worker ended", "DPU is ready", "DPU", 2700, true, true, false, false, "CVB installation command timed out",
       true, "Success", true, false, "SUCCESS: Expected status found"},
      {"stop signal", "DPU is ready", "DPU", 2700, true, true, true, false, "Operation timed out", false,
       "Operation timed out", true, false, "EARLY TERMINATION: Global timeout or external stop signal"},
      {"worker saw readiness", "", "DPU", 2700, true, true, false, true, "Ready status found in install log", true,
       "Success (verified via install log)", true, false, "EARLY TERMINATION: Ready status confirmed in install log"},
      {"worker failed", "DPU is ready", "DPU", 2700, true, true, false, false,
       "CVB installation failed with return code 2", false, "CVB installation failed with return code 2", true, false,
       "EARLY TERMINATION: Install failed - CVB installation failed with return code 2"},
      {"own time-out replaces the reason", "DPU is ready\ndpu is ready", "NIC", 0.5, true, false, false, false, "earlier",
       false, "Device verification timed out - DPU did not become ready", true, false, way5},
      {"untracked success", "DPU is ready", "DPU", 2700, false, false, false, false, "", true, "", false, false,
       "SUCCESS: Expected status found"},
  };
  for (const auto& c : cases) {
    auto d = make_device("0000:03:00.0", "gatvo0", c.mode);
    std::filesystem::remove_all(host.log_dir());
    if (c.misc_text) host.write_file(misc("gatvo0"), *c.misc_text);
    InstallProgress progress;
    // The reference stays valid while the monitor works, because nothing is added to or removed
    // from the table in between.
    InstallEntry& e = progress[d.get()];
    e.install_done = c.install_done;
    e.monitor_done = c.monitor_done;
    e.ready_found_in_install_log = c.ready_in_install_log;
    e.reason = c.reason;
    std::mutex lock;
    if (c.tracked) {
      verify_device(d.get(), &progress, &lock, c.timeout);
    } else {
      // Without a table the watch reports through the device alone. The entry is still checked
      // afterwards, to show that it was not touched.
      verify_device(d.get(), nullptr, nullptr, c.timeout);
    }
    EXPECT_EQ(d->dpu_ready(), c.ready) << c.name;
    EXPECT_EQ(e.reason, c.tracked ? c.reason_after : c.reason) << c.name;
    EXPECT_EQ(e.monitor_done.load(), c.tracked ? c.monitor_done_after : c.monitor_done) << c.name;
    EXPECT_EQ(e.ready_found_in_misc_log.load(), c.ready_in_misc_log_after) << c.name;
    std::string log = host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd");
    // Together the two checks pin the log's frame: the command and a blank line at the top, and at
    // the bottom one bracketed line that tells which way the watch ended.
    EXPECT_THAT(log, StartsWith("Command: cat " + misc("gatvo0") + "\n\n")) << c.name;
    EXPECT_THAT(log, EndsWith("\n\n[" + c.status_line + "]")) << c.name;
  }
}

TEST_F(Orchestrator, MonitorNeverTakesReadinessFromAFailedRead) {
  // A misc read that prints the text but fails; a budget below one poll.
  host.tool("cat", "echo 'DPU is ready'; exit 1");
  InstallProgress progress;
  progress.try_emplace(dev0.get());
  std::mutex lock;
  verify_device(dev0.get(), &progress, &lock, 0.5);
  // The text was there but the command failed, so the output must be discarded. Matching the text
  // without looking at the exit status would mark the DPU as ready here.
  EXPECT_FALSE(dev0->dpu_ready());
  EXPECT_EQ(progress.at(dev0.get()).reason, "Device verification timed out - DPU did not become ready");
  // With the fake gone the system's own cat is run. It fails because no misc file was created, and
  // its error text is what the log check below finds after the warning.
  std::filesystem::remove(host.root() + "/bin/cat");
  std::filesystem::remove_all(host.log_dir());
  verify_device(dev0.get(), &progress, &lock, 0.2);  // no poll at all; the last read fails (no misc file)
  std::string log = host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd");
  EXPECT_THAT(log, HasSubstr("\n\n[TIMEOUT: Device verification timed out after 0.2s - expected status 'DPU is ready' "
                             "not found]\n[WARNING: Final misc read failed with rc=1]: cat: "));
}

// --- the worker ----------------------------------------------------------------------------

TEST_F(Orchestrator, WorkerRecordsTheRunsOutcomeInItsEntry) {
  struct Case {
    const char* name;
    std::string body;
    bool install_done, monitor_done;
    std::string reason_before;
    bool result;
    std::string reason_after;
    bool ready_in_install_log;
    bool ran;
    std::string install_failure;
  };
  const std::string rc2 = "CVB installation failed with return code 2";
  // The result follows the exit status and not readiness, so a failing run gives false even after
  // the monitor saw the DPU ready. The words "timed out" matter only together with a failure
  // status. A reason that is already set is kept, while install_failure records the failure
  // regardless, so that it is not lost behind "Success". An entry already marked done means that
  // the work was given up: nothing is run and no log is written.
  const Case cases[] = {
      {"ready in output", "echo 'INFO: DPU is ready'", false, false, "", true, "Ready status found in install log", true,
       true, ""},
      {"ready in output after the monitor", "echo 'INFO: DPU is ready'", false, true, "Success", true, "Success", false,
       true, ""},
      {"success without the text", "echo done", false, false, "", true, "", false, true, ""},
      {"timed out text with status 0", "echo 'step timed out, retried'", false, false, "", true, "", false, true, ""},
      {"failure", "echo boom; exit 2", false, false, "", false, rc2, false, true, rc2},
      {"failure keeps an earlier reason", "exit 2", false, false, "Device verification timed out - DPU did not become ready",
       false, "Device verification timed out - DPU did not become ready", false, true, rc2},
      {"failure after the monitor saw readiness", "exit 2", false, true, "Success", false, "Success", false, true, rc2},
      {"given up before start", "echo 'DPU is ready'", true, true, "Operation timed out", false, "Operation timed out",
       false, false, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(host.log_dir());
    std::filesystem::create_directories(host.log_dir());
    // Removing the call log makes the comparison below exact for each case; otherwise the calls of
    // earlier cases would pile up in it.
    std::filesystem::remove(host.root() + "/cvb_calls.log");
    cvb(c.body);
    InstallProgress progress;
    InstallEntry& e = progress[dev0.get()];
    e.install_done = c.install_done;
    e.monitor_done = c.monitor_done;
    e.reason = c.reason_before;
    std::mutex lock;
    // The arguments after the mutex are deferred, activate, runtime and keep. With just keep set,
    // the expected command line ends in -k and has no mode flag and no -a.
    EXPECT_EQ(install_cvb(dev0.get(), "/b/x.cvb", progress, lock, false, std::nullopt, false, true), c.result)
        << c.name;
    EXPECT_TRUE(e.install_done) << c.name;
    EXPECT_EQ(e.reason, c.reason_after) << c.name;
    EXPECT_EQ(e.ready_found_in_install_log.load(), c.ready_in_install_log) << c.name;
    EXPECT_EQ(e.install_failure, c.install_failure) << c.name;
    EXPECT_EQ(cvb_calls(), c.ran ? "-v -b /b/x.cvb -r gatvo0 -k\n" : "") << c.name;
    std::string log = host.log("CV_0000_03_00.0_cvb_install_output");
    if (c.ran) {
      EXPECT_THAT(log, StartsWith("Command: " + cvb_path() + " -v -b /b/x.cvb -r gatvo0 -k\n\n")) << c.name;
    } else {
      // No saved log is the sign that the worker stopped before it started anything.
      EXPECT_EQ(log, "") << c.name;
    }
  }
}

TEST_F(Orchestrator, WorkerTimeOutResetsTheDeviceAndWatchesOnce) {
  // The words "timed out" with a failing status take the time-out path; a failing status alone
  // would be recorded with its return code.
  cvb("echo 'ERROR: transfer timed out'; exit 1");
  host.write_file(misc("gatvo0"), "");
  host.tool("cat", "echo 'INFO: DPU is ready'");  // the second watch reads a ready DPU
  InstallProgress progress;
  progress.try_emplace(dev0.get());
  std::mutex lock;
  EXPECT_FALSE(install_cvb(dev0.get(), "/b.cvb", progress, lock));
  // The device is ready while the install counts as failed. The two facts are kept apart, and the
  // reason stays the time-out although the second watch succeeded.
  EXPECT_TRUE(dev0->dpu_ready());
  EXPECT_EQ(progress.at(dev0.get()).reason, "CVB installation command timed out");
  EXPECT_EQ(progress.at(dev0.get()).install_failure, "CVB installation command timed out");
  // The reset is written straight into the misc file. The fake cat never opens that file, so its
  // content shows just what was written.
  EXPECT_EQ(host.read_file(misc("gatvo0")), "SW_RESET 1\n");
  EXPECT_THAT(host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd"), EndsWith("[SUCCESS: Expected status found]"));
}

TEST_F(Orchestrator, WorkerErrorIsPrintedAndRecorded) {
  dev0->set_gatvo_device(std::nullopt);
  InstallProgress progress;
  progress.try_emplace(dev0.get());
  std::mutex lock;
  EXPECT_FALSE(install_cvb(dev0.get(), "/b.cvb", progress, lock));
  // The exception from building the command must not leave the worker, which runs on a thread in
  // normal use. It ends up in the entry, on the console with the PCI address, and as a false
  // result.
  EXPECT_THAT(progress.at(dev0.get()).reason, StartsWith("CVB installation failed: "));
  EXPECT_THAT(host.printed(), StartsWith("ERROR: Failed to install CVB on 0000:03:00.0: "));
  EXPECT_EQ(host.log("CV_0000_03_00.0_cvb_install_output"), "");
}

// --- flush and fallback ------------------------------------------------------------------

TEST_F(Orchestrator, FlushRunsItsFourMiscCommandsEvenWithoutAMiscFile) {
  host.tool("cat", "exit 1");
  host.write_file(misc("gatvo0"), "");
  flash_gatvo_misc(dev0.get());
  // The call list holds the two reads. The writes are shell echoes, so they show up in the file's
  // content instead.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"cat " + misc("gatvo0"), "cat " + misc("gatvo0")}));
  flash_gatvo_misc(dev1.get());  // no misc directory: the echo fails, the flush goes on
  // The list keeps growing, so 4 means that the second device got both of its reads although its
  // misc directory does not exist.
  EXPECT_EQ(host.calls().size(), 4u);
  EXPECT_EQ(host.read_file(misc("gatvo0")), "CLEAR_ON_READ 0\n");
}

TEST_F(Orchestrator, FallbackLooksForTheExpectedTextInTheSavedInstallLog) {
  const std::string folder = host.log_dir() + "/CV_0000_03_00.0_logs/";
  EXPECT_FALSE(check_cvb_install_log_for_ready_status(dev0.get()));  // no log at all
  struct Case {
    const char* content;
    std::optional<std::string> mode;
    bool runtime;
    std::optional<int> activate;
    bool expected;
  };
  // The text may stand anywhere in the log, even after a line about a failure, but it must match
  // in case and must not be broken over two lines. The last two rows hold the same content: with
  // activate set to 1 another text is expected, so the caller has to pass the same flags as it did
  // for the install.
  const Case cases[] = {
      {"Command: x\n\nfailed later\nDPU is ready\n", "DPU", false, std::nullopt, true},
      {"dpu is ready", "DPU", false, std::nullopt, false},
      {"DPU is\nready", "DPU", false, std::nullopt, false},
      {"DPU is ready", "NIC", false, std::nullopt, false},
      {"x In Enhanced NIC mode", std::nullopt, false, std::nullopt, true},
      {"Runtime upgrade finished", "DPU", true, std::nullopt, true},
      {"Runtime upgrade finished", "DPU", true, 1, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so there is one candidate log at a time.
    host.write_file(folder + "CV_0000_03_00.0_cvb_install_output_20261221_101010.log", c.content);
    dev0->set_mode(c.mode);
    EXPECT_EQ(check_cvb_install_log_for_ready_status(dev0.get(), false, c.runtime, c.activate), c.expected)
        << c.content;
  }
  std::filesystem::remove_all(folder);
  // The content would match, but the name lacks the date and time that saved logs carry, so the
  // file must not be picked up.
  host.write_file(folder + "CV_0000_03_00.0_cvb_install_output.log", "DPU is ready");  // no time part
  dev0->set_mode(std::string("DPU"));
  EXPECT_FALSE(check_cvb_install_log_for_ready_status(dev0.get()));
}

// --- supervisors ---------------------------------------------------------------------------

TEST_F(Orchestrator, SupervisorReportsTheDevicesThatDidNotBecomeReady) {
  // The reply to --help lists --keep-log, which is why the real calls below carry -k. For gatvo1
  // the ready line goes to the misc file and the install output says just "pushed", so readiness
  // can come from the monitor alone.
  cvb("case \"$*\" in\n"
      "  --help) echo '-k, --keep-log' ;;\n"
      "  *gatvo0*) echo 'ERROR: bad image'; exit 2 ;;\n"
      "  *gatvo1*) sleep 0.3; echo ' INFO: DPU is ready' > '" + misc("gatvo1") + "'; sleep 0.2; echo pushed ;;\n"
      "esac");
  host.write_file(misc("gatvo0"), "");
  host.write_file(misc("gatvo1"), "");
  auto [all_ready, ready, unfinished] = install_bundle_orchestration({dev0.get(), dev1.get()}, "/b.cvb");
  EXPECT_FALSE(all_ready);
  EXPECT_EQ(ready, std::vector<CVDevice*>{dev1.get()});
  // The third value does not list devices that failed to become ready; it names ready devices
  // whose install failed. The first DPU is not ready, so it is missing here and is reported in the
  // printed text instead.
  EXPECT_TRUE(unfinished.empty());
  EXPECT_THAT(host.printed(), EndsWith("\nInstallation is over, 1/2 devices finished.\n"
                                       "Device 0000:03:00.0 did not finish successfully: CVB installation failed "
                                       "with return code 2\n"));
  EXPECT_THAT(host.printed(), Not(HasSubstr("1/2 done")));
  EXPECT_THAT(cvb_calls(), HasSubstr("-v -b /b.cvb -r gatvo1 -k\n"));

  host.clear_printed();
  // With no devices the outcome is a success, and not even the closing line is printed.
  EXPECT_EQ(install_bundle_orchestration({}, "/b.cvb"), (InstallOutcome{true, {}, {}}));
  EXPECT_EQ(host.printed(), "");
}

TEST_F(Orchestrator, SupervisorNamesTheReadyDevicesWhoseInstallFailed) {
  // At normal speed the run looks for the monitor's finding only after 5 s,
  // so a cvb-install that fails within a second keeps its status although
  // the misc buffer already showed the DPU ready.
  ::setenv("ORVO_INSTALLER_TIME_SCALE", "1", 1);
  // Here --help prints nothing, so keeping the log is not on offer. Device gatvo0 shows ready at
  // once and fails 1 s later, well before the 5 s at which the run would look at the monitor's
  // flag.
  cvb("case \"$*\" in\n"
      "  --help) ;;\n"
      "  *gatvo0*) echo ' INFO: DPU is ready' > '" + misc("gatvo0") + "'; sleep 1; echo 'ERROR: post step'; exit 2 ;;\n"
      "  *gatvo1*) echo ' INFO: DPU is ready' > '" + misc("gatvo1") + "'; echo pushed ;;\n"
      "esac");
  host.write_file(misc("gatvo0"), "");
  host.write_file(misc("gatvo1"), "");
  const InstallOutcome outcome = install_bundle_orchestration({dev0.get(), dev1.get()}, "/b.cvb");
  // The first value is true because both DPUs became ready. The failed install shows up in the
  // third value alone, so a caller that reads just the first value would miss it.
  EXPECT_EQ(outcome, (InstallOutcome{true,
                                     {dev0.get(), dev1.get()},
                                     {{dev0.get(), "CVB installation failed with return code 2"}}}));
  EXPECT_THAT(host.printed(), Not(HasSubstr("Installation is over")));
  EXPECT_THAT(host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd"), EndsWith("[SUCCESS: Expected status found]"));
}

TEST_F(Orchestrator, SupervisorDeadlineClosesAHangingInstallAndAwaitsItsWorker) {
  ::setenv("ORVO_INSTALLER_TIME_SCALE", "0.001", 1);  // budget 2.82 s, cvb-install 2.7 s
  // The --help call has to return at once, or asking for the options would hang as well. The later
  // exec keeps the shell's pid, so the number in the file is that of the sleeping process.
  cvb("[ \"$1\" = --help ] && exit 0\necho $$ > '" + host.root() + "/cvb.pid'\nexec sleep 60");
  host.write_file(misc("gatvo0"), "");
  // The worker's recovery after the time-out (bind, reset) fits into the budget.
  std::filesystem::create_directories(host.root() + "/sys/bus/pci/drivers/kvt5_core");
  const auto start = std::chrono::steady_clock::now();
  auto [all_ready, ready, unfinished] = install_bundle_orchestration({dev0.get()}, "/b.cvb");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(all_ready);
  EXPECT_TRUE(ready.empty());
  EXPECT_TRUE(unfinished.empty());
  // The lower bound shows that the run was given its full 2700 x 0.001 = 2.7 s. The upper one is
  // generous, but far below the 60 s that the child would sleep.
  EXPECT_GE(took, std::chrono::milliseconds(2700));
  EXPECT_LT(took, std::chrono::seconds(15));
  const std::string out = host.printed();
  EXPECT_THAT(out, StartsWith("\nInstallation is over, 0/1 devices finished.\n"
                              "Device 0000:03:00.0 did not finish successfully: "));
  // The supervisor's deadline and the monitor's own time-out lie close together, so either may set
  // the reason first, and both endings are accepted.
  EXPECT_TRUE(out.ends_with(": Operation timed out\n") ||
              out.ends_with(": Device verification timed out - DPU did not become ready\n"))
      << out;
  // The supervisor may not return before its worker has ended the child, so the process must
  // already be gone at this point and no waiting loop is used.
  EXPECT_FALSE(running(static_cast<pid_t>(std::stol(host.read_file(host.root() + "/cvb.pid")))));
  // The worker's run reached its own time-out and left its log.
  EXPECT_THAT(host.log("CV_0000_03_00.0_cvb_install_output"),
              EndsWith("[TIMEOUT: cvb-install process killed after 2700 seconds]"));
}

TEST_F(Orchestrator, ActivationSupervisorRunsEveryDeviceAndReports) {
  // There is no branch for --help, as activation is expected to call with -v, -a 1 and the
  // channel. Any channel other than gatvo0 gets the failure.
  cvb("case \"$*\" in\n"
      "  *gatvo0*) echo 'Live Patch NIC Firmware reset done' ;;\n"
      "  *) echo 'ERROR: Failed to activate LFWP, PCIe device not found'; exit 1 ;;\n"
      "esac");
  auto [all_ok, ok] = activation_only_orchestration({dev0.get(), dev1.get()});
  EXPECT_FALSE(all_ok);
  EXPECT_EQ(ok, std::vector<CVDevice*>{dev0.get()});
  const std::string out = host.printed();
  EXPECT_THAT(out, StartsWith("\nRunning firmware activation on 2 device(s)...\n"));
  // The two devices run on threads of their own and may finish in either order, so these lines are
  // looked up one by one and not compared as a block.
  EXPECT_THAT(out, HasSubstr("done: Device 0000:03:00.0 - SUCCESS\n"));
  EXPECT_THAT(out, HasSubstr("done: Device 0000:04:00.0 - FAILED\n"));
  EXPECT_THAT(out, HasSubstr("  1. 0000:04:00.0 (PSID: N/A) - Live Patch NIC Firmware reset not supported, PCIe "
                             "device not found\n"));
  EXPECT_THAT(cvb_calls(), HasSubstr("-v -a 1 -r gatvo0\n"));
  EXPECT_THAT(cvb_calls(), HasSubstr("-v -a 1 -r gatvo1\n"));
  EXPECT_THAT(host.log("CV_0000_03_00.0_activation_output"),
              StartsWith("Command: " + cvb_path() + " -v -a 1 -r gatvo0\n\nLive Patch"));
}

// --- post-installation verification --------------------------------------------------------

TEST_F(Orchestrator, VerificationOfGenerationTwoOnlyRunsPrintsTheNotes) {
  auto a = make_device("0000:07:00.0", "gatvo7", "DPU", DeviceType::CV2);
  auto b = make_device("0000:08:00.0", "gatvo8", "DPU", DeviceType::CV2);
  a->set_dpu_ready(true);
  const std::string notes =
      "\nNote: 1 CV2 device(s) completed installation without verification:\n"
      "  - 0000:07:00.0: Installation completed\n"
      "  (Post-installation verification is not available on CV2 devices)\n"
      "\nInstallation completed successfully.\n"
      "Note: Post-installation verification is not available on CV2 devices.\n";
  // A CV2 device that is ready counts as finished without any version being read, so the status is
  // 0 and the notes take the place of a report.
  EXPECT_EQ(verify_post_installation_versions({a.get()}), 0);
  EXPECT_EQ(host.printed(), notes);
  host.clear_printed();
  // The second device never became ready. That turns the status into 1, but the notes list just
  // the ready device, so the text is the same as before.
  EXPECT_EQ(verify_post_installation_versions({a.get(), b.get()}), 1);
  EXPECT_EQ(host.printed(), notes);
  host.clear_printed();
  b->set_dpu_ready(false);
  // When no device is ready there is nothing to verify or to note: the status is 1 and nothing is
  // printed.
  EXPECT_EQ(verify_post_installation_versions({b.get(), dev0.get()}), 1);  // nothing ready
  EXPECT_EQ(host.printed(), "");
}

// --- threads that cannot be started ----------------------------------------------------

// While it lives, the start of the thread named `failing` fails as a start
// does when the system has no room for another thread.
struct FailingStart {
  // The hook gets the name of each thread about to start and returns an error number, or 0 to let
  // it start. The name is captured by value, because the hook is used after this constructor has
  // returned.
  explicit FailingStart(std::string failing) {
    orvo_installer::utils::core::set_thread_start_check(
        [failing](const std::string& name) { return name == failing ? EAGAIN : 0; });
  }
  // An empty hook restores normal starts. Since there is one hook for the whole process, two of
  // these objects must not be alive at once: the first to go would remove the other's hook.
  ~FailingStart() { orvo_installer::utils::core::set_thread_start_check({}); }
};

// The text in which the failure is reported; on Linux EAGAIN is error number 11.
std::string start_error(const std::string& thread) {
  return "cannot start thread " + thread + ": [Errno 11] Resource temporarily unavailable";
}

TEST_F(Orchestrator, AnInstallThreadThatCannotStartFailsItsDpuAloneAndTheOthersAreWatchedToTheirEnd) {
  // The first DPU's threads are running when the second's cannot all start.
  cvb("case \"$*\" in\n"
      "  --help) echo '-k, --keep-log' ;;\n"
      "  *gatvo0*) sleep 0.3; echo ' INFO: DPU is ready' > '" + misc("gatvo0") + "'; sleep 0.2; echo pushed ;;\n"
      "  *) echo ' INFO: DPU is ready' > '" + misc("gatvo1") + "'; echo pushed ;;\n"
      "esac");
  // The four threads of one DPU, each failing in its own round. The same result is expected each
  // time, so whichever start fails, the threads of that DPU that did start must do no work.
  for (const char* thread : {"FlashThread-gatvo1", "InstallThread-gatvo1", "VerifyThread-gatvo1",
                             "DumpKvtconfigThread-gatvo1"}) {
    SCOPED_TRACE(thread);
    std::filesystem::remove_all(host.log_dir());
    std::filesystem::remove(host.root() + "/cvb_calls.log");
    host.write_file(misc("gatvo0"), "");
    host.write_file(misc("gatvo1"), "");
    host.clear_printed();
    // New devices for each round, since readiness is stored in the device and would carry over
    // from the round before.
    auto d0 = make_device("0000:03:00.0", "gatvo0");
    auto d1 = make_device("0000:04:00.0", "gatvo1");

    FailingStart fail(thread);
    const InstallOutcome outcome = install_bundle_orchestration({d0.get(), d1.get()}, "/b.cvb");

    // The DPU that failed to start is neither ready nor in the third list. The first one is
    // unaffected, although its threads were already running when the error came up.
    EXPECT_EQ(outcome, (InstallOutcome{false, {d0.get()}, {}}));
    const std::string out = host.printed();
    EXPECT_THAT(out, HasSubstr("ERROR: Failed to install CVB on 0000:04:00.0: " + start_error(thread) + "\n"));
    EXPECT_THAT(out, EndsWith("\nInstallation is over, 1/2 devices finished.\n"
                              "Device 0000:04:00.0 did not finish successfully: CVB installation failed: " +
                              start_error(thread) + "\n"));
    // Nothing of the failed DPU's installation ran: no cvb-install, no
    // watch of its misc buffer.
    EXPECT_THAT(cvb_calls(), Not(HasSubstr("-r gatvo1")));
    // The prefix ending in "c" covers the names of both the install log and the misc log, so one
    // check shows that neither exists.
    EXPECT_EQ(host.logs("CV_0000_04_00.0_c"), std::vector<std::string>{});
    EXPECT_THAT(cvb_calls(), HasSubstr("-v -b /b.cvb -r gatvo0 -k\n"));
    EXPECT_THAT(host.log("CV_0000_03_00.0_cat_gatvo_misc_cmd"), EndsWith("[SUCCESS: Expected status found]"));
  }
}

TEST_F(Orchestrator, AnActivationThreadThatCannotStartFailsItsDeviceAndTheReportFollows) {
  // The script succeeds for any device, so the failure below can come from the thread start alone.
  cvb("echo 'Live Patch NIC Firmware reset done'");
  FailingStart fail("ActivationThread-gatvo1");
  auto [all_ok, ok] = activation_only_orchestration({dev0.get(), dev1.get()});
  EXPECT_FALSE(all_ok);
  EXPECT_EQ(ok, std::vector<CVDevice*>{dev0.get()});
  const std::string error = start_error("ActivationThread-gatvo1");
  const std::string out = host.printed();
  // The error appears twice: at once as an ERROR line, and again as the reason in the report,
  // which must still cover both devices.
  EXPECT_THAT(out, HasSubstr("ERROR: Failed to activate firmware on 0000:04:00.0: " + error + "\n"));
  EXPECT_THAT(out, HasSubstr("\nFailed activations (1 devices):\n"
                             "  1. 0000:04:00.0 (PSID: N/A) - Activation failed: " + error + "\n"));
  EXPECT_THAT(out, HasSubstr("\nSummary: 1/2 devices successfully activated\n"));
  EXPECT_THAT(cvb_calls(), Not(HasSubstr("gatvo1")));
}

TEST_F(Orchestrator, AVerificationThreadThatCannotStartLeavesItsDpuUnreadAndTheSummaryFollows) {
  namespace fw = orvo_installer::utils::firmware;
  // The table of target versions is global, so it is emptied before and after to keep entries from
  // leaking between tests.
  fw::TARGET_FW_VERSIONS.clear();
  fw::TARGET_FW_VERSIONS["CV3_NIC_FW"] = "32.45.1000";
  // The version query fails for the first DPU too, so the test does not depend on any version
  // being read, just on who was asked.
  host.tool("pryle", "exit 1");
  dev0->set_dpu_ready(true);
  dev1->set_dpu_ready(true);
  int status;
  {
    FailingStart fail("VerifyThread-gatvo1");
    // The call sits in a block of its own, so that normal thread starts are back before the
    // results are checked.
    status = verify_post_installation_versions({dev0.get(), dev1.get()});
  }
  fw::TARGET_FW_VERSIONS.clear();
  const std::string out = host.printed();
  EXPECT_THAT(out, HasSubstr("ERROR: Failed to verify firmware on 0000:04:00.0: " +
                             start_error("VerifyThread-gatvo1") + "\n"));
  EXPECT_THAT(out, HasSubstr("UPGRADE SUMMARY REPORT"));
  std::string calls;
  for (const auto& c : host.calls()) calls += c + "\n";
  // The first DPU was queried and the second was not, which shows that the failed start skipped
  // one device and did not end the verification.
  EXPECT_THAT(calls, HasSubstr("0000:03:00.0"));
  EXPECT_THAT(calls, Not(HasSubstr("0000:04:00.0")));
  // Status 2 keeps this case apart from the 1 given when a device did not become ready: both DPUs
  // are ready here, but their firmware could not be confirmed.
  EXPECT_EQ(status, 2) << out;
}

// --- the progress bar -----------------------------------------------------------------------

TEST(ProgressBarText, FitsTheWidthAndShowsTheCount) {
  using orvo_installer::utils::output::ProgressBar;
  const std::string desc = "   2 CV install DPU(s)";
  std::string half = ProgressBar::render(desc, 1, 2, 60, 5);
  // The width is counted in characters and not in bytes, because the bar may be drawn with
  // characters that take several bytes in UTF-8.
  EXPECT_EQ(orvo_installer::utils::core::utf8_length(half), 60u);
  EXPECT_THAT(half, StartsWith(desc + ":  50%|"));
  EXPECT_THAT(half, EndsWith("| 1/2 [00:05]"));
  // A total of 0 has no percentage, so the percentage and the bar are left out and there is no
  // division by zero.
  EXPECT_EQ(ProgressBar::render(desc, 0, 0, 60, 0), desc + ": 0/0 [00:00]");
  // The description alone has 22 characters and does not fit into 20. The bar is dropped, but the
  // text is not cut. The elapsed 75 s are shown as 01:15.
  EXPECT_EQ(ProgressBar::render(desc, 2, 2, 20, 75), desc + ": 100% 2/2 [01:15]");

  std::string drawn;
  orvo_test::FakeTools host;
  {
    // The two callbacks take the place of the terminal: one collects what is drawn, the other
    // reports a width of 50. Drawing is thus kept apart from ordinary lines, which go to the
    // normal output captured by the fake host.
    ProgressBar bar(2, desc, [&](std::string_view t) { drawn += t; }, [] { return 50; });
    bar.write("1/2 done: Device x is ready");
    bar.update();
  }
  EXPECT_EQ(host.printed(), "1/2 done: Device x is ready\n");  // the line, without bar drawing
  // Each drawing returns to the start of the line and clears it, so a shorter bar leaves no
  // remains of a longer one. The step of 1 out of 2 gives 50%.
  EXPECT_THAT(drawn, HasSubstr("\r\x1b[K" + desc + ":  50%|"));
  // The bar went out of scope above, and the newline it leaves behind lets later output start on a
  // fresh line.
  EXPECT_THAT(drawn, EndsWith("\n"));
}

}  // namespace
