#include "orvo_installer/utils/infrastructure/misc_logger.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/unicode_data.hpp"

namespace orvo_installer::utils::infrastructure {

namespace {

// \s of a text pattern: Unicode white space, as str.isspace() has it; an
// invalid byte matches no class.
bool is_blank(const core::Utf8Unit& c) { return c.valid && core::is_space_code_point(c.cp); }

// \d of a text pattern: a decimal digit of any script; its value, or -1.
int digit_value(const core::Utf8Unit& c) {
    return c.valid ? core::unicode_data::decimal_digit_value(c.cp) : -1;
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

// Blocks of the log buffer grow from 4 KiB to 1 MiB; a longer element gets a
// block of its own size.
constexpr std::size_t FIRST_BLOCK = 4096;
constexpr std::size_t LARGEST_BLOCK = std::size_t{1} << 20;

}  // namespace

const std::string MiscLogger::DIVIDER =
    std::string(39, '-') + "\n" + std::string(13, ' ') + "Log Messages" + "\n" + std::string(39, '-');

// --- LogBuffer -----------------------------------------------------------------

std::string_view MiscLogger::LogBuffer::push_back(std::string_view element) {
    const std::size_t need = element.size() + 1;
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < need) {
        const std::size_t next = blocks_.empty() ? FIRST_BLOCK : std::min(blocks_.back().capacity * 2, LARGEST_BLOCK);
        Block block;
        block.capacity = std::max(next, need);
        block.data = std::make_unique_for_overwrite<char[]>(block.capacity);
        blocks_.push_back(std::move(block));
    }
    Block& block = blocks_.back();
    char* at = block.data.get() + block.size;
    std::memcpy(at, element.data(), element.size());
    at[element.size()] = '\n';
    block.size += need;
    ++count_;
    return {at, element.size()};
}

std::vector<std::string_view> MiscLogger::LogBuffer::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(blocks_.size());
    for (const Block& block : blocks_) out.emplace_back(block.data.get(), block.size);
    if (!out.empty()) out.back().remove_suffix(1);  // the last element's line feed
    return out;
}

// --- SeenLines -----------------------------------------------------------------

namespace {

// Whether the stored line at p equals line.  The stored line ends at the
// first line feed; memchr stops there, so it never reads past that line feed.
bool stored_equals(const char* p, std::string_view line) {
    return std::memchr(p, '\n', line.size() + 1) == p + line.size() &&
           std::memcmp(p, line.data(), line.size()) == 0;
}

}  // namespace

std::size_t MiscLogger::SeenLines::slot_of(std::string_view line) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(line) & mask;
    while (slots_[i] != nullptr && !stored_equals(slots_[i], line)) i = (i + 1) & mask;
    return i;
}

bool MiscLogger::SeenLines::contains(std::string_view line) const {
    return !slots_.empty() && slots_[slot_of(line)] != nullptr;
}

bool MiscLogger::SeenLines::insert(std::string_view line,
                                   const std::function<std::string_view(std::string_view)>& store) {
    // At most three quarters of the slots in use.
    if (4 * (count_ + 1) > 3 * slots_.size()) grow();
    const std::size_t i = slot_of(line);
    if (slots_[i] != nullptr) return false;
    slots_[i] = store(line).data();
    ++count_;
    if (line.size() > longest_) longest_ = line.size();
    return true;
}

void MiscLogger::SeenLines::grow() {
    const std::size_t size = std::max<std::size_t>(16, 2 * slots_.size());
    const std::vector<const char*> old = std::exchange(slots_, std::vector<const char*>(size, nullptr));
    for (const char* p : old) {
        if (p == nullptr) continue;
        // No stored line is longer than the longest one added.
        const auto* end = static_cast<const char*>(std::memchr(p, '\n', longest_ + 1));
        slots_[slot_of(std::string_view(p, static_cast<std::size_t>(end - p)))] = p;
    }
}

void MiscLogger::SeenLines::clear() {
    slots_ = {};
    count_ = 0;
    longest_ = 0;
}

// --- MiscLogger ----------------------------------------------------------------

std::pair<std::string_view, std::string_view> MiscLogger::split_header_and_logs(std::string_view misc_log) {
    const auto pos = misc_log.find(DIVIDER);
    if (pos == std::string_view::npos) return {core::strip_view(misc_log), std::string_view()};
    return {core::strip_view(misc_log.substr(0, pos)), core::strip_view(misc_log.substr(pos + DIVIDER.size()))};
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
            const core::Utf8Unit c = core::decode_utf8_at(text, i);
            if (!is_blank(c)) break;
            i += c.len;
        }
        if (i == blanks_start) continue;
        // The digits, of any script and even mixed, read as int() reads
        // them: each by its decimal value.
        std::string digits;
        while (i < text.size()) {
            const core::Utf8Unit c = core::decode_utf8_at(text, i);
            const int value = digit_value(c);
            if (value < 0) break;
            digits.push_back(static_cast<char>('0' + value));
            i += c.len;
        }
        if (digits.empty()) continue;
        if (text.substr(i, 3) != "(s)") continue;
        return strip_leading_zeros(digits);
    }
    return std::nullopt;
}

std::size_t MiscLogger::process_log(std::string_view misc_log) {
    const auto [capture_header, log_section] = split_header_and_logs(misc_log);
    if (!header) header = std::string(capture_header);

    const std::optional<std::string> current_uptime = find_uptime(capture_header);

    if (!last_uptime || (current_uptime && less_than(*current_uptime, *last_uptime))) seen_messages.clear();

    // The banner goes in front of the capture's first new line, when it
    // brings one.
    const bool banner_due = current_uptime && current_uptime != last_uptime;
    std::size_t added = 0;
    const std::function<std::string_view(std::string_view)> store = [&](std::string_view line) {
        if (added == 0 && banner_due) {
            log_buffer.push_back(uptime_banner(*current_uptime));
            ++added;
        }
        ++added;
        return log_buffer.push_back(line);
    };
    core::for_each_line(log_section, [&](std::string_view line) { seen_messages.insert(line, store); });

    last_uptime = current_uptime;
    return added;
}

std::vector<std::string_view> MiscLogger::cleaned_log_pieces() const {
    std::vector<std::string_view> out;
    if (header && !header->empty()) {
        out.emplace_back(*header);
        out.emplace_back("\n");
    }
    out.emplace_back(DIVIDER);
    if (!log_buffer.empty()) {
        out.emplace_back("\n");
        for (std::string_view piece : log_buffer.pieces()) out.push_back(piece);
    }
    return out;
}

std::string MiscLogger::get_cleaned_logs() const {
    std::string out;
    for (std::string_view piece : cleaned_log_pieces()) out += piece;
    return out;
}

}  // namespace orvo_installer::utils::infrastructure
