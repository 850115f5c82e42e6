/*
 * Checks the helpers that print, compare and parse version texts, and those that ask the gatvo and
 * hqt commands for their versions. The text functions run over tables of inputs and expected
 * results, with format_value also making absent inputs readable in failure messages. ToolVersions
 * instead puts a scratch directory first on PATH, where fake() writes a script that stands in for
 * a command. Environment variables belong to the whole process, so the constants test clears the
 * root variable both before and after using it.
 */
#include "orvo_installer/utils/core/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvo_installer/utils/core/constants.hpp"
#include "unit/support/test_env.hpp"

namespace core = orvo_installer::utils::core;
namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

namespace {

TEST(FormatValue, AbsentIsNaAndEverythingElseItsText) {
  EXPECT_EQ(core::format_value(optional<string>{}), "N/A");
  EXPECT_EQ(core::format_value(nullopt), "N/A");
  EXPECT_EQ(core::format_value(string("N/A")), "N/A");
  // Empty text is a value of its own and stays empty; only absence turns into N/A.
  EXPECT_EQ(core::format_value(string("")), "");
  EXPECT_EQ(core::format_value(optional<string>("")), "");
  EXPECT_EQ(core::format_value(5), "5");
  EXPECT_EQ(core::format_value(optional<int>{}), "N/A");
}

// Both sides are optional because absent and empty differ: an absent side gives no match, even
// against another absent one, while an empty text counts as contained in the other.
struct MatchCase {
  optional<string> target;
  optional<string> actual;
  bool match;
};

TEST(IsVersionMatch, EqualOrEitherContainsTheOther) {
  // Containment is judged on characters, not on numbers, so 4.9.2 matches 4.9.20. Blanks are not
  // trimmed: " 1.2" matches because it contains "1.2", while "1.2 " is not found in "x1.2".
  const MatchCase cases[] = {
      {nullopt, string("1.2"), false}, {string("1.2"), nullopt, false}, {nullopt, nullopt, false},
      {string("1.2.3"), string("1.2.3"), true}, {string("1.2"), string("1.2.3"), true},
      {string("1.2.3"), string("1.2"), true}, {string("1.2.4"), string("1.2.3"), false},
      {string("ABC"), string("abc"), false}, {string(""), string("7.0"), true},
      {string("4.9.2"), string("4.9.20"), true}, {string("N/A"), string("N/A"), true},
      {string(" 1.2"), string("1.2"), true}, {string("1.2 "), string("x1.2"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::is_version_match(c.target, c.actual), c.match)
        << core::format_value(c.target) << " vs " << core::format_value(c.actual);
  }
}

TEST(ParseVersionBase, ReadsTheFirstThreeNumbersBeforeTheFirstDash) {
  using T = std::array<long long, 3>;
  // Missing numbers count as 0, so "4" reads as 4, 0, 0, and a fourth number is dropped. One
  // unreadable part spoils the whole: "4..2" and "4.9." have an empty part, and without a dash to
  // cut at, "4.9.2 (build 5)" has "2 (build 5)" as its third.
  const std::pair<string, optional<T>> cases[] = {
      {"4.9.2-12345", T{4, 9, 2}}, {"4.9", T{4, 9, 0}},      {"4", T{4, 0, 0}},
      {"4.9.2.7", T{4, 9, 2}},     {"04.09.02", T{4, 9, 2}}, {" 4.9.2", T{4, 9, 2}},
      {"4.9.2-rc1-7", T{4, 9, 2}}, {"+4.9.2", T{4, 9, 2}},   {"4..2", nullopt},
      {"4.9.2 (build 5)", nullopt}, {"N/A", nullopt},        {"", nullopt},
      {"4.x.2", nullopt},          {"4.9.", nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(core::_parse_version_base(text), expected) << "'" << text << "'";
  }
}

TEST(HasLimitedMisocSupport, TrueAtOrBelow492AndFalseForUnreadable) {
  // The numbers are compared from left to right: 3.99.99 is below 4.9.2 because 3 is less than 4,
  // and 4.10.0 is above it because 10 is more than 9. A version that cannot be read gives false,
  // the same answer as one that is too new.
  const std::pair<optional<string>, bool> cases[] = {
      {string("4.9.2-14-gabcdef"), true}, {string("4.9.1"), true},  {string("4.9"), true},
      {string("3.99.99"), true},          {string("4.9.2.7"), true}, {string("4.9.3"), false},
      {string("4.10.0"), false},          {string("5.0.0"), false},  {string("N/A"), false},
      {string(""), false},                {nullopt, false},          {string("4.9.2 (build 5)"), false},
  };
  for (const auto& [v, expected] : cases) {
    EXPECT_EQ(core::has_limited_misoc_support(v), expected) << core::format_value(v);
  }
}

TEST(RuntimeVersion, IsThreeNumbers) {
  auto v = core::get_runtime_version();
  auto base = core::_parse_version_base(v);
  ASSERT_TRUE(base.has_value()) << v;
  // Parsing alone would accept "3.11" by filling in a 0, so the dots are counted as well.
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}

TEST(Constants, HaveTheirValues) {
  EXPECT_EQ(core::DEFAULT_TIMEOUT, 120);
  EXPECT_EQ(core::TIME_FOR_DEVICE_TO_BOOT, 2700);
  EXPECT_EQ(core::BUNDLE_INSTALL_TIMEOUT, 2700);
  EXPECT_EQ(core::CONSOLE_READ_TIMEOUT, 45);
  EXPECT_EQ(core::CONST_SEPERATOR_LENGTH, 80);
  EXPECT_EQ(core::CVB_INSTALL_PATH, "/usr/sbin/cvb-install");
  // An inherited value would change the first result. The variable is read on each call, so the
  // setenv below takes effect at once and its value is put in front of the path.
  unsetenv("ORVO_INSTALLER_ROOT");
  EXPECT_EQ(core::cvb_install_path(), "/usr/sbin/cvb-install");
  setenv("ORVO_INSTALLER_ROOT", "/tmp/r", 1);
  EXPECT_EQ(core::cvb_install_path(), "/tmp/r/usr/sbin/cvb-install");
  unsetenv("ORVO_INSTALLER_ROOT");
}

// Fake "gatvo" and "hqt" commands first on PATH, answering with the given
// output and status.
class ToolVersions : public ::testing::Test {
 protected:
  void fake(const string& name, const string& output, int status) {
    // The output sits between single quotes in the script, so it must not contain one itself.
    // printf '%s' adds no line break, which keeps an empty output truly empty.
    orvo_test::write_script(dir_ / name, "printf '%s' '" + output + "'\nexit " + std::to_string(status));
  }
  orvo_test::ScratchDir scratch_{"orvo_versions"};
  // Each of these members is built from the one before it, so their order of declaration matters.
  fs::path dir_ = scratch_.path();
  orvo_test::PathFirst fake_tools_{dir_};
};

TEST_F(ToolVersions, GatvoVersionIsTheLastWordOnSuccessOnly) {
  // The last word is taken from the whole output, across line breaks, so "gatvo version\n 3.1 \n"
  // gives 3.1. A non-zero status discards even a well-formed answer.
  const std::tuple<string, int, string> cases[] = {
      {"gatvo 2.0.19\n", 0, "2.0.19"}, {"gatvo 2.0.19\n", 1, "Unknown"}, {"   ", 0, "Unknown"},
      {"", 0, "Unknown"},              {"gatvo version\n 3.1 \n", 0, "3.1"},
  };
  for (const auto& [output, status, expected] : cases) {
    fake("gatvo", output, status);
    EXPECT_EQ(core::get_gatvo_version(), expected) << output << "/" << status;
  }
}

TEST_F(ToolVersions, HqtVersionIsTheLastWordOfTheFirstLineWithHqtColon) {
  // Upper and lower case are alike in the "hqt:" search, and the first line that has it decides:
  // the second row gives "first", not 2.0. Without the colon the line does not count.
  const std::tuple<string, int, string> cases[] = {
      {"HQT: tools 4.30.0\n", 0, "4.30.0"},
      {"suite\nhqt: 1.0 first\nhqt: 2.0\n", 0, "first"},
      {"hqt tools 4.30.0\n", 0, "Unknown"},
      {"hqt: 4.30.0\n", 2, "Unknown"},
      {"", 0, "Unknown"},
  };
  for (const auto& [output, status, expected] : cases) {
    fake("hqt", output, status);
    EXPECT_EQ(core::get_hqt_version(), expected) << output << "/" << status;
  }
}

TEST_F(ToolVersions, MissingToolsAreUnknown) {
  // PATH is replaced, not extended, so tools installed on the host cannot answer; the scratch
  // directory holds no script because this test never calls fake().
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(core::get_gatvo_version(), "Unknown");
  EXPECT_EQ(core::get_hqt_version(), "Unknown");
}

}  // namespace
