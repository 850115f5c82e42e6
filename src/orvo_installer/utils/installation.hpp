// The installation package: the install supervisor, worker, readiness
// monitor, activation flow and post-installation verification
// (installation_orchestrator), the per-device cvb-install configuration files
// (config_processor) and the run's housekeeping: lock, process clean-up,
// service printout, prerequisite checks (process_utils).  Each module defines
// its names in orvo_installer::utils::installation; this umbrella lists the
// package's public names for the rest of the program (the modules' own
// objects).  The housekeeping names are taken from process_utils or from the
// utilities package.
#pragma once

#include "orvo_installer/utils/installation/config_processor.hpp"
#include "orvo_installer/utils/installation/installation_orchestrator.hpp"

namespace orvo_installer::utils::installation {

// installation_orchestrator
using ::orvo_installer::utils::installation::install_bundle_orchestration;
using ::orvo_installer::utils::installation::verify_device;
using ::orvo_installer::utils::installation::install_cvb;
using ::orvo_installer::utils::installation::flash_gatvo_misc;
using ::orvo_installer::utils::installation::check_cvb_install_log_for_ready_status;
using ::orvo_installer::utils::installation::activation_only_orchestration;
using ::orvo_installer::utils::installation::activate_device;
using ::orvo_installer::utils::installation::display_activation_results;
using ::orvo_installer::utils::installation::verify_post_installation_versions;

// config_processor
using ::orvo_installer::utils::installation::generate_device_cfg;

}  // namespace orvo_installer::utils::installation
