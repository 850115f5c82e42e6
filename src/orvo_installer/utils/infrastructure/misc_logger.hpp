// MiscLogger: turns the successive captures of one DPU's gatvo misc file into
// one clean log.  A capture is a header (with the DPU's "UP_TIME <n>(s)"
// line), a fixed divider and the log lines the DPU has accumulated.  The clean
// log holds the first capture's header, the divider and each log line once, in
// the order first seen, behind a banner with the uptime of the capture that
// brought it.  When the uptime goes backwards (the DPU restarted), lines seen
// before are accepted again.  The class does no input or output of its own,
// accepts any text and is used by one thread only.
//
// A misc buffer can be very large, and every capture repeats it, so the
// logger keeps each line of the clean log once and nothing of a capture:
// process_log reads the capture in place and copies only its new lines into
// log_buffer, which stores them in large blocks; seen_messages refers to
// those stored copies instead of holding lines of its own.  The clean log is
// handed out as pieces of that storage (cleaned_log_pieces), so that it can
// be written without being built as one text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo_installer::utils::infrastructure {

class MiscLogger {
public:
    // The divider between header and log lines (three lines).
    static const std::string DIVIDER;

    // The elements of the clean log (log lines and uptime banners), in order.
    // Each is copied once into a block and followed there by a line feed, so
    // the blocks laid end to end are the elements joined by line feeds (plus
    // one final line feed).  Stored text never moves while the buffer lives.
    class LogBuffer {
    public:
        // Appends an element; returns its stored copy.
        std::string_view push_back(std::string_view element);
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        // The elements joined by line feeds, as consecutive pieces.
        std::vector<std::string_view> pieces() const;

    private:
        struct Block {
            std::unique_ptr<char[]> data;
            std::size_t size = 0;
            std::size_t capacity = 0;
        };
        std::vector<Block> blocks_;
        std::size_t count_ = 0;
    };

    // A set of log lines, each held as a pointer to its stored copy in the
    // log buffer.  A log line holds no line feed, so the line feed after the
    // stored copy marks its end.
    class SeenLines {
    public:
        bool contains(std::string_view line) const;
        // When the line is not in the set, adds the copy that store(line)
        // returns (a line of the log buffer, equal to line) and returns true.
        bool insert(std::string_view line, const std::function<std::string_view(std::string_view)>& store);
        std::size_t size() const { return count_; }
        // Empties the set and gives its memory back.
        void clear();

    private:
        std::size_t slot_of(std::string_view line) const;
        void grow();
        std::vector<const char*> slots_;  // open addressing, linear probing; null: free
        std::size_t count_ = 0;
        std::size_t longest_ = 0;  // the longest line added
    };

    MiscLogger() = default;
    // seen_messages points into log_buffer: a copy would point into the
    // original.
    MiscLogger(const MiscLogger&) = delete;
    MiscLogger& operator=(const MiscLogger&) = delete;

    // Log lines returned since the last reset.
    SeenLines seen_messages;
    // Uptime of the previous capture in seconds, as its decimal digits without
    // leading zeros (any length compares correctly); nullopt before the first
    // capture and after a capture without uptime.
    std::optional<std::string> last_uptime;
    // The cleaned lines so far.  process_log appends a capture's new lines
    // itself; a caller may append further elements.
    LogBuffer log_buffer;
    // Header of the first capture.
    std::optional<std::string> header;

    // {header, log section}: cut at the first divider (both parts stripped);
    // without a divider the whole capture is the header.  Views into misc_log.
    static std::pair<std::string_view, std::string_view> split_header_and_logs(std::string_view misc_log);
    // Takes one capture: appends its new lines to log_buffer, the uptime
    // banner first when one is due, and returns how many elements it
    // appended.
    std::size_t process_log(std::string_view misc_log);
    // Header (when non-empty), divider and the buffer, joined by "\n".
    std::string get_cleaned_logs() const;
    // The same text as consecutive pieces, views into the logger (valid until
    // it changes).
    std::vector<std::string_view> cleaned_log_pieces() const;

    // The uptime banner for an uptime (three lines in one element).
    static std::string uptime_banner(std::string_view uptime);
    // The uptime of the first "UP_TIME\s+(\d+)\(s\)" in the text, as ASCII
    // decimal digits without leading zeros; nullopt without a match.  As in
    // a text pattern of Python's re, \s is any Unicode white space and \d
    // any decimal digit (category Nd, of any script, mixed or not); the
    // number is their value as int() reads it.
    static std::optional<std::string> find_uptime(std::string_view text);
};

}  // namespace orvo_installer::utils::infrastructure
