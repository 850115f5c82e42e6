/*
 * Runs write_to_file, cleanup_and_exit and hqtdump_device against real files and small shell
 * scripts. Each test gets a new fixture that points the host root at a scratch directory through
 * an environment variable, so results are judged by the files left under the log root and by the
 * captured console text. The fixture does not create the log root: a test that expects a log
 * without a device creates it first, while a device log makes its own directory along with the
 * parents. An exit shows up as a thrown ExitRequest that carries the status.
 */
#include "orvo_installer/utils/cv_utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
namespace utils = orvo_installer::utils;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceType;

using orvo_test::slurp;

namespace {

// A host root in a temporary directory, console output captured, and fake
// tools first on PATH.
class CvUtils : public ::testing::Test {
 protected:
  // The body runs after the members are set up, so PATH already names this directory before it
  // exists. That is enough, because a tool is looked up when a command runs.
  CvUtils() { fs::create_directories(root_ / "bin"); }
  void fake_tool(const std::string& name, const std::string& script) {
    orvo_test::write_script(root_ / "bin" / name, script);
  }
  // A missing directory gives an empty list. The result is sorted because directory_iterator
  // promises no order and the tests index files[0].
  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> r;
    if (!fs::exists(dir)) return r;
    for (auto& e : fs::directory_iterator(dir)) r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
  }
  // Declaration order matters here: root_ reads scratch_, and host_root_ has to come before
  // log_root_ so that get_log_dir() runs with ORVO_INSTALLER_ROOT in place.
  orvo_test::ScratchDir scratch_{"orvo_cvutils"};
  fs::path root_ = scratch_.path();
  orvo_test::EnvVar host_root_{"ORVO_INSTALLER_ROOT", root_.string()};
  orvo_test::PathFirst fake_tools_{root_ / "bin"};
  fs::path log_root_ = utils::infrastructure::get_log_dir();
  orvo_test::ConsoleCapture console_;
  // A reference, not a copy: it sees text printed later, and clearing it clears the capture
  // itself.
  std::string& printed_ = console_.text;
};

TEST_F(CvUtils, LogFileHoldsHeaderAndRawOutputUnderTheStampedName) {
  fs::create_directories(log_root_);
  // The stamp in the name has whole seconds, so the clock is read on both sides of the write and
  // each second in between is accepted.
  std::time_t before = std::time(nullptr);
  utils::write_to_file("lspci_cmd_output", "lspci -D -nn", "line1\r\nline2", nullptr);
  std::time_t after = std::time(nullptr);
  auto files = files_in(log_root_);
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename();
  bool stamp_ok = false;
  for (std::time_t t = before; t <= after; ++t) {
    stamp_ok |= name == "lspci_cmd_output_" + utils::infrastructure::format_local_timestamp(t) + ".log";
  }
  EXPECT_TRUE(stamp_ok) << name;
  // The output follows the header byte for byte: the carriage return stays and no final newline is
  // added.
  EXPECT_EQ(slurp(files[0]), "Command: lspci -D -nn\n\nline1\r\nline2");
  EXPECT_EQ(printed_, "");
}

TEST_F(CvUtils, DeviceLogsGoToTheDevicesSubDirectoryCreatedOnFirstUse) {
  // The log root is left out on purpose. In the directory name the colons of the address become
  // underscores and the dot stays.
  CVDevice dev("0000:03:00.0", DeviceType::CV3);
  utils::write_to_file("CV_0000_03_00.0_kvtconfig_output", "kvtconfig q", "", &dev);
  utils::write_to_file("CV_0000_03_00.0_other", "x", "y", &dev);
  auto dir = log_root_ / "CV_0000_03_00.0_logs";  // created with its parents
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 2u);
  // Sorting puts "kvtconfig" before "other", so this is the first write. Only the prefix is
  // compared because the stamp varies.
  EXPECT_EQ(files[0].filename().string().rfind("CV_0000_03_00.0_kvtconfig_output_", 0), 0u);
  EXPECT_EQ(slurp(files[0]), "Command: kvtconfig q\n\n");
}

TEST_F(CvUtils, ThreadsCreatingTheSameDeviceFolderAllSucceed) {
  // The log root is missing too, so the threads can race on both directory levels. Each thread
  // uses its own log name, hence eight files.
  CVDevice dev("0000:05:00.1", DeviceType::CV2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&dev, &failures, i] {
      // An exception leaving a thread function would end the whole process, so it is counted
      // instead.
      try {
        utils::write_to_file("CV_0000_05_00.1_t" + std::to_string(i), "c", "o", &dev);
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(files_in(log_root_ / "CV_0000_05_00.1_logs").size(), 8u);
  EXPECT_EQ(printed_, "");
}

TEST_F(CvUtils, SameNameInTheSameSecondIsReplaced) {
  fs::create_directories(log_root_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // If the clock still shows t0 after both writes, both names got the same stamp. Otherwise
    // there may be two files, so the directory is emptied before the next try.
    std::time_t t0 = std::time(nullptr);
    utils::write_to_file("dup", "c", "first", nullptr);
    utils::write_to_file("dup", "c", "second", nullptr);
    if (std::time(nullptr) != t0) {  // crossed a second: try again
      fs::remove_all(log_root_);
      fs::create_directories(log_root_);
      continue;
    }
    auto files = files_in(log_root_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(slurp(files[0]), "Command: c\n\nsecond");
    return;
  }
}

TEST_F(CvUtils, UnwritableFolderPrintsTheFailureWithTheBareLogName) {
  // No log directory exists at all: the open fails and is reported.
  utils::write_to_file("system_services", "print_services", "x", nullptr);
  // The message carries the name as passed in, with no path, stamp or extension, and the call
  // returns normally.
  EXPECT_EQ(printed_.rfind("ERROR: Failed to write the output of the 'print_services' command to 'system_services': ", 0),
            0u)
      << printed_;
  EXPECT_NE(printed_.find("No such file or directory"), std::string::npos);
}

TEST_F(CvUtils, DeviceFolderThatCannotBeMadeReachesTheCaller) {
  fs::create_directories(log_root_.parent_path());
  // A regular file in the directory's place makes creation fail whatever the user's permissions
  // are. With a device the error is thrown, not printed.
  std::ofstream(log_root_) << "a file where the log root should be";
  CVDevice dev("0000:03:00.0", DeviceType::CV3);
  EXPECT_THROW(utils::write_to_file("CV_x", "c", "o", &dev), std::system_error);
}

TEST_F(CvUtils, ExitRoutineWithStatusZeroPrintsNothingAndDumpsNothing) {
  fake_tool("hqtdump", "echo dumped >> " + (root_ / "dumps").string());
  CVDevice dev("0000:03:00.0", DeviceType::CV3);
  // With an address set, the missing dump can only be due to status zero.
  dev.set_hqt_address("/dev/hqt/qd50086_pciconf0");
  std::vector<CVDevice*> devices{&dev};
  try {
    utils::cleanup_and_exit(0, devices);
  } catch (const core::ExitRequest& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(printed_, "");
  EXPECT_FALSE(fs::exists(root_ / "dumps"));
}

TEST_F(CvUtils, ExitRoutineWithoutDevicesPrintsOnlyTheTerminationLine) {
  for (bool with_empty_list : {false, true}) {
    printed_.clear();
    // Stays -1 if nothing is thrown, which fails the check below.
    int code = -1;
    try {
      if (with_empty_list) {
        utils::cleanup_and_exit(1, std::vector<CVDevice*>{});
      } else {
        utils::cleanup_and_exit(1);
      }
    } catch (const core::ExitRequest& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(printed_, "ERROR: Process is terminating with exit code 1!\n");
  }
}

TEST_F(CvUtils, ExitRoutineDumpsEachDeviceInOrderAndSkipsOneWithoutHqtAddress) {
  fs::create_directories(log_root_);
  // The non-zero status of the tool must neither stop the log from being written nor keep the
  // second device from its turn.
  fake_tool("hqtdump", "echo \"dump of $1\"; exit 3");
  auto first = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
  first->set_hqt_address("/dev/hqt/qd50086_pciconf0");
  auto second = std::make_unique<CVDevice>("0000:04:00.0", DeviceType::CV3);
  std::vector<std::unique_ptr<CVDevice>> devices;
  devices.push_back(std::move(first));
  devices.push_back(std::move(second));
  int code = -1;
  try {
    utils::cleanup_and_exit(2, devices);
  } catch (const core::ExitRequest& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_EQ(printed_,
            "ERROR: Process is terminating with exit code 2!\n"
            "INFO: Running hqtdump on devices, this may take few minutes\n"
            "No HQT address available for device 0000:04:00.0\n");
  auto files = files_in(log_root_ / "CV_0000_03_00.0_logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("CV_0000_03_00.0_hqtdump_output_", 0), 0u);
  EXPECT_EQ(slurp(files[0]), "Command: hqtdump /dev/hqt/qd50086_pciconf0\n\ndump of /dev/hqt/qd50086_pciconf0\n");
  EXPECT_FALSE(fs::exists(log_root_ / "CV_0000_04_00.0_logs"));
}

TEST_F(CvUtils, HqtdumpQuotesAnAddressWithShellCharacters) {
  fs::create_directories(log_root_);
  // printf repeats its format for each argument, so an address passed whole comes out as one piece
  // ending in "|".
  fake_tool("hqtdump", "printf '%s|' \"$@\"");
  CVDevice dev("0000:03:00.0", DeviceType::CV3);
  dev.set_hqt_address("/dev/hqt/x; touch " + (root_ / "pwned").string());
  utils::hqtdump_device(dev);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  auto files = files_in(log_root_ / "CV_0000_03_00.0_logs");
  ASSERT_EQ(files.size(), 1u);
  // The blank line ends the header, so this matches what the tool received and not the logged
  // command line.
  EXPECT_NE(slurp(files[0]).find("\n\n/dev/hqt/x; touch "), std::string::npos);
}

}  // namespace
