// End-to-end checks of how an installation ends when nothing verifies it: a
// DPU whose cvb-install timed out or failed but that came back up is named on
// an ERROR line of its own, left out of the success line, and fails the run;
// with target versions the verification alone decides; when no DPU
// installed cleanly, nothing speaks of a successful installation.  And a misc buffer
// far larger than usual is saved whole in the watch's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_text.hpp"
#include "sim_host.hpp"

namespace {

using orvo_e2e::count;
using orvo_e2e::has;
using orvo_e2e::run_file;
using orvo_sim::SimHost;

const std::string NO_TARGET_VERSIONS = "bundles: [{file: cv-bundle.cvb, omit: [info-v0]}]\n";

const std::string NOT_VERIFIED =
    "However, the provided bundle does not contain the required 'info-v0' component needed for firmware version "
    "validation.\n"
    "The installation was successful, but post-installation verification cannot be performed.\n"
    "Make sure to verify the devices manually.\n";

// The same when no DPU installed cleanly: nothing speaks of a success.
const std::string NOTHING_INSTALLED_NOT_VERIFIED =
    "However, the provided bundle does not contain the required 'info-v0' component needed for firmware version "
    "validation.\n"
    "Make sure to verify the devices manually.\n";

std::string unfinished(const std::string& pci, const std::string& reason) {
  return "ERROR: Installation on device " + pci + " did not finish: " + reason +
         ". The DPU is up again, but its firmware cannot be verified.\n";
}

std::vector<std::string> resets(const SimHost& host) {
  std::vector<std::string> found;
  for (const auto& w : host.misc_writes()) {
    if (has(w.data, "SW_RESET")) found.push_back(w.channel);
  }
  return found;
}

TEST(UnverifiedInstall, TimedOutInstallWhoseDpuCameBackAfterTheResetIsNoSuccess) {
  // gatvo0's cvb-install hangs past its budget without changing anything and
  // without printing the readiness text; the reset after the time-out brings
  // the DPU back.  gatvo1 installs normally.
  SimHost host(NO_TARGET_VERSIONS + R"(
dpus:
  - {generation: 3, pci: "0000:03:00.0"}
  - {generation: 3, pci: "0000:04:00.0"}
faults:
  - {command: cvb-install, match: "-r gatvo0", output: "pushing the bundle\n", hang: true, effect: false}
)");
  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\n\n" + unfinished("0000:03:00.0", "CVB installation command timed out") +
                             "\nInstallation completed successfully on device(s): 0000:04:00.0\n" + NOT_VERIFIED))
      << r.out;
  EXPECT_EQ(count(r.out, "Installation completed successfully"), 1) << r.out;
  EXPECT_FALSE(has(r.out, "Installation is over")) << r.out;  // both DPUs are up
  EXPECT_FALSE(has(r.out, "Process is terminating")) << r.out;
  EXPECT_TRUE(has(run_file(host, "CV_0000_03_00.0_cvb_install_output_"),
                  "[TIMEOUT: cvb-install process killed after 2700 seconds]"));
  EXPECT_EQ(resets(host), std::vector<std::string>{"gatvo0"});
}

// The only DPU did not install cleanly (its cvb-install timed out, or failed
// with status 2 while its output showed the DPU ready) and came back up:
// without target versions nothing speaks of a successful installation.
TEST(UnverifiedInstall, OnlyDpuThatDidNotInstallCleanlyGivesNoSuccessLine) {
  struct Case {
    const char* fault;
    const char* reason;
    std::vector<std::string> resets;  // channels the worker reset after its failure
  };
  const Case cases[] = {
      {R"({command: cvb-install, match: "-r gatvo0", output: "pushing the bundle\n", hang: true, effect: false})",
       "CVB installation command timed out", {"gatvo0"}},
      {R"({command: cvb-install, match: "-r gatvo0", status: 2, effect: false,
     output: "pushing\n INFO[MISC]: DPU is ready\nERROR: post step failed\n"})",
       "CVB installation failed with return code 2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SimHost host(NO_TARGET_VERSIONS + "dpus: [{generation: 3, pci: \"0000:03:00.0\"}]\nfaults:\n  - " + c.fault + "\n");
    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\n\n" + unfinished("0000:03:00.0", c.reason) + NOTHING_INSTALLED_NOT_VERIFIED)) << r.out;
    EXPECT_FALSE(has(r.out, "Installation completed successfully")) << r.out;
    EXPECT_FALSE(has(r.out, "The installation was successful")) << r.out;
    EXPECT_FALSE(has(r.out, "Process is terminating")) << r.out;
    EXPECT_EQ(resets(host), c.resets);
  }
}

TEST(UnverifiedInstall, FailedInstallWhoseDpuBecameReadyIsNoSuccessUnlessVerified) {
  // cvb-install ends with status 2 and installs nothing, but its saved
  // output shows the DPU ready, so the DPU counts as ready; with target
  // versions the verification finds the old versions.
  SimHost host(R"(
bundles: [{file: cv-bundle.cvb}]
dpus: [{generation: 3, pci: "0000:03:00.0"}]
faults:
  - {command: cvb-install, match: "-r gatvo0", status: 2, effect: false,
     output: "pushing\n INFO[MISC]: DPU is ready\nERROR: post step failed\n"}
)");
  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nVerification for device: 0000:03:00.0 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[X]  - Mismatch: 1\n")) << r.out;
  EXPECT_FALSE(has(r.out, "did not finish")) << r.out;
  EXPECT_FALSE(has(r.out, "Installation completed successfully")) << r.out;
}

TEST(MiscLog, AFloodedMiscBufferIsSavedWhole) {
  // 4 MiB of distinct lines (65536 of them) ahead of the boot's own lines.
  SimHost host(R"(
bundles: [{file: cv-bundle.cvb}]
dpus: [{generation: 3, pci: "0000:03:00.0", misc_flood: 4194304}]
)");
  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = run_file(host, "CV_0000_03_00.0_cat_gatvo_misc_cmd_");
  EXPECT_EQ(count(log, "INFO[TRACE]: flood line "), 65536);
  EXPECT_TRUE(has(log, "\n INFO[TRACE]: flood line 000000065535 ....")) << log.substr(log.size() - 2000);
  EXPECT_TRUE(has(log, " INFO[MISC]: DPU is ready\n\n[")) << log.substr(log.size() - 2000);
  EXPECT_EQ(log.back(), ']');
}

}  // namespace
