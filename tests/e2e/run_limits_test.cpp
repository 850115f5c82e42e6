// End-to-end: limits and losses that come with the host a run starts on and
// must not spoil an installation: a file-size limit smaller than the run's
// transcript, an address-space limit far above what the run uses (also for
// the commands it starts, which inherit it), a $TMPDIR that names no usable
// directory, and a working directory that is removed while the run goes on.  Each installation ends
// as a normal one: verified, with the lock released and nothing left
// running.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "sim_host.hpp"
#include "support/e2e_text.hpp"
#include "support/host_signals.hpp"

namespace orvo_e2e {
namespace {

using orvo_installer::utils::core::shell_quote;
using orvo_sim::SimHost;

const char* const TRANSCRIPT = "CV_Upgrade.log";

TEST(RunLimits, AnInstallationUnderALimitOrALossOnTheHostEndsVerifiedWithNothingLeft) {
  struct Case {
    const char* title;
    const char* fault;         // a faults: entry, or ""
    std::string launcher;      // shell words before the tool
    std::optional<std::size_t> file_size_limit;  // of the launcher, when it sets one
    bool work_removed = false; // the fault removes the run's working directory
    int dpus = 1;
  };
  constexpr std::size_t kLimit = 1024;  // below the results document and most logs too
  const Case cases[] = {
      {"file-size limit below the transcript's size", "", "prlimit --fsize=" + std::to_string(kLimit) + " ", kLimit},
      // Four DPUs start 16 threads; with default stacks and an allocator
      // arena per thread they alone would reserve over 800 MiB.
      {"address-space limit of 128 MiB", "", "prlimit --as=" + std::to_string(128 << 20) + " ", std::nullopt, false, 4},
      {"address-space limit of 160 MiB", "", "prlimit --as=" + std::to_string(160 << 20) + " ", std::nullopt, false, 4},
      {"TMPDIR empty", "", "TMPDIR= ", std::nullopt},
      {"TMPDIR names a missing directory", "", "TMPDIR=\"$ORVO_INSTALLER_ROOT/missing\" ", std::nullopt},
      {"TMPDIR names a regular file", "", "TMPDIR=\"$ORVO_INSTALLER_ROOT/work/file\" ", std::nullopt},
      {"working directory removed at the tool-suite version query", "{command: hqt, match: version, remove: work}", "",
       std::nullopt, true},
      {"working directory removed during discovery", "{command: kvtreg, match: MISOC, times: 1, remove: work}", "",
       std::nullopt, true},
      {"working directory removed during the extraction", "{command: kvt-mkcvb, match: info-v0, remove: work}", "",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string dpus;
    for (int i = 0; i < c.dpus; ++i) dpus += i == 0 ? "{generation: 3}" : ", {generation: 3}";
    SimHost host("bundles: [{file: cv-bundle.cvb}]\ndpus: [" + dpus + "]\n" +
                 (*c.fault ? std::string("faults:\n  - ") + c.fault + "\n" : std::string()));
    std::filesystem::create_directories(host.path("work"));
    write_file(host.path("work/file"), "not a directory\n");
    // Standard output is a pipe, as from an operator's shell into a pager:
    // only the tool's own files are under its limit.
    const std::string script = "cd \"$ORVO_INSTALLER_ROOT/work\" || exit 99\n{ " + c.launcher +
                               shell_quote(orvo_sim::orvo_installer_binary()) + " -b " +
                               shell_quote(host.path("bundles/cv-bundle.cvb")) + " </dev/null 2>" +
                               shell_quote(host.path("err")) + "; echo \"status=$?\" >" +
                               shell_quote(host.path("status")) + "; } | cat >" + shell_quote(host.path("out")) +
                               "\ncat " + shell_quote(host.path("status")) + "\nps -eo pid=,stat=,comm= > " +
                               shell_quote(host.path("left.txt")) + "\n";
    const orvo_sim::RunResult r = host.sh(script, 120);
    const std::string out = host.read_file("out").value_or("<no output>");
    const std::string err = host.read_file("err").value_or("<no standard error>");
    EXPECT_EQ(r.out, "status=0\n") << out << err << r.err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(has(out, "[V] Upgrade Successful: " + std::to_string(c.dpus) + "\n")) << out;
    EXPECT_FALSE(has(out, "did not finish successfully")) << out;
    EXPECT_FALSE(has(out, "An unexpected error occurred while processing the image")) << out;
    EXPECT_FALSE(has(out, "info-v0")) << out;
    EXPECT_FALSE(has(out, "Found error in GATVO service restart")) << out;
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
    EXPECT_EQ(left_running(host.read_file("left.txt").value_or("")), "");
    EXPECT_EQ(host.exists("work"), !c.work_removed);
    // The extraction's scratch directory went to the host's /tmp (TMPDIR
    // passed over) and did not stay.
    for (const auto& name : host.list_dir("tmp")) EXPECT_EQ(name.rfind("cv_fw_extract_", 0), std::string::npos) << name;

    // No command started in a lost directory (the simulator records the
    // working directory a command finds, "" when there is none), and none
    // found any complaint about one to print.
    bool removed = false;
    for (const auto& cmd : host.commands()) {
      const std::string what = cmd.argv[0] + " " + cmd.args() + " in '" + cmd.cwd + "'";
      if (cmd.argv[0] == "kvt-mkcvb") {
        EXPECT_EQ(cmd.cwd.rfind(host.path("tmp/cv_fw_extract_"), 0), 0u) << what;
      } else {
        EXPECT_EQ(cmd.cwd, removed ? "/" : host.path("work")) << what;
      }
      if (cmd.raw.contains("fault")) removed = c.work_removed;
    }
    EXPECT_EQ(removed, c.work_removed);
    EXPECT_FALSE(has(out, "getcwd")) << out;
    const std::string transcript = host.read_file(run_dir(host) + "/" + TRANSCRIPT).value_or("<no transcript>");
    for (const auto& file : host.log_files()) {
      EXPECT_FALSE(has(host.read_file(run_dir(host) + "/" + file).value_or(""), "getcwd")) << file;
      EXPECT_FALSE(file.ends_with(".tmp")) << "a document's temporary file was left: " << file;
    }

    if (c.file_size_limit) {
      // The transcript stops at the limit; the console has everything, the
      // failed log writes included.
      ASSERT_GT(out.size(), *c.file_size_limit);
      EXPECT_EQ(transcript.size(), *c.file_size_limit);
      EXPECT_EQ(out.substr(0, transcript.size()), transcript);
      EXPECT_TRUE(has(out, "command to 'CV_0000_03_00.0_lspci_verbose_cmd_output': [Errno 27] File too large: ")) << out;
      EXPECT_TRUE(has(out, "ERROR: Failed to save upgrade_results YAML to log directory: [Errno 27] File too large: "))
          << out;
    } else {
      EXPECT_EQ(transcript, out);
    }
  }
}

}  // namespace
}  // namespace orvo_e2e
