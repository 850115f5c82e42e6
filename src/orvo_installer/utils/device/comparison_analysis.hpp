// Comparison of a DPU's firmware versions with the bundle's target versions.
//
// analyze_device_versions decides, component by component, whether the DPU
// runs the target version (MATCH), will run it once its pending firmware is
// activated (PENDING_MATCH), runs something else (MISMATCH) or gave no usable
// version or target (UNAVAILABLE).  Versions match loosely: equal, or either
// text contained in the other.  determine_exit_code turns a list of results
// into the process exit status; build_comparison_summary sorts the results
// into five buckets with their counts, which every summary report and YAML
// summary prints.  Pure code: nothing here prints, runs a command or keeps
// state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"

namespace orvo_installer::utils::device {

// Outcome of one component's comparison.
enum class ComponentState { MATCH, PENDING_MATCH, MISMATCH, UNAVAILABLE };

template <>
struct EnumInfo<ComponentState> {
    static constexpr std::string_view name = "ComponentState";
    static constexpr std::array<EnumMember<ComponentState>, 4> members{{
        {ComponentState::MATCH, "MATCH", "match"},
        {ComponentState::PENDING_MATCH, "PENDING_MATCH", "pending_match"},
        {ComponentState::MISMATCH, "MISMATCH", "mismatch"},
        {ComponentState::UNAVAILABLE, "UNAVAILABLE", "unavailable"},
    }};
};

// The fetch error of an UNAVAILABLE component.
inline constexpr std::string_view FETCH_ERROR_TEXT = "Failed to fetch version";

// One component's comparison.
struct ComponentComparisonRecord {
    std::string component;               // "atf", "uefi", "nic", "bmc" or "cec"
    std::string target;                  // the bundle's version, "N/A" when it has none
    std::string running;                 // running version of the compared state, "N/A" when none
    std::optional<std::string> pending;  // a real pending version that differs from running
    ComponentState state = ComponentState::UNAVAILABLE;
    std::optional<std::string> fetch_error;  // FETCH_ERROR_TEXT exactly when UNAVAILABLE
};

// Component key -> record, in component order (atf, uefi, nic, bmc, cec).
using ComponentRecords = std::vector<std::pair<std::string, ComponentComparisonRecord>>;

// One DPU's comparison.
struct DeviceComparisonResult {
    CVDevice* device = nullptr;
    ComponentRecords components{};
    bool all_match = false;        // some record, and every record MATCH
    bool has_mismatch = false;     // some record MISMATCH
    bool has_unavailable = false;  // some record UNAVAILABLE
    bool has_pending = false;      // some record carries a pending version
    bool pending_ready = false;    // some PENDING_MATCH, all MATCH or PENDING_MATCH

    // The record of a component key, or nullptr.
    const ComponentComparisonRecord* component(std::string_view key) const;

    // Component keys by state, in component order.
    std::vector<std::string> get_mismatched_components() const;
    std::vector<std::string> get_unavailable_components() const;
    std::vector<std::string> get_matching_components() const;
    std::vector<std::string> get_pending_match_components() const;
};

// The keyword flags of analyze_device_versions.
struct AnalyzeOptions {
    bool compare_mode = false;  // the comparison job's call; changes nothing
    bool install_mode = false;  // compare POST_RUNNING/POST_PENDING instead of PRE_*
    bool runtime_mode = false;  // a matching pending version counts as MATCH
};

// Compares the DPU's versions with target_versions (callers pass
// TARGET_FW_VERSIONS) for every component its device type supports.
DeviceComparisonResult analyze_device_versions(CVDevice* device, const firmware::TargetVersions& target_versions,
                                               const AnalyzeOptions& options = {});

// The component-state decision (rules in order: unusable running version,
// error text in it, unusable target, running match, pending match).
ComponentState _determine_component_state(const std::optional<std::string>& current_version,
                                          const std::optional<std::string>& target_version,
                                          const std::optional<std::string>& pending_version = std::nullopt,
                                          bool runtime_mode = false);

// 1 when some installation failed or some result has a mismatch; else 2 when
// some result has an unavailable component; else 0 (also for no results).
int determine_exit_code(const std::vector<DeviceComparisonResult>& results,
                        const std::optional<std::vector<CVDevice*>>& installation_failed_devices = std::nullopt);

// One component's details in a summary entry.  The pending, mismatch and
// mixed buckets carry target, running and pending; the unavailable bucket
// carries target, running and error (failed is then set).
struct ComponentDetail {
    std::string target;
    std::string running;
    std::optional<std::string> pending;
    std::optional<std::string> error;
    bool failed = false;  // the third key is "error", not "pending"
};

// Component key -> details, in the order of the bucket's component list.
using ComponentDetails = std::vector<std::pair<std::string, ComponentDetail>>;

// One DPU in a summary bucket.  The identity keys are always present; which
// of the optional keys are present depends on the bucket:
//   pending_activation_devices  pending_components, component_details
//   mixed_devices               mismatched_components, component_details, unavailable_components
//   mismatched_devices          mismatched_components, component_details
//   unavailable_devices         failed_components, component_details
//                               (none for a result without any component)
struct ComparisonDeviceInfo {
    std::string pci_address;
    std::string psid;         // format_value of the PSID
    std::string serial;       // format_value of the serial number
    std::string device_type;  // "CV2" or "CV3"
    std::optional<std::vector<std::string>> pending_components;
    std::optional<std::vector<std::string>> mismatched_components;
    std::optional<std::vector<std::string>> unavailable_components;
    std::optional<std::vector<std::string>> failed_components;
    std::optional<ComponentDetails> component_details;
};

// Counts of a summary; total is the sum of the five others.
struct ComparisonStatistics {
    int total = 0;
    int matching = 0;
    int pending_activation = 0;
    int mismatched = 0;
    int unavailable = 0;
    int mixed = 0;
};

// The results sorted into five buckets (each in the order of the results).
struct ComparisonSummary {
    std::vector<ComparisonDeviceInfo> matching_devices;
    std::vector<ComparisonDeviceInfo> pending_activation_devices;
    std::vector<ComparisonDeviceInfo> mismatched_devices;
    std::vector<ComparisonDeviceInfo> unavailable_devices;
    std::vector<ComparisonDeviceInfo> mixed_devices;
    ComparisonStatistics statistics;
};

ComparisonSummary build_comparison_summary(const std::vector<DeviceComparisonResult>& results);

}  // namespace orvo_installer::utils::device
