// The bundle's target firmware versions.
//
// TARGET_FW_VERSIONS is the one process-wide table from target-version key
// (such as "CV3_NIC_FW", "SHARED_ATF") to the version text that the image
// bundle carries.  Keys keep the order of their first insertion; storing a
// key again replaces its value in place.  The table is never replaced: it is
// emptied and refilled in place, so every holder of a reference sees the
// current content.  It is written on the main thread before any reader runs
// and takes no lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvo_installer::utils::firmware {

// An insertion-ordered mapping from key text to version text.
using TargetVersions = nlohmann::ordered_map<std::string, std::string>;

// The process-wide target-version table.
extern TargetVersions TARGET_FW_VERSIONS;

// A copy of the table's current entries; changing it leaves the table alone.
TargetVersions get_target_fw_versions();

// Empties the table in place.
void clear_target_fw_versions();

}  // namespace orvo_installer::utils::firmware
