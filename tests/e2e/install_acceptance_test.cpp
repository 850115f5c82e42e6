// End-to-end acceptance checks of the installation road as an operator meets
// it: every way a DPU can come back ready (misc buffer, cvb-install's own
// output, the saved install log after a failing run) and every way it can
// fail is counted and named; a cvb-install that hangs and ignores SIGTERM is
// closed by its budget with nothing left running and its DPU reset; a
// grandchild of a finished cvb-install is not left behind; a DPU that never
// becomes ready is reported by the readiness monitor's own time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_text.hpp"
#include "sim_host.hpp"

namespace {

using orvo_e2e::has;
using orvo_e2e::run_file;
using orvo_e2e::run_files_named;
using orvo_sim::RunResult;
using orvo_sim::SimHost;

const std::string BUNDLE = "cv-bundle-3.2.0-14_25.10-prod.cvb";

// Runs the tool inside the host, then lists the processes left in the host's
// PID namespace (apart from the listing's own shell tools). The tool's
// output goes to tool.out below the root.
struct Leftovers {
  int status = -1;
  std::string processes;
  std::string out;
};

Leftovers run_and_list(SimHost& host, const std::vector<std::string>& args) {
  std::string line = "\"" + orvo_sim::orvo_installer_binary() + "\"";
  for (const auto& a : args) line += " '" + a + "'";
  const std::string script = line + " < /dev/null > " + host.path("tool.out") +
                             " 2>&1; echo \"status=$?\"; sleep 0.3; "
                             "ps -eo comm= | grep -v -e '^ps$' -e '^sh$' -e '^grep$' -e '^sleep$' -e '^sort$' "
                             "-e '^tr$' | sort | tr '\\n' ' '; echo";
  RunResult r = host.sh(script, 120);
  Leftovers result;
  const auto at = r.out.find("status=");
  if (at != std::string::npos) result.status = std::stoi(r.out.substr(at + 7));
  const auto nl = r.out.find('\n', at);
  if (nl != std::string::npos) result.processes = r.out.substr(nl + 1);
  while (!result.processes.empty() && (result.processes.back() == '\n' || result.processes.back() == ' '))
    result.processes.pop_back();
  result.out = host.read_file("tool.out").value_or("");
  return result;
}

// The status line (last line) of the one misc-watch log of a DPU.
std::string misc_watch_status(const SimHost& host, const std::string& pci_) {
  std::string text = run_file(host, "CV_" + pci_ + "_cat_gatvo_misc_cmd_");
  const auto last = text.rfind('\n');
  return last == std::string::npos ? text : text.substr(last + 1);
}

TEST(InstallOutcome, EveryWayOfBecomingReadyIsCountedAndEveryFailureIsNamed) {
  // gatvo0: readiness only in cvb-install's output; gatvo1: never ready in
  // the misc buffer, cvb-install fails but its output holds "DPU is ready"
  // (the saved log decides); gatvo2: cvb-install fails; gatvo3: NIC mode,
  // readiness in the misc buffer.
  SimHost host(R"(
dpus:
  - {generation: 3, pci: "0000:03:00.0", ready_only_in_install_log: true}
  - {generation: 3, pci: "0000:04:00.0", never_ready: true}
  - {generation: 3, pci: "0000:05:00.0"}
  - {generation: 3, pci: "0000:06:00.0", mode: NIC}
faults:
  - {command: cvb-install, match: "-r gatvo1", status: 3, output: "pushing\n INFO[MISC]: DPU is ready\nERROR: post step failed\n"}
  - {command: cvb-install, match: "-r gatvo2", status: 2, output: "ERROR: flash write failed\n"}
)");
  const std::string bundle = host.make_bundle(BUNDLE);
  RunResult r = host.run({"-b", bundle});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "\nInstallation is over, 3/4 devices finished.\n"
                         "Device 0000:05:00.0 did not finish successfully: CVB installation failed with return code 2\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "done: Device 0000:05:00.0")) << r.out;
  EXPECT_TRUE(has(r.out, "[X]  - Installation Failed: 1\n")) << r.out;
  EXPECT_TRUE(has(r.out, ". 0000:05:00.0 (PSID: CV_0000000035) - Installation error\n")) << r.out;
  for (const auto& pci : {"0000:03:00.0", "0000:04:00.0", "0000:06:00.0"}) {
    EXPECT_TRUE(has(r.out, std::string("\nVerification for device: ") + pci + " ")) << pci << "\n" << r.out;
  }

  struct Watch {
    const char* pci_;
    const char* status_line;
  };
  const Watch watches[] = {
      {"0000_03_00.0", "[EARLY TERMINATION: Ready status confirmed in install log]"},
      {"0000_04_00.0", "[EARLY TERMINATION: Install failed - CVB installation failed with return code 3]"},
      {"0000_05_00.0", "[EARLY TERMINATION: Install failed - CVB installation failed with return code 2]"},
      {"0000_06_00.0", "[SUCCESS: Expected status found]"},
  };
  for (const auto& w : watches) {
    EXPECT_EQ(misc_watch_status(host, w.pci_), w.status_line) << w.pci_;
    EXPECT_EQ(run_files_named(host, std::string("CV_") + w.pci_ + "_cvb_install_output_").size(), 1u) << w.pci_;
  }
}

TEST(InstallOutcome, HangingCvbInstallIsClosedByItsBudgetWithNothingLeftRunning) {
  SimHost host(R"(
dpus:
  - {generation: 3, pci: "0000:03:00.0", never_ready: true}
  - {generation: 3, pci: "0000:04:00.0"}
faults:
  - {command: cvb-install, match: "-r gatvo0", hang: true, ignore_sigterm: true, grandchild: true, effect: false}
)");
  const std::string bundle = host.make_bundle(BUNDLE);
  Leftovers r = run_and_list(host, {"-b", bundle});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.processes, "") << "left running: " << r.processes;
  EXPECT_TRUE(has(r.out, "\nInstallation is over, 1/2 devices finished.\nDevice 0000:03:00.0 did not finish successfully: "))
      << r.out;
  EXPECT_TRUE(has(r.out, "1/2 done: Device 0000:04:00.0 is ready\n")) << r.out;
  const std::string log = run_file(host, "CV_0000_03_00.0_cvb_install_output_");
  EXPECT_TRUE(has(log, "Installation finished\n[TIMEOUT: cvb-install process killed after 2700 seconds]")) << log;
  // Within the budget the worker still resets the timed-out DPU, and only it.
  std::vector<std::string> resets;
  for (const auto& w : host.misc_writes()) {
    if (has(w.data, "SW_RESET")) resets.push_back(w.channel + ": " + w.data);
  }
  EXPECT_EQ(resets, std::vector<std::string>{"gatvo0: SW_RESET 1\n"});
}

TEST(InstallOutcome, GrandchildOfAFinishedCvbInstallIsNotLeftRunning) {
  SimHost host(R"(
dpus: [{generation: 3, pci: "0000:03:00.0"}]
faults:
  - {command: cvb-install, match: "-r gatvo0", grandchild: 3000}
)");
  const std::string bundle = host.make_bundle(BUNDLE);
  Leftovers r = run_and_list(host, {"-b", bundle});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.processes, "") << "left running: " << r.processes;
  // Everything the child printed is kept.
  EXPECT_TRUE(has(run_file(host, "CV_0000_03_00.0_cvb_install_output_"), "DPU is ready\nInstallation finished")) << r.out;
}

TEST(InstallOutcome, NeverReadyDpuIsReportedByTheMonitorsOwnTimeout) {
  // The monitor polls for TIME_FOR_DEVICE_TO_BOOT, the budget is that plus
  // 120 s: the monitor's own time-out comes first.
  SimHost host(R"(
dpus: [{generation: 3, pci: "0000:03:00.0", never_ready: true}]
)");
  const std::string bundle = host.make_bundle(BUNDLE);
  RunResult r = host.run({"-b", bundle});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "Device 0000:03:00.0 did not finish successfully: Device verification timed out - DPU did not "
                         "become ready\n"))
      << r.out;
  EXPECT_EQ(misc_watch_status(host, "0000_03_00.0"),
            "[TIMEOUT: Device verification timed out after 2700s - expected status 'DPU is ready' not found]");
}

}  // namespace
