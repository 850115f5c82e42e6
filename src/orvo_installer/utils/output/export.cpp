/*
 * Turns device records, bundle versions, comparison results and register data into YAML reports on
 * disk. An export function has a builder assemble a document in memory, and save_document converts
 * it once and writes it to the log directory and, if one is given, to the export directory. The
 * builders do no file work, and a failed write is printed rather than reported to the caller.
 * Per-device blocks sit at the top level of a document under the device's serial number, next to
 * fixed keys such as the device list. The upgrade results also read the stored reset analysis, so
 * that must be in place before they are built.
 */
#include "orvo_installer/utils/output/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "orvo_installer/utils/output/yaml_emitter.hpp"

namespace orvo_installer::utils::output {

using core::format_value;
using device::FirmwareComponent;
using device::FirmwareState;

namespace {

// The five components of the firmware documents, in component order.
struct ComponentName {
    const char* name;
    FirmwareComponent component;
};
// The row order here becomes the order of the version maps built from it, and so of the components
// in the running-firmware and comparison documents. The names double as document keys and as the
// input of component_of_name, so a renamed row changes the output format.
constexpr ComponentName kComponentNames[] = {
    {"ATF", FirmwareComponent::ATF}, {"UEFI", FirmwareComponent::UEFI}, {"NIC_FW", FirmwareComponent::NIC},
    {"BMC", FirmwareComponent::BMC}, {"CEC", FirmwareComponent::CEC},
};

// Exact, case-sensitive reverse lookup: "NIC_FW" gives NIC, while the lower-case key "nic" gives
// nullopt.
std::optional<FirmwareComponent> component_of_name(const std::string& name) {
    for (const auto& c : kComponentNames)
        if (name == c.name) return c.component;
    return std::nullopt;
}

// "CV2" or "CV3".
std::string device_type_text(device::DeviceType type) { return core::upper(device::value(type)); }

Document string_list(const std::vector<std::string>& items) {
    Document list = Document::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

// An unset list yields an empty list, not null, so the entry keeps its key with a sequence under
// it. Component keys are translated on the way, for example "nic" to "NIC_FW".
Document display_name_list(const std::optional<std::vector<std::string>>& keys) {
    Document list = Document::array();
    if (keys)
        for (const auto& key : *keys) list.push_back(component_display_name(key));
    return list;
}

// "N/A" counts as text here; only an unset or zero-length value is rejected.
bool is_non_empty_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// An empty directory leaves the bare name, which then resolves against the working directory. A
// trailing slash is not doubled: "/tmp/" and "a.yaml" give "/tmp/a.yaml".
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Writes the text as the file at `path`: into a new file of the same
// directory (created exclusively, never through a symbolic link, and one of
// the run's scratch files, so that an interrupt removes it), then renamed
// over the name, which replaces whatever the name held (a planted symbolic
// link included) without following it.  Returns the error description, or
// nullopt on success.
std::optional<std::string> write_file_replacing(const std::string& path, const std::string& content) {
    // Shared by all calls in the process and atomic, so two concurrent calls cannot draw the same
    // number. The process id in the name separates simultaneous runs.
    static std::atomic<unsigned> counter{0};
    // The temporary file has to be in the target's own directory because a rename cannot cross
    // file systems.
    std::string dir = core::dir_name(path);
    core::ScratchFile tmp;
    int fd = -1;
    // Each attempt uses up a new counter value. For "/var/log/a.yaml" in process 42 the first name
    // tried is "/var/log/.a.yaml.42.0.tmp" and the next is "/var/log/.a.yaml.42.1.tmp".
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = tmp.create(join_path(dir, "." + core::base_name(path) + "." + std::to_string(::getpid()) + "." +
                                           std::to_string(counter++) + ".tmp"),
                        0666);
        // Only a name collision is worth another attempt; any other error, such as a missing
        // directory, would repeat. The message names the final path, since the temporary name
        // means nothing to the operator.
        if (fd < 0 && errno != EEXIST) return core::os_error_text(errno, path);
    }
    // Reached only when all 100 names were taken, so the collision itself is reported.
    if (fd < 0) return core::os_error_text(EEXIST, path);

    // The rename runs only after the whole content was written, so the final name never receives a
    // partly written file and an earlier file of that name survives a failed write.
    if (!core::write_all(fd, content) || !tmp.rename_to(path)) {
        // errno is saved first because removing the temporary file may overwrite it.
        const int err = errno;
        tmp.remove();
        return core::os_error_text(err, path);
    }
    return std::nullopt;
}

// A group of the summary: serial -> identity and component lists.
Document build_group(const std::vector<device::ComparisonDeviceInfo>& devices, bool pending, bool mismatched,
                     bool unavailable_of_mixed, bool failed) {
    // An empty group becomes null, so its key still appears in the summary and shows that no
    // device fell into it.
    if (devices.empty()) return nullptr;
    Document group = Document::object();
    for (const auto& info : devices) {
        Document entry = Document::object();
        entry["PCI_Address"] = info.pci_address;
        entry["PSID"] = info.psid;
        entry["Type"] = info.device_type;
        if (pending) entry["Pending_Components"] = display_name_list(info.pending_components);
        if (mismatched) entry["Mismatched_Components"] = display_name_list(info.mismatched_components);
        if (unavailable_of_mixed) entry["Failed_Components"] = display_name_list(info.unavailable_components);
        // This writes the same key as the unavailable_of_mixed case above, so a caller must set at
        // most one of the two flags, as _build_summary_yaml does.
        if (failed) entry["Failed_Components"] = display_name_list(info.failed_components);
        // Devices with the same serial text share one key, and the later one replaces the earlier.
        group[info.serial] = std::move(entry);
    }
    return group;
}

// The prefix becomes both the start of the file name and the subject of any error message.
void save_document(const Document& document, const std::string& prefix, const ExportDir& export_dir) {
    _save_yaml_to_files(_convert_to_yaml(document), prefix, export_dir);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

std::string _convert_to_yaml(const Document& yaml_data) {
    YamlEmitOptions options;
    options.allow_unicode = true;
    // PCI addresses read alike whether or not their digits form a YAML 1.1
    // number: an address that would be quoted is written plain.  Only whole
    // scalars count, never an address inside a longer text.
    options.force_plain = device::probe_text::is_full_pci_address;
    return yaml_dump(yaml_data, options);
}

void _save_yaml_to_files(const std::string& yaml_content, const std::string& filename_prefix,
                         const ExportDir& export_dir) {
    // The time is read once, so the log copy and the export copy of a document carry the same file
    // name.
    std::string filename = filename_prefix + "_" + infrastructure::format_local_timestamp(std::time(nullptr)) + ".yaml";

    std::string log_path = join_path(infrastructure::get_log_dir(), filename);
    // A failure here is printed and the function goes on, so the export copy is still attempted.
    // Callers get no sign of the failure.
    if (auto error = write_file_replacing(log_path, yaml_content))
        core::print("ERROR: Failed to save " + filename_prefix + " YAML to log directory: " + *error);

    // An unset directory and an empty one both mean that only the log copy is written.
    if (export_dir && !export_dir->empty()) {
        std::string export_path = join_path(*export_dir, filename);
        if (auto error = write_file_replacing(export_path, yaml_content))
            core::print("ERROR: Failed to save " + filename_prefix + " YAML to export directory " + *export_dir +
                        ": " + *error);
    }
}

// Common opening of the per-device blocks in the running-firmware, comparison, upgrade-results and
// component-information documents. Callers add their own keys to the returned object, so a key
// added here shows up in all four.
Document _build_device_metadata(const CVDevice& device) {
    Document metadata = Document::object();
    metadata["PSID"] = format_value(device.psid());
    metadata["Part_Number"] = format_value(device.part_number());
    metadata["PCI_Address"] = device.cv_pci_address();
    metadata["GATVO"] = format_value(device.gatvo_device());
    metadata["Mode"] = format_value(device.mode());
    // The value is the inverse of the privilege state. Only the exact text "DISABLED" gives
    // "ENABLED"; any other state, an absent one included, gives "DISABLED".
    metadata["Zero_Trust"] = device.nic_fw_privileged_state() == std::optional<std::string>("DISABLED")
                                 ? "ENABLED"
                                 : "DISABLED";
    return metadata;
}

namespace {
// Failed devices go after those already listed and are not checked against them, so a device
// present in both inputs is listed twice.
void append_failed_serials(std::vector<std::string>& list, const FailedDevices& failed_devices) {
    if (!failed_devices) return;
    for (const CVDevice* device : *failed_devices) list.push_back(format_value(device->serial_number()));
}
}  // namespace

// Holds one entry per device in input order. Equal serials repeat here, whereas the device blocks
// keyed by serial merge into one.
std::vector<std::string> _build_device_list_generic(const std::vector<CVDevice*>& devices,
                                                    const FailedDevices& failed_devices) {
    std::vector<std::string> list;
    for (const CVDevice* device : devices) list.push_back(format_value(device->serial_number()));
    append_failed_serials(list, failed_devices);
    return list;
}

std::vector<std::string> _build_device_list_generic(const std::vector<AnalysisMapping>& analysis,
                                                    const FailedDevices& failed_devices) {
    std::vector<std::string> list;
    // Mappings without a device are skipped silently. build_results_document rejects such mappings
    // before it calls this, so the skip matters only to other callers.
    for (const auto& mapping : analysis)
        if (mapping.cv_device) list.push_back(format_value(mapping.cv_device->serial_number()));
    append_failed_serials(list, failed_devices);
    return list;
}

// ---------------------------------------------------------------------------
// Summary section

Document _build_summary_yaml(const device::ComparisonSummary& summary, const FailedDevices& failed_devices) {
    // The counts are copied as the summary holds them; failed_devices changes none of them and
    // appears only under Installation_Errors.
    const auto& s = summary.statistics;
    Document statistics = Document::object();
    statistics["total"] = s.total;
    statistics["matching"] = s.matching;
    statistics["pending_activation"] = s.pending_activation;
    statistics["mismatched"] = s.mismatched;
    statistics["unavailable"] = s.unavailable;
    statistics["mixed"] = s.mixed;

    Document block = Document::object();
    block["Statistics"] = std::move(statistics);
    block["Matching_Devices"] = build_group(summary.matching_devices, false, false, false, false);
    block["Matching_Pending_Activation"] = build_group(summary.pending_activation_devices, true, false, false, false);

    Document not_matching = Document::object();
    not_matching["Version_Mismatch"] = build_group(summary.mismatched_devices, false, true, false, false);
    not_matching["Mismatch_And_Failed_To_Fetch"] = build_group(summary.mixed_devices, false, true, true, false);
    not_matching["Failed_To_Fetch"] = build_group(summary.unavailable_devices, false, false, false, true);
    // Unlike the groups above, which are null when empty, this key is left out entirely when there
    // are no failed devices.
    if (failed_devices && !failed_devices->empty()) {
        Document errors = Document::object();
        for (const CVDevice* device : *failed_devices) {
            Document entry = Document::object();
            entry["PCI_Address"] = device->cv_pci_address();
            entry["PSID"] = format_value(device->psid());
            entry["Type"] = device_type_text(device->device_type());
            errors[format_value(device->serial_number())] = std::move(entry);
        }
        not_matching["Installation_Errors"] = std::move(errors);
    }
    block["Not_Matching_Devices"] = std::move(not_matching);
    return block;
}

// ---------------------------------------------------------------------------
// Running firmware

nlohmann::ordered_map<std::string, std::string> _build_current_running_firmware_data(const CVDevice& device) {
    nlohmann::ordered_map<std::string, std::string> versions;
    // The keys are the table's names, such as "NIC_FW", not the lower-case component keys that
    // FormattedVersions uses. The two kinds of map cannot be searched with each other's keys.
    for (const auto& c : kComponentNames) versions[c.name] = format_value(device.version(c.component, FirmwareState::PRE_RUNNING));
    return versions;
}

nlohmann::ordered_map<std::string, std::string> _build_pending_firmware_data(const CVDevice& device) {
    nlohmann::ordered_map<std::string, std::string> versions;
    // Built from the same table as the running map, so both hold the same keys. Callers rely on
    // this when they index one map with a name taken from the other.
    for (const auto& c : kComponentNames) versions[c.name] = format_value(device.version(c.component, FirmwareState::PRE_PENDING));
    return versions;
}

namespace {
// Any difference in text counts, with no ordering of versions: running "1.2" with pending "1.1" is
// waiting just as pending "1.3" is. A pending version equal to the running one, or "N/A", is not.
bool is_waiting(const std::string& pending, const std::string& running) {
    return pending != "N/A" && pending != running;
}
}  // namespace

Document _build_device_running_fw_data(const CVDevice& device) {
    Document block = _build_device_metadata(device);
    auto running = _build_current_running_firmware_data(device);
    auto pending = _build_pending_firmware_data(device);

    std::vector<std::string> waiting;
    for (const auto& [name, version] : pending)
        if (is_waiting(version, running[name])) waiting.push_back(name);
    // The value has two forms: the boolean false when nothing is waiting, otherwise the list of
    // component names. Readers of the document must handle both.
    block["Pending_versions"] = waiting.empty() ? Document(false) : string_list(waiting);

    Document current = Document::object();
    for (const auto& [name, version] : running) {
        // A waiting component is split into two keys. With BMC running "1.0" and pending "1.1" the
        // block gets "BMC (Running)" and "BMC (Pending)"; without a waiting version it gets a
        // single "BMC" key.
        if (std::find(waiting.begin(), waiting.end(), name) != waiting.end()) {
            current[name + " (Running)"] = version;
            current[name + " (Pending)"] = pending[name];
        } else {
            current[name] = version;
        }
    }
    block["Current_Firmware"] = std::move(current);
    return block;
}

Document _build_running_fw_document(const std::vector<CVDevice*>& cv_devices) {
    Document document = Document::object();
    document["Devices"] = string_list(_build_device_list_generic(cv_devices));
    // Every pointer in the list must be non-null, since each is dereferenced without a check.
    for (const CVDevice* device : cv_devices)
        document[format_value(device->serial_number())] = _build_device_running_fw_data(*device);
    return document;
}

void export_running_fw_to_yaml(const std::vector<CVDevice*>& cv_devices, const ExportDir& export_dir) {
    save_document(_build_running_fw_document(cv_devices), "running_firmware", export_dir);
}

// ---------------------------------------------------------------------------
// Target firmware

void export_target_fw_to_yaml(const std::optional<firmware::TargetVersions>& target_fw_versions,
                              const ExportDir& export_dir) {
    // No file is written when there is nothing to export; the operator sees only the warning.
    if (!target_fw_versions || target_fw_versions->empty()) {
        core::print("WARNING: No target firmware version information available to export.");
        return;
    }
    Document versions = Document::object();
    // The bundle's own keys are kept as they are. The comparison document instead resolves them
    // per device and shows component names.
    for (const auto& [key, version] : *target_fw_versions) versions[key] = version;
    Document document = Document::object();
    document["Target_Firmware_Versions"] = std::move(versions);
    save_document(document, "target_firmware", export_dir);
}

// ---------------------------------------------------------------------------
// Firmware comparison

Document _build_firmware_comparison_document(const std::vector<CVDevice*>& cv_devices,
                                             const firmware::TargetVersions& target_fw_versions) {
    // These results feed only the Summary section. The device blocks further down are built
    // straight from the device records and the target table.
    std::vector<DeviceComparisonResult> results;
    device::AnalyzeOptions options;
    options.compare_mode = true;
    for (CVDevice* device : cv_devices)
        results.push_back(device::analyze_device_versions(device, target_fw_versions, options));

    Document document = Document::object();
    document["Summary"] = _build_summary_yaml(device::build_comparison_summary(results));
    document["Devices"] = string_list(_build_device_list_generic(cv_devices));
    for (const CVDevice* device : cv_devices) {
        Document block = _build_device_metadata(*device);
        auto running = _build_current_running_firmware_data(*device);
        auto pending = _build_pending_firmware_data(*device);
        Document comparison = Document::object();
        for (const auto& [name, running_version] : running) {
            auto component = component_of_name(name);
            // The bundle key depends on the device type as well as the component, so two
            // generations can have different targets for the same component. Dereferencing the
            // component is valid because the name came from the table that component_of_name
            // searches.
            const std::string& key = device::get_target_fw_key(*component, device->device_type());
            auto target = target_fw_versions.find(key);
            // A component for which the bundle has no version is left out of the comparison, even
            // if its running version is known.
            if (target == target_fw_versions.end()) continue;
            const std::string& pending_version = pending[name];
            Document entry = Document::object();
            if (is_waiting(pending_version, running_version)) {
                entry["Current (Running)"] = running_version;
                entry["Current (Pending)"] = pending_version;
            } else {
                entry["Current"] = running_version;
            }
            entry["Target"] = target->second;
            comparison[name] = std::move(entry);
        }
        block["Firmware_Comparison"] = std::move(comparison);
        document[format_value(device->serial_number())] = std::move(block);
    }
    return document;
}

void export_firmware_comparison_to_yaml(const std::vector<CVDevice*>& cv_devices,
                                        const firmware::TargetVersions& target_fw_versions,
                                        const ExportDir& export_dir) {
    save_document(_build_firmware_comparison_document(cv_devices, target_fw_versions), "firmware_comparison",
                  export_dir);
}

// ---------------------------------------------------------------------------
// Upgrade results

Document _build_component_details(const std::string& /*comp_name*/, const ComponentEntry& comp_data) {
    // Absent or empty versions produce no key at all, so a component about which nothing is known
    // gives an empty mapping.
    Document block = Document::object();
    if (is_non_empty_text(comp_data.pre)) block["Pre Upgrade"] = *comp_data.pre;
    if (is_non_empty_text(comp_data.target)) block["Target (Offline)"] = *comp_data.target;
    // Unlike is_waiting, this does not compare with the running version; any set value other than
    // "N/A" counts. The pending version is written only together with a running one: "1.0" and
    // "1.1" give the Running and Pending keys, while a missing running version gives neither.
    bool pending = comp_data.post_pending && *comp_data.post_pending != "N/A";
    if (is_non_empty_text(comp_data.post_running)) {
        if (pending) {
            block["Post Upgrade (Running)"] = *comp_data.post_running;
            block["Post Upgrade (Pending)"] = *comp_data.post_pending;
        } else {
            block["Post Upgrade"] = *comp_data.post_running;
        }
    }
    return block;
}

Document _build_device_data(const AnalysisMapping& analysis,
                            const std::optional<firmware::PoolResetStrategy>& reset_strategy,
                            const firmware::DeviceReasons& device_reasons) {
    if (!analysis.cv_device) throw std::invalid_argument("analysis mapping without 'cv_device'");
    const CVDevice& device = *analysis.cv_device;
    Document block = _build_device_metadata(device);

    std::vector<std::string> names;
    std::vector<std::string> pending;
    for (const auto& [name, entry] : analysis.components) {
        names.push_back(name);
        // An unset has_pending counts as not pending.
        if (entry.has_pending.value_or(false)) pending.push_back(name);
    }
    block["Status"] = analysis.upgrade_successful ? "Success" : "Failed";
    block["Component"] = string_list(names);
    block["Pending"] = pending.empty() ? Document(false) : string_list(pending);
    // Mappings made by analysis_of_result never set this list, so the key can come only from
    // mappings supplied by the caller.
    if (analysis.failed_components && !analysis.failed_components->empty())
        block["Failed_Components"] = string_list(*analysis.failed_components);
    // Component blocks are placed beside Status, Mode and the other fixed keys, so a component
    // name must not equal one of those.
    for (const auto& [name, entry] : analysis.components) block[name] = _build_component_details(name, entry);

    const std::string pci = device.cv_pci_address();
    // A device is covered when its PCI address text equals an entry of the strategy's device list
    // exactly. Without a strategy no device is covered, and the block says that no reset is
    // required.
    bool covered = reset_strategy && std::find(reset_strategy->all_devices.begin(), reset_strategy->all_devices.end(),
                                               pci) != reset_strategy->all_devices.end();
    if (covered) {
        block["ResetRequired"] = true;
        block["ResetMethod"] = std::string(device::member_name(reset_strategy->method));
        block["ResetCommand"] = reset_strategy->command;
        // The reason is optional: a covered device without a recorded reason still gets the method
        // and the command.
        if (auto reason = firmware::find_device_reason(device_reasons, pci)) block["ResetReason"] = *reason;
    } else {
        block["ResetRequired"] = false;
    }
    return block;
}

namespace {

// Adapts a comparison result to the mapping form, so that both kinds of input share
// build_results_document. The comparison result is not stored in the mapping; the caller passes
// the results separately for the summary.
AnalysisMapping analysis_of_result(const DeviceComparisonResult& result) {
    if (!result.device) throw std::invalid_argument("comparison result without a device");
    AnalysisMapping mapping;
    mapping.cv_device = result.device;
    FormattedVersions pre_running = get_all_formatted_versions(*result.device).pre_running;
    for (const auto& [key, record] : result.components) {
        ComponentEntry entry;
        auto pre = pre_running.find(key);
        // The version from before the upgrade is not part of the comparison record, so it is taken
        // from the device; a key the device map lacks becomes "N/A".
        entry.pre = pre != pre_running.end() ? pre->second : std::string("N/A");
        entry.target = record.target;
        entry.post_running = record.running;
        entry.post_pending = record.pending;
        entry.has_pending = record.pending.has_value();
        mapping.components.emplace_back(component_display_name(key), std::move(entry));
    }
    // Versions that are in place but still pending count as success too, so a device can have
    // Status "Success" and a non-empty Pending list.
    mapping.upgrade_successful = result.all_match || result.pending_ready;
    return mapping;
}

Document failed_block() {
    Document block = Document::object();
    block["Status"] = "Failed";
    return block;
}

Document build_results_document(const std::vector<AnalysisMapping>& mappings,
                                const std::optional<std::vector<DeviceComparisonResult>>& summary_results,
                                const FailedDevices& failed_devices) {
    // All mappings are checked before anything is built, because the loop below dereferences each
    // device and the device list would quietly drop one that is null.
    for (const auto& mapping : mappings)
        if (!mapping.cv_device) throw std::invalid_argument("analysis mapping without 'cv_device'");

    Document document = Document::object();
    // Without results the Summary key is omitted, and failed devices then appear only in the
    // device list and in their own blocks.
    if (summary_results)
        document["Summary"] = _build_summary_yaml(device::build_comparison_summary(*summary_results), failed_devices);

    std::optional<firmware::PoolResetStrategy> strategy;
    firmware::DeviceReasons reasons;
    // The analysis is state kept outside this call, read once and applied to every device. If none
    // has been stored, each device block reports that no reset is required.
    if (auto stored = firmware::get_reset_analysis()) {
        strategy = stored->strategy;
        reasons = stored->device_reasons;
    }

    document["Device"] = string_list(_build_device_list_generic(mappings, failed_devices));
    for (const auto& mapping : mappings)
        document[format_value(mapping.cv_device->serial_number())] = _build_device_data(mapping, strategy, reasons);
    // Failed blocks are written last on purpose of precedence: a serial that also has a mapping
    // loses its detailed block and keeps only the "Failed" status.
    if (failed_devices)
        for (const CVDevice* device : *failed_devices)
            document[format_value(device->serial_number())] = failed_block();
    return document;
}

}  // namespace

Document _build_results_document(const std::vector<DeviceComparisonResult>& comparison_results,
                                 const FailedDevices& failed_devices) {
    // An empty vector passed on directly would count as present results and yield a Summary of an
    // empty set. Going through the mapping overload leaves the Summary out while still listing the
    // failed devices.
    if (comparison_results.empty()) return _build_results_document(std::vector<AnalysisMapping>{}, failed_devices);
    std::vector<AnalysisMapping> mappings;
    for (const auto& result : comparison_results) mappings.push_back(analysis_of_result(result));
    return build_results_document(mappings, comparison_results, failed_devices);
}

Document _build_results_document(const std::vector<AnalysisMapping>& analysis_mappings,
                                 const FailedDevices& failed_devices) {
    // Only mappings that carry a comparison result enter the summary, so its total can be below
    // the number of listed devices: three mappings of which two have results give a summary over
    // two.
    std::vector<DeviceComparisonResult> collected;
    for (const auto& mapping : analysis_mappings)
        if (mapping.comparison_result) collected.push_back(*mapping.comparison_result);
    std::optional<std::vector<DeviceComparisonResult>> summary_results;
    if (!collected.empty()) summary_results = std::move(collected);
    return build_results_document(analysis_mappings, summary_results, failed_devices);
}

void export_results_to_yaml(const std::vector<DeviceComparisonResult>& comparison_results,
                            const FailedDevices& failed_devices, const ExportDir& export_dir) {
    save_document(_build_results_document(comparison_results, failed_devices), "upgrade_results", export_dir);
}

void export_results_to_yaml(const std::vector<AnalysisMapping>& analysis_mappings, const FailedDevices& failed_devices,
                            const ExportDir& export_dir) {
    save_document(_build_results_document(analysis_mappings, failed_devices), "upgrade_results", export_dir);
}

// ---------------------------------------------------------------------------
// Component information

Document _build_orvo_information_document(const std::vector<CVDevice*>& cv_devices,
                                          const DeviceMidvData& device_midv_data) {
    Document document = Document::object();
    document["Devices"] = string_list(_build_device_list_generic(cv_devices));
    for (const CVDevice* device : cv_devices) {
        Document entry = _build_device_metadata(*device);
        // The register data is keyed by PCI address while the document is keyed by serial number,
        // so the address has to be the same text that was used when the data was read.
        auto found = device_midv_data.find(device->cv_pci_address());
        // No entry means no read was recorded for this device, which gets its own status text to
        // set it apart from a read that returned nothing usable.
        if (found == device_midv_data.end()) {
            entry["ORVO_Information"] = Document::object();
            entry["MIDV_Status"] = "Failed - No data available";
        } else {
            const auto& [info, error] = found->second;
            // Only a non-empty mapping counts as success; an absent value, an empty mapping or any
            // other type is reported as failed. ORVO_Information is a mapping in every branch.
            if (info && info->is_object() && !info->empty()) {
                entry["ORVO_Information"] = *info;
                entry["MIDV_Status"] = "Success";
            } else {
                entry["ORVO_Information"] = Document::object();
                entry["MIDV_Status"] = "Failed";
                // The detail key is added only when the read left an error text, so "Failed" can
                // appear without an explanation.
                if (is_non_empty_text(error)) entry["MIDV_Error_Details"] = *error;
            }
        }
        document[format_value(device->serial_number())] = std::move(entry);
    }
    return document;
}

// Works on data already gathered, in the form display_orvo_information returns, and triggers no
// register read of its own.
void export_orvo_information_to_yaml(const std::vector<CVDevice*>& cv_devices, const DeviceMidvData& device_midv_data,
                                     const ExportDir& export_dir) {
    save_document(_build_orvo_information_document(cv_devices, device_midv_data), "orvo_information", export_dir);
}

}  // namespace orvo_installer::utils::output
