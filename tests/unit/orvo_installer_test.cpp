/*
 * Checks how the command line becomes a ParsedArgs, and that an interrupt around taking the run
 * lock leaves no lock file. The parsing tests call parse_args from a scratch working directory and
 * look at the fields, the captured output, or the status carried by an ExitRequest. The working
 * directory and the stdout writer belong to the whole process, so the fixture sets them before
 * each test and puts them back afterwards. The lock test runs in a child process, since it raises
 * a real signal and ends the process.
 */
#include "orvo_installer/orvo_installer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
using orvo_installer::ParsedArgs;

namespace {

// parse_args in a scratch working directory holding "fw.cvb" and "out/".
class ParseArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("orvo_args_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "fw.cvb") << "x";
    // Must be read before the change on the next line, or TearDown would have no way back.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    core::set_stdout_writer([this](std::string_view t) { printed_ += t; });
  }
  void TearDown() override {
    // The writer holds a pointer to this fixture and must not outlive it. The old working
    // directory is restored before the scratch one is deleted, so that later tests do not start in
    // a directory that is gone.
    core::set_stdout_writer({});
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  ParsedArgs parse(std::vector<std::string> words) {
    // parse_args expects the program name as the first word, as in argv.
    words.insert(words.begin(), "/usr/sbin/orvo_installer");
    return orvo_installer::parse_args(words);
  }
  int exit_code(std::vector<std::string> words) {
    try {
      parse(std::move(words));
    } catch (const core::ExitRequest& e) {
      return e.code;
    }
    // No exit status is negative, so -1 can stand for arguments that were accepted.
    return -1;
  }
  fs::path dir_;
  fs::path old_cwd_;
  std::string printed_;
};

TEST_F(ParseArgs, DefaultsAreAbsentOrFalse) {
  auto a = parse({"--check-config-changes"});
  EXPECT_TRUE(a.check_config_changes);
  // In a condition an optional is true as soon as it holds a value, even 0 or an empty string, so
  // this proves the options absent and not merely empty.
  EXPECT_FALSE(a.image_bundle || a.gatvo || a.config_file || a.psid || a.exclude || a.activate || a.export_yaml);
  EXPECT_FALSE(a.show_target_fw || a.compare || a.show_running_fw || a.show_orvo_info || a.runtime || a.deferred);
  EXPECT_FALSE(a.activation_only_mode);
  EXPECT_EQ(printed_, "");
}

TEST_F(ParseArgs, ActivateOneAloneIsActivationOnlyMode) {
  // The number is read leniently: leading zeros, a leading space and a plus sign all give 1.
  for (const char* v : {"1", "01", " 1", "+1"}) {
    auto a = parse({"--activate", v});
    ASSERT_TRUE(a.activate.has_value()) << v;
    EXPECT_EQ(*a.activate, 1);
    EXPECT_TRUE(a.activation_only_mode);
    EXPECT_FALSE(a.image_bundle);
  }
}

TEST_F(ParseArgs, RelativeBundleIsMadeAbsoluteAndNormalised) {
  auto a = parse({"-b", "./out/../fw.cvb", "-c", "fw.cvb", "--export-yaml", "out/"});
  ASSERT_TRUE(a.image_bundle);
  // Compared with current_path() and not dir_, because the temporary directory may be reached
  // through a symbolic link and the two would then be spelled differently.
  EXPECT_EQ(*a.image_bundle, (fs::current_path() / "fw.cvb").string());
  EXPECT_EQ(*a.config_file, "fw.cvb");     // kept as typed
  EXPECT_EQ(*a.export_yaml, "out/");       // kept as typed
  EXPECT_FALSE(a.activation_only_mode);
  auto b = parse({"--image-bundle=fw.cvb", "--compare"});
  EXPECT_EQ(*b.image_bundle, (fs::current_path() / "fw.cvb").string());
  EXPECT_TRUE(b.compare);
}

// From a working directory that was deleted, a relative path option is an
// error (it escapes to the entry point, which prints it); absolute ones pass.
TEST_F(ParseArgs, RelativePathsFromADeletedWorkingDirectoryAreAnError) {
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  // Linux lets a process delete its own working directory. After that the current path can no
  // longer be found out, so a relative path cannot be made absolute.
  fs::remove(dir_ / "gone");
  const std::string bundle = (dir_ / "fw.cvb").string();
  const std::string out = (dir_ / "out").string();
  // In the last two rows any bundle is absolute or left out, so the error must come from -c and
  // from --export-yaml themselves.
  const std::vector<std::string> relative[] = {
      {"-b", "../fw.cvb"},
      {"-b", "./../fw.cvb", "--compare"},
      {"-b", bundle, "-c", "../fw.cvb"},
      {"--show-running-fw", "--export-yaml", "../out"},
  };
  for (const auto& words : relative) {
    std::string error;
    try {
      parse(words);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "[Errno 2] No such file or directory") << ::testing::PrintToString(words);
  }
  EXPECT_EQ(printed_, "");
  auto a = parse({"-b", bundle, "-c", bundle, "--export-yaml", out});
  EXPECT_EQ(*a.image_bundle, bundle);
  EXPECT_EQ(*a.export_yaml, out);
  EXPECT_EQ(exit_code({"-h", "-b", "../fw.cvb"}), 0);  // help still wins
}

TEST_F(ParseArgs, PsidLosesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(*parse({"--show-running-fw", "-p", " \tCVX_0001 \n"}).psid, "CVX_0001");
  // White space alone leaves an empty string, but the option still counts as given.
  EXPECT_EQ(*parse({"--show-running-fw", "-p", "   "}).psid, "");
}

TEST_F(ParseArgs, ExcludeTakesEveryWordUpToTheNextOptionAndTheLastOccurrenceWins) {
  auto a = parse({"--exclude", "gatvo0", "gatvo2", "gatvo3", "--show-running-fw"});
  EXPECT_EQ(*a.exclude, (std::vector<std::string>{"gatvo0", "gatvo2", "gatvo3"}));
  EXPECT_TRUE(a.show_running_fw);
  // The later list replaces the earlier one and is not added to it.
  auto b = parse({"--show-running-fw", "--exclude", "gatvo0", "gatvo1", "--exclude", "gatvo5"});
  EXPECT_EQ(*b.exclude, (std::vector<std::string>{"gatvo5"}));
  auto c = parse({"--show-running-fw", "-r", "gatvo1", "-r", "gatvo2"});
  EXPECT_EQ(*c.gatvo, "gatvo2");
}

TEST_F(ParseArgs, ExportYamlThatIsNoDirectoryBecomesAbsentWithAWarning) {
  // fw.cvb exists but is a file, and it is treated like a missing directory: the option is dropped
  // with a warning and parsing goes on.
  auto a = parse({"--show-running-fw", "--export-yaml", "fw.cvb"});
  EXPECT_FALSE(a.export_yaml);
  EXPECT_EQ(printed_,
            "Warning: Export directory 'fw.cvb' does not exist.\n"
            "YAML results will be saved to log directory only.\n\n");
}

TEST_F(ParseArgs, ExitStatusesOfTheRulesAndTheParser) {
  // Status 2 is for words the parser cannot accept, 1 for options or files that break a rule, 0
  // for help and -v, and -1 for success. --runtime with --deferred gives 1, but 0 once -v is
  // added, so -v is handled before that rule. A bundle with --activate 1 is refused unless
  // --deferred is there too.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-h"}, 0},
      {{"-v", "--runtime", "--deferred"}, 0},
      {{"--activate", "-1"}, 2},
      {{"--activate", "1.0"}, 2},
      {{"--bogus"}, 2},
      {{"-b"}, 2},
      {{"--compare"}, 2},
      {{"--runtime", "--deferred"}, 1},
      {{"-b", "fw.cvb", "--activate", "1"}, 1},
      {{"-b", "missing.cvb"}, 1},
      {{"-b", "fw.cvb", "-c", "missing.cfg"}, 1},
      {{"-b", "fw.cvb", "--deferred", "--activate", "1"}, -1},
      {{"-b", "fw.cvb", "--runtime"}, -1},
  };
  for (const auto& [words, code] : cases) {
    EXPECT_EQ(exit_code(words), code) << ::testing::PrintToString(words);
  }
}

// An interrupt that comes while the lock is being taken (here: right after
// the file was locked, before the run has marked the lock as its own) waits
// for that step and removes the lock file; one that came before the lock is
// taken lets no lock file be made.  Either way the run ends with status 1
// and its trace line.
TEST(RunLockDeathTest, AnInterruptWhileOrBeforeTheLockIsTakenLeavesNoLockFile) {
  struct Case {
    const char* title;
    bool before;
  };
  const Case cases[] = {{"while the lock is being taken", false}, {"before the lock is taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case has its own root, so a lock file left by the first could not be mistaken for one
    // of the second.
    orvo_test::ScratchDir root("orvo_lock_interrupt");
    fs::create_directories(root.path() / "tmp");
    // Set before the child process starts, so the child inherits it and takes its lock under the
    // scratch root instead of on the real system.
    orvo_test::EnvVar host_root("ORVO_INSTALLER_ROOT", root.path().string());
    EXPECT_EXIT(
        {
          std::signal(SIGTERM, SIG_DFL);  // whatever the test process inherited
          orvo_installer::install_run_interrupt_handling();
          if (c.before) {
            ::kill(::getpid(), SIGTERM);
            while (!core::interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The loop above has waited until the interrupt was noticed. Without that wait the
            // lock might be taken first, and this would test the other case.
            orvo_installer::take_run_lock();
          } else {
            // The callback runs once the file is locked. Its sleep gives the interrupt time to act
            // too early, so a handler that did not wait for this step would end the process and
            // leave the file behind.
            orvo_installer::take_run_lock([] {
              ::kill(::getpid(), SIGTERM);
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
            });
          }
          core::hold_if_interrupted();
          std::_Exit(3);  // the interrupt never came
        },
        ::testing::ExitedWithCode(1), "Terminated by signal SIGTERM");
    // Checked by the parent after the child has ended, so it sees what really remains on disk.
    EXPECT_FALSE(fs::exists(root.path() / "tmp" / "upgrade_cv.lock"));
  }
}

}  // namespace
