// End-to-end: signal dispositions inherited from whoever started the tool
// (they survive exec) neither hide a failure nor change how an interrupt
// ends the run.  A SIGCHLD left ignored would let the kernel reap every child
// before its status is read; SIGINT, SIGTERM or SIGQUIT left ignored (a
// script's background job, nohup) stay ignored, and the others still end the
// run as ever.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"
#include "support/host_signals.hpp"
#include "support/run_tool.hpp"

namespace orvo_e2e {
namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;

// Runs the tool inside the host, started with the signals of `ignored`
// (comma-separated names without "SIG") ignored.
RunResult run_ignoring(SimHost& host, const std::string& ignored, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {with_signals_path(), "--ignore", ignored, "--", orvo_sim::orvo_installer_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return host.exec(argv, "", 300);
}

// The SigIgn mask of a program started through the launcher, from its own
// /proc/self/status.
unsigned long long ignored_mask(SimHost& host, const std::string& ignored) {
  const RunResult r = host.exec({with_signals_path(), "--ignore", ignored, "--", "grep", "^SigIgn:", "/proc/self/status"});
  if (r.status != 0 || r.out.rfind("SigIgn:", 0) != 0) return 0;
  return std::stoull(r.out.substr(7), nullptr, 16);
}

TEST(InheritedSigchld, IgnoredAtStartAFailingCommandIsStillReportedAsFailed) {
  {
    SimHost host("dpus: [{generation: 3}]\n");
    ASSERT_NE(ignored_mask(host, "CHLD") & (1ULL << (SIGCHLD - 1)), 0u) << "the launcher does not ignore SIGCHLD";
  }
  struct Case {
    const char* title;
    std::string scenario;
    bool install;  // -b with the scenario's bundle, else --show-running-fw
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"lspci fails",
       "dpus: [{generation: 3}]\n"
       "faults:\n"
       "  - {command: lspci, match: \"-D -nn\", status: 1, output: \"pcilib: Cannot open /proc/bus/pci\\n\"}\n",
       false,
       {"ERROR: Failed to run lspci command: pcilib: Cannot open /proc/bus/pci\n",
        "ERROR: Could not find any CV devices on the host via the lspci command.\n"}},
      {"cvb-install exits with 3",
       "bundles: [{file: cv-bundle.cvb}]\n"
       "dpus:\n"
       "  - {generation: 3, pci: \"0000:03:00.0\", never_ready: true}\n"
       "  - {generation: 3, pci: \"0000:04:00.0\"}\n"
       "faults:\n"
       "  - {command: cvb-install, match: \"-r gatvo0\", status: 3, effect: false,"
       " output: \"ERROR: flash write failed\\n\"}\n",
       true,
       {"\nInstallation is over, 1/2 devices finished.\n"
        "Device 0000:03:00.0 did not finish successfully: CVB installation failed with return code 3\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(c.scenario);
    const std::vector<std::string> args =
        c.install ? std::vector<std::string>{"-b", host.path("bundles/cv-bundle.cvb")}
                  : std::vector<std::string>{"--show-running-fw"};
    const RunResult r = run_ignoring(host, "CHLD", args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const auto& text : c.expected) EXPECT_TRUE(has(r.out, text)) << text << "\n---\n" << r.out;
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

// The signal comes while cvb-install runs on both DPUs.
TEST(InheritedInterrupts, AnInterruptIgnoredAtStartChangesNothingWhileTheOthersStillEndTheRun) {
  struct Case {
    const char* ignored;
    const char* sent;
    int status;
    const char* trace;  // the interrupt's line, when it ends the run
  };
  const Case cases[] = {
      {"INT", "INT", 0, nullptr},
      {"QUIT", "QUIT", 0, nullptr},
      {"TERM", "TERM", 0, nullptr},
      {"INT", "TERM", 1, "Terminated by signal SIGTERM\n"},
      {"INT,QUIT", "TERM", 1, "Terminated by signal SIGTERM\n"},
      {"TERM", "INT", 1, "KeyboardInterrupt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ignored ") + c.ignored + ", sent " + c.sent);
    SimHost host(
        "bundles: [{file: cv-bundle.cvb}]\n"
        "defaults: {ready_after: 200}\n"
        "dpus: [{generation: 3}, {generation: 3}]\n");
    const std::string ready = "[ \"$(grep -c '\"install\"' " + host.path(".sim/journal.jsonl") + ")\" -ge 2 ]";
    const std::string count_installs = "ps -eo comm= | grep -c '^cvb-install' > " + host.path("during") + "; ";
    const Interrupted r = interrupt_run(host, "-b " + host.path("bundles/cv-bundle.cvb"), c.sent, "/dev/null", ready,
                                        "", count_installs, c.ignored);
    EXPECT_GE(std::stoi(host.read_file("during").value_or("0")), 2) << "cvb-install was not running at the signal";
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_FALSE(r.lock_left);
    EXPECT_EQ(r.processes, "") << "left running";
    if (c.trace) {
      EXPECT_TRUE(has(r.out, c.trace)) << r.out;
      EXPECT_FALSE(has(r.out, "Installation completed successfully")) << r.out;
    } else {
      EXPECT_TRUE(has(r.out, "[V] Upgrade Successful: 2\n")) << r.out;
      EXPECT_FALSE(has(r.out, "KeyboardInterrupt")) << r.out;
      EXPECT_FALSE(has(r.out, "Terminated by signal")) << r.out;
    }
  }
}

}  // namespace
}  // namespace orvo_e2e
