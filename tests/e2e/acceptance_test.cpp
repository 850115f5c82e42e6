// End-to-end acceptance checks of what an operator relies on: --compare
// never installs, activates, reactivates or resets anything, also on a DPU
// whose burned firmware waits for activation; an interrupt at the y/N prompt
// or during a hung command ends the run with status 1, the lock released and
// no child left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_host.hpp"
#include "support/host_signals.hpp"

namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;
using orvo_e2e::Interrupted;
using orvo_e2e::interrupt_run;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Commands that change a DPU's firmware state: an installation, an
// activation, or the reactivation of a burned image.
std::vector<std::string> changing_commands(const SimHost& host) {
  std::vector<std::string> found;
  for (const auto& c : host.commands("cvb-install")) {
    if (c.args() != "--help") found.push_back("cvb-install " + c.args());
  }
  for (const auto& c : host.commands("pryle")) {
    if (!c.argv.empty() && c.argv.back() == "ir") found.push_back("pryle " + c.args());
  }
  for (const auto& w : host.journal()) {
    if (w.kind == "misc_write" && has(w.data, "SW_RESET")) found.push_back("SW_RESET on " + w.channel);
  }
  return found;
}

std::vector<std::string> files_with_prefix(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& n : names) {
    if (n.rfind(prefix, 0) == 0) found.push_back(n);
  }
  return found;
}

// Two generation-3 DPUs, the second with a burned NIC firmware that is not
// the running one (the firmware-state check of an installation would
// reactivate it).
const char* PENDING_HOST = R"(
dpus:
  - {generation: 3, serial_number: SN-CMP-A}
  - {generation: 3, serial_number: SN-CMP-B, firmware: {pending: {nic: "32.45.1020"}}}
)";

TEST(ReadOnlyBundleJobs, CompareReportsTheMismatchAndChangesNoDpu) {
  SimHost host(PENDING_HOST);
  const std::string bundle = host.make_bundle("cv-bundle-3.2.0-14_25.10-prod.cvb");
  RunResult r = host.run({"-b", bundle, "--compare"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "\nFirmware Version Comparison:\n")) << r.out;
  EXPECT_FALSE(has(r.out, "The following DPUs are about to be upgrade:")) << r.out;
  EXPECT_FALSE(has(r.out, "\nBundle install of ")) << r.out;
  EXPECT_EQ(changing_commands(host), std::vector<std::string>{});
  EXPECT_EQ(files_with_prefix(host.log_files(), "firmware_comparison_").size(), 1u);
}

TEST(Interrupts, SigintAtThePromptEndsWithStatus1AndReleasesTheLock) {
  SimHost host(R"(dpus: [{generation: 3}, {generation: 2}])");
  // A writer that never writes keeps the prompt waiting.
  const std::string fifo = host.path("answer");
  Interrupted r = interrupt_run(host, "--show-running-fw", "INT", fifo,
                                "grep -q 'Continue with the available devices' " + host.path("tool.out"),
                                "mkfifo " + fifo + "; (sleep 60 > " + fifo + ") & ");
  EXPECT_TRUE(has(r.out, "Continue with the available devices? (y/N): ")) << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(r.lock_left);
}

TEST(Interrupts, SigtermDuringAHungCommandLeavesNoChildBehind) {
  SimHost host(R"(
dpus: [{generation: 3}]
faults:
  - {command: lspci, match: "-D -nn", delay: 300, ignore_sigterm: true, grandchild: true}
)");
  Interrupted r = interrupt_run(host, "--show-running-fw", "TERM", "/dev/null", "ps -eo comm= | grep -q '^lspci$'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(r.lock_left);
  EXPECT_EQ(r.processes, "") << "left running: " << r.processes;
}

}  // namespace
