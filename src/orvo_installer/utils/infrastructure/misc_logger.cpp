#include "orvo_installer/utils/infrastructure/misc_logger.hpp"

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::infrastructure {

namespace {

// Length of the UTF-8 sequence at s[i] and whether it is white space (\s);
// an invalid byte counts as one non-blank character.
std::pair<std::size_t, bool> blank_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, core::is_space_code_point(b0)};
    std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {1, false};
    const std::u32string cp = core::utf8_to_u32(s.substr(i, len));
    if (cp.size() != 1) return {1, false};
    return {len, core::is_space_code_point(cp[0])};
}

std::string strip_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

// a < b for decimal digit texts without leading zeros.
bool less_than(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

const std::string MiscLogger::DIVIDER =
    std::string(39, '-') + "\n" + std::string(13, ' ') + "Log Messages" + "\n" + std::string(39, '-');

std::pair<std::string, std::string> MiscLogger::split_header_and_logs(std::string_view misc_log) {
    const auto pos = misc_log.find(DIVIDER);
    if (pos == std::string_view::npos) return {core::strip(misc_log), std::string()};
    return {core::strip(misc_log.substr(0, pos)), core::strip(misc_log.substr(pos + DIVIDER.size()))};
}

std::string MiscLogger::uptime_banner(std::string_view uptime) {
    return std::string(22, '-') + "\nUP_TIME" + std::string(9, ' ') + std::string(uptime) + "(s)\n" +
           std::string(22, '-');
}

std::optional<std::string> MiscLogger::find_uptime(std::string_view text) {
    constexpr std::string_view KEY = "UP_TIME";
    for (auto pos = text.find(KEY); pos != std::string_view::npos; pos = text.find(KEY, pos + 1)) {
        std::size_t i = pos + KEY.size();
        const std::size_t blanks_start = i;
        while (i < text.size()) {
            auto [len, blank] = blank_at(text, i);
            if (!blank) break;
            i += len;
        }
        if (i == blanks_start) continue;
        const std::size_t digits_start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits_start) continue;
        if (text.substr(i, 3) != "(s)") continue;
        return strip_leading_zeros(text.substr(digits_start, i - digits_start));
    }
    return std::nullopt;
}

std::vector<std::string> MiscLogger::process_log(std::string_view misc_log) {
    auto [capture_header, log_section] = split_header_and_logs(misc_log);
    if (!header) header = capture_header;

    const std::optional<std::string> current_uptime = find_uptime(capture_header);

    if (!last_uptime || (current_uptime && less_than(*current_uptime, *last_uptime))) seen_messages.clear();

    std::vector<std::string> result;
    for (std::string& line : core::splitlines(log_section)) {
        if (seen_messages.insert(line).second) result.push_back(std::move(line));
    }

    if (current_uptime && current_uptime != last_uptime && !result.empty()) {
        result.insert(result.begin(), uptime_banner(*current_uptime));
    }
    last_uptime = current_uptime;
    return result;
}

std::string MiscLogger::get_cleaned_logs() const {
    std::string out;
    if (header && !header->empty()) out = *header + "\n";
    out += DIVIDER;
    for (const std::string& line : log_buffer) {
        out += "\n";
        out += line;
    }
    return out;
}

}  // namespace orvo_installer::utils::infrastructure
