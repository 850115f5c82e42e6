#include "orvo_installer/utils/infrastructure/misc_logger.hpp"

#include <gtest/gtest.h>

using orvo_installer::utils::infrastructure::MiscLogger;

namespace {

const std::string DIVIDER = std::string(39, '-') + "\n             Log Messages\n" + std::string(39, '-');

std::string banner(const std::string& n) {
    return std::string(22, '-') + "\nUP_TIME         " + n + "(s)\n" + std::string(22, '-');
}

// A capture as the misc file shows it.
std::string capture(const std::string& uptime, const std::vector<std::string>& lines) {
    std::string text = "DEV_NAME 0000:03:00.1\nUP_TIME   " + uptime + "(s)\nDISPLAY_LEVEL 2\n" + DIVIDER + "\n";
    for (const auto& l : lines) text += l + "\n";
    return text;
}

std::vector<std::string> feed(MiscLogger& logger, const std::string& text) {
    auto result = logger.process_log(text);
    logger.log_buffer.insert(logger.log_buffer.end(), result.begin(), result.end());
    return result;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(MiscLogger, WorkedExampleOfFourCaptures) {
    MiscLogger logger;
    EXPECT_EQ(feed(logger, capture("120", {"a", "b"})), (Lines{banner("120"), "a", "b"}));
    EXPECT_EQ(logger.last_uptime, "120");
    EXPECT_EQ(logger.header, "DEV_NAME 0000:03:00.1\nUP_TIME   120(s)\nDISPLAY_LEVEL 2");
    EXPECT_EQ(feed(logger, capture("125", {"a", "b", "c"})), (Lines{banner("125"), "c"}));
    EXPECT_EQ(feed(logger, capture("131", {"a", "b", "c"})), Lines{});
    EXPECT_EQ(logger.last_uptime, "131");
    EXPECT_EQ(feed(logger, capture("9", {"a", "d"})), (Lines{banner("9"), "a", "d"}));

    const std::string expected = "DEV_NAME 0000:03:00.1\nUP_TIME   120(s)\nDISPLAY_LEVEL 2\n" + DIVIDER + "\n" +
                                 banner("120") + "\na\nb\n" + banner("125") + "\nc\n" + banner("9") + "\na\nd";
    EXPECT_EQ(logger.get_cleaned_logs(), expected);
    EXPECT_EQ(expected.find("131"), std::string::npos);
}

TEST(MiscLogger, SplitCutsAtFirstDividerAndStrips) {
    struct Case {
        std::string capture;
        std::string header;
        std::string logs;
    };
    const Case cases[] = {
        {"  head \n" + DIVIDER + "\n x \n", "head", "x"},
        {"h\n" + DIVIDER + "\na\n" + DIVIDER + "\nb", "h", "a\n" + DIVIDER + "\nb"},
        {"no divider here\n", "no divider here", ""},
        {"", "", ""},
        {DIVIDER, "", ""},
    };
    for (const auto& c : cases) {
        auto [header, logs] = MiscLogger::split_header_and_logs(c.capture);
        EXPECT_EQ(header, c.header) << c.capture;
        EXPECT_EQ(logs, c.logs) << c.capture;
    }
}

TEST(MiscLogger, UptimeIsReadFromTheHeaderOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> uptime;
    };
    const Case cases[] = {
        {"UP_TIME 5(s)", "5"},
        {"UP_TIME\t\t007(s)", "7"},
        {"UP_TIME 000(s)", "0"},
        {"UP_TIME5(s)", std::nullopt},          // blanks required
        {"UP_TIME 5 (s)", std::nullopt},
        {"UP_TIME 5(S)", std::nullopt},
        {"UP_TIME x(s) UP_TIME 8(s)", "8"},     // first match that succeeds
        {"UP_TIME\xC2\xA0" "12(s)", "12"},      // Unicode white space counts
        {"UP_TIME 123456789012345678901234567890(s)", "123456789012345678901234567890"},
        {"nothing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MiscLogger::find_uptime(c.text), c.uptime) << c.text;

    MiscLogger logger;
    auto result = logger.process_log("header\n" + DIVIDER + "\nUP_TIME 50(s)\nline");
    EXPECT_EQ(result, (Lines{"UP_TIME 50(s)", "line"}));  // no banner: no uptime in the header
    EXPECT_FALSE(logger.last_uptime.has_value());
}

TEST(MiscLogger, EqualUptimeBringsNewLinesWithoutBanner) {
    MiscLogger logger;
    feed(logger, capture("10", {"a"}));
    EXPECT_EQ(feed(logger, capture("10", {"a", "b"})), (Lines{"b"}));
    EXPECT_EQ(logger.get_cleaned_logs().substr(logger.get_cleaned_logs().size() - 4), "\na\nb");
}

TEST(MiscLogger, RepeatsAndEmptyLinesAreReturnedOnceUntilReset) {
    MiscLogger logger;
    EXPECT_EQ(logger.process_log(capture("1", {"x", "", "x", "", "y"})), (Lines{banner("1"), "x", "", "y"}));
    EXPECT_EQ(logger.process_log(capture("2", {"", "z", "", "x"})), (Lines{banner("2"), "z"}));
    // Line ends of every kind split lines; spaces count.
    EXPECT_EQ(logger.process_log(capture("3", {"p\r\nq\rz ", "r\xE2\x80\xA8s"})),
              (Lines{banner("3"), "p", "q", "z ", "r", "s"}));
}

TEST(MiscLogger, ErrorTextCaptureResetsTheNextUptime) {
    MiscLogger logger;
    // First capture is a failed read: all of it becomes the header.
    EXPECT_EQ(feed(logger, "  cat: /dev/gatvo0/misc: No such file or directory\n"), Lines{});
    EXPECT_EQ(logger.header, "cat: /dev/gatvo0/misc: No such file or directory");
    EXPECT_EQ(feed(logger, capture("40", {"a"})), (Lines{banner("40"), "a"}));
    // A failed read later: no lines, no uptime...
    EXPECT_EQ(feed(logger, "Command timed out after 5 seconds"), Lines{});
    EXPECT_FALSE(logger.last_uptime.has_value());
    // ...so the next capture starts afresh, even with a higher uptime.
    EXPECT_EQ(feed(logger, capture("45", {"a"})), (Lines{banner("45"), "a"}));
    EXPECT_EQ(logger.header, "cat: /dev/gatvo0/misc: No such file or directory");
}

TEST(MiscLogger, UptimeComparesAsNumbersOfAnyLength) {
    MiscLogger logger;
    feed(logger, capture("99", {"a"}));
    EXPECT_EQ(feed(logger, capture("100", {"a"})), Lines{});         // larger: no reset
    EXPECT_EQ(feed(logger, capture("0100", {"a", "b"})), (Lines{"b"}));  // equal after leading zeros
    EXPECT_EQ(feed(logger, capture("99999999999999999999", {"a"})), Lines{});
    EXPECT_EQ(feed(logger, capture("100000000000000000000", {"a"})), Lines{});
    EXPECT_EQ(feed(logger, capture("99999999999999999999", {"a"})), (Lines{banner("99999999999999999999"), "a"}));
}

TEST(MiscLogger, CleanLogWithoutCapturesOrHeader) {
    MiscLogger logger;
    EXPECT_EQ(logger.get_cleaned_logs(), DIVIDER);
    logger.process_log(DIVIDER + "\nx");
    EXPECT_EQ(logger.header, "");
    logger.log_buffer.push_back("x");
    EXPECT_EQ(logger.get_cleaned_logs(), DIVIDER + "\nx");
}

TEST(MiscLogger, AcceptsInvalidUtf8) {
    MiscLogger logger;
    const std::string bad = "\xFF\xFEUP_TIME \xC3" "5(s)\n" + DIVIDER + "\n\xFF line\n";
    EXPECT_EQ(logger.process_log(bad), (Lines{"\xFF line"}));
    EXPECT_FALSE(logger.last_uptime.has_value());
}
