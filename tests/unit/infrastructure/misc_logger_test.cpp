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

using Lines = std::vector<std::string>;

// The elements of a result as the clean log shows them.
std::string text(const Lines& elements) {
    std::string out;
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i == 0 ? "" : "\n") + elements[i];
    return out;
}

// The buffer's elements joined by line feeds.
std::string buffer_text(const MiscLogger& logger) {
    std::string out;
    for (std::string_view piece : logger.log_buffer.pieces()) out += piece;
    return out;
}

// Feeds one capture; returns the elements it appended to the buffer, as text.
std::string feed(MiscLogger& logger, const std::string& capture_text) {
    const std::string before = buffer_text(logger);
    const std::size_t count = logger.log_buffer.size();
    const std::size_t added = logger.process_log(capture_text);
    EXPECT_EQ(logger.log_buffer.size(), count + added);
    const std::string after = buffer_text(logger);
    if (added == 0) {
        EXPECT_EQ(after, before);
        return "";
    }
    if (count == 0) return after;
    EXPECT_EQ(after.substr(0, before.size() + 1), before + "\n");
    return after.substr(before.size() + 1);
}

}  // namespace

TEST(MiscLogger, WorkedExampleOfFourCaptures) {
    MiscLogger logger;
    EXPECT_EQ(feed(logger, capture("120", {"a", "b"})), text({banner("120"), "a", "b"}));
    EXPECT_EQ(logger.last_uptime, "120");
    EXPECT_EQ(logger.header, "DEV_NAME 0000:03:00.1\nUP_TIME   120(s)\nDISPLAY_LEVEL 2");
    EXPECT_EQ(feed(logger, capture("125", {"a", "b", "c"})), text({banner("125"), "c"}));
    EXPECT_EQ(feed(logger, capture("131", {"a", "b", "c"})), "");
    EXPECT_EQ(logger.last_uptime, "131");
    EXPECT_EQ(feed(logger, capture("9", {"a", "d"})), text({banner("9"), "a", "d"}));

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
    // No banner: no uptime in the header.
    EXPECT_EQ(feed(logger, "header\n" + DIVIDER + "\nUP_TIME 50(s)\nline"), text({"UP_TIME 50(s)", "line"}));
    EXPECT_FALSE(logger.last_uptime.has_value());
}

// \d takes a decimal digit of any script, mixed too, and the uptime is their
// value as int() reads them; digits of other kinds (superscripts, Roman
// numerals, circled numbers) are no digits here either.
TEST(MiscLogger, UptimeInDecimalDigitsOfAnyScript) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> uptime;
    };
    const Case cases[] = {
        {"Arabic-Indic", "UP_TIME   \u0661\u0662\u0663(s)", "123"},
        {"Extended Arabic-Indic, after an ideographic space", "UP_TIME\u3000\u06F4\u06F5(s)", "45"},
        {"fullwidth", "UP_TIME \uFF11\uFF12\uFF13(s)", "123"},
        {"Devanagari, a leading zero", "UP_TIME \u0966\u096A\u0968(s)", "42"},
        {"NKo zero and nine", "UP_TIME \u07C0\u07C9(s)", "9"},
        {"Arabic-Indic zeros only", "UP_TIME \u0660\u0660(s)", "0"},
        {"ASCII, Arabic-Indic and fullwidth mixed", "UP_TIME 1\u0662\uFF13(s)", "123"},
        {"mathematical bold (four-byte sequences)", "UP_TIME \U0001D7CF\U0001D7D0(s)", "12"},
        {"mathematical double-struck: each run of ten counts from its own zero", "UP_TIME \U0001D7D8\U0001D7E1(s)", "9"},
        {"segmented digit seven, the last run", "UP_TIME \U0001FBF7(s)", "7"},
        {"superscript two", "UP_TIME \u00B2(s)", std::nullopt},
        {"a digit then a superscript", "UP_TIME 1\u00B2(s)", std::nullopt},
        {"Roman numeral twelve", "UP_TIME \u216B(s)", std::nullopt},
        {"circled one", "UP_TIME \u2460(s)", std::nullopt},
        {"Arabic-Indic after a failed ASCII candidate", "UP_TIME x(s) UP_TIME \u0668(s)", "8"},
    };
    for (const auto& c : cases) EXPECT_EQ(MiscLogger::find_uptime(c.text), c.uptime) << c.what;

    // Such an uptime is an uptime: no reset, and the banner shows the number.
    MiscLogger logger;
    feed(logger, capture("120", {"a"}));
    EXPECT_EQ(feed(logger, capture("\u0661\u0662\u0665", {"a", "b"})), text({banner("125"), "b"}));
    EXPECT_EQ(logger.last_uptime, "125");
    EXPECT_EQ(feed(logger, capture("130", {"a", "b", "c"})), text({banner("130"), "c"}));
    // Lower in any digits: the DPU restarted.
    EXPECT_EQ(feed(logger, capture("\uFF19", {"a"})), text({banner("9"), "a"}));
}

TEST(MiscLogger, EqualUptimeBringsNewLinesWithoutBanner) {
    MiscLogger logger;
    feed(logger, capture("10", {"a"}));
    EXPECT_EQ(feed(logger, capture("10", {"a", "b"})), text({"b"}));
    EXPECT_EQ(logger.get_cleaned_logs().substr(logger.get_cleaned_logs().size() - 4), "\na\nb");
}

TEST(MiscLogger, RepeatsAndEmptyLinesAreReturnedOnceUntilReset) {
    MiscLogger logger;
    EXPECT_EQ(feed(logger, capture("1", {"x", "", "x", "", "y"})), text({banner("1"), "x", "", "y"}));
    EXPECT_EQ(feed(logger, capture("2", {"", "z", "", "x"})), text({banner("2"), "z"}));
    // Line ends of every kind split lines; spaces count.
    EXPECT_EQ(feed(logger, capture("3", {"p\r\nq\rz ", "r\xE2\x80\xA8s"})),
              text({banner("3"), "p", "q", "z ", "r", "s"}));
}

TEST(MiscLogger, ErrorTextCaptureResetsTheNextUptime) {
    MiscLogger logger;
    // First capture is a failed read: all of it becomes the header.
    EXPECT_EQ(feed(logger, "  cat: /dev/gatvo0/misc: No such file or directory\n"), "");
    EXPECT_EQ(logger.header, "cat: /dev/gatvo0/misc: No such file or directory");
    EXPECT_EQ(feed(logger, capture("40", {"a"})), text({banner("40"), "a"}));
    // A failed read later: no lines, no uptime...
    EXPECT_EQ(feed(logger, "Command timed out after 5 seconds"), "");
    EXPECT_FALSE(logger.last_uptime.has_value());
    // ...so the next capture starts afresh, even with a higher uptime.
    EXPECT_EQ(feed(logger, capture("45", {"a"})), text({banner("45"), "a"}));
    EXPECT_EQ(logger.header, "cat: /dev/gatvo0/misc: No such file or directory");
}

TEST(MiscLogger, UptimeComparesAsNumbersOfAnyLength) {
    MiscLogger logger;
    feed(logger, capture("99", {"a"}));
    EXPECT_EQ(feed(logger, capture("100", {"a"})), "");         // larger: no reset
    EXPECT_EQ(feed(logger, capture("0100", {"a", "b"})), text({"b"}));  // equal after leading zeros
    EXPECT_EQ(feed(logger, capture("99999999999999999999", {"a"})), "");
    EXPECT_EQ(feed(logger, capture("100000000000000000000", {"a"})), "");
    EXPECT_EQ(feed(logger, capture("99999999999999999999", {"a"})), text({banner("99999999999999999999"), "a"}));
}

TEST(MiscLogger, CleanLogWithoutCapturesOrHeader) {
    MiscLogger logger;
    EXPECT_EQ(logger.get_cleaned_logs(), DIVIDER);
    EXPECT_EQ(logger.process_log(DIVIDER + "\nx"), 1u);
    EXPECT_EQ(logger.header, "");
    EXPECT_EQ(logger.get_cleaned_logs(), DIVIDER + "\nx");
    logger.log_buffer.push_back("appended by the caller");
    EXPECT_EQ(logger.get_cleaned_logs(), DIVIDER + "\nx\nappended by the caller");
}

TEST(MiscLogger, AcceptsInvalidUtf8) {
    MiscLogger logger;
    const std::string bad = "\xFF\xFEUP_TIME \xC3" "5(s)\n" + DIVIDER + "\n\xFF line\n";
    EXPECT_EQ(feed(logger, bad), text({"\xFF line"}));
    EXPECT_FALSE(logger.last_uptime.has_value());
}

TEST(MiscLogger, KeepsEveryDistinctLineOnceHoweverManyAndLong) {
    // Enough lines for the set to grow many times, lines that begin one
    // another, and lines longer than a storage block.
    Lines lines;
    for (int i = 0; i < 40000; ++i) lines.push_back("line " + std::to_string(i));
    for (const char* l : {"", "l", "li", "lin", "line", "line 1 ", "line 10 x"}) lines.push_back(l);
    const std::string longest(3 << 20, 'x');
    lines.push_back(longest);
    lines.push_back(longest + "y");
    lines.push_back(longest.substr(1));

    MiscLogger logger;
    Lines first = lines;
    first.insert(first.begin(), banner("10"));
    EXPECT_EQ(feed(logger, capture("10", lines)), text(first));
    EXPECT_EQ(logger.seen_messages.size(), lines.size());
    for (const auto& l : lines) EXPECT_TRUE(logger.seen_messages.contains(l)) << l.substr(0, 20);
    for (const char* l : {"line 40000", "line  1", "lines", " line 1", "line 10 "}) {
        EXPECT_FALSE(logger.seen_messages.contains(l)) << l;
    }

    // The same lines again, in another order and repeated, bring only the new one.
    Lines again(lines.rbegin(), lines.rend());
    again.insert(again.end(), lines.begin(), lines.end());
    again.push_back("new");
    EXPECT_EQ(feed(logger, capture("11", again)), text({banner("11"), "new"}));

    // After a restart every line is new again.
    first[0] = banner("1");
    EXPECT_EQ(feed(logger, capture("1", lines)), text(first));
    EXPECT_EQ(logger.seen_messages.size(), lines.size());
    EXPECT_EQ(logger.log_buffer.size(), 2 * (lines.size() + 1) + 2);
}
