// Console tables and reports.
//
// Everything the tool shows the operator about its DPUs: the device tables,
// the bundle's target versions, the running firmware, the comparison with the
// bundle and its summary, the post-installation verification tables and the
// upgrade summary, and the component information read from the MIDV
// register.  Every table is drawn by the fancy-grid renderer (tabulate.hpp)
// and every line goes through the console writer, so the run's transcript
// keeps it too.  The reports only read the device records and the
// target-version table; the comparison report returns the comparison job's
// exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/register_access.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"

namespace orvo_installer::utils::output {

using device::CVDevice;

// Display names of the component keys, in component order:
// atf ATF, uefi UEFI, nic NIC_FW, bmc BMC, cec CEC.
extern const nlohmann::ordered_map<std::string, std::string> COMPONENT_DISPLAY_NAMES;

// The display name of a component key: its COMPONENT_DISPLAY_NAMES entry, or
// the key in upper case.
std::string component_display_name(std::string_view key);

// The device tables and the target-version table.
class DeviceDisplayManager {
public:
    // PSID, part and serial number, PCI address, mode, privilege ("N/A" for
    // absent or empty values); "No Corvane devices found." for no DPU.
    static void display_basic_info(const std::vector<CVDevice*>& devices);
    // Generation, address, identity, channel and NIC versions of the DPUs
    // about to be activated; "No Corvane devices found." for no DPU.
    static void display_activation_info(const std::vector<CVDevice*>& devices);
    // Identity, channel, mode, privilege and the five running versions of the
    // DPUs about to be upgraded, after a count line; nothing for no DPU.
    static void display_full_info(const std::vector<CVDevice*>& devices, const std::string& stage = "Pre Upgrade");
    // The bundle's versions, one row per component, one column per generation.
    static void display_target_firmware_versions(const firmware::TargetVersions& target_versions);
};

void display_cv_device_basic_info(const std::vector<CVDevice*>& cv_devices);
void display_cv_device_info_for_activation(const std::vector<CVDevice*>& cv_devices);
void display_cv_device_full_info(const std::vector<CVDevice*>& cv_devices, const std::string& stage = "Pre Upgrade");

// Shows target_versions, or TARGET_FW_VERSIONS as it stands when none is given.
void display_target_image_firmware_versions(const std::optional<firmware::TargetVersions>& target_versions = std::nullopt);

// One DPU's five versions in one state, keyed "atf", "uefi", "nic", "bmc",
// "cec" in this order; "N/A" where none is held.
using FormattedVersions = nlohmann::ordered_map<std::string, std::string>;

// The four states' versions, in this order.
struct AllFormattedVersions {
    FormattedVersions pre_running;
    FormattedVersions pre_pending;
    FormattedVersions post_running;
    FormattedVersions post_pending;
};

// version_type "pre_running", "pre_pending", "post_running" or
// "post_pending" gives that state's versions; any other text gives all four.
std::variant<FormattedVersions, AllFormattedVersions> get_formatted_versions(const CVDevice& cv_device,
                                                                            std::string_view version_type = "all");
// Typed forms of the same.
FormattedVersions get_formatted_state_versions(const CVDevice& cv_device, device::FirmwareState state);
AllFormattedVersions get_all_formatted_versions(const CVDevice& cv_device);

// The running (and differing pending) firmware of each DPU.
void display_running_firmware_info(const std::vector<CVDevice*>& cv_devices);

// What the comparison report gathers per DPU.
struct DeviceComparisonData {
    CVDevice* device = nullptr;
    FormattedVersions running_versions;
    FormattedVersions pending_versions;
    FormattedVersions target_versions;
    bool has_pending = false;
    std::optional<device::DeviceComparisonResult> comparison_result;
};

std::vector<DeviceComparisonData> _collect_firmware_comparison_data(const std::vector<CVDevice*>& cv_devices);

// Version tables of every DPU beside the bundle's versions, then the
// comparison summary; returns the exit status (1 without target versions).
int display_firmware_comparison(const std::vector<CVDevice*>& cv_devices);

// The comparison summary report (nothing when no record has a result).
void display_firmware_comparison_summary(const std::vector<DeviceComparisonData>& devices_data);

// The post-installation verification tables, matching versions coloured.
void display_verification_results(const std::vector<device::DeviceComparisonResult>& comparison_results,
                                  bool runtime_mode = false);

// The cell text of a version: coloured green (yellow for a pending version
// outside runtime mode) when it matches the target, else unchanged.
std::string _color_if_match(const std::optional<std::string>& target_value, const std::string& actual_value,
                            bool is_pending = false, bool runtime_mode = false);

// The upgrade summary report.
void display_verification_summary(const std::vector<device::DeviceComparisonResult>& comparison_results,
                                  const std::optional<std::vector<CVDevice*>>& failed_devices = std::nullopt);

// PCI address -> what the MIDV read returned for that DPU, in list order.
using DeviceMidvData = nlohmann::ordered_map<std::string, device::MidvResult>;

// Reads one DPU's MIDV component information.
using MidvReader = std::function<device::MidvResult(CVDevice&)>;

// The component information report: reads every DPU's MIDV register (through
// cv_utils' get_midv_information), prints it and returns what was read with
// the number of DPUs whose information was read.
std::pair<DeviceMidvData, int> display_orvo_information(const std::vector<CVDevice*>& devices);
// The same with the given reader.
std::pair<DeviceMidvData, int> display_orvo_information(const std::vector<CVDevice*>& devices,
                                                        const MidvReader& reader);

// Prints one DPU's component information block.
void _display_midv_data(const nlohmann::ordered_json& midv_data, const CVDevice& device);

// The text form of a value as the component information report prints it
// (texts bare, True/False/None, lists and mappings with quoted texts).
std::string midv_text_form(const nlohmann::ordered_json& value);

}  // namespace orvo_installer::utils::output
