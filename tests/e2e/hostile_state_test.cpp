// End-to-end: hostile local state at start is refused, never followed: a
// lock path that names another file (a hard link, a file of another user),
// standard descriptors closed by the caller, and a working directory that
// was deleted under the caller's shell (a relative path option is refused;
// with absolute ones the run goes on from "/").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "sim_host.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_installer::utils::core::replace_all;
using orvo_installer::utils::core::shell_quote;
using orvo_sim::RunResult;
using orvo_sim::SimHost;
using orvo_e2e::has;
using orvo_e2e::run_dir;

const char* const GEN3_PAIR = R"(
bundles: [{file: cv-bundle.cvb}]
dpus: [{generation: 3}, {generation: 3}]
)";

// Two generation-3 DPUs and a generation-2 one: --show-running-fw asks
// whether to go on without the generation-2 DPU.
const char* const MIXED = R"(
dpus: [{generation: 3}, {generation: 3}, {generation: 2}]
)";

const std::string LOCK = "tmp/upgrade_cv.lock";

std::string refused(const SimHost& host) {
  return "ERROR: Unable to acquire lock '" + host.path(LOCK) + "' Another instance is running.\n";
}

std::string tool() { return shell_quote(orvo_sim::orvo_installer_binary()); }

// The run's transcript, with the host's root written as <ROOT> (so that runs
// on two hosts compare).
std::string transcript(const SimHost& host) {
  return replace_all(host.read_file(run_dir(host) + "/CV_Upgrade.log").value_or("<no transcript>"), host.root(),
                     "<ROOT>");
}

// What a normal run of args prints on a fresh host of the scenario.
std::string reference_output(const char* scenario, const std::vector<std::string>& args, const std::string& input) {
  SimHost host(scenario);
  RunResult r = host.run(args, input);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(transcript(host), replace_all(r.out, host.root(), "<ROOT>"));
  return replace_all(r.out, host.root(), "<ROOT>");
}

// --- the lock path names a file that is not our lock file -----------------------

TEST(HostileLock, ALockPathThatNamesAnotherFileFailsTheLockAndTheFileIsNotWritten) {
  struct Case {
    const char* title;
    bool needs_root;  // only root can give a file away (the tests run as root in CI)
    std::function<bool(SimHost&)> plant;
  };
  const Case cases[] = {
      {"hard link to another file", false,
       [](SimHost& host) { return ::link(host.path("precious").c_str(), host.path(LOCK).c_str()) == 0; }},
      {"file of another user", true,
       [](SimHost& host) {
         return ::rename(host.path("precious").c_str(), host.path(LOCK).c_str()) == 0 &&
                ::chown(host.path(LOCK).c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.needs_root && ::geteuid() != 0) continue;
    SimHost host(GEN3_PAIR);
    {
      const int fd = ::open(host.path("precious").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "not a lock\n", 11), 11);
      const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::futimens(fd, long_ago), 0);
      ::close(fd);
    }
    ASSERT_TRUE(c.plant(host)) << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(::stat(host.path(LOCK).c_str(), &before), 0);

    RunResult r = host.run({"--show-running-fw"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, refused(host));
    EXPECT_EQ(r.err, "");

    struct stat after;
    ASSERT_EQ(::stat(host.path(LOCK).c_str(), &after), 0);
    EXPECT_EQ(host.read_file(LOCK), "not a lock\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    EXPECT_TRUE(host.commands().empty());  // nothing ran
    EXPECT_TRUE(host.log_dirs().empty());
  }
}

// --- standard descriptors closed at start -----------------------------------------

// Standard output closed: the lock file, opened first, would take its
// number and receive every line.  The run stops at the prompt; meanwhile
// the lock file is copied, then the prompt is answered.
TEST(ClosedDescriptors, WithStandardOutputClosedTheLockFileHoldsOnlyThePidAndTheTranscriptIsWhole) {
  const std::string want = reference_output(MIXED, {"--show-running-fw"}, "y\n");
  ASSERT_TRUE(has(want, "(y/N): ")) << want;

  SimHost host(MIXED);
  RunResult r = host.sh(
      "cd \"$ORVO_INSTALLER_ROOT\" || exit 99\n"
      "{ n=0\n"
      "  until grep -qsF '(y/N): ' var/log/orvo_installer_logs/*/CV_Upgrade.log || [ $n -ge 1200 ]; do\n"
      "    n=$((n+1)); sleep 0.05\n"
      "  done\n"
      "  cat " + LOCK + " > lock-during-run\n"
      "  echo y\n"
      "} | " + tool() + " --show-running-fw >&- 2>stderr-of-run\n"
      "echo \"status=$?\"\n");
  EXPECT_EQ(r.out, "status=0\n") << r.err;
  EXPECT_EQ(host.read_file("stderr-of-run"), "");
  const std::string during = host.read_file("lock-during-run").value_or("<none>");
  EXPECT_FALSE(during.empty());
  EXPECT_EQ(during.find_first_not_of("0123456789"), std::string::npos) << during;
  EXPECT_EQ(transcript(host), want);
  EXPECT_FALSE(host.exists(LOCK));
}

// --- a deleted working directory ------------------------------------------------------

// Below a deleted directory ".." still leads to its parent, so the relative
// paths below name existing files; the run must not go on with them.
TEST(LostWorkingDirectory, ARelativePathOptionIsAnErrorAndNothingRuns) {
  SimHost host(GEN3_PAIR);
  std::ofstream(host.path("cfg.yaml")) << "global_configs: {}\n";
  const std::string bundle = shell_quote(host.path("bundles/cv-bundle.cvb"));
  const std::vector<std::string> cases = {
      "-b ../bundles/cv-bundle.cvb",
      "-b " + bundle + " -c ../cfg.yaml",
      "-b " + bundle + " --export-yaml ../var",
      "--show-running-fw --export-yaml ..",
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args);
    RunResult r = host.sh(
        "mkdir \"$ORVO_INSTALLER_ROOT/gone\" && cd \"$ORVO_INSTALLER_ROOT/gone\" && "
        "rmdir \"$ORVO_INSTALLER_ROOT/gone\" && exec " +
        tool() + " " + args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: [Errno 2] No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(host.commands().empty());  // nothing queried, no cvb-install
    EXPECT_TRUE(host.log_dirs().empty());  // no run directory
    EXPECT_FALSE(host.exists(LOCK));       // the lock was released
  }
}

// With absolute paths a run from a deleted working directory goes on from
// "/": the bundle's versions are extracted, both DPUs installed and
// verified, and no command (each a shell that asks for its working
// directory) stumbles over the lost one.
TEST(LostWorkingDirectory, AnAbsoluteBundleInstallsAndVerifiesFromTheRoot) {
  SimHost host(GEN3_PAIR);
  RunResult r = host.sh(
      "mkdir \"$ORVO_INSTALLER_ROOT/gone\" && cd \"$ORVO_INSTALLER_ROOT/gone\" && "
      "rmdir \"$ORVO_INSTALLER_ROOT/gone\" && exec " +
      tool() + " -b " + shell_quote(host.path("bundles/cv-bundle.cvb")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(has(r.out, "getcwd")) << r.out;
  EXPECT_FALSE(has(r.out, "Found error in GATVO service restart")) << r.out;
  EXPECT_FALSE(has(r.out, "An unexpected error occurred while processing the image")) << r.out;
  EXPECT_FALSE(has(r.out, "info-v0")) << r.out;
  EXPECT_TRUE(has(r.out, "[V] Upgrade Successful: 2\n")) << r.out;
  for (const auto& file : host.log_files()) {
    EXPECT_FALSE(has(host.read_file(run_dir(host) + "/" + file).value_or(""), "getcwd")) << file;
  }
  EXPECT_TRUE(has(transcript(host), "[V] Upgrade Successful: 2\n"));
  for (const auto& c : host.commands()) {
    // The extraction's section dump runs in its scratch directory.
    if (c.argv[0] == "kvt-mkcvb") {
      EXPECT_TRUE(has(c.cwd, "/cv_fw_extract_")) << c.cwd;
    } else {
      EXPECT_EQ(c.cwd, "/") << c.argv[0] << " " << c.args();
    }
  }
}

}  // namespace
