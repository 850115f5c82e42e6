// The firmware package: the per-device version store (firmware_manager), the
// bundle's target versions (bundle_version_extraction) and the reset
// capabilities and analysis (reset_manager).  Each module defines its names
// in orvo_installer::utils::firmware; this umbrella brings in the version
// store and the target versions and lists the package's public names (the
// modules' own objects: TARGET_FW_VERSIONS is the one table however it is
// reached).  extract_opn_from_bundle_filename and the reset names are taken
// from their modules or from the utilities package.
#pragma once

#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "orvo_installer/utils/firmware/firmware_manager.hpp"

namespace orvo_installer::utils::firmware {

// firmware_manager
using ::orvo_installer::utils::firmware::FirmwareVersion;
using ::orvo_installer::utils::firmware::ComponentFirmware;
using ::orvo_installer::utils::firmware::FirmwareManager;

// bundle_version_extraction
using ::orvo_installer::utils::firmware::extract_firmware_versions_from_bundle;
using ::orvo_installer::utils::firmware::TARGET_FW_VERSIONS;
using ::orvo_installer::utils::firmware::get_target_fw_versions;
using ::orvo_installer::utils::firmware::clear_target_fw_versions;

}  // namespace orvo_installer::utils::firmware
