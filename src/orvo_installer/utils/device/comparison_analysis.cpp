/*
 * Each result starts as per-component records with a state, and the rest derives from those
 * records. analyze_device_versions builds the records and sums their states up in flags on the
 * result. determine_exit_code reads only the flags, while build_comparison_summary picks a bucket
 * by the flags and then fetches the component keys through the state accessors. A result keeps a
 * raw pointer to its CVDevice, which the summary step dereferences, so the devices must outlive
 * the results.
 */
#include "orvo_installer/utils/device/comparison_analysis.hpp"

#include <algorithm>

#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/utils.hpp"

namespace orvo_installer::utils::device {
namespace {

namespace core = orvo_installer::utils::core;

// Texts that count as no version at all.
bool is_unavailable_text(const std::string& v) { return v == "N/A" || v.empty() || v == "Not Supported"; }

// The keys are copies in component order, so callers may move the returned list into a summary
// entry without touching the result.
std::vector<std::string> keys_in_state(const ComponentRecords& components, ComponentState state) {
    std::vector<std::string> keys;
    for (const auto& [key, record] : components)
        if (record.state == state) keys.push_back(key);
    return keys;
}

std::string upper_type(const CVDevice& device) { return core::upper(std::string(value(device.device_type()))); }

// The failed flag chooses which optional field is filled: error for the unavailable bucket,
// pending for the others. Keys without a record are skipped, so the details can be shorter than
// the key list but keep its order.
ComponentDetails details_of(const DeviceComparisonResult& result, const std::vector<std::string>& keys,
                            bool failed) {
    ComponentDetails details;
    for (const auto& key : keys) {
        const ComponentComparisonRecord* rec = result.component(key);
        if (rec == nullptr) continue;
        ComponentDetail d;
        d.target = rec->target;
        d.running = rec->running;
        if (failed) {
            d.error = rec->fetch_error;
            d.failed = true;
        } else {
            d.pending = rec->pending;
        }
        details.emplace_back(key, std::move(d));
    }
    return details;
}

}  // namespace

// The pointer refers to an element of the components vector, so it is valid only while that vector
// is neither changed nor destroyed.
const ComponentComparisonRecord* DeviceComparisonResult::component(std::string_view key) const {
    for (const auto& [k, record] : components)
        if (k == key) return &record;
    return nullptr;
}

std::vector<std::string> DeviceComparisonResult::get_mismatched_components() const {
    return keys_in_state(components, ComponentState::MISMATCH);
}
std::vector<std::string> DeviceComparisonResult::get_unavailable_components() const {
    return keys_in_state(components, ComponentState::UNAVAILABLE);
}
std::vector<std::string> DeviceComparisonResult::get_matching_components() const {
    return keys_in_state(components, ComponentState::MATCH);
}
std::vector<std::string> DeviceComparisonResult::get_pending_match_components() const {
    return keys_in_state(components, ComponentState::PENDING_MATCH);
}

ComponentState _determine_component_state(const std::optional<std::string>& current_version,
                                          const std::optional<std::string>& target_version,
                                          const std::optional<std::string>& pending_version, bool runtime_mode) {
    // Running comes first: without a usable running version the state is UNAVAILABLE, even if the
    // pending version equals the target.
    if (!current_version || is_unavailable_text(*current_version)) return ComponentState::UNAVAILABLE;
    // Upper-casing makes the search ignore case, so a running text such as "Read failed" counts as
    // unusable rather than as a version that differs from the target.
    std::string upper_current = core::upper(*current_version);
    if (core::contains(upper_current, "ERROR") || core::contains(upper_current, "FAILED"))
        return ComponentState::UNAVAILABLE;
    if (!target_version || is_unavailable_text(*target_version)) return ComponentState::UNAVAILABLE;

    bool running_match = core::is_version_match(target_version, current_version);
    // An absent or empty pending text is ruled out before the loose match, where one text
    // contained in the other is enough.
    bool pending_match = pending_version && !pending_version->empty() &&
                         core::is_version_match(target_version, pending_version);
    // Runtime mode has only two outcomes here, so PENDING_MATCH is never returned with it and
    // pending_ready stays false for such results.
    if (runtime_mode) return (running_match || pending_match) ? ComponentState::MATCH : ComponentState::MISMATCH;
    // The running match is tested before the pending one, so a component that already runs the
    // target is MATCH whatever is pending.
    if (running_match) return ComponentState::MATCH;
    if (pending_match) return ComponentState::PENDING_MATCH;
    return ComponentState::MISMATCH;
}

// The device must not be null. For example, with running 1.0, pending 2.0 and target 2.0, a
// component becomes PENDING_MATCH by default and MATCH in runtime mode; with target 3.0 it is
// MISMATCH in both.
DeviceComparisonResult analyze_device_versions(CVDevice* device, const firmware::TargetVersions& target_versions,
                                               const AnalyzeOptions& options) {
    const FirmwareState running_state = options.install_mode ? FirmwareState::POST_RUNNING : FirmwareState::PRE_RUNNING;
    const FirmwareState pending_state = options.install_mode ? FirmwareState::POST_PENDING : FirmwareState::PRE_PENDING;

    DeviceComparisonResult result;
    result.device = device;
    const DeviceType type = device->device_type();
    for (const auto& entry : EnumInfo<FirmwareComponent>::members) {
        const FirmwareComponent component = entry.member;
        // Unsupported components get no record at all, so they cannot hold back all_match or
        // pending_ready.
        if (!is_component_supported(component, type)) continue;

        std::string running_version = core::format_value(device->firmware.get_version(component, running_state));
        std::string pending_version = core::format_value(device->firmware.get_version(component, pending_state));
        const std::string& target_key = get_target_fw_key(component, type);
        auto it = target_versions.find(target_key);
        // A component the bundle has no version for gets "N/A", which the state decision turns
        // into UNAVAILABLE rather than MISMATCH.
        std::string target_version = it != target_versions.end() ? core::format_value(it->second) : "N/A";

        std::optional<std::string> pending_ver;
        // A pending version equal to the running one means nothing waits for activation. Running
        // 1.0 with pending 1.0 leaves pending_ver empty, so has_pending is not set by this
        // component.
        if (!is_unavailable_text(pending_version) && pending_version != running_version) pending_ver = pending_version;

        ComponentComparisonRecord record;
        record.component = std::string(entry.value);
        record.target = target_version;
        record.running = running_version;
        record.pending = pending_ver;
        record.state = _determine_component_state(running_version, target_version, pending_ver, options.runtime_mode);
        if (record.state == ComponentState::UNAVAILABLE) record.fetch_error = std::string(FETCH_ERROR_TEXT);

        // The flags are taken from the record before it is moved into the result below.
        if (record.pending) result.has_pending = true;
        if (record.state == ComponentState::MISMATCH) result.has_mismatch = true;
        if (record.state == ComponentState::UNAVAILABLE) result.has_unavailable = true;
        // The key is copied before the record's contents move, because a pair initializes its
        // first member before its second.
        result.components.emplace_back(record.component, std::move(record));
    }

    const auto& comps = result.components;
    auto every = [&](auto pred) { return std::all_of(comps.begin(), comps.end(), [&](const auto& kv) { return pred(kv.second.state); }); };
    auto some = [&](auto pred) { return std::any_of(comps.begin(), comps.end(), [&](const auto& kv) { return pred(kv.second.state); }); };

    // all_of is true for an empty range, so the emptiness test keeps a device without any record
    // from counting as matching.
    result.all_match = !comps.empty() && every([](ComponentState s) { return s == ComponentState::MATCH; }) &&
                       !result.has_mismatch && !result.has_unavailable;
    const bool has_pending_match = some([](ComponentState s) { return s == ComponentState::PENDING_MATCH; });
    const bool all_match_or_pending = every(
        [](ComponentState s) { return s == ComponentState::MATCH || s == ComponentState::PENDING_MATCH; });
    // At least one component must wait for activation and the others must already match. MATCH
    // with PENDING_MATCH is ready; adding one MISMATCH or UNAVAILABLE makes it not ready.
    result.pending_ready = !comps.empty() && has_pending_match && all_match_or_pending && !result.has_unavailable;
    return result;
}

int determine_exit_code(const std::vector<DeviceComparisonResult>& results,
                        const std::optional<std::vector<CVDevice*>>& installation_failed_devices) {
    if (installation_failed_devices && !installation_failed_devices->empty()) return 1;
    // Mismatches are searched through the whole list before unavailability is looked at, so a
    // first device with has_unavailable and a second with has_mismatch give 1, not 2. Pending
    // matches alone give 0.
    for (const auto& r : results)
        if (r.has_mismatch) return 1;
    for (const auto& r : results)
        if (r.has_unavailable) return 2;
    return 0;
}

// Every result goes into exactly one bucket, chosen by the first branch that applies. The branch
// order matters: the mixed case has to be tested before the plain mismatch and unavailable cases,
// which would otherwise take its devices.
ComparisonSummary build_comparison_summary(const std::vector<DeviceComparisonResult>& results) {
    ComparisonSummary summary;
    for (const auto& result : results) {
        ComparisonDeviceInfo info;
        const CVDevice& device = *result.device;
        info.pci_address = device.cv_pci_address();
        info.psid = core::format_value(device.psid());
        info.serial = core::format_value(device.serial_number());
        info.device_type = upper_type(device);

        if (result.all_match) {
            summary.matching_devices.push_back(std::move(info));
        } else if (result.pending_ready) {
            auto keys = result.get_pending_match_components();
            // The details are built from keys before keys is moved into the entry; the branches
            // below keep the same order.
            info.component_details = details_of(result, keys, false);
            info.pending_components = std::move(keys);
            summary.pending_activation_devices.push_back(std::move(info));
        } else if (result.has_mismatch && result.has_unavailable) {
            auto keys = result.get_mismatched_components();
            info.component_details = details_of(result, keys, false);
            info.mismatched_components = std::move(keys);
            // In a mixed entry the unavailable components are listed by key only; the details
            // cover just the mismatched ones.
            info.unavailable_components = result.get_unavailable_components();
            summary.mixed_devices.push_back(std::move(info));
        } else if (result.has_mismatch) {
            auto keys = result.get_mismatched_components();
            info.component_details = details_of(result, keys, false);
            info.mismatched_components = std::move(keys);
            summary.mismatched_devices.push_back(std::move(info));
        } else if (result.has_unavailable) {
            auto keys = result.get_unavailable_components();
            info.component_details = details_of(result, keys, true);
            info.failed_components = std::move(keys);
            summary.unavailable_devices.push_back(std::move(info));
        } else {
            // A result from analyze_device_versions gets here only when it has no components,
            // since any record sets a flag tested above. The entry then carries the identity
            // fields alone.
            summary.unavailable_devices.push_back(std::move(info));
        }
    }
    // The counts are taken after the loop, once the buckets are complete. As each result was added
    // to one bucket, the five bucket counts add up to total.
    auto count = [](const auto& v) { return static_cast<int>(v.size()); };
    summary.statistics.total = count(results);
    summary.statistics.matching = count(summary.matching_devices);
    summary.statistics.pending_activation = count(summary.pending_activation_devices);
    summary.statistics.mismatched = count(summary.mismatched_devices);
    summary.statistics.unavailable = count(summary.unavailable_devices);
    summary.statistics.mixed = count(summary.mixed_devices);
    return summary;
}

}  // namespace orvo_installer::utils::device
