// cv_utils: the command-output log files, the exit routine with its
// diagnostic dump, and DPU discovery and the gatvo channel helpers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/device/register_access.hpp"

namespace orvo_installer::utils::device {
class CVDevice;
}

namespace orvo_installer::utils {

// --- command-output logs and the exit routine --------------------------------

// Saves one command's line and output as "<filename>_<%Y%m%d_%H%M%S>.log"
// holding "Command: <cmd>\n\n<content>": in get_log_dir(), or, with a DPU, in
// its sub-directory "CV_<pci address with ':' -> '_'>_logs" there (created
// with its parents).  A file that cannot be opened or written is reported as
// "ERROR: Failed to write the output of the '<cmd>' command to '<filename>':
// <reason>" and the call returns normally.  Only a DPU sub-directory that
// cannot be created is passed to the caller, as std::system_error.
void write_to_file(const std::string& filename, const std::string& cmd, const std::string& content,
                   const device::CVDevice* device = nullptr);
// The same, with the content given as consecutive pieces (a large log is
// written without being joined first).
void write_to_file(const std::string& filename, const std::string& cmd, const std::vector<std::string_view>& content,
                   const device::CVDevice* device = nullptr);

// Takes one "hqtdump <hqt_address>" of the DPU and saves it in the DPU's log
// sub-directory as "CV_<pci_>_hqtdump_output"; without an hqt address prints
// "No HQT address available for device <pci address>".
void hqtdump_device(const device::CVDevice& device);

// Ends the run with exit_code (core::exit_request).  For a non-zero code it
// first prints "ERROR: Process is terminating with exit code <code>!" and,
// when DPUs are given, "INFO: Running hqtdump on devices, this may take few
// minutes" and dumps each in list order.
[[noreturn]] void cleanup_and_exit(int exit_code);
[[noreturn]] void cleanup_and_exit(int exit_code, const std::vector<device::CVDevice*>& devices);
[[noreturn]] void cleanup_and_exit(int exit_code, const std::vector<std::unique_ptr<device::CVDevice>>& devices);

// --- discovery -------------------------------------------------------------

// One record per DPU of the "lspci -D -nn" text (DeviceDiscovery.parse_cv_devices).
std::vector<std::unique_ptr<device::CVDevice>> parse_cv_devices(std::string_view lspci_output);

// Finds the host's DPUs and fills every record at the same time, one worker
// per DPU, with one retry of a DPU whose set-up failed.  Starts the tool
// suite, runs and logs "lspci -D -nn" ("lspci_cmd_output"), builds the PCI to
// hqt map.  Returns the records in listing order; empty when lspci fails or
// lists no DPU.  All workers have ended when it returns.
std::vector<std::unique_ptr<device::CVDevice>> get_cv_devices_in_parallel();

// --- gatvo channels ----------------------------------------------------------

// PCI address (as the misc file's DEV_NAME line names it) -> channel name,
// from the misc file of every /dev entry whose name begins with "gatvo".
std::map<std::string, std::string> get_gatvo_devices();

// (output, absent) of "kvtconfig -d <hqt> q", saved as
// "CV_<pci_>_kvtconfig_output"; or (absent, error text).
std::pair<std::optional<std::string>, std::optional<std::string>> dump_kvtconfig(const device::CVDevice& device);

// Writes "SW_RESET 1" into the DPU's misc file; failures are printed.
void sw_reset_cv_device(const device::CVDevice& device);

// (ATF, UEFI) running versions: from MISOC for a generation-3 DPU when it
// gives both, else from the boot messages on the gatvo console captured for
// CONSOLE_READ_TIMEOUT seconds after a software reset.
std::pair<std::optional<std::string>, std::optional<std::string>> get_atf_uefi_versions(const device::CVDevice& device);

// --- register forwarders -----------------------------------------------------

std::optional<std::string> get_version_from_register(const device::CVDevice& device, std::string_view required_component,
                                                     bool query_pending = false,
                                                     std::optional<device::InstallationPhase> installation_phase = std::nullopt);
std::optional<std::string> get_nic_fw_version_from_register(
    const device::CVDevice& device, bool query_pending = false,
    std::optional<device::InstallationPhase> installation_phase = std::nullopt);
// The DPU's MIDV component-information document, or the error text.
device::MidvResult get_midv_information(const device::CVDevice& device);

// --- text rules of the channel helpers (pure) --------------------------------
namespace cv_parse {

// True for a channel name of the form gatvo[A-Za-z0-9_-]*.
bool is_valid_channel_name(std::string_view name);
// The address of the first "DEV_NAME <blanks> pcie-<full address>" of a misc text.
std::optional<std::string> find_dev_name_address(std::string_view misc_text);
// The ATF ("BL2: ... (release):<v>") and UEFI ("UEFI firmware (version
// Corvane:<v> ") versions of a console capture.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_console_versions(std::string_view text);

}  // namespace cv_parse

}  // namespace orvo_installer::utils
