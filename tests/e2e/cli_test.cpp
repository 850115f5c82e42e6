// The command line end to end: the real binary in a fresh host root, its
// exact output, status, and what it leaves behind (lock file, run directory,
// transcript).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "e2e/support/run_tool.hpp"

namespace orvo_e2e {
namespace {

// Compared as a whole, so blanks, column widths and the empty lines at the end all count. Adjacent
// literals are joined without a separator: a break in the source such as the one between "gatvo0 "
// and "gatvo2" is no line break in the output, only "\n" is.
const char* const kHelp =
    "Upgrade Corvane image bundle\n"
    "Usage: orvo_installer [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   show this help message and exit\n"
    "  -b,--image-bundle IMAGE_BUNDLE\n"
    "                              Image bundle to install, can be cv-bundle or cv-fwbundle image.\n"
    "  -r,--gatvo GATVO            gatvo device to install on\n"
    "  -c,--config-file CONFIG_FILE\n"
    "                              Configuration file for all devices\n"
    "  -p,--psid PSID              PSID to install on. Use when wish to install on specific PSID\n"
    "  --exclude EXCLUDE ...       List of GATVO devices to exclude from installation (e.g. --exclude gatvo0 "
    "gatvo2 gatvo3)\n"
    "  -v,--version                script version\n"
    "  --show-target-fw            Extract and display target firmware versions from the image bundle and exit\n"
    "  --compare                   Compare current device firmware versions with the provided image bundle "
    "versions and exit. Note: Not supported on CV2 devices.\n"
    "  --show-running-fw           Display current firmware versions of all available devices and exit. Note: "
    "Not supported on CV2 devices.\n"
    "  --show-orvo-info            Display ORVO components information of DPU, as extracted from FW register of "
    "all available devices and exit. Note: Not supported on CV2 devices.\n"
    "  --runtime                   Enable runtime upgrade mode (requires qemu-aarch64-static). Note: Not "
    "supported on CV2 devices.\n"
    "  --deferred                  Enable deferred upgrade mode (requires qemu-aarch64-static). Use with "
    "--activate 1 to activate immediately after install. Note: Not supported on CV2 devices.\n"
    "  --activate {0,1}            Control activation. Use --activate 1 with --deferred for immediate "
    "activation, or standalone --activate 1 (without bundle) for activation-only mode. Note: Not supported on "
    "CV2 devices.\n"
    "  --export-yaml DIRECTORY_PATH\n"
    "                              Save an additional copy of YAML results to specified directory. YAML "
    "results are always saved to the log directory regardless of this flag.\n"
    "\n"
    "\n";

// Ends the standard output of the rule failures with status 1. Those with status 2 print kUsage
// and an error line to standard error instead, and leave standard output empty.
const std::string kTerminated = "ERROR: Process is terminating with exit code 1!\n";
const std::string kUsage = "Usage: orvo_installer [OPTIONS]\n";
// Names --check-config-changes although kHelp leaves that option out, so the two texts differ here
// on purpose of the tests: one is matched with it, the other without.
const std::string kMessageF =
    "orvo_installer: error: The -b/--image-bundle argument is required unless using --show-running-fw, "
    "--show-orvo-info, --check-config-changes, or --activate 1\n";

class Cli : public ToolTest {
 protected:
  // A bundle file below the root, by its absolute path.
  std::string make_file(const std::string& rel) {
    // The content is a plain word, not a real bundle, so such a file serves checks of path, name
    // and existence, not of extraction.
    std::string p = root() + "/" + rel;
    write_file(p, "bundle");
    return p;
  }
  // The run ended before the log set-up: nothing of the run is left.
  void expect_nothing_left() {
    // The lock is taken before even --help is handled (see
    // HeldLockRefusesEvenHelpAndLeavesTheHoldersFileAlone), so this checks that the file was
    // removed again.
    EXPECT_FALSE(exists(lock_path()));
    EXPECT_FALSE(exists(log_base()));
  }
};

// --- ends before the log set-up ------------------------------------------------

TEST_F(Cli, HelpPrintsTheOptionsButNotTheHiddenOneAndEndsWithZero) {
  // The third list breaks the rule against --runtime with --deferred, which alone ends with status
  // 1; help has to win over it. The first element spells out the vector type because the braced
  // lists after it cannot supply one for the deduction.
  for (auto args : {std::vector<std::string>{"-h"}, {"--help"}, {"--runtime", "--deferred", "-h"}}) {
    auto r = run(args);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Adds to the comparison above: if the hidden option got into both the tool's help and kHelp,
    // the texts would still be equal and only this line would fail.
    EXPECT_EQ(r.out.find("check-config-changes"), std::string::npos);
    expect_nothing_left();
  }
}

TEST_F(Cli, VersionPrintsNameAndVersionEvenWithBrokenRules) {
  for (auto args : {std::vector<std::string>{"-v"}, {"--version"}, {"--runtime", "--deferred", "-v"}}) {
    auto r = run(args);
    // The version text is repeated in LeftOverLockFileIsTakenAndRemoved; a new version number has
    // to be entered in both places.
    EXPECT_EQ(r.out, "orvo_installer 1.3.10\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_nothing_left();
  }
}

struct RuleCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  // May hold "{ROOT}" as well, since the root differs from run to run and is filled in just before
  // the tool starts.
  std::vector<std::string> args;
  std::string out;  // "{ROOT}" stands for the host root
  std::string err;
  int status;
};

// Takes the parameter through WithParamInterface because Cli already brings the test base class;
// TestWithParam would add a second one.
class RuleFailure : public Cli, public ::testing::WithParamInterface<RuleCase> {};

// Works on its own copy and replaces until no mark is left, 6 being the length of "{ROOT}": with
// root "/r", "{ROOT}/fw.cvb" becomes "/r/fw.cvb". The search restarts at the beginning each time,
// so the root itself must not contain the mark, or the loop would not end.
std::string with_root(std::string text, const std::string& root) {
  for (auto p = text.find("{ROOT}"); p != std::string::npos; p = text.find("{ROOT}")) text.replace(p, 6, root);
  return text;
}

TEST_P(RuleFailure, PrintsTheRulesMessageAndLeavesNothing) {
  const auto& c = GetParam();
  // Made for every case, so that where a row names one of these files, a missing bundle cannot be
  // the reason for the refusal.
  make_file("fw.cvb");
  make_file("FW_Image.PLDM");
  make_file("pldm_dir/fw.cvb");
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(with_root(a, root()));
  auto r = run(args);
  EXPECT_EQ(r.out, with_root(c.out, root()));
  EXPECT_EQ(r.err, with_root(c.err, root()));
  EXPECT_EQ(r.status, c.status);
  expect_nothing_left();
}

// Several rows break more than one rule to pin which message comes first. "--runtime --deferred"
// also lacks a bundle, yet only the conflict is reported; "--activate 1" with missing.cvb reports
// the activation rule, not the missing file. Paths in the messages differ too: a missing file is
// shown as typed, while the PLDM refusal shows the absolute path, "/./" removed. The function at
// the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleFailure,
    ::testing::Values(
        RuleCase{"RuntimeAndDeferredComeFirst",
                 {"--runtime", "--deferred"},
                 "Error: --runtime and --deferred cannot be used together.\n"
                 "Please use either --runtime or --deferred, not both.\n\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"DeferredWithActivateNeedsABundle",
                 {"--deferred", "--activate", "1"},
                 "Error: --deferred requires --image-bundle to be provided.\n"
                 "Deferred upgrade mode needs a bundle to install.\n\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"EmptyBundleCountsAsNone",
                 {"-b", "", "--deferred"},
                 "Error: --deferred requires --image-bundle to be provided.\n"
                 "Deferred upgrade mode needs a bundle to install.\n\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"RuntimeNeedsABundle",
                 {"--runtime"},
                 "Error: --runtime requires --image-bundle to be provided.\n"
                 "Runtime upgrade mode needs a bundle to install.\n\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"ActivateWithBundleComesBeforeTheExistenceTest",
                 {"-b", "{ROOT}/missing.cvb", "--activate", "1"},
                 "Error: --activate 1 (-a 1) with a bundle requires --deferred or --runtime.\n"
                 "Immediate install already reboots, making LFWP redundant.\n\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"NoJobWithoutBundleIsAUsageError", {}, "", kUsage + kMessageF, 2},
        RuleCase{"ActivateZeroIsNoJob", {"--activate", "0"}, "", kUsage + kMessageF, 2},
        RuleCase{"ShowTargetFwNeedsABundle", {"--show-target-fw"}, "", kUsage + kMessageF, 2},
        RuleCase{"CompareNeedsABundle", {"--compare"}, "", kUsage + kMessageF, 2},
        RuleCase{"EmptyBundleAloneIsNoJob", {"-b", ""}, "", kUsage + kMessageF, 2},
        RuleCase{"MissingBundleIsShownAsTyped",
                 {"-b", "no/such.cvb"},
                 "Error: Image bundle file 'no/such.cvb' does not exist.\n" + kTerminated,
                 "",
                 1},
        RuleCase{"PldmNameInAnyCaseIsRefusedWithTheAbsolutePath",
                 {"-b", "{ROOT}/./FW_Image.PLDM"},
                 "Error: '{ROOT}/FW_Image.PLDM' appears to be a PLDM image format.\n"
                 "ORVO Installer does not support PLDM image formats.\n"
                 "Please use the standard cv-bundle or cv-fwbundle format instead.\n" +
                     kTerminated,
                 "",
                 1},
        RuleCase{"MissingConfigFileIsShownAsTyped",
                 {"-b", "{ROOT}/fw.cvb", "-c", "cfg/none.yaml"},
                 "Error: Configuration file 'cfg/none.yaml' does not exist.\n\n" + kTerminated,
                 "",
                 1},
        RuleCase{"ActivateTwoIsAParserError",
                 {"--activate", "2"},
                 "",
                 kUsage + "orvo_installer: error: argument --activate: invalid choice: 2 (choose from 0, 1)\n",
                 2},
        RuleCase{"ActivateNotANumberIsAParserError",
                 {"--activate", "one", "--show-running-fw"},
                 "",
                 kUsage + "orvo_installer: error: argument --activate: invalid int value: 'one'\n",
                 2},
        RuleCase{"ShortActivateDoesNotExist",
                 {"-a", "1"},
                 "",
                 kUsage + "orvo_installer: error: unrecognized arguments: -a 1\n",
                 2},
        RuleCase{"ExcludeNeedsAValue",
                 {"--show-running-fw", "--exclude"},
                 "",
                 kUsage + "orvo_installer: error: argument --exclude: expected at least one argument\n",
                 2},
        RuleCase{"ValueMissingBeforeAnotherOption",
                 {"-b", "--compare"},
                 "",
                 kUsage + "orvo_installer: error: argument -b/--image-bundle: expected one argument\n",
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- passes the rules ------------------------------------------------------------

// The run got past the rules: one run directory exists, and whatever it
// printed after the set-up is exactly its transcript.
void expect_run_set_up(const ToolTest& t, const RunResult& r, const std::string& before_setup,
                       const std::vector<std::string>& run_dirs, const std::string& log_base) {
  // Ends only this helper when it fails, not the calling test, but it keeps the index below from
  // reaching into an empty list.
  ASSERT_EQ(run_dirs.size(), 1u) << r.out << r.err;
  EXPECT_EQ(run_dirs[0].rfind("orvo_installer_", 0), 0u);
  // Compares lengths only: prefix and time stamp make 15 + 15 = 30 characters, so a name with an
  // added suffix fails, while the digits themselves are not checked.
  EXPECT_EQ(run_dirs[0].size(), std::string("orvo_installer_20250314_091502").size());
  // Also protects the substr below, which would throw if the output were shorter than the expected
  // beginning.
  ASSERT_EQ(r.out.rfind(before_setup, 0), 0u) << r.out;
  const std::string transcript = log_base + "/" + run_dirs[0] + "/CV_Upgrade.log";
  const std::string after = r.out.substr(before_setup.size());
  // A run that prints nothing after the set-up must not leave an empty transcript. Otherwise the
  // file has to match the rest of the output byte for byte.
  if (after.empty()) {
    EXPECT_FALSE(exists(transcript));
  } else {
    EXPECT_EQ(read_file(transcript), after);
  }
  (void)t;
}

TEST_F(Cli, JobsWithoutBundlePassTheRulesAndSetUpTheRun) {
  for (auto args : {std::vector<std::string>{"--activate", "1"}, {"--check-config-changes"}, {"--show-running-fw"},
                    {"--show-orvo-info"}}) {
    // A new root for each pass, as expect_run_set_up wants exactly one run directory. Its tmp
    // directory has to be made first, because without it the lock cannot be taken and the run is
    // refused.
    TempDir fresh;
    ::mkdir((fresh.path() + "/tmp").c_str(), 0777);
    auto r = run(args, std::nullopt, {{"ORVO_INSTALLER_ROOT", fresh.path()}});
    // The exit status is left unchecked: what the job itself finds on an empty host is not the
    // subject, only that no usage error came up.
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    expect_run_set_up(*this, r, "", list_dir(fresh.path() + "/var/log/orvo_installer_logs"),
                      fresh.path() + "/var/log/orvo_installer_logs");
    // Spelled out because this run used the fresh root, whereas lock_path() belongs to the
    // fixture's own.
    EXPECT_FALSE(exists(fresh.path() + "/tmp/upgrade_cv.lock"));
  }
}

TEST_F(Cli, BundleMayBeADirectoryOrInADirectoryNamedPldm) {
  make_file("pldm_dir/fw.cvb");
  make_file("images/readme");
  // A directory passes the existence test, and "pldm" in a parent directory's name must not
  // trigger the refusal that a file named FW_Image.PLDM gets.
  for (std::string bundle : {root() + "/images", root() + "/pldm_dir/fw.cvb"}) {
    TempDir fresh;
    ::mkdir((fresh.path() + "/tmp").c_str(), 0777);
    auto r = run({"-b", bundle, "--show-target-fw"}, std::nullopt, {{"ORVO_INSTALLER_ROOT", fresh.path()}});
    EXPECT_EQ(r.out.find("Error: Image bundle file"), std::string::npos) << r.out;
    // The search is case-sensitive, so a path with "pldm_dir" in the output does not trip it; the
    // refusal text with its capital letters would.
    EXPECT_EQ(r.out.find("PLDM"), std::string::npos) << r.out;
    expect_run_set_up(*this, r, "", list_dir(fresh.path() + "/var/log/orvo_installer_logs"),
                      fresh.path() + "/var/log/orvo_installer_logs");
    EXPECT_FALSE(exists(fresh.path() + "/tmp/upgrade_cv.lock"));
  }
}

TEST_F(Cli, ExportDirectoryThatIsNotADirectoryOnlyWarns) {
  make_file("plain_file");
  // A missing name and an existing plain file get the same "does not exist" warning, each with the
  // argument exactly as typed.
  for (std::string dir : {std::string("no_such_dir"), root() + "/plain_file"}) {
    TempDir fresh;
    ::mkdir((fresh.path() + "/tmp").c_str(), 0777);
    auto r = run({"--show-running-fw", "--export-yaml", dir}, std::nullopt, {{"ORVO_INSTALLER_ROOT", fresh.path()}});
    const std::string warning = "Warning: Export directory '" + dir +
                                "' does not exist.\n"
                                "YAML results will be saved to log directory only.\n\n";
    // The warning is printed before the log set-up, so it is passed as the part that comes ahead
    // of the transcript; the helper then requires the transcript to hold only what follows it.
    expect_run_set_up(*this, r, warning, list_dir(fresh.path() + "/var/log/orvo_installer_logs"),
                      fresh.path() + "/var/log/orvo_installer_logs");
  }
}

TEST_F(Cli, RunGoesOnWithoutTranscriptWhenTheRunDirectoryCannotBeMade) {
  // A plain file in the place of a parent directory makes creating anything below it fail with
  // ENOTDIR, the errno 20 in the expected message.
  write_file(root() + "/var/log", "a file where the log directory's parent should be");
  auto r = run({"--check-config-changes"});
  const std::string expected = "Failed to setup logging: [Errno 20] Not a directory: '" + root() + "/var/log/orvo_installer_logs'\n";
  // Only the beginning is compared, because the run continues and may print more after the
  // message.
  EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
  EXPECT_FALSE(exists(lock_path()));
  EXPECT_TRUE(list_dir(root() + "/var").size() == 1);  // nothing below the plain file
}

// --- the lock ------------------------------------------------------------------------

TEST_F(Cli, HeldLockRefusesEvenHelpAndLeavesTheHoldersFileAlone) {
  // Written before the open below, which has no O_CREAT and so needs the file to exist.
  write_file(lock_path(), "4242");
  // Close-on-exec keeps the tool from inheriting this descriptor and with it the test's own lock.
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so the lock held here conflicts with the one
  // the tool asks for through its own open.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = run({"--help"});
  EXPECT_EQ(r.out, "ERROR: Unable to acquire lock '" + lock_path() + "' Another instance is running.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(lock_path()), "4242");  // not emptied by the refused instance
  EXPECT_FALSE(exists(log_base()));
  ::close(fd);
}

TEST_F(Cli, LeftOverLockFileIsTakenAndRemoved) {
  // The file is there but nobody holds an flock on it. A file left by a dead run must therefore
  // not block the next one, whatever number it contains.
  write_file(lock_path(), "99999");
  auto r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "orvo_installer 1.3.10\n");
  EXPECT_FALSE(exists(lock_path()));
}

TEST_F(Cli, SymbolicLinkAtTheLockPathIsNotFollowed) {
  const std::string target = root() + "/precious";
  write_file(target, "keep me");
  const std::string dangling = root() + "/not_created";
  // The two targets show different harm from following the link: the existing file could be
  // emptied or overwritten, the missing one could be created. Both must end in the same refusal.
  for (const std::string& link_to : {target, dangling}) {
    ::unlink(lock_path().c_str());
    ASSERT_EQ(::symlink(link_to.c_str(), lock_path().c_str()), 0);
    auto r = run({"-v"});
    EXPECT_EQ(r.out, "ERROR: Unable to acquire lock '" + lock_path() + "' Another instance is running.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_FALSE(exists(dangling));
    char buf[4096];
    ssize_t n = ::readlink(lock_path().c_str(), buf, sizeof buf);
    // readlink returns -1 on failure, which the cast below would turn into a huge length. It also
    // writes no terminating zero, hence the string built from n.
    ASSERT_GT(n, 0);
    // The refused run must leave the link itself in place, not remove it like a left-over lock
    // file.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), link_to);
  }
}

TEST_F(Cli, LockDirectoryMissingIsRefused) {
  ::rmdir((root() + "/tmp").c_str());
  auto r = run({"-v"});
  // The same message as for a lock held by someone else, though here the lock file has no
  // directory to be in.
  EXPECT_EQ(r.out, "ERROR: Unable to acquire lock '" + lock_path() + "' Another instance is running.\n");
  EXPECT_EQ(r.status, 1);
}

// --- interrupts ----------------------------------------------------------------------

// The tool runs inside the namespace next to a small shell that waits until a
// slow fake "gatvo" (asked for the service versions right after the log
// set-up) has started, signals the tool, and records what is left.
TEST_F(Cli, InterruptEndsTheChildrenReleasesTheLockAndExitsWithOne) {
  // Both signals are tried in the same root, so the marker of the first pass has to go; otherwise
  // the script would signal the second run before its gatvo had started.
  for (const char* sig : {"TERM", "INT"}) {
    const std::string r = root();
    ::unlink((r + "/marker").c_str());
    // The order matters: the process number is written before the marker appears, so the script
    // can rely on it. exec keeps that number for the sleep, which makes it the process to look for
    // afterwards.
    write_file(r + "/bin/gatvo", "#!/bin/sh\necho $$ > " + r + "/gatvo.pid\ntouch " + r + "/marker\nexec sleep 30\n");
    ::chmod((r + "/bin/gatvo").c_str(), 0755);
    // "sh" fills $0, so "$@" is the tool's command line. The loop also ends if the tool exits
    // without calling gatvo, which is recorded as "not-reached". wait yields the tool's status; a
    // process killed by the signal would give 143 for TERM or 130 for INT, so 1 shows that the
    // tool ended by itself. A zombie (Z) counts as gone, since it has ended and merely awaits
    // collection.
    const std::string script =
        "R=" + r + "\n"
        "\"$@\" >\"$R/out\" 2>\"$R/err\" &\n"
        "pid=$!\n"
        "while [ ! -e \"$R/marker\" ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done\n"
        "if [ ! -e \"$R/marker\" ]; then wait $pid; echo not-reached > \"$R/status\"; exit 0; fi\n"
        "sleep 0.2; kill -" + sig + " $pid; wait $pid; echo $? > \"$R/status\"\n"
        "sleep 0.5; st=$(ps -o stat= -p $(cat \"$R/gatvo.pid\") 2>/dev/null)\n"
        "case \"$st\" in ''|Z*) echo gone ;; *) echo alive ;; esac > \"$R/child\"\n";
    RunOptions o;
    o.program = "/bin/sh";
    o.isolate = true;
    // A background job of a script starts with SIGINT ignored; this one is
    // started as from an operator's shell.
    o.args = {"-c", script, "sh", with_signals_path(), "--default", "INT", "--", tool_path(), "--show-running-fw"};
    o.env["ORVO_INSTALLER_ROOT"] = r;
    o.env["ORVO_INSTALLER_TIME_SCALE"] = "0.01";
    // The fake gatvo's directory comes first so that it is found ahead of a real one; the system
    // directories stay for sleep, touch and ps.
    o.env["PATH"] = r + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    auto res = run_tool(o);
    // The status of the shell script, not of the tool; the tool's own is read from the file below.
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const std::string status = read_file(r + "/status");
    // Leaves the whole test, not just this pass: if TERM finds no gatvo call, INT is not tried.
    if (status == "not-reached\n") GTEST_SKIP() << "the run ends before it asks for the service versions";
    EXPECT_EQ(status, "1\n") << sig;
    EXPECT_EQ(read_file(r + "/child"), "gone\n") << sig;
    EXPECT_FALSE(exists(lock_path())) << sig;
    // Standard error must hold some trace of the interrupt, and the loop below checks that it
    // stayed out of the transcript.
    EXPECT_NE(read_file(r + "/err"), "") << sig;
    for (const auto& d : run_dirs()) {  // the trace is not in the transcript
      EXPECT_EQ(read_file(log_base() + "/" + d + "/CV_Upgrade.log").find("Terminated"), std::string::npos);
      EXPECT_EQ(read_file(log_base() + "/" + d + "/CV_Upgrade.log").find("KeyboardInterrupt"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvo_e2e
