/*
 * Turns the text that kvtfwreset prints for a device into reset capabilities, picks one reset
 * method for the whole pool of devices that need a reset, and prints the steps for it.
 * query_reset_capabilities has to succeed on a device before the analysis runs, because a device
 * without capabilities counts as needing a power cycle. analyze_reset_requirements joins the
 * devices with pending firmware and those whose MFRL register asks for a rescan, then settles the
 * strategy and a reason per device. display_reset_recommendations drives that analysis, keeps its
 * result in the process-wide ResetAnalysisStorage for later readers, and prints the report. The
 * line matchers at the top work by hand on code points, each following the pattern quoted above
 * it.
 */
#include "orvo_installer/utils/firmware/reset_manager.hpp"

#include <algorithm>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/register_access.hpp"
#include "orvo_installer/utils/output/display.hpp"

namespace orvo_installer::utils::firmware {

// ===========================================================================
// 1. Reset capabilities

namespace {

// A number that the tool did not list counts as unsupported, the same as one listed with "Not
// Supported".
bool entry_supported(const CapabilityMap& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->second.supported;
}

// Matching over code points, with Python's notion of white space (\s).
using U32 = std::u32string_view;

bool is_ws(char32_t c) { return core::is_space_code_point(c); }
// Only ASCII digits count, so the numbers and timestamps taken from a line consist of plain 0 to
// 9.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::size_t skip_ws(U32 s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

// Matches `literal` at s[i]; returns the position after it or npos.
std::size_t match_literal(U32 s, std::size_t i, U32 literal) {
    // The position must not exceed s.size(), or substr throws. Near the end substr returns a
    // shorter piece, which then simply fails the comparison.
    if (s.substr(i, literal.size()) == literal) return i + literal.size();
    return U32::npos;
}

// Section header patterns, matched at the start of the line:
//   Reset-levels?\s*:   Reset-types?\s*\(   Reset\s+sync\s*\(   Reset\s+request\s+method\s*\(
enum class Section { NONE, LEVELS, TYPES, SYNC, REQUEST_METHOD };

bool match_word_with_optional_s(U32 s, U32 word, char32_t closer) {
    // For "Reset-levels :" the word ends at 11, where the "s" stands; skipping it and the blank at
    // 12 finds the closer at 13.
    std::size_t i = match_literal(s, 0, word);
    if (i == U32::npos) return false;
    if (i < s.size() && s[i] == U's') {
        // "s" is optional: try with it, then without (the closer cannot be "s").
        std::size_t j = skip_ws(s, i + 1);
        if (j < s.size() && s[j] == closer) return true;
    }
    i = skip_ws(s, i);
    return i < s.size() && s[i] == closer;
}

// Matches words separated by \s+ at the start, then \s* and the closer.
bool match_spaced_words(U32 s, std::initializer_list<U32> words, char32_t closer) {
    std::size_t i = 0;
    bool first = true;
    for (U32 word : words) {
        if (!first) {
            std::size_t j = skip_ws(s, i);
            // At least one blank must separate the words, so "Resetsync (" is no header, while
            // several blanks or tabs between them are accepted.
            if (j == i) return false;
            i = j;
        }
        first = false;
        i = match_literal(s, i, word);
        if (i == U32::npos) return false;
    }
    i = skip_ws(s, i);
    return i < s.size() && s[i] == closer;
}

// The line must already be trimmed, since each pattern starts at position 0, and letter case
// matters. The four beginnings exclude one another, so at most one pattern can match and the order
// of the tests has no effect on the result. Text after the closer is not looked at.
Section match_header(U32 s) {
    if (match_word_with_optional_s(s, U"Reset-level", U':')) return Section::LEVELS;
    if (match_word_with_optional_s(s, U"Reset-type", U'(')) return Section::TYPES;
    if (match_spaced_words(s, {U"Reset", U"sync"}, U'(')) return Section::SYNC;
    if (match_spaced_words(s, {U"Reset", U"request", U"method"}, U'(')) return Section::REQUEST_METHOD;
    return Section::NONE;
}

// "Reset-reason:\s*(.+)$" at the start; the line is already trimmed.
std::optional<std::string> match_reason(U32 s) {
    std::size_t i = match_literal(s, 0, U"Reset-reason:");
    if (i == U32::npos) return std::nullopt;
    std::size_t j = skip_ws(s, i);
    if (j >= s.size()) {
        // \s* may give back one blank to (.+); the line is trimmed, so any
        // blank here would be trailing and cannot exist.
        return std::nullopt;
    }
    return core::strip(core::u32_to_utf8(s.substr(j)));
}

// "Timestamp.*?:\s*(\d+)$" searched anywhere.  Only the last colon of a line
// can be followed by blanks and digits to the end.
std::optional<std::string> match_timestamp(U32 s) {
    const std::size_t colon = s.rfind(U':');
    if (colon == U32::npos) return std::nullopt;
    const std::size_t first_word = s.find(U"Timestamp");
    // "Timestamp" has 9 characters and must end at or before the colon. Testing its first
    // occurrence is enough, because a later one would end even further right. In "Last Timestamp:
    // 42" the word starts at 5 and the colon stands at 14, so 5 + 9 just fits and the result is
    // "42".
    if (first_word == U32::npos || first_word + 9 > colon) return std::nullopt;
    std::size_t i = skip_ws(s, colon + 1);
    const std::size_t digits_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // The digits must run to the end of the line: "Timestamp: 42 ms" gives nothing, and neither
    // does a line with no digit after its last colon.
    if (i == digits_start || i != s.size()) return std::nullopt;
    return core::u32_to_utf8(s.substr(digits_start));
}

// Positions of the first non-blank at or after each index (size()+1 entries).
std::vector<std::size_t> next_non_ws_table(U32 s) {
    std::vector<std::size_t> table(s.size() + 1, s.size());
    // Filled from the end, so that a blank can take over the answer of its right neighbour. For "a
    // b" the table is 0, 3, 3, 3, 4; the last entry stands for the end of the line and lets
    // callers look up s.size() without a check of their own.
    for (std::size_t i = s.size(); i-- > 0;) table[i] = is_ws(s[i]) ? table[i + 1] : i;
    return table;
}

// The tail "\s*-(Not\s+Supported|Supported)\s*(\(default\))?\s*$" from i:
// nullopt when it does not match, else {supported, is_default}.
std::optional<std::pair<bool, bool>> match_status_tail(U32 s, const std::vector<std::size_t>& nws, std::size_t i) {
    // The start may be any index from 0 to s.size(), the range of the table. From here on every
    // run of blanks is skipped by one lookup, so a call takes a bounded number of steps however
    // long the line is.
    i = nws[i];
    if (i >= s.size() || s[i] != U'-') return std::nullopt;
    ++i;
    bool supported;
    if (std::size_t j = match_literal(s, i, U"Not"); j != U32::npos) {
        const std::size_t k = nws[j];
        // "NotSupported" without a blank fails outright; there is no need to try the other branch,
        // since "Supported" cannot begin with "Not".
        if (k == j) return std::nullopt;
        i = match_literal(s, k, U"Supported");
        if (i == U32::npos) return std::nullopt;
        supported = false;
    } else {
        i = match_literal(s, i, U"Supported");
        if (i == U32::npos) return std::nullopt;
        supported = true;
    }
    i = nws[i];
    bool is_default = false;
    if (std::size_t j = match_literal(s, i, U"(default)"); j != U32::npos) {
        is_default = true;
        i = nws[j];
    }
    // Nothing may follow the status. "-Not Supported (default)" gives {false, true}, whereas
    // "-Supported (other)" is rejected, and that is also why a "-Supported" in the middle of a
    // description is not taken for the status.
    if (i != s.size()) return std::nullopt;
    return std::make_pair(supported, is_default);
}

// One parsed row of a section. The number stays text because it is the key in the CapabilityMap,
// so "03" and "3" would be two different entries.
struct CapabilityLine {
    std::string number;
    CapabilityEntry entry;
};

// "^(\d+):\s*(.+?)\s*-(Not\s+Supported|Supported)\s*(\(default\))?\s*$"
std::optional<CapabilityLine> match_capability(U32 s) {
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    // At least one digit must open the line and the colon must follow directly; "3 : x" is not a
    // capability row.
    if (i == 0 || i >= s.size() || s[i] != U':') return std::nullopt;
    const std::size_t number_end = i;
    const std::size_t after_colon = i + 1;
    const auto nws = next_non_ws_table(s);
    // first_tail[i]: the smallest end >= i at which the tail matches.
    std::vector<std::size_t> first_tail(s.size() + 2, U32::npos);
    // Runs from the end to the front, so each position either matches itself or inherits the
    // nearest match to its right. The spare last entry stays npos: it is what end == s.size()
    // reads as its right neighbour, and what the loop below reads when only blanks follow the
    // colon.
    for (std::size_t end = s.size() + 1; end-- > 0;) {
        first_tail[end] = match_status_tail(s, nws, end) ? end : first_tail[end + 1];
    }
    // \s* is greedy and gives back blanks one by one; (.+?) is the shortest
    // description (at least one character) for which the tail matches.
    for (std::size_t start = nws[after_colon] + 1; start-- > after_colon;) {
        // The description needs one character, hence start + 1. In "3: Driver restart -Supported"
        // the first start is 3 and the nearest tail begins at 17, the blank before the hyphen,
        // which leaves "Driver restart". In "3: -Supported" start 3 finds no tail, so start moves
        // back to the blank at 2, and the description is that blank, stripped to "".
        const std::size_t end = first_tail[start + 1];
        if (end == U32::npos) continue;
        // The table keeps only where a tail begins, so the match is repeated to get its two flags.
        // It cannot fail here, because a position enters the table only after it matched.
        const auto tail = match_status_tail(s, nws, end);
        CapabilityLine line;
        line.number = core::u32_to_utf8(s.substr(0, number_end));
        line.entry.supported = tail->first;
        line.entry.description = core::strip(core::u32_to_utf8(s.substr(start, end - start)));
        line.entry.is_default = tail->second;
        return line;
    }
    return std::nullopt;
}

}  // namespace

// Both parts are needed because the command printed for this method passes "-l 3" together with
// "--sync 1".
bool ResetCapabilities::supports_corvane_system_reboot() const {
    return entry_supported(reset_levels, "3") && entry_supported(reset_sync, "1");
}

// Level "1" and type "4" mirror the "-l 1 -t 4" of the printed command. The "4" that the strategy
// shows as its level is therefore the reset type in the tool's own numbering, not a key of
// reset_levels.
bool ResetCapabilities::supports_system_level_reset() const {
    return entry_supported(reset_levels, "1") && entry_supported(reset_types, "4");
}

// Reads the output line by line while remembering the section last opened. A section stays open
// until the next header, across lines that match nothing. A line is tried as header, reason,
// timestamp and capability row in that order, and the first match consumes it. Repeated reasons,
// timestamps or row numbers overwrite the earlier ones, and empty output gives a result with no
// entries.
ResetCapabilities ResetManager::_parse_kvtfwreset_output(const std::string& output) {
    ResetCapabilities caps;
    Section current = Section::NONE;
    for (const std::string& raw_line : core::splitlines(output)) {
        const std::u32string line = core::utf8_to_u32(core::strip(raw_line));
        // The view points into line, so line has to be a named variable that lives through the
        // whole pass of the loop.
        const U32 s(line);
        if (Section header = match_header(s); header != Section::NONE) {
            current = header;
            continue;
        }
        if (auto reason = match_reason(s)) {
            caps.reset_reason = *reason;
            continue;
        }
        if (auto stamp = match_timestamp(s)) {
            caps.last_cold_reset_timestamp = *stamp;
            continue;
        }
        // Reason and timestamp are accepted anywhere, but a numbered row means something only
        // inside a section, since the same number can occur in several of them.
        if (current == Section::NONE) continue;
        if (auto cap = match_capability(s)) {
            CapabilityMap* target = nullptr;
            switch (current) {
                case Section::LEVELS: target = &caps.reset_levels; break;
                case Section::TYPES: target = &caps.reset_types; break;
                case Section::SYNC: target = &caps.reset_sync; break;
                case Section::REQUEST_METHOD: target = &caps.reset_request_method; break;
                case Section::NONE: break;
            }
            if (target) (*target)[cap->number] = cap->entry;
        }
    }
    return caps;
}

// Only a successful query replaces reset_capabilities. After a missing HQT address or a failed
// command the earlier value stays as it was, so callers should look at the return value and not
// just at whether capabilities are present.
bool ResetManager::query_reset_capabilities(const device::CVDevice& cv_device) {
    const std::string pci_address = cv_device.cv_pci_address();
    const std::optional<std::string> hqt_address = cv_device.hqt_address();
    if (!hqt_address || hqt_address->empty()) {
        core::print("WARN: No HQT address for " + pci_address + " - cannot query reset capabilities");
        return false;
    }
    // The device node comes from the host; quoting leaves ordinary nodes as they are.
    const std::string cmd = "kvtfwreset -d " + core::shell_quote(*hqt_address) + " q";
    auto [output, status] = core::run_command(cmd);
    // Written before the status is examined, so the output of a failed query is recorded too.
    // Colons are replaced in the name: "0000:03:00.0" becomes "CV_0000_03_00.0_kvtfwreset_query".
    write_to_file("CV_" + core::replace_all(pci_address, ":", "_") + "_kvtfwreset_query", cmd, output, &cv_device);
    if (status != 0) {
        core::print("WARN: Failed to query reset capabilities for " + pci_address + ": " + output);
        return false;
    }
    reset_capabilities = _parse_kvtfwreset_output(output);
    return true;
}

// ===========================================================================
// 2. Pool reset strategy

namespace {

std::vector<std::string> addresses_of(const std::vector<device::CVDevice*>& devices) {
    std::vector<std::string> addresses;
    addresses.reserve(devices.size());
    for (const device::CVDevice* d : devices) addresses.push_back(d->cv_pci_address());
    return addresses;
}

}  // namespace

// Chooses the least disruptive method that covers the whole pool. Each device goes into exactly
// one of three lists, and the list sizes are then compared with the total. With three devices, two
// in the Level 3 list and one in the Level 4 list, 2 is not 3 but 2 + 1 is, so the system-level
// reset is chosen and names that one device as affected. A single device in the third list makes
// the whole pool need a power cycle.
PoolResetStrategy determine_pool_reset_strategy(const std::vector<device::CVDevice*>& devices_with_pending) {
    std::vector<device::CVDevice*> supports_level_3;
    std::vector<device::CVDevice*> supports_level_4;
    std::vector<device::CVDevice*> needs_power_cycle;
    for (device::CVDevice* d : devices_with_pending) {
        const auto& caps = d->reset_manager.reset_capabilities;
        // Capabilities that were never obtained are treated like a device that supports neither
        // reset, which errs towards the method that asks nothing of the device.
        if (!caps) {
            needs_power_cycle.push_back(d);
        } else if (caps->supports_corvane_system_reboot()) {
            supports_level_3.push_back(d);
        } else if (caps->supports_system_level_reset()) {
            supports_level_4.push_back(d);
        } else {
            needs_power_cycle.push_back(d);
        }
    }
    const std::size_t total_devices = devices_with_pending.size();
    PoolResetStrategy strategy;
    strategy.all_devices = addresses_of(devices_with_pending);
    // An empty pool would pass this test as 0 == 0 and report a Level 3 reset for no device;
    // analyze_reset_requirements returns before the call in that case. affected_devices stays
    // unset here, as no device stands out.
    if (supports_level_3.size() == total_devices) {
        strategy.method = ResetMethod::CORVANE_REBOOT;
        strategy.level = "3";
        strategy.reason = "All " + std::to_string(total_devices) + " device(s) support Level 3 reset";
        strategy.command = CORVANE_REBOOT_COMMAND;
    } else if (supports_level_3.size() + supports_level_4.size() == total_devices) {
        strategy.method = ResetMethod::SYSTEM_LEVEL_RESET;
        strategy.level = "4";
        strategy.reason = std::to_string(supports_level_4.size()) + " device(s) don't support Level 3, but all support Level 4";
        strategy.command = SYSTEM_LEVEL_RESET_COMMAND;
        strategy.affected_devices = addresses_of(supports_level_4);
    } else {
        strategy.method = ResetMethod::POWER_CYCLE;
        strategy.level = "manual";
        strategy.reason = std::to_string(needs_power_cycle.size()) + " device(s) require full power cycle";
        strategy.command = POWER_CYCLE_COMMAND;
        strategy.affected_devices = addresses_of(needs_power_cycle);
    }
    return strategy;
}

// ===========================================================================
// 3. Reset requirement analysis and its store

namespace {

// Compares pointers, not PCI addresses, so both device lists have to refer to the same CVDevice
// objects for a device to be recognised as one.
bool contains_device(const std::vector<device::CVDevice*>& devices, const device::CVDevice* d) {
    return std::find(devices.begin(), devices.end(), d) != devices.end();
}

// "Pending ATF, NIC_FW" for the first result of the DPU, or "" when that
// result names no pending version.
std::string pending_part(const std::vector<device::DeviceComparisonResult>& results, const device::CVDevice* d) {
    for (const auto& result : results) {
        if (result.device != d) continue;
        std::vector<std::string> names;
        for (const auto& [key, record] : result.components) {
            if (record.pending) names.push_back(output::component_display_name(key));
        }
        // Returns from the first result of the device even when that names nothing, so later
        // results for the same device add no text.
        return names.empty() ? std::string() : "Pending " + core::join(names, ", ");
    }
    return {};
}

}  // namespace

std::optional<ResetAnalysis> analyze_reset_requirements(
    const std::vector<device::DeviceComparisonResult>& comparison_results,
    const std::vector<device::CVDevice*>& cv_devices) {
    std::vector<device::CVDevice*> devices_with_pending;
    for (const auto& result : comparison_results) {
        // Relies on the result's own flag, and a device with two results enters twice; the merge
        // below removes the repetition.
        if (result.has_pending) devices_with_pending.push_back(result.device);
    }
    std::vector<device::CVDevice*> devices_with_mfrl;
    for (device::CVDevice* d : cv_devices) {
        if (device::RegisterOperations::get_mfrl_pci_rescan_required(*d) == true) devices_with_mfrl.push_back(d);
    }

    // Order of first appearance: pending DPUs in result order, then the
    // remaining MFRL DPUs in the order of cv_devices; each record once.
    std::vector<device::CVDevice*> devices_needing_reset;
    for (const auto* list : {&devices_with_pending, &devices_with_mfrl}) {
        for (device::CVDevice* d : *list) {
            if (!contains_device(devices_needing_reset, d)) devices_needing_reset.push_back(d);
        }
    }
    if (devices_needing_reset.empty()) return std::nullopt;

    PoolResetStrategy strategy;
    // One MFRL device settles the method for the whole pool, and the capabilities are not
    // consulted. With one such device and two that only have pending firmware, all_devices lists
    // three addresses and affected_devices one.
    if (!devices_with_mfrl.empty()) {
        strategy.method = ResetMethod::SYSTEM_LEVEL_RESET;
        strategy.level = "4";
        strategy.reason = "MFRL register requires SLR for " + std::to_string(devices_with_mfrl.size()) + " device(s)";
        strategy.command = SYSTEM_LEVEL_RESET_COMMAND;
        strategy.all_devices = addresses_of(devices_needing_reset);
        strategy.affected_devices = addresses_of(devices_with_mfrl);
    } else {
        strategy = determine_pool_reset_strategy(devices_needing_reset);
    }

    DeviceReasons device_reasons;
    for (device::CVDevice* d : devices_needing_reset) {
        std::vector<std::string> parts;
        if (contains_device(devices_with_pending, d)) {
            if (std::string part = pending_part(comparison_results, d); !part.empty()) parts.push_back(part);
        }
        // A device on both lists gets both parts, for example "Pending ATF, NIC_FW and MFRL
        // pci_rescan_required=1". "Unknown requirement" remains for a device flagged as pending
        // whose first result names no pending component, when MFRL does not apply either.
        if (contains_device(devices_with_mfrl, d)) parts.push_back("MFRL pci_rescan_required=1");
        device_reasons.emplace_back(d->cv_pci_address(),
                                    parts.empty() ? std::string("Unknown requirement") : core::join(parts, " and "));
    }
    return ResetAnalysis{std::move(strategy), std::move(device_reasons)};
}

std::optional<std::string> find_device_reason(const DeviceReasons& reasons, const std::string& pci_address) {
    for (const auto& [address, reason] : reasons) {
        if (address == pci_address) return reason;
    }
    return std::nullopt;
}

ResetAnalysisStorage& ResetAnalysisStorage::instance() {
    // A function-local static is made once, also when two threads ask at once.
    static ResetAnalysisStorage storage;
    return storage;
}

void ResetAnalysisStorage::store(std::optional<PoolResetStrategy> strategy,
                                 std::optional<DeviceReasons> device_reasons) {
    // Both fields are replaced together, so reasons of an earlier analysis cannot end up beside a
    // new strategy. Neither this method nor get and clear takes a lock; calls from several threads
    // must be ordered by the callers.
    _strategy = std::move(strategy);
    _device_reasons = std::move(device_reasons);
}

// The strategy alone decides whether an analysis exists: reasons stored without one are not
// reported, while a strategy stored without reasons comes back with an empty list. The result is a
// copy, so it stays unchanged when the store is cleared or refilled.
std::optional<ResetAnalysis> ResetAnalysisStorage::get() const {
    if (!_strategy) return std::nullopt;
    return ResetAnalysis{*_strategy, _device_reasons.value_or(DeviceReasons{})};
}

void ResetAnalysisStorage::clear() {
    _strategy.reset();
    _device_reasons.reset();
}

void store_reset_analysis(std::optional<PoolResetStrategy> strategy, std::optional<DeviceReasons> device_reasons) {
    ResetAnalysisStorage::instance().store(std::move(strategy), std::move(device_reasons));
}

std::optional<ResetAnalysis> get_reset_analysis() { return ResetAnalysisStorage::instance().get(); }

void clear_reset_analysis() { ResetAnalysisStorage::instance().clear(); }

// ===========================================================================
// 4. Reset recommendation report

namespace {

const std::string RULE_60(60, '-');

// The DPU of cv_devices with this address, or nullptr.
const device::CVDevice* device_at(const std::vector<device::CVDevice*>& cv_devices, const std::string& pci_address) {
    for (const device::CVDevice* d : cv_devices) {
        if (d->cv_pci_address() == pci_address) return d;
    }
    return nullptr;
}

// Accepts nullptr so that the result of device_at can be passed straight in; an unknown device, a
// missing address and an empty one all end as nullopt, which lets callers supply their fallback
// with value_or.
std::optional<std::string> usable_hqt(const device::CVDevice* d) {
    if (!d) return std::nullopt;
    auto hqt = d->hqt_address();
    if (!hqt || hqt->empty()) return std::nullopt;
    return hqt;
}

void print_block_head(const std::string& title, const PoolResetStrategy& strategy, const std::string& impact) {
    core::print(title);
    core::print(RULE_60);
    core::print("   Reason: " + strategy.reason);
    core::print("   Impact: " + impact + "\n");
}

void print_corvane_reboot(const PoolResetStrategy& strategy, const std::vector<device::CVDevice*>& cv_devices) {
    print_block_head("[L3] CORVANE SYSTEM REBOOT (Level 3 - No Host Reboot)", strategy,
                     "Device-level reset, no host downtime");
    core::print("   COMMANDS (execute for each device):");
    for (const std::string& address : strategy.all_devices) {
        // Without a usable HQT address the command names the PCI address instead, so every device
        // in the strategy still gets its line.
        const std::string target = usable_hqt(device_at(cv_devices, address)).value_or(address);
        core::print("      kvtfwreset -d " + target + " -y -l 3 --sync 1 r");
    }
}

void print_system_level_reset(const PoolResetStrategy& strategy, const std::vector<device::CVDevice*>& cv_devices) {
    print_block_head("\U0001F7E1 SYSTEM LEVEL RESET (Level 4 - Host Reboot Required)", strategy,
                     "Host reboot affects ALL devices");
    if (strategy.affected_devices && !strategy.affected_devices->empty()) {
        core::print("   Devices that don't support Level 3:");
        for (const std::string& address : *strategy.affected_devices) core::print("   - " + address + " (Level 4 only)");
    }
    // One command for the whole pool, on the first covered DPU in the order of cv_devices.
    std::string target = "<hqt-device>";
    for (const device::CVDevice* d : cv_devices) {
        const auto& all = strategy.all_devices;
        if (std::find(all.begin(), all.end(), d->cv_pci_address()) != all.end()) {
            // The search ends at the first covered device even if it has no usable HQT address;
            // the placeholder then stays in the printed command for the user to fill in.
            target = usable_hqt(d).value_or(target);
            break;
        }
    }
    core::print("\n   \U0001F4CB STEPS:");
    core::print("      1. Execute the kvtfwreset command:");
    core::print("         kvtfwreset -d " + target + " -l 1 -t 4 r");
    core::print("      2. Perform a warm reboot of the host:");
    core::print("         reboot");
    core::print("   Note: Step 1 affects ALL Corvane devices, Step 2 completes the reset process");
}

void print_power_cycle(const PoolResetStrategy& strategy) {
    print_block_head("[PC] FULL POWER CYCLE REQUIRED", strategy, "Full host shutdown and manual power cycle");
    // The list is optional and may be empty, and its heading is printed only when an address
    // follows.
    if (strategy.affected_devices && !strategy.affected_devices->empty()) {
        core::print("   Devices requiring power cycle:");
        for (const std::string& address : *strategy.affected_devices) core::print("   - " + address);
    }
    core::print("\n   STEPS:");
    core::print("      1. Save ALL work and notify users");
    core::print("      2. Manually power cycle the host");
    core::print("      3. Power on and verify firmware activation");
}

}  // namespace

void display_reset_recommendations(const std::vector<device::DeviceComparisonResult>& devices_analysis,
                                   const std::vector<device::CVDevice*>& cv_devices) {
    std::optional<ResetAnalysis> analysis = analyze_reset_requirements(devices_analysis, cv_devices);
    if (!analysis) {
        // Drops what an earlier call stored, so that get_reset_analysis does not go on reporting a
        // reset when this analysis finds none to be needed.
        clear_reset_analysis();
        return;
    }
    // Stored before anything is printed, and passed as copies because the report below still reads
    // from analysis.
    store_reset_analysis(analysis->strategy, analysis->device_reasons);
    const PoolResetStrategy& strategy = analysis->strategy;
    const std::string rule(core::CONST_SEPERATOR_LENGTH, '=');

    core::print("FIRMWARE ACTIVATION REQUIRED");
    core::print(rule);
    core::print("[!]  Some devices require reset for firmware activation.");
    core::print();
    core::print("DEVICES REQUIRING RESET:");
    for (const auto& [address, reason] : analysis->device_reasons) core::print("   - " + address + ": " + reason);
    core::print();

    // The strategy carries the method for the whole pool, so exactly one of the three blocks is
    // printed, whatever mix of devices is listed above it.
    switch (strategy.method) {
        case ResetMethod::CORVANE_REBOOT: print_corvane_reboot(strategy, cv_devices); break;
        case ResetMethod::SYSTEM_LEVEL_RESET: print_system_level_reset(strategy, cv_devices); break;
        case ResetMethod::POWER_CYCLE: print_power_cycle(strategy); break;
    }

    // The level is text, not a number: for a power cycle this reads "(Level manual)". The count
    // covers all devices needing a reset, not just the affected ones.
    core::print("\nSUMMARY: Using " + std::string(member_name(strategy.method)) + " (Level " + strategy.level +
                ") for ALL " + std::to_string(strategy.all_devices.size()) + " device(s)");
    core::print(rule);
}

}  // namespace orvo_installer::utils::firmware
