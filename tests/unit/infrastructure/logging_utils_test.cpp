/*
 * Checks that setup_logging names a run directory after the second it started and from then on
 * copies console output into a transcript there. Text goes from core::print or core::out to the
 * terminal first and then to the file. The start time is fixed and the root is a scratch
 * directory, so the expected paths are constant. Logging state belongs to the process, which is
 * why the fixture resets it around each test.
 */
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/console.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
namespace logging = orvo_installer::utils::infrastructure;

using orvo_test::slurp;

namespace {

// 09:15:02 on 14 March 2025, local time.
std::time_t march_14_2025_091502() {
  std::tm tm{};
  // tm counts years from 1900 and months from zero, so 2025 is stored as 125 and March as 2.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  // A negative value lets mktime work out daylight saving. With 0, a zone already on summer time
  // that day would read the result back as 10:15:02, and the directory names would not match.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Resets on both sides, so a test neither starts with an earlier transcript nor leaves one behind.
// TearDown runs before the members are destroyed, while the scratch directory object still exists.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { logging::reset_logging(); }
  void TearDown() override { logging::reset_logging(); }
  orvo_test::ScratchDir scratch_{"orvo_logging"};
  fs::path root_ = scratch_.path();
  orvo_test::EnvVar host_root_{"ORVO_INSTALLER_ROOT", root_.string()};
};

TEST_F(Logging, LogDirBeforeSetUpIsTheBaseAndCreatesNothing) {
  unsetenv("ORVO_INSTALLER_ROOT");
  EXPECT_EQ(logging::get_log_dir(), "/var/log/orvo_installer_logs");
  // Puts back by hand the root removed above, since the remaining checks look inside the scratch
  // directory.
  setenv("ORVO_INSTALLER_ROOT", root_.c_str(), 1);
  EXPECT_EQ(logging::get_log_dir(), root_.string() + "/var/log/orvo_installer_logs");
  EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(Logging, SetUpNamesTheRunByItsSecondAndCreatesTheMissingRoot) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::setup_logging("CV_Upgrade.log", march_14_2025_091502()));
  const fs::path dir = root_ / "var/log/orvo_installer_logs/orvo_installer_20250314_091502";
  EXPECT_EQ(logging::get_log_dir(), dir.string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "CV_Upgrade.log"));  // nothing printed yet, no transcript

  // print adds a line end and out does not. The accented letter and the carriage return must reach
  // both places byte for byte.
  core::print("héllo\r\nworld");
  core::out("");
  core::out("tail without line end");
  std::string terminal = testing::internal::GetCapturedStdout();
  const std::string expected = "héllo\r\nworld\ntail without line end";
  EXPECT_EQ(terminal, expected);
  EXPECT_EQ(slurp(dir / "CV_Upgrade.log"), expected);
}

// Set-up alone leaves no transcript, but the first write creates it even when it carries no text.
TEST_F(Logging, EmptyWriteStillCreatesTheTranscript) {
  ASSERT_TRUE(logging::setup_logging("CV_Upgrade.log", march_14_2025_091502()));
  core::out("");
  EXPECT_TRUE(fs::exists(fs::path(logging::get_log_dir()) / "CV_Upgrade.log"));
}

TEST_F(Logging, RunsInTheSameSecondShareTheDirectoryAndAppend) {
  const fs::path dir = root_ / "var/log/orvo_installer_logs/orvo_installer_20250314_091502";
  fs::create_directories(dir);
  // The temporary stream closes at once, so this line is on disk before set-up and must survive
  // it.
  std::ofstream(dir / "CV_Upgrade.log") << "earlier run\n";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::setup_logging("CV_Upgrade.log", march_14_2025_091502()));
  core::print("later run");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(dir / "CV_Upgrade.log"), "earlier run\nlater run\n");
}

TEST_F(Logging, FailedSetUpReportsKeepsThePathAndCopiesNothing) {
  // A plain file where the log root's parent should be: mkdir cannot succeed
  // (also when run as root).
  fs::create_directories(root_ / "var");
  std::ofstream(root_ / "var/log") << "not a directory";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(logging::setup_logging("CV_Upgrade.log", march_14_2025_091502()));
  core::print("after");
  std::string terminal = testing::internal::GetCapturedStdout();
  EXPECT_EQ(terminal.rfind("Failed to setup logging: ", 0), 0u) << terminal;
  EXPECT_NE(terminal.find("[Errno 20] Not a directory: '" + (root_ / "var/log/orvo_installer_logs").string() + "'"),
            std::string::npos)
      << terminal;
  // Console output goes on working after the failure, here as the last six characters captured.
  EXPECT_EQ(terminal.substr(terminal.size() - 6), "after\n");
  // The path is still the one the run would have had, although the directory could not be created.
  EXPECT_EQ(logging::get_log_dir(),
            (root_ / "var/log/orvo_installer_logs/orvo_installer_20250314_091502").string());
}

TEST_F(Logging, TranscriptWriterSendsToTheTerminalThenTheFile) {
  std::string terminal;
  const fs::path file = root_ / "t.log";
  logging::CustomLogger logger(file.string(), [&](std::string_view t) {
    terminal += t;
    // The terminal already holds the current piece and the file does not. On writing "b" the file
    // has 2 characters, the piece 1 and the terminal 3, which also shows that the earlier write
    // has reached the disk.
    EXPECT_EQ(slurp(file).size() + t.size(), terminal.size());  // file not written yet
  });
  EXPECT_EQ(logger.log_file(), file.string());
  logger.write("a\n");
  logger.write("b");
  logger.flush();
  EXPECT_EQ(terminal, "a\nb");
  EXPECT_EQ(slurp(file), "a\nb");
}

// The second transcript wraps the first instead of replacing it: one print reaches the terminal
// once and both files.
TEST_F(Logging, SecondSetUpWritesThroughTheFirstTranscript) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::setup_logging("first.log", march_14_2025_091502()));
  // One second later gives a separate directory, ending in 091503.
  ASSERT_TRUE(logging::setup_logging("second.log", march_14_2025_091502() + 1));
  core::print("x");
  std::string terminal = testing::internal::GetCapturedStdout();
  EXPECT_EQ(terminal, "x\n");
  const fs::path base = root_ / "var/log/orvo_installer_logs";
  EXPECT_EQ(slurp(base / "orvo_installer_20250314_091502/first.log"), "x\n");
  EXPECT_EQ(slurp(base / "orvo_installer_20250314_091503/second.log"), "x\n");
}

}  // namespace
