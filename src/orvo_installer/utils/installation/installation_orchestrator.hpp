// The installation road after the read-only jobs.
//
// install_bundle_orchestration installs one bundle on every selected DPU at
// once: it empties each DPU's gatvo misc buffer, then runs per DPU an install
// worker (install_cvb: cvb-install as a child of its own session, watched and
// ended by process group), a misc monitor (verify_device: polls the misc
// buffer for the readiness text) and a configuration dump, under one
// supervisor with one time budget.  The three parties of a DPU talk only
// through the DPU's InstallProgress entry under the flow's one lock; the
// verdict is the record's dpu_ready alone.
//
// activation_only_orchestration activates pending firmware on every DPU at
// once (no install) and prints its report; verify_post_installation_versions
// re-reads, compares and reports the ready DPUs after an installation and
// gives the run's exit status.
//
// Every thread of these flows is named ("InstallThread-gatvo0", ...), catches
// everything and reports "Exception in thread <name>: <what>" on standard
// error; an error ends that thread alone.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "orvo_installer/utils/core/constants.hpp"

namespace orvo_installer::utils::device {
class CVDevice;
}

namespace orvo_installer::utils::installation {

using device::CVDevice;

// --- progress tables ---------------------------------------------------------

// One DPU's entry in an installation.  The flags only ever go from false to
// true during the flow; they are atomic so the supervisor may read them
// without the lock.  Every write, and every read-then-write, happens under
// the flow's lock; `reason` is read and written under the lock only.
struct InstallEntry {
  std::atomic<bool> install_done{false};
  std::atomic<bool> monitor_done{false};
  std::string reason;
  std::atomic<bool> ready_found_in_install_log{false};
  std::atomic<bool> ready_found_in_misc_log{false};
  // The worker's failure reason when its cvb-install run did not end with
  // status 0, set in its final update whatever `reason` holds by then (the
  // monitor may have written "Success" first); empty otherwise.
  std::string install_failure;
};

// The progress table of one installation, keyed by record identity.
using InstallProgress = std::map<const CVDevice*, InstallEntry>;

// One DPU's entry in an activation (read and written under the lock).
struct ActivationEntry {
  bool activation_done = false;
  bool success = false;
  std::string reason;
  std::string output;
};

// The progress table of one activation, keyed by record identity.
using ActivationProgress = std::map<const CVDevice*, ActivationEntry>;

// --- installation supervisor ----------------------------------------------------

// A DPU that came back ready although its cvb-install run failed or timed
// out (ready after the time-out's reset, through the misc buffer, or through
// the saved install log): nothing but a version check can tell whether its
// firmware was installed.
struct UnfinishedInstall {
  CVDevice* device = nullptr;
  std::string reason;  // the worker's failure reason
  bool operator==(const UnfinishedInstall&) const = default;
};

// How an installation ended.
struct InstallOutcome {
  bool all_devices_ready = false;
  std::vector<CVDevice*> devices_ready;  // in input order
  // The DPUs of devices_ready whose cvb-install run did not succeed, in
  // input order.
  std::vector<UnfinishedInstall> unfinished;
  bool operator==(const InstallOutcome&) const = default;
};

// Installs image_path on every DPU of cv_devices at once and waits until
// each is ready, failed, or the budget (TIME_FOR_DEVICE_TO_BOOT + 120 s) is
// over.  Returns whether every DPU is ready, the ready DPUs, and those of
// them whose cvb-install failed.  Prints a "done" line per ready DPU through
// the progress bar and, when some DPU is not ready, "Installation is over,
// r/t devices finished." and one line per such DPU with its reason.
InstallOutcome install_bundle_orchestration(const std::vector<CVDevice*>& cv_devices, const std::string& image_path,
                                            bool deferred = false, std::optional<int> activate = std::nullopt,
                                            bool runtime = false);

// Empties the DPU's misc buffer: CLEAR_ON_READ 1, two reads, CLEAR_ON_READ 0.
// Reports nothing.
void flash_gatvo_misc(CVDevice* cv_device);

// True when the DPU's saved cvb-install output log ("CV_<pci_>_cvb_install_output_*.log"
// in its log folder; the first that the directory listing gives) holds the
// expected readiness text.  Every failure gives false.
bool check_cvb_install_log_for_ready_status(CVDevice* cv_device, bool deferred = false, bool runtime = false,
                                            std::optional<int> activate = std::nullopt);

// --- install worker -----------------------------------------------------------

// The cvb-install argument vector of an installation (path, -v -b <bundle>
// -r <channel> [-c <cfg>] [--deferred] [--runtime] [-k] [-a <n>]).  Throws
// std::runtime_error for a DPU without a gatvo channel.
std::vector<std::string> build_cvb_install_argv(const CVDevice& cv_device, const std::string& cv_path, bool deferred,
                                                std::optional<int> activate, bool runtime, bool keep_log);

// The command line of an argument vector as it is logged (each argument
// shell-quoted, so ordinary arguments read as they are).
std::string command_line_text(const std::vector<std::string>& argv);

// Installs the bundle on one DPU and records the outcome in its entry.
// Returns true exactly when the cvb-install run ended with status 0.
bool install_cvb(CVDevice* cv_device, const std::string& cv_path, InstallProgress& progress, std::mutex& lock,
                 bool deferred = false, std::optional<int> activate = std::nullopt, bool runtime = false,
                 bool keep_log = false);

// --- interruptible install run ------------------------------------------------

// Runs argv (no shell) as the leader of a new session with standard output
// and standard error merged, collecting every line.  Ends the child's group
// when `timeout` seconds (scaled) are over (status 124, last line
// "[TIMEOUT: cvb-install process killed after <timeout> seconds]"), or when
// the DPU's ready_found_in_misc_log is seen set (looked at under the lock at
// least 5 s apart; status 0, last line "[SUCCESS: ...]").  Otherwise the
// child's own status (negated signal number when a signal ended it), and
// whatever it started that still runs or holds the pipe after the grace for
// the rest of the output is ended with its group; 1 with
// "Failed to start cvb-install process: <error>" when it cannot start.  The
// lookup of the DPU's entry throws std::out_of_range when it is missing.
std::pair<std::string, int> _run_interruptible_cvb_install(const std::vector<std::string>& argv, CVDevice* device,
                                                           InstallProgress& progress, std::mutex& lock, int timeout);

// Ends every running cvb-install process whose arguments name the channel
// `gatvo` exactly (kill -9), never this process or one whose arguments name
// this tool's main program.
void kill_cvb_install(const std::string& gatvo);

// --- readiness monitor ----------------------------------------------------------

// The readiness text for the mode: "Live Patch NIC Firmware reset done"
// (deferred or runtime, activate 1), "Runtime upgrade finished" (deferred or
// runtime otherwise), "DPU is ready" (DPU mode), else "In Enhanced NIC mode".
std::string _get_expected_status(const CVDevice& cv_device, bool deferred = false, bool runtime = false,
                                 std::optional<int> activate = std::nullopt);

// The number of misc polls of a watch of TIMEOUT nominal seconds: TIMEOUT /
// 0.25 at normal speed; under a time scale no more than fit into the scaled
// budget at the scaled poll interval; none below 0.25 s.
long long monitor_poll_count(double TIMEOUT);

// Watches the DPU's misc buffer for the readiness text (see the install flow
// above); sets dpu_ready when it sees it and, with a progress table and a
// lock, keeps the DPU's entry up to date.  Saves the watch as the log
// "CV_<pci_>_cat_gatvo_misc_cmd" with its status line.  Under a reduced time
// scale the watch also ends by its time-out once the scaled TIMEOUT has
// passed, since the misc reads then cost much beside the scaled interval.
void verify_device(CVDevice* cv_device, InstallProgress* progress = nullptr, std::mutex* lock = nullptr,
                   double TIMEOUT = core::TIME_FOR_DEVICE_TO_BOOT, bool deferred = false, bool runtime = false,
                   std::optional<int> activate = std::nullopt);

// --- activation-only flow -------------------------------------------------------

// Activates the pending firmware of every DPU at once and prints the report.
// Returns (every DPU activated, the activated DPUs in input order).
std::pair<bool, std::vector<CVDevice*>> activation_only_orchestration(const std::vector<CVDevice*>& cv_devices);

// One DPU's activation ("cvb-install -v -a 1 -r <channel>", 180 s); records
// its outcome in its entry and returns the success flag.
bool activate_device(CVDevice* cv_device, ActivationProgress& progress, std::mutex& lock);

// (success, reason) of an activation's output.
std::pair<bool, std::string> _analyze_activation_output(const std::string& activation_output);

// The "FIRMWARE ACTIVATION RESULTS" report.
void display_activation_results(const std::vector<CVDevice*>& cv_devices, const ActivationProgress& progress);

// --- post-installation verification ---------------------------------------------

// Reports the ready generation-2 DPUs, re-reads and compares the ready
// generation-3 DPUs, prints the verification tables, the summary and the
// reset recommendation, writes the upgrade-results document, and returns the
// exit status of the comparison (failed installations count as failures).
int verify_post_installation_versions(const std::vector<CVDevice*>& cv_devices,
                                      const std::optional<std::string>& export_dir = std::nullopt,
                                      bool runtime = false, bool deferred = false);

}  // namespace orvo_installer::utils::installation
