// Reset capabilities of each DPU and the one reset decision for the pool.
//
// Sections of this module:
//   1. Reset capabilities: ResetCapabilities (what `kvtfwreset ... q` reports
//      about the resets a DPU supports) and ResetManager (one per CVDevice,
//      runs the query during discovery).
//   2. Pool reset strategy: ResetMethod, PoolResetStrategy and
//      determine_pool_reset_strategy.
//   3. Reset requirement analysis and its process-wide store:
//      ResetAnalysisStorage with store_reset_analysis / get_reset_analysis /
//      clear_reset_analysis, and analyze_reset_requirements.
//   4. Reset recommendation report: display_reset_recommendations.
//
// Nothing here resets a DPU: the only commands run are the capability query
// and the MFRL register reads of the analysis.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo_installer/utils/device/device_types.hpp"

namespace orvo_installer::utils::device {
class CVDevice;
struct DeviceComparisonResult;
}

namespace orvo_installer::utils::firmware {

// ===========================================================================
// 1. Reset capabilities

// One option the reset tool lists in a section.
struct CapabilityEntry {
    bool supported = false;    // "Supported" (true) or "Not Supported" (false)
    std::string description;   // the tool's description, trimmed
    bool is_default = false;   // the line ended with "(default)"
};

// Option number text (exactly as printed, leading zeros kept) -> entry.
using CapabilityMap = std::map<std::string, CapabilityEntry>;

// What the reset tool reports about the resets one DPU supports.
struct ResetCapabilities {
    CapabilityMap reset_levels;
    CapabilityMap reset_types;
    CapabilityMap reset_sync;
    CapabilityMap reset_request_method;
    std::optional<std::string> reset_reason;
    std::optional<std::string> last_cold_reset_timestamp;  // decimal digits, kept as text

    // Level "3" supported and sync "1" supported.
    bool supports_corvane_system_reboot() const;
    // Level "1" supported and type "4" supported.
    bool supports_system_level_reset() const;
};

// Holds one DPU's reset capabilities; made by the CVDevice constructor.
class ResetManager {
public:
    ResetManager() = default;

    // Absent until a query succeeds.
    std::optional<ResetCapabilities> reset_capabilities;

    // Runs "kvtfwreset -d <hqt> q" for the DPU, logs it in the DPU's log
    // directory, parses the output and stores it.  True when capabilities
    // were stored; prints its own warnings otherwise; never throws.
    bool query_reset_capabilities(const device::CVDevice& cv_device);

    // Parses the tool's query output; runs nothing, never fails.
    static ResetCapabilities _parse_kvtfwreset_output(const std::string& output);
};

// ===========================================================================
// 2. Pool reset strategy

// Reset methods, from the least to the most disruptive (values 1..3).
enum class ResetMethod { CORVANE_REBOOT = 1, SYSTEM_LEVEL_RESET, POWER_CYCLE };

}  // namespace orvo_installer::utils::firmware

namespace orvo_installer::utils::device {
template <>
struct EnumInfo<firmware::ResetMethod> {
    static constexpr std::string_view name = "ResetMethod";
    static constexpr std::array<EnumMember<firmware::ResetMethod, int>, 3> members{{
        {firmware::ResetMethod::CORVANE_REBOOT, "CORVANE_REBOOT", 1},
        {firmware::ResetMethod::SYSTEM_LEVEL_RESET, "SYSTEM_LEVEL_RESET", 2},
        {firmware::ResetMethod::POWER_CYCLE, "POWER_CYCLE", 3},
    }};
};
}  // namespace orvo_installer::utils::device

namespace orvo_installer::utils::firmware {

using device::member_name;
using device::to_string;

inline constexpr const char* CORVANE_REBOOT_COMMAND = "kvtfwreset -d <each-device> -y -l 3 --sync 1 r";
inline constexpr const char* SYSTEM_LEVEL_RESET_COMMAND = "kvtfwreset -d <any-device> -l 1 -t 4 r";
inline constexpr const char* POWER_CYCLE_COMMAND = "shutdown -h now && <manual power cycle>";

// The one reset chosen for all DPUs that need one.  Treated as immutable once
// built: the store hands out copies.
struct PoolResetStrategy {
    ResetMethod method = ResetMethod::CORVANE_REBOOT;
    std::string level;    // "3", "4" or "manual"
    std::string reason;   // why this method was chosen
    std::string command;  // the method's command template (never run)
    std::vector<std::string> all_devices;                      // PCI addresses covered, in order
    std::optional<std::vector<std::string>> affected_devices;  // PCI addresses that forced the method

    bool operator==(const PoolResetStrategy&) const = default;
};

// The least disruptive method that every given DPU supports: the level-3
// reboot when all support it, else the system-level reset when all support
// at least that, else a power cycle (a DPU without capabilities needs one).
// Reads only the DPUs' capabilities and addresses; prints nothing.
PoolResetStrategy determine_pool_reset_strategy(const std::vector<device::CVDevice*>& devices_with_pending);

// ===========================================================================
// 3. Reset requirement analysis and its store

// PCI address -> reason text, in insertion order.
using DeviceReasons = std::vector<std::pair<std::string, std::string>>;

// The reason stored for a PCI address, or nullopt.
std::optional<std::string> find_device_reason(const DeviceReasons& reasons, const std::string& pci_address);

// An analysis outcome: the strategy and the reason of every DPU it covers.
struct ResetAnalysis {
    PoolResetStrategy strategy;
    DeviceReasons device_reasons;  // empty when none was stored

    bool operator==(const ResetAnalysis&) const = default;
};

// Which DPUs need a reset after an installation, why, and the one method for
// all of them.  A DPU needs a reset when its comparison result has pending
// firmware or its MFRL register demands a PCI rescan (read once for every DPU
// of cv_devices, in order); one MFRL demand makes the method
// SYSTEM_LEVEL_RESET for the whole pool.  nullopt when no DPU needs a reset.
// Prints nothing of its own (the register reads print their warnings).
std::optional<ResetAnalysis> analyze_reset_requirements(
    const std::vector<device::DeviceComparisonResult>& comparison_results,
    const std::vector<device::CVDevice*>& cv_devices);

// Process-wide store of the last reset analysis (one instance).  store, get
// and clear take no lock; they are called from the main thread only.
class ResetAnalysisStorage {
public:
    // The single instance (made once, thread-safely).
    static ResetAnalysisStorage& instance();

    ResetAnalysisStorage(const ResetAnalysisStorage&) = delete;
    ResetAnalysisStorage& operator=(const ResetAnalysisStorage&) = delete;

    void store(std::optional<PoolResetStrategy> strategy, std::optional<DeviceReasons> device_reasons);
    // The pair when a strategy is held, else nullopt.
    std::optional<ResetAnalysis> get() const;
    void clear();

private:
    ResetAnalysisStorage() = default;

    std::optional<PoolResetStrategy> _strategy;
    std::optional<DeviceReasons> _device_reasons;
};

void store_reset_analysis(std::optional<PoolResetStrategy> strategy, std::optional<DeviceReasons> device_reasons);
std::optional<ResetAnalysis> get_reset_analysis();
void clear_reset_analysis();

// ===========================================================================
// 4. Reset recommendation report

// Runs the analysis, stores its outcome (or clears the store when no DPU
// needs a reset) and prints which DPUs need a reset, the chosen method with
// its commands or manual steps, and a summary line.  The commands are advice
// and never run.  Catches nothing.
void display_reset_recommendations(const std::vector<device::DeviceComparisonResult>& devices_analysis,
                                   const std::vector<device::CVDevice*>& cv_devices);

}  // namespace orvo_installer::utils::firmware
