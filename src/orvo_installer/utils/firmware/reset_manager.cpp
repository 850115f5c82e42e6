#include "orvo_installer/utils/firmware/reset_manager.hpp"

#include <algorithm>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"

namespace orvo_installer::utils::firmware {

// ===========================================================================
// 1. Reset capabilities

namespace {

bool entry_supported(const CapabilityMap& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->second.supported;
}

// Matching over code points, with Python's notion of white space (\s).
using U32 = std::u32string_view;

bool is_ws(char32_t c) { return core::is_space_code_point(c); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::size_t skip_ws(U32 s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

// Matches `literal` at s[i]; returns the position after it or npos.
std::size_t match_literal(U32 s, std::size_t i, U32 literal) {
    if (s.substr(i, literal.size()) == literal) return i + literal.size();
    return U32::npos;
}

// Section header patterns, matched at the start of the line:
//   Reset-levels?\s*:   Reset-types?\s*\(   Reset\s+sync\s*\(   Reset\s+request\s+method\s*\(
enum class Section { NONE, LEVELS, TYPES, SYNC, REQUEST_METHOD };

bool match_word_with_optional_s(U32 s, U32 word, char32_t closer) {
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
    if (first_word == U32::npos || first_word + 9 > colon) return std::nullopt;
    std::size_t i = skip_ws(s, colon + 1);
    const std::size_t digits_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == digits_start || i != s.size()) return std::nullopt;
    return core::u32_to_utf8(s.substr(digits_start));
}

// Positions of the first non-blank at or after each index (size()+1 entries).
std::vector<std::size_t> next_non_ws_table(U32 s) {
    std::vector<std::size_t> table(s.size() + 1, s.size());
    for (std::size_t i = s.size(); i-- > 0;) table[i] = is_ws(s[i]) ? table[i + 1] : i;
    return table;
}

// The tail "\s*-(Not\s+Supported|Supported)\s*(\(default\))?\s*$" from i:
// nullopt when it does not match, else {supported, is_default}.
std::optional<std::pair<bool, bool>> match_status_tail(U32 s, const std::vector<std::size_t>& nws, std::size_t i) {
    i = nws[i];
    if (i >= s.size() || s[i] != U'-') return std::nullopt;
    ++i;
    bool supported;
    if (std::size_t j = match_literal(s, i, U"Not"); j != U32::npos) {
        const std::size_t k = nws[j];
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
    if (i != s.size()) return std::nullopt;
    return std::make_pair(supported, is_default);
}

struct CapabilityLine {
    std::string number;
    CapabilityEntry entry;
};

// "^(\d+):\s*(.+?)\s*-(Not\s+Supported|Supported)\s*(\(default\))?\s*$"
std::optional<CapabilityLine> match_capability(U32 s) {
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == 0 || i >= s.size() || s[i] != U':') return std::nullopt;
    const std::size_t number_end = i;
    const std::size_t after_colon = i + 1;
    const auto nws = next_non_ws_table(s);
    // first_tail[i]: the smallest end >= i at which the tail matches.
    std::vector<std::size_t> first_tail(s.size() + 2, U32::npos);
    for (std::size_t end = s.size() + 1; end-- > 0;) {
        first_tail[end] = match_status_tail(s, nws, end) ? end : first_tail[end + 1];
    }
    // \s* is greedy and gives back blanks one by one; (.+?) is the shortest
    // description (at least one character) for which the tail matches.
    for (std::size_t start = nws[after_colon] + 1; start-- > after_colon;) {
        const std::size_t end = first_tail[start + 1];
        if (end == U32::npos) continue;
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

bool ResetCapabilities::supports_corvane_system_reboot() const {
    return entry_supported(reset_levels, "3") && entry_supported(reset_sync, "1");
}

bool ResetCapabilities::supports_system_level_reset() const {
    return entry_supported(reset_levels, "1") && entry_supported(reset_types, "4");
}

ResetCapabilities ResetManager::_parse_kvtfwreset_output(const std::string& output) {
    ResetCapabilities caps;
    Section current = Section::NONE;
    for (const std::string& raw_line : core::splitlines(output)) {
        const std::u32string line = core::utf8_to_u32(core::strip(raw_line));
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
    write_to_file("CV_" + core::replace_all(pci_address, ":", "_") + "_kvtfwreset_query", cmd, output, &cv_device);
    if (status != 0) {
        core::print("WARN: Failed to query reset capabilities for " + pci_address + ": " + output);
        return false;
    }
    reset_capabilities = _parse_kvtfwreset_output(output);
    return true;
}

// ===========================================================================
// 3. Reset requirement analysis and its store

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
    _strategy = std::move(strategy);
    _device_reasons = std::move(device_reasons);
}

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

}  // namespace orvo_installer::utils::firmware
