// cv_utils: the command-output log files, the exit routine with its
// diagnostic dump, and DPU discovery and the gatvo channel helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace orvo_installer::utils
