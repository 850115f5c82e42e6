/*
 * Checks how text printed by kvtfwreset becomes a ResetCapabilities record, which resets that
 * record allows, how a device query runs the tool, and how the latest reset analysis is held. The
 * parsing and rule tests work on plain strings and hand-built records, with no device or process.
 * The query tests put a fake kvtfwreset on PATH, so text, exit status, log file and console
 * message pass through query_reset_capabilities itself. The analysis store is shared by the whole
 * process, so its test clears it first and last.
 */
#include "orvo_installer/utils/firmware/reset_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/test_env.hpp"

using namespace orvo_installer::utils::firmware;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceType;
namespace core = orvo_installer::utils::core;
namespace fs = std::filesystem;

namespace {

// The same numbers come back in several sections: "1" is a supported default level but an
// unsupported request method. A line therefore has meaning only through the header above it. The
// text serves both the parser test and the fake tool.
const std::string SAMPLE = R"(Reset-level:
0: Driver restart and PCI reset -Supported
1: Warm reboot -Supported (default)
3: Corvane system reboot -Supported
4: Full chip reset -Not Supported
Reset-type (relevant to reset-level 1):
0: Chip reset -Supported (default)
4: Full system reset -Supported
Reset sync (relevant to reset-level 3):
0: Tool sync -Supported (default)
1: Driver sync -Supported
Reset request method (relevant to reset-level 3):
0: Pci reset -Supported (default)
1: Hot reset (SBR) -Not Supported
Reset-reason: Warm reset by host
Last cold reset Timestamp (sec): 1700000000
)";

}  // namespace

TEST(ResetCapabilitiesParse, ReadsEverySectionOfAFullQuery) {
    const ResetCapabilities caps = ResetManager::_parse_kvtfwreset_output(SAMPLE);
    // A wrong count ends the test here, before the at() calls below, which throw for a missing
    // key.
    ASSERT_EQ(caps.reset_levels.size(), 4u);
    EXPECT_EQ(caps.reset_levels.at("0").description, "Driver restart and PCI reset");
    EXPECT_TRUE(caps.reset_levels.at("1").is_default);
    EXPECT_TRUE(caps.reset_levels.at("1").supported);
    EXPECT_FALSE(caps.reset_levels.at("4").supported);
    EXPECT_FALSE(caps.reset_levels.at("3").is_default);
    EXPECT_EQ(caps.reset_types.size(), 2u);
    EXPECT_EQ(caps.reset_sync.size(), 2u);
    EXPECT_EQ(caps.reset_request_method.at("1").description, "Hot reset (SBR)");
    EXPECT_FALSE(caps.reset_request_method.at("1").supported);
    EXPECT_EQ(caps.reset_reason, "Warm reset by host");
    EXPECT_EQ(caps.last_cold_reset_timestamp, "1700000000");
    // Level 3 and sync 1 are both supported in the sample, and so are level 1 and type 4. The
    // unsupported level 4 blocks neither answer.
    EXPECT_TRUE(caps.supports_corvane_system_reboot());
    EXPECT_TRUE(caps.supports_system_level_reset());
}

// Each case gives raw output and the complete contents expected in the levels and types maps, so
// an entry filed in the wrong section fails on both sides.
TEST(ResetCapabilitiesParse, LineRules) {
    struct Case {
        const char* name;
        std::string output;
        // Expected levels entries "<num>=<S|N><D?>:<description>", in key order.
        std::vector<std::string> levels;
        // Same form as levels. An empty list also checks that nothing strayed into this section.
        std::vector<std::string> types;
    };
    // Flattens a map so that one comparison covers keys, flags, descriptions and count. A
    // supported default entry "2" described as "b" becomes "2=SD:b".
    auto render = [](const CapabilityMap& map) {
        std::vector<std::string> out;
        for (const auto& [k, e] : map)
            out.push_back(k + "=" + (e.supported ? "S" : "N") + (e.is_default ? "D" : "") + ":" + e.description);
        return out;
    };
    // Two cases need tracing. "Reset-types:" without a parenthesis is no header, so "1: b -Not
    // Supported" is still read as a level and replaces "a", giving "1=N:b". In "1: a -Supported b
    // -Not Supported" the first status is followed by more text, so it stays in the description
    // and the one at the line end decides.
    const Case cases[] = {
        {"line before any header is ignored", "3: x -Supported\nReset-levels:\n1: y -Supported", {"1=S:y"}, {}},
        {"singular header with blanks before colon and text after",
         "Reset-level  : (levels)\n3: r -Supported", {"3=S:r"}, {}},
        {"types header without parenthesis keeps the previous section",
         "Reset-levels:\n1: a -Supported\nReset-types:\n1: b -Not Supported", {"1=N:b"}, {}},
        {"small s or blank after the dash is no capability",
         "Reset-levels:\n1: a -supported\n2: b - Supported\n3: c -Supported", {"3=S:c"}, {}},
        {"Not and Supported apart, default with and without blank",
         "Reset-levels:\n1: a -Not    Supported\n2: b -Supported(default)\n3: c -Supported  (default)",
         {"1=N:a", "2=SD:b", "3=SD:c"}, {}},
        {"later line of the same number wins", "Reset-levels:\n1: a -Supported\n1: b -Not Supported", {"1=N:b"}, {}},
        {"leading zero is a different key", "Reset-levels:\n01: a -Supported\n1: b -Supported", {"01=S:a", "1=S:b"}, {}},
        {"unrecognised line does not close the section",
         "Reset-types (x):\nsomething else\n4: t -Supported", {}, {"4=S:t"}},
        {"description is the shortest that leaves a status tail",
         "Reset-levels:\n1: a -Supported b -Not Supported", {"1=N:a -Supported b"}, {}},
        {"number must touch the colon", "Reset-levels:\n1 : a -Supported\n 2: b -Supported", {"2=S:b"}, {}},
        {"blank description", "Reset-levels:\n1: -Supported", {"1=S:"}, {}},
        {"description with dashes", "Reset-levels:\n1: Warm - reboot -Supported", {"1=S:Warm - reboot"}, {}},
        {"no status at all", "Reset-levels:\n1: whatever\n2:", {}, {}},
    };
    for (const auto& c : cases) {
        const ResetCapabilities caps = ResetManager::_parse_kvtfwreset_output(c.output);
        EXPECT_EQ(render(caps.reset_levels), c.levels) << c.name;
        EXPECT_EQ(render(caps.reset_types), c.types) << c.name;
    }
}

TEST(ResetCapabilitiesParse, ReasonAndTimestamp) {
    struct Case {
        std::string output;
        // An absent value is distinct from an empty one: a reason line holding only blanks must
        // leave this unset.
        std::optional<std::string> reason;
        std::optional<std::string> timestamp;
    };
    // The timestamp stays text and must be a single run of digits up to the line end, after a
    // colon that follows the word. "Last Timestamp:12: 34" therefore gives "34", while "12 34" and
    // "12x" give nothing. Reason and timestamp lines need no section header, and the last match
    // wins.
    const Case cases[] = {
        {"Reset-reason:", std::nullopt, std::nullopt},
        {"Reset-reason:    ", std::nullopt, std::nullopt},
        {"Reset-reason:  first \nReset-reason: second", "second", std::nullopt},
        {"Reset-levels:\nTimestamp of cold reset: 42\n", std::nullopt, "42"},
        {"  Last Timestamp:12: 34", std::nullopt, "34"},
        {"Timestamp: 12 34", std::nullopt, std::nullopt},
        {"Timestamp: 12x", std::nullopt, std::nullopt},
        {"cold: Timestamp 5", std::nullopt, std::nullopt},  // the colon must follow the word
        {"Timestamp: 1\nTimestamp: 2", std::nullopt, "2"},
    };
    for (const auto& c : cases) {
        const ResetCapabilities caps = ResetManager::_parse_kvtfwreset_output(c.output);
        EXPECT_EQ(caps.reset_reason, c.reason) << c.output;
        EXPECT_EQ(caps.last_cold_reset_timestamp, c.timestamp) << c.output;
    }
}

TEST(ResetCapabilities, RulesNeedBothEntriesSupported) {
    // Builds a record in which every listed key is supported and not a default, so a case differs
    // from the others only by which keys it names.
    auto caps_with = [](std::vector<std::string> levels, std::vector<std::string> types, std::vector<std::string> sync) {
        ResetCapabilities c;
        for (auto& k : levels) c.reset_levels[k] = {true, "", false};
        for (auto& k : types) c.reset_types[k] = {true, "", false};
        for (auto& k : sync) c.reset_sync[k] = {true, "", false};
        return c;
    };
    struct Case {
        ResetCapabilities caps;
        bool l3;
        bool slr;
    };
    // caps_with can only make supported entries, so the flag is turned off afterwards. A sync mode
    // that is listed but unsupported must count the same as one not listed.
    ResetCapabilities unsupported_sync = caps_with({"3"}, {}, {"1"});
    unsupported_sync.reset_sync["1"].supported = false;
    // The reboot needs level 3 together with sync 1, and the system-level reset needs level 1
    // together with type 4. Levels {"4"} with types {"4"} yield false for both, because level 4
    // cannot stand in for level 1.
    const Case cases[] = {
        {caps_with({"3"}, {}, {"1"}), true, false},
        {caps_with({"3"}, {}, {}), false, false},           // sync 1 not listed
        {unsupported_sync, false, false},
        {caps_with({"1"}, {"4"}, {}), false, true},          // level 4 plays no part
        {caps_with({"4"}, {"4"}, {}), false, false},
        {caps_with({"1", "3"}, {"4"}, {"1"}), true, true},
        {ResetCapabilities{}, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].caps.supports_corvane_system_reboot(), cases[i].l3) << i;
        EXPECT_EQ(cases[i].caps.supports_system_level_reset(), cases[i].slr) << i;
    }
}

// --- the query, against a fake kvtfwreset on PATH ---------------------------------

class ResetQuery : public ::testing::Test {
protected:
    // Runs after the members below are initialised, so root_ is already set. PATH may name the bin
    // directory before it exists, as long as the script is there when a test starts the tool.
    ResetQuery() {
        fs::create_directories(root_ / "bin");
        // The script's printf repeats its format for each argument, so the bars show where one
        // word ends and the next begins. It then prints the prepared output and exits with
        // FAKE_STATUS, or 0 when that is unset.
        orvo_test::write_script(root_ / "bin" / "kvtfwreset",
                                "printf '%s|' \"$@\" > \"$FAKE_ARGS\"\ncat \"$FAKE_OUT\"\nexit ${FAKE_STATUS:-0}");
    }
    // tool_prints sets this with plain setenv, which lasts for the whole process, so it has to be
    // removed or the next test would inherit the status.
    void TearDown() override { unsetenv("FAKE_STATUS"); }
    // Must be called before the query. The temporary stream closes at the end of its statement, so
    // the text is on disk before the tool reads it, and a second call replaces the first output.
    void tool_prints(const std::string& text, int status) {
        std::ofstream(root_ / "out") << text;
        setenv("FAKE_STATUS", std::to_string(status).c_str(), 1);
    }
    std::vector<fs::path> logs() const {
        std::vector<fs::path> out;
        // Nothing has been logged while this directory is missing, and iterating over a missing
        // directory would throw.
        if (!fs::exists(root_ / "var")) return out;
        for (const auto& e : fs::recursive_directory_iterator(root_ / "var"))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    std::string read(const fs::path& p) const { return orvo_test::slurp(p); }

    // Declaration order matters from here on: root_ is read from scratch_, the PATH and
    // environment members are built from root_, and console_ refers into capture_. Destruction
    // runs in reverse, so the scratch directory goes last.
    orvo_test::ScratchDir scratch_{"reset_query"};
    fs::path root_ = scratch_.path();
    orvo_test::PathFirst fake_tools_{root_ / "bin"};
    // Places the log files under root_/var, where logs() looks for them.
    orvo_test::EnvVar host_root_{"ORVO_INSTALLER_ROOT", root_.string()};
    orvo_test::EnvVar fake_args_{"FAKE_ARGS", (root_ / "args").string()};
    orvo_test::EnvVar fake_out_{"FAKE_OUT", (root_ / "out").string()};
    orvo_test::ConsoleCapture capture_;
    std::string& console_ = capture_.text;
};

TEST_F(ResetQuery, SuccessStoresCapabilitiesAndLogsSilently) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    d.set_hqt_address("/dev/hqt/cv0");
    tool_prints(SAMPLE, 0);
    EXPECT_TRUE(d.reset_manager.query_reset_capabilities(d));
    ASSERT_TRUE(d.reset_manager.reset_capabilities.has_value());
    EXPECT_TRUE(d.reset_manager.reset_capabilities->supports_corvane_system_reboot());
    EXPECT_EQ(console_, "");
    EXPECT_EQ(read(root_ / "args"), "-d|/dev/hqt/cv0|q|");
    const auto files = logs();
    ASSERT_EQ(files.size(), 1u);
    // In directory and file names the colons of the address become underscores, while the dot
    // stays: 0000:03:00.0 gives 0000_03_00.0.
    EXPECT_EQ(files[0].parent_path().filename(), "CV_0000_03_00.0_logs");
    // rfind with position 0 is a prefix test, leaving the rest of the name unchecked.
    EXPECT_EQ(files[0].filename().string().rfind("CV_0000_03_00.0_kvtfwreset_query_", 0), 0u);
    EXPECT_EQ(read(files[0]).rfind("Command: kvtfwreset -d /dev/hqt/cv0 q\n\nReset-level:", 0), 0u);
}

// The exit status decides success, not the content. A caller can thus tell an empty record,
// meaning the tool ran but listed nothing, from no record at all.
TEST_F(ResetQuery, UnrecognisedOutputStillStoresAnEmptyRecord) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    d.set_hqt_address("/dev/hqt/cv0");
    tool_prints("nothing useful\n", 0);
    EXPECT_TRUE(d.reset_manager.query_reset_capabilities(d));
    ASSERT_TRUE(d.reset_manager.reset_capabilities.has_value());
    EXPECT_TRUE(d.reset_manager.reset_capabilities->reset_levels.empty());
    EXPECT_FALSE(d.reset_manager.reset_capabilities->supports_system_level_reset());
}

TEST_F(ResetQuery, FailureWarnsLogsAndKeepsEarlierCapabilities) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    d.set_hqt_address("/dev/hqt/cv0");
    tool_prints(SAMPLE, 0);
    ASSERT_TRUE(d.reset_manager.query_reset_capabilities(d));
    tool_prints("-E- device busy\n", 3);
    EXPECT_FALSE(d.reset_manager.query_reset_capabilities(d));
    // There are two line ends because the tool's own newline is kept in the message and the
    // console adds another.
    EXPECT_EQ(console_, "WARN: Failed to query reset capabilities for 0000:03:00.0: -E- device busy\n\n");
    // The record from the first query survives the failed one.
    EXPECT_TRUE(d.reset_manager.reset_capabilities.has_value());
    EXPECT_FALSE(logs().empty());
}

TEST_F(ResetQuery, NoHqtAddressRunsNothing) {
    // An unset address and an empty string must be refused alike.
    for (const std::optional<std::string>& hqt : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        CVDevice d("0000:03:00.0", DeviceType::CV3);
        d.set_hqt_address(hqt);
        // Both rounds share one fixture, so the first warning would otherwise still be in the text
        // compared below.
        console_.clear();
        EXPECT_FALSE(d.reset_manager.query_reset_capabilities(d));
        EXPECT_EQ(console_, "WARN: No HQT address for 0000:03:00.0 - cannot query reset capabilities\n");
        // The script writes this file on every run, so its absence shows that the tool was not
        // started.
        EXPECT_FALSE(fs::exists(root_ / "args"));
        EXPECT_TRUE(logs().empty());
    }
}

TEST_F(ResetQuery, HqtAddressIsOneQuotedWord) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    d.set_hqt_address("/dev/hqt/a b;touch pwned");
    tool_prints("", 0);
    EXPECT_TRUE(d.reset_manager.query_reset_capabilities(d));
    // The address arrives as one field between bars, so neither the blank nor the semicolon split
    // it.
    EXPECT_EQ(read(root_ / "args"), "-d|/dev/hqt/a b;touch pwned|q|");
    // A shell that took the semicolon as a separator would have run touch and left this file in
    // the working directory.
    EXPECT_FALSE(fs::exists("pwned"));
}

// --- the analysis store ---------------------------------------------------------

TEST(ResetAnalysisStore, HoldsTheLastStoredPairUntilCleared) {
    // The store outlives a single test, so anything held from earlier has to go before the empty
    // state can be checked.
    clear_reset_analysis();
    EXPECT_FALSE(get_reset_analysis().has_value());

    PoolResetStrategy first{ResetMethod::CORVANE_REBOOT, "3", "All 1 device(s) support Level 3 reset",
                            CORVANE_REBOOT_COMMAND, {"0000:03:00.0"}, std::nullopt};
    PoolResetStrategy second{ResetMethod::SYSTEM_LEVEL_RESET, "4", "MFRL register requires SLR for 1 device(s)",
                             SYSTEM_LEVEL_RESET_COMMAND, {"0000:03:00.0", "0000:04:00.0"},
                             std::vector<std::string>{"0000:04:00.0"}};
    store_reset_analysis(first, DeviceReasons{{"0000:03:00.0", "Pending NIC_FW"}});
    ASSERT_TRUE(get_reset_analysis().has_value());
    EXPECT_EQ(get_reset_analysis()->strategy, first);

    // The order is deliberately not sorted by address, so a container that sorts its keys would
    // fail the comparison below.
    const DeviceReasons reasons{{"0000:04:00.0", "MFRL pci_rescan_required=1"},
                                {"0000:03:00.0", "Pending NIC_FW"}};
    store_reset_analysis(second, reasons);
    // One store for the process: seen through the instance as well.
    auto held = ResetAnalysisStorage::instance().get();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->strategy, second);
    EXPECT_EQ(held->device_reasons, reasons);  // insertion order kept
    EXPECT_EQ(&ResetAnalysisStorage::instance(), &ResetAnalysisStorage::instance());
    EXPECT_EQ(find_device_reason(held->device_reasons, "0000:03:00.0"), "Pending NIC_FW");
    EXPECT_FALSE(find_device_reason(held->device_reasons, "0000:05:00.0").has_value());

    // A held strategy counts even with no reasons; no strategy means nothing held.
    store_reset_analysis(first, std::nullopt);
    ASSERT_TRUE(get_reset_analysis().has_value());
    EXPECT_TRUE(get_reset_analysis()->device_reasons.empty());
    // The store still holds the first strategy here. Storing without a strategy drops it, and the
    // reasons passed along are not kept on their own.
    store_reset_analysis(std::nullopt, reasons);
    EXPECT_FALSE(get_reset_analysis().has_value());

    // Clearing a store that is already empty is allowed.
    clear_reset_analysis();
    EXPECT_FALSE(get_reset_analysis().has_value());
}

TEST(ResetMethodEnum, NumberedFromOneWithMemberNames) {
    using orvo_installer::utils::device::member_name;
    using orvo_installer::utils::device::value;
    // Numbering starts at 1, so a zero value matches no method tested here.
    EXPECT_EQ(value(ResetMethod::CORVANE_REBOOT), 1);
    EXPECT_EQ(value(ResetMethod::POWER_CYCLE), 3);
    EXPECT_EQ(member_name(ResetMethod::SYSTEM_LEVEL_RESET), "SYSTEM_LEVEL_RESET");
    EXPECT_EQ(orvo_installer::utils::device::to_string(ResetMethod::POWER_CYCLE), "ResetMethod.POWER_CYCLE");
}
