// Signals on the simulated host: an interrupt (SIGINT, SIGTERM, SIGQUIT)
// while the flow is about to start its next command leaves nothing running
// and starts nothing more; it ends promptly also while standard output is a
// full pipe nobody reads.  A hang-up, or a terminal that goes away, lets an
// installation finish with its transcript whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"
#include "support/host_signals.hpp"

namespace orvo_e2e {
namespace {

using orvo_sim::SimHost;
using Clock = std::chrono::steady_clock;

// A command the test itself runs right before it sends the signal: its
// journal time stands for the moment of the signal.
const char* const MARK_COMMAND = "kvtprivhost -d SIGNAL-MARK q >/dev/null 2>&1; ";

// The commands of the run that the simulator saw start after the mark.
std::vector<std::string> started_after_mark(const SimHost& host) {
  double mark = -1;
  std::vector<std::string> later;
  for (const auto& c : host.commands()) {
    if (c.args() == "-d SIGNAL-MARK q") {
      mark = c.raw.value("t", 0.0);
      continue;
    }
    if (mark >= 0 && c.raw.value("t", 0.0) > mark) later.push_back(c.argv[0] + " " + c.args());
  }
  if (mark < 0) later.push_back("<no mark in the journal>");
  return later;
}

TEST(Signals, InterruptWhileTheFlowIsAboutToStartItsNextCommandStartsNothingAndLeavesNothing) {
  struct Flow {
    const char* title;
    const char* scenario;
    std::string args;    // the tool's; "-b <path>" names a bundle below the root
    const char* ready;   // a journal text that occurs `times` times once the flow waits
    int times;
  };
  // Every delayed call hangs for 30 s (scaled), far beyond the test.
  const Flow flows[] = {
      {"image reactivation on the first of two DPUs",
       "bundles: [{file: cv-bundle.cvb}]\n"
       "dpus:\n"
       "  - {generation: 3, firmware: {pending: {nic: \"32.45.1020\"}}}\n"
       "  - {generation: 3, firmware: {pending: {nic: \"32.45.1020\"}}}\n"
       "faults:\n"
       "  - {command: pryle, match: \"0000:03:00.0 ir\", delay: 3000}\n",
       "-b bundles/cv-bundle.cvb", "\"ir\"", 1},
      {"register query during discovery",
       "dpus: [{generation: 3}, {generation: 3}]\n"
       "faults:\n"
       "  - {command: kvtreg, match: \"--reg_name MISOC --get --index type=0,query_pending=0\", delay: 3000}\n",
       "--show-running-fw", "type=0,query_pending=0", 2},
  };
  const std::pair<const char*, const char*> signals[] = {
      {"INT", "KeyboardInterrupt"}, {"TERM", "Terminated by signal SIGTERM"}, {"QUIT", "Terminated by signal SIGQUIT"}};
  for (const auto& flow : flows) {
    for (const auto& [sig, trace] : signals) {
      SCOPED_TRACE(std::string(flow.title) + ", SIG" + sig);
      SimHost host(flow.scenario);
      std::string args = flow.args;
      if (args.rfind("-b ", 0) == 0) args = "-b " + host.path(args.substr(3));
      const std::string ready = "[ \"$(grep -c -- '" + std::string(flow.ready) + "' " +
                                host.path(".sim/journal.jsonl") + ")\" -ge " + std::to_string(flow.times) + " ]";
      Interrupted r = interrupt_run(host, args, sig, "/dev/null", ready, "", MARK_COMMAND);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_FALSE(r.lock_left);
      EXPECT_EQ(r.processes, "") << "left running";
      EXPECT_EQ(started_after_mark(host), std::vector<std::string>{});
      EXPECT_TRUE(has(r.out, trace)) << r.out;
    }
  }
}

// Standard output is a pipe of one page (a FIFO the test holds open and
// never reads) that the run fills; the script waits until a thread of the
// tool has been inside a write to descriptor 1 for a moment.  SIGINT still
// ends the run at once.
TEST(Signals, InterruptWhileStandardOutputIsAFullPipeEndsAtOnce) {
  SimHost host("dpus: [{generation: 3}, {generation: 3}, {generation: 3}, {generation: 3}]\n");
  const std::string fifo = host.path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GT(::fcntl(held, F_SETPIPE_SZ, 4096), 0);
  const std::string script =
      "R=" + host.root() + "\n" +
      started_with_signals() + "\"" + orvo_sim::orvo_installer_binary() +
      "\" --show-running-fw </dev/null >\"$R/out.fifo\" 2>\"$R/err\" &\n"
      "p=$!\n"
      "blocked() { grep -qsE '^(1|64) 0x1 ' /proc/$p/task/*/syscall; }\n"
      "i=0; until { blocked && sleep 0.3 && blocked; } || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "blocked && echo yes > \"$R/blocked\"\n"
      "s=$(date +%s%N); kill -INT $p; wait $p; echo $? > \"$R/status\"; e=$(date +%s%N)\n"
      "echo $(( (e - s) / 1000000 )) > \"$R/elapsed_ms\"\n"
      "sleep 0.3; ls \"$R/tmp\" | grep -c upgrade_cv.lock > \"$R/lock\"\n"
      "ps -eo pid=,stat=,comm= > \"$R/left.txt\"\n";
  const orvo_sim::RunResult r = host.sh(script, 30);
  ::close(held);
  ASSERT_FALSE(r.timed_out) << "the run did not end after SIGINT";
  ASSERT_EQ(host.read_file("blocked"), "yes\n") << "the run never blocked on its output";
  EXPECT_EQ(host.read_file("status"), "1\n");
  EXPECT_LT(std::stoi(host.read_file("elapsed_ms").value_or("99999")), 4000);
  EXPECT_EQ(host.read_file("lock"), "0\n");
  EXPECT_EQ(left_running(host.read_file("left.txt").value_or("")), "");
  EXPECT_EQ(host.read_file("err"), "KeyboardInterrupt\n");
}

const char* const INSTALL_HOST = "bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}, {generation: 3}]\n";

std::string transcript(const SimHost& host) {
  return host.read_file(run_dir(host) + "/CV_Upgrade.log").value_or("<no transcript>");
}

void expect_whole_summary(const std::string& text) {
  EXPECT_TRUE(has(text, "UPGRADE SUMMARY REPORT\n")) << text;
  EXPECT_TRUE(has(text, "[V] Upgrade Successful: 2\n")) << text;
  EXPECT_TRUE(has(text, "The following devices passed upgrade successfully:\n")) << text;
}

// SIGHUP while cvb-install runs: noted, and the installation goes on to its
// own end.
TEST(Signals, HangUpDuringAnInstallationLetsItFinish) {
  SimHost host(INSTALL_HOST);
  const std::string ready =
      "[ \"$(grep -c '\"install\"' " + host.path(".sim/journal.jsonl") + ")\" -ge 2 ]";
  Interrupted r = interrupt_run(host, "-b " + host.path("bundles/cv-bundle.cvb"), "HUP", "/dev/null", ready);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(r.lock_left);
  EXPECT_EQ(r.processes, "") << "left running";
  expect_whole_summary(r.out);
  expect_whole_summary(transcript(host));
}

// Standard output and error are a pseudo-terminal, the controlling terminal
// of the tool's session, whose master goes away in the middle of the run:
// the tool gets SIGHUP and its writes fail from then on.
TEST(Signals, TerminalThatGoesAwayLeavesTheRunAndItsTranscriptWhole) {
  SimHost host(INSTALL_HOST);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // The script makes the terminal the controlling terminal of the tool's own
  // session, with standard output and error on it.
  const std::string script =
      "R=\"$ORVO_INSTALLER_ROOT\"\n"
      "setsid -w -c sh -c 'exec \"$1\" -b \"$2\" </dev/null' sh \"$1\" \"$R/bundles/cv-bundle.cvb\" "
      "<\"$2\" >\"$2\" 2>&1\n"
      "echo $? > \"$R/status\"\n"
      "sleep 0.3; ls \"$R/tmp\" | grep -c upgrade_cv.lock > \"$R/lock\"\n"
      "ps -eo pid=,stat=,comm= > \"$R/left.txt\"\n";
  orvo_sim::RunResult r;
  std::thread run([&] { r = host.exec({"/bin/sh", "-c", script, "sh", orvo_sim::orvo_installer_binary(), slave}, "", 120); });
  // Read the terminal until the run has shown what it will install, then
  // close it.
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!has(seen, "The following DPUs are about to be upgrade") && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  run.join();
  ASSERT_TRUE(has(seen, "The following DPUs are about to be upgrade")) << seen;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(host.read_file("status"), "0\n");
  EXPECT_EQ(host.read_file("lock"), "0\n");
  EXPECT_EQ(left_running(host.read_file("left.txt").value_or("")), "");
  const std::string text = transcript(host);
  EXPECT_TRUE(has(text, "The following DPUs are about to be upgrade")) << text;
  expect_whole_summary(text);
}

}  // namespace
}  // namespace orvo_e2e
