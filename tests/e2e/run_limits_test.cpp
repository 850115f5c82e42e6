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

namespace orvo_e2e {
namespace {

// Every dump-* file below dir, recursively (paths as found).
std::vector<std::string> dumps_below(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (it->path().filename().string().rfind("dump-", 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

// A cleaner empties the temporary directory while the bundle's sections are
// being extracted: right after kvt-mkcvb was located, or when the first of
// its calls is answered.  The extraction's commands still start in the
// removed extraction directory, fail there and write nothing anywhere else;
// the versions count as not extracted, and the installation goes on
// unverified, with status 0.
TEST(RunLimits, ExtractionDirectoryRemovedByACleanerGivesAnUnverifiedInstallationThatWritesNothingElsewhere) {
  struct Case {
    const char* title;
    const char* fault;
    int failed_sections;  // the first call answered wrote its section before the cleaner came
  };
  const Case cases[] = {
      {"removed once kvt-mkcvb was located", "{command: which, match: kvt-mkcvb, remove: scratch}", 3},
      {"removed when the first section is answered", "{command: kvt-mkcvb, times: 1, remove: scratch}", 2},
  };
  const char* const SECTION_DUMPS[] = {"/dump-info-v0", "/dump-bl33-v0", "/dump-bl2-v0"};
  for (const char* dump : SECTION_DUMPS) ASSERT_FALSE(std::filesystem::exists(dump)) << dump << " is there already";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(std::string("bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}]\nfaults:\n  - ") + c.fault +
                 "\n");
    std::filesystem::create_directories(host.path("work"));
    std::filesystem::create_directories(host.path("scratch"));
    const std::string script =
        "cd \"$ORVO_INSTALLER_ROOT/work\" || exit 99\nTMPDIR=\"$ORVO_INSTALLER_ROOT/scratch\" " +
        shell_quote(orvo_sim::orvo_installer_binary()) + " -b " + shell_quote(host.path("bundles/cv-bundle.cvb")) +
        " </dev/null\necho \"status=$?\"\n";
    const orvo_sim::RunResult r = host.sh(script, 120);
    EXPECT_TRUE(has(r.out, "\nstatus=0\n")) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count(r.out, " - component may not exist in image or extraction not supported.\n"), c.failed_sections)
        << r.out;
    EXPECT_TRUE(has(r.out, "Warning: info-v0 component could not be extracted from the image.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Installation completed successfully on device(s): 0000:03:00.0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "The installation was successful, but post-installation verification cannot be performed.\n"
                           "Make sure to verify the devices manually.\n"))
        << r.out;
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));

    // Each call started in the extraction directory, before or after it had
    // gone (the simulator records no path for a working directory that is
    // gone): none in "/" or in the run's own directory.
    const auto calls = host.commands("kvt-mkcvb");
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
      EXPECT_TRUE(call.cwd.empty() || call.cwd.rfind(host.path("scratch/cv_fw_extract_"), 0) == 0)
          << call.args() << " in '" << call.cwd << "'";
    }
    for (const char* dump : SECTION_DUMPS) EXPECT_FALSE(std::filesystem::exists(dump)) << dump;
    EXPECT_EQ(dumps_below(host.root()), std::vector<std::string>{});
    EXPECT_FALSE(host.exists("scratch"));
  }
}

}  // namespace
}  // namespace orvo_e2e
