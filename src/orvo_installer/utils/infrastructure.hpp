// The infrastructure package: the run log directory, console transcript and
// misc-buffer cleaner (logging_utils, with MiscLogger in misc_logger), and
// the host operations on the gatvo service, the hqt tool suite and the
// PCI-to-hqt map (system_operations).  Each module defines its names in
// orvo_installer::utils::infrastructure; this umbrella brings the modules in
// and lists the package's public names (the modules' own objects).  The
// program's modules name the modules themselves, not this umbrella.
#pragma once

#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "orvo_installer/utils/infrastructure/misc_logger.hpp"
#include "orvo_installer/utils/infrastructure/system_operations.hpp"

namespace orvo_installer::utils::infrastructure {

// logging_utils
using ::orvo_installer::utils::infrastructure::setup_logging;
using ::orvo_installer::utils::infrastructure::MiscLogger;
using ::orvo_installer::utils::infrastructure::CustomLogger;
using ::orvo_installer::utils::infrastructure::get_log_dir;

// system_operations
using ::orvo_installer::utils::infrastructure::set_gatvo_force_mode;
using ::orvo_installer::utils::infrastructure::restart_gatvo_service;
using ::orvo_installer::utils::infrastructure::start_xtk_tool;
using ::orvo_installer::utils::infrastructure::get_pci_hqt_map;

}  // namespace orvo_installer::utils::infrastructure
