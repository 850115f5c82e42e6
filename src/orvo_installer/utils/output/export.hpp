// The YAML result documents.
//
// Every document (running firmware, firmware comparison, target firmware,
// upgrade results, component information) is built as an ordered mapping,
// turned into text by _convert_to_yaml (the block style of yaml_emitter.hpp,
// with every PCI address written plain) and saved by _save_yaml_to_files as
// "<prefix>_<%Y%m%d_%H%M%S>.yaml" in the run's log directory and, when the
// user named one, in an export directory.  A copy that cannot be written is
// reported on the console; it never stops the other copy or the run.
//
// Each DPU block is keyed by the DPU's serial number ("N/A" when it has
// none) and begins with the six-entry metadata block; a key given again
// replaces the earlier block at its first position.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"
#include "orvo_installer/utils/output/display.hpp"

namespace orvo_installer::utils::output {

using device::CVDevice;
using device::DeviceComparisonResult;
using Document = nlohmann::ordered_json;
using FailedDevices = std::optional<std::vector<CVDevice*>>;
using ExportDir = std::optional<std::string>;

// ---------------------------------------------------------------------------
// Upgrade-results input

// One component of an analysed DPU.
struct ComponentEntry {
    std::optional<std::string> pre;           // version before the installation
    std::optional<std::string> target;        // the bundle's version
    std::optional<std::string> post_running;  // running after the installation
    std::optional<std::string> post_pending;  // pending after it; none when nothing waits
    std::optional<bool> has_pending;          // absent counts as false
};

// The per-DPU intermediate form of the upgrade-results document.
struct AnalysisMapping {
    CVDevice* cv_device = nullptr;  // required
    std::vector<std::pair<std::string, ComponentEntry>> components;  // display name -> entry, in order
    bool upgrade_successful = false;
    std::optional<std::vector<std::string>> failed_components;
    std::optional<DeviceComparisonResult> comparison_result;  // read by the "Summary" only
};

// ---------------------------------------------------------------------------
// Public operations; none returns anything, and none raises for a file that
// cannot be written.

// --show-running-fw: "running_firmware_<ts>.yaml".
void export_running_fw_to_yaml(const std::vector<CVDevice*>& cv_devices, const ExportDir& export_dir = std::nullopt);

// --compare: "firmware_comparison_<ts>.yaml".
void export_firmware_comparison_to_yaml(const std::vector<CVDevice*>& cv_devices,
                                        const firmware::TargetVersions& target_fw_versions,
                                        const ExportDir& export_dir = std::nullopt);

// --show-target-fw: "target_firmware_<ts>.yaml"; for an empty table prints
// "WARNING: No target firmware version information available to export."
// and writes nothing.
void export_target_fw_to_yaml(const std::optional<firmware::TargetVersions>& target_fw_versions,
                              const ExportDir& export_dir = std::nullopt);

// After an installation: "upgrade_results_<ts>.yaml".  A non-empty list of
// comparison results carries a "Summary"; an empty one is taken as a list of
// analysis mappings (no "Summary").  Reads the stored reset analysis.
void export_results_to_yaml(const std::vector<DeviceComparisonResult>& comparison_results,
                            const FailedDevices& failed_devices = std::nullopt,
                            const ExportDir& export_dir = std::nullopt);
// The same from analysis mappings; a "Summary" only when some mapping holds a
// comparison result.  Throws std::invalid_argument for a mapping without
// cv_device (before anything is saved).
void export_results_to_yaml(const std::vector<AnalysisMapping>& analysis_mappings,
                            const FailedDevices& failed_devices = std::nullopt,
                            const ExportDir& export_dir = std::nullopt);

// --show-orvo-info: "orvo_information_<ts>.yaml".
void export_orvo_information_to_yaml(const std::vector<CVDevice*>& cv_devices, const DeviceMidvData& device_midv_data,
                                     const ExportDir& export_dir = std::nullopt);

// ---------------------------------------------------------------------------
// Shared steps

// The document's YAML text.
std::string _convert_to_yaml(const Document& yaml_data);

// Writes the text into get_log_dir() and, when export_dir is a non-empty
// text, into export_dir, under one time-stamped name.  Each copy is written
// to a new temporary file in its directory and renamed over the target name,
// so a symbolic link planted at that name is replaced, never followed.
void _save_yaml_to_files(const std::string& yaml_content, const std::string& filename_prefix,
                         const ExportDir& export_dir = std::nullopt);

// PSID, Part_Number, PCI_Address, GATVO, Mode, Zero_Trust.
Document _build_device_metadata(const CVDevice& device);

// Serial numbers ("N/A" when absent) of the devices, then of the failed ones.
std::vector<std::string> _build_device_list_generic(const std::vector<CVDevice*>& devices,
                                                    const FailedDevices& failed_devices = std::nullopt);
// Mappings without a cv_device contribute nothing.
std::vector<std::string> _build_device_list_generic(const std::vector<AnalysisMapping>& analysis,
                                                    const FailedDevices& failed_devices = std::nullopt);

// The "Summary" block shared by the comparison and upgrade-results documents.
Document _build_summary_yaml(const device::ComparisonSummary& summary,
                             const FailedDevices& failed_devices = std::nullopt);

// Running-firmware document pieces.
Document _build_device_running_fw_data(const CVDevice& device);
nlohmann::ordered_map<std::string, std::string> _build_current_running_firmware_data(const CVDevice& device);
nlohmann::ordered_map<std::string, std::string> _build_pending_firmware_data(const CVDevice& device);

// Upgrade-results document pieces.
Document _build_device_data(const AnalysisMapping& analysis,
                            const std::optional<firmware::PoolResetStrategy>& reset_strategy = std::nullopt,
                            const firmware::DeviceReasons& device_reasons = {});
Document _build_component_details(const std::string& comp_name, const ComponentEntry& comp_data);

// The documents themselves, as the public operations save them.
Document _build_running_fw_document(const std::vector<CVDevice*>& cv_devices);
Document _build_firmware_comparison_document(const std::vector<CVDevice*>& cv_devices,
                                             const firmware::TargetVersions& target_fw_versions);
Document _build_results_document(const std::vector<DeviceComparisonResult>& comparison_results,
                                 const FailedDevices& failed_devices = std::nullopt);
Document _build_results_document(const std::vector<AnalysisMapping>& analysis_mappings,
                                 const FailedDevices& failed_devices = std::nullopt);
Document _build_orvo_information_document(const std::vector<CVDevice*>& cv_devices,
                                          const DeviceMidvData& device_midv_data);

}  // namespace orvo_installer::utils::output
