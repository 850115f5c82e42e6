#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"

namespace orvo_installer::utils::firmware {

TargetVersions TARGET_FW_VERSIONS;

TargetVersions get_target_fw_versions() { return TARGET_FW_VERSIONS; }

void clear_target_fw_versions() { TARGET_FW_VERSIONS.clear(); }

}  // namespace orvo_installer::utils::firmware
