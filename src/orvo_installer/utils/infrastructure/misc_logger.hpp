// MiscLogger: turns the successive captures of one DPU's gatvo misc file into
// one clean log.  A capture is a header (with the DPU's "UP_TIME <n>(s)"
// line), a fixed divider and the log lines the DPU has accumulated.  The clean
// log holds the first capture's header, the divider and each log line once, in
// the order first seen, behind a banner with the uptime of the capture that
// brought it.  When the uptime goes backwards (the DPU restarted), lines seen
// before are accepted again.  The class does no input or output of its own,
// accepts any text and is used by one thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvo_installer::utils::infrastructure {

class MiscLogger {
public:
    // The divider between header and log lines (three lines).
    static const std::string DIVIDER;

    MiscLogger() = default;

    // Log lines returned since the last reset.
    std::unordered_set<std::string> seen_messages;
    // Uptime of the previous capture in seconds, as its decimal digits without
    // leading zeros (any length compares correctly); nullopt before the first
    // capture and after a capture without uptime.
    std::optional<std::string> last_uptime;
    // The cleaned lines so far; the caller appends to it.
    std::vector<std::string> log_buffer;
    // Header of the first capture.
    std::optional<std::string> header;

    // {header, log section}: cut at the first divider (both parts stripped);
    // without a divider the whole capture is the header.
    static std::pair<std::string, std::string> split_header_and_logs(std::string_view misc_log);
    // The new lines of one capture, the uptime banner first when one is due.
    std::vector<std::string> process_log(std::string_view misc_log);
    // Header (when non-empty), divider and the buffer, joined by "\n".
    std::string get_cleaned_logs() const;

    // The uptime banner for an uptime (three lines in one element).
    static std::string uptime_banner(std::string_view uptime);
    // The uptime digits of the first "UP_TIME\s+(\d+)\(s\)" in the text,
    // leading zeros removed; nullopt without a match.
    static std::optional<std::string> find_uptime(std::string_view text);
};

}  // namespace orvo_installer::utils::infrastructure
