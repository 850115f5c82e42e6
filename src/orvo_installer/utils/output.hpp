// The output package: the console tables and reports (display) and the YAML
// result documents (export).  Each module defines its names in
// orvo_installer::utils::output; this umbrella brings the modules in and
// lists the package's public names (the modules' own objects, not copies).
#pragma once

#include "orvo_installer/utils/output/display.hpp"
#include "orvo_installer/utils/output/export.hpp"

namespace orvo_installer::utils::output {

// display
using ::orvo_installer::utils::output::DeviceDisplayManager;
using ::orvo_installer::utils::output::display_cv_device_basic_info;
using ::orvo_installer::utils::output::display_cv_device_info_for_activation;
using ::orvo_installer::utils::output::display_cv_device_full_info;
using ::orvo_installer::utils::output::display_target_image_firmware_versions;
using ::orvo_installer::utils::output::display_running_firmware_info;
using ::orvo_installer::utils::output::display_firmware_comparison;
using ::orvo_installer::utils::output::display_firmware_comparison_summary;
using ::orvo_installer::utils::output::display_verification_results;
using ::orvo_installer::utils::output::display_verification_summary;
using ::orvo_installer::utils::output::display_orvo_information;
using ::orvo_installer::utils::output::COMPONENT_DISPLAY_NAMES;
using ::orvo_installer::utils::output::get_formatted_versions;

// export
using ::orvo_installer::utils::output::export_running_fw_to_yaml;
using ::orvo_installer::utils::output::export_firmware_comparison_to_yaml;
using ::orvo_installer::utils::output::export_target_fw_to_yaml;
using ::orvo_installer::utils::output::export_results_to_yaml;
using ::orvo_installer::utils::output::export_orvo_information_to_yaml;

}  // namespace orvo_installer::utils::output
