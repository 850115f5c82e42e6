#include "orvo_installer/utils/core/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "unit/support/test_env.hpp"

namespace core = orvo_installer::utils::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Alive and not a zombie.
bool running(pid_t pid) {
  auto stat = core::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running(pid);
}

// Starts a shell that prints the pid of a background grandchild (which
// inherits both pipes) and then waits; returns that pid.
pid_t start_with_grandchild(core::Child& child, const std::string& script, std::string& output) {
  EXPECT_EQ(child.start({"/bin/sh", "-c", script}), 0);
  auto sink = [&](core::Child::Stream, const char* d, std::size_t n) { output.append(d, n); };
  child.read_until(Clock::now() + std::chrono::seconds(10), sink,
                   [&] { return output.find('\n') != std::string::npos; });
  return static_cast<pid_t>(std::atol(output.c_str()));
}

TEST(Child, EndingTheGroupEscalatesAndLeavesNothingOfIt) {
  struct Case {
    const char* title;
    const char* script;
    int status;         // the leader's
    bool waits_grace;   // SIGKILL only after the grace
  };
  const Case cases[] = {
      {"leader and grandchild ignore SIGTERM", "trap '' TERM; (trap '' TERM; exec sleep 30) & echo $!; wait", -SIGKILL,
       true},
      {"leader ends on SIGTERM, grandchild does not",
       "(trap '' TERM; exec sleep 30) & echo $!; exec sleep 30", -SIGTERM, true},
      {"everything ends on SIGTERM", "sleep 30 & echo $!; exec sleep 30", -SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    core::Child child;
    std::string output;
    const pid_t grandchild = start_with_grandchild(child, c.script, output);
    ASSERT_GT(grandchild, 0) << output;
    const auto grace = std::chrono::milliseconds(500);
    const auto start = Clock::now();
    child.end_group(grace);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.status(), c.status);
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(3)));
    if (c.waits_grace) {
      EXPECT_GE(took, grace);
    } else {
      EXPECT_LT(took, std::chrono::seconds(5));
    }
  }
}

TEST(Child, ReadsBothStreamsOrOneMergedPipe) {
  for (bool merged : {false, true}) {
    core::Child child;
    core::ChildOptions options;
    options.merge_output = merged;
    ASSERT_EQ(child.start({"/bin/sh", "-c", "printf e >&2; sleep 0.1; printf o"}, options), 0);
    std::string streams[2];
    auto end = child.read_until(Clock::now() + std::chrono::seconds(10),
                                [&](core::Child::Stream s, const char* d, std::size_t n) { streams[s].append(d, n); });
    EXPECT_EQ(end, core::Child::ReadEnd::streams_closed);
    EXPECT_TRUE(child.wait_until(Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(child.status(), 0);
    EXPECT_EQ(streams[core::Child::OUT], merged ? "eo" : "o");
    EXPECT_EQ(streams[core::Child::ERR], merged ? "" : "e");
  }
}

TEST(Child, MissingProgramIsAnErrnoValue) {
  core::Child child;
  core::ChildOptions options;
  options.search_path = true;
  EXPECT_EQ(child.start({"no_such_program_xyz_123"}, options), ENOENT);
  EXPECT_FALSE(child.streams_open());
}

// Sets the dispositions of some signals for the life of the object and puts
// the previous ones back.
class Dispositions {
 public:
  Dispositions(const std::vector<int>& signals, void (*handler)(int)) {
    for (int sig : signals) {
      struct sigaction action {};
      action.sa_handler = handler;
      sigemptyset(&action.sa_mask);
      struct sigaction old {};
      ::sigaction(sig, &action, &old);
      saved_.emplace_back(sig, old);
    }
  }
  ~Dispositions() {
    for (const auto& [sig, old] : saved_) ::sigaction(sig, &old, nullptr);
  }
  Dispositions(const Dispositions&) = delete;
  Dispositions& operator=(const Dispositions&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// With SIGCHLD ignored the kernel reaps each child as it ends, so its status
// can never be read: whether the wait finds it gone while polling or while
// blocking, and whether it exited with 0 or was killed, that is a failure.
TEST(Child, AStatusThatCannotBeReadIsAFailureNeverZero) {
  Dispositions reaped_at_once({SIGCHLD}, SIG_IGN);
  {
    SCOPED_TRACE("ended by itself, found gone while polling");
    core::Child child;
    ASSERT_EQ(child.start({"/bin/sh", "-c", "exit 0"}), 0);
    child.read_until(Clock::now() + std::chrono::seconds(10), [](core::Child::Stream, const char*, std::size_t) {});
    EXPECT_TRUE(child.wait_until(Clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(child.lost());
    EXPECT_EQ(child.status(), 1);
  }
  {
    SCOPED_TRACE("group ended, found gone while blocking");
    core::Child child;
    ASSERT_EQ(child.start({"/bin/sh", "-c", "exec sleep 30"}), 0);
    child.kill_group();
    EXPECT_TRUE(child.lost());
    EXPECT_EQ(child.status(), 1);
  }
  for (const char* command : {"true", "echo done", "exit 3"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(core::run_command(command, 10),
              std::make_pair(std::string("Command execution failed: the exit status of the shell could not be read"), 1));
  }
}

// The signals ignored in this process when a child starts: SIGINT and
// SIGQUIT stay ignored in the child (they were ignored when the tool
// started); SIGTERM, the tool's own way of ending a child, and the others
// the tool blocks or ignores (SIGPIPE and SIGXFSZ among them) come at their
// defaults.
TEST(Child, KeepsAnIgnoredInterruptOrQuitButNeverAnIgnoredTerminate) {
  struct Case {
    const char* title;
    std::vector<int> ignored_here;
    std::vector<int> ignored_in_child;
  };
  const Case cases[] = {
      {"nothing ignored", {}, {}},
      {"everything ignored", {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD}, {SIGINT, SIGQUIT}},
      {"only SIGTERM ignored", {SIGTERM}, {}},
  };
  const std::vector<int> watched_signals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Whatever this test process itself inherited does not count.
    Dispositions defaults(watched_signals, SIG_DFL);
    Dispositions inherited(c.ignored_here, SIG_IGN);
    std::string output;
    {
      core::Child child;
      core::ChildOptions options;
      options.search_path = true;
      ASSERT_EQ(child.start({"grep", "^SigIgn:", "/proc/self/status"}, options), 0);
      child.read_until(Clock::now() + std::chrono::seconds(10),
                       [&](core::Child::Stream, const char* d, std::size_t n) { output.append(d, n); });
      child.wait_until(Clock::now() + std::chrono::seconds(10));
    }
    ASSERT_EQ(output.rfind("SigIgn:", 0), 0u) << output;
    const unsigned long long mask = std::stoull(output.substr(7), nullptr, 16);
    unsigned long long want = 0;
    for (int sig : c.ignored_in_child) want |= 1ULL << (sig - 1);
    unsigned long long watched = 0;
    for (int sig : watched_signals) watched |= 1ULL << (sig - 1);
    EXPECT_EQ(mask & watched, want) << output;
  }
}

// The process list: this process is in it, with its own group; a pid that
// cannot exist (pid_max itself) is gone.
TEST(ProcessList, ListsThisProcessWithItsGroupAndTellsTheGone) {
  const auto pids = core::list_process_ids();
  ASSERT_TRUE(pids.has_value());
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
  const auto self = core::read_process_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_NE(self->state, 'Z');
  const auto pid_max = core::read_whole_file("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max.has_value());
  EXPECT_FALSE(core::read_process_stat(static_cast<pid_t>(std::stol(*pid_max))).has_value());
}

// The interrupt's side, in a process of its own: it refuses every later
// start, and every registered group (here one whose members ignore SIGTERM
// and hold its pipes) is gone when it returns, while the leader waits for
// its owner.
TEST(ChildGroupsDeathTest, EndingAllRefusesNewChildrenAndLeavesNoMember) {
  EXPECT_EXIT(
      {
        core::Child child;
        std::string output;
        const pid_t grandchild =
            start_with_grandchild(child, "trap '' TERM; (trap '' TERM; exec sleep 30) & echo $!; wait", output);
        core::end_all_child_groups(std::chrono::milliseconds(300), std::chrono::seconds(3));
        int code = 0;
        if (grandchild <= 0 || running(grandchild)) code |= 2;
        core::Child late;
        if (late.start({"/bin/true"}) != ECANCELED) code |= 4;
        if (core::run_command("true", 10) != std::make_pair(std::string("Command execution failed: interrupted"), 1))
          code |= 8;
        if (!child.ended() || child.status() != -SIGKILL) code |= 16;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Where the interrupt is taken in the death test below: before start() is
// called, while it prepares (before the registry's lock), or while it holds
// that lock right before its check; and whether a real signal brings it
// (the signal thread then waits for the lock the start holds) or the flag is
// set directly (the registry is never closed).
struct InterruptMoment {
  const char* title;
  int step;  // -1: before the call; else a core::StartStep
  bool real_signal;
};
InterruptMoment g_moment;

void take_interrupt_now() {
  if (!g_moment.real_signal) {
    core::note_interrupt_taken();
    return;
  }
  ::kill(::getpid(), SIGTERM);
  while (!core::interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void take_interrupt_at(core::StartStep step) {
  if (static_cast<int>(step) == g_moment.step) take_interrupt_now();
}

// Once the interrupt was taken, a start is refused at once, before the
// interrupt has closed the registry: no child runs (its marker file never
// appears), and no scratch directory or file is made.
TEST(ChildGroupsDeathTest, NoChildStartsOnceTheInterruptIsTakenEvenBeforeTheRegistryIsClosed) {
  const InterruptMoment moments[] = {
      {"flag set before the start", -1, false},
      {"flag set while the start prepares", static_cast<int>(core::StartStep::prepared), false},
      {"flag set under the registry's lock", static_cast<int>(core::StartStep::locked), false},
      {"signal taken while the start holds the registry's lock", static_cast<int>(core::StartStep::locked), true},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.title);
    orvo_test::ScratchDir dir("orvo_late_start");
    const fs::path marker = dir.path() / "started";
    EXPECT_EXIT(
        {
          g_moment = moment;
          if (moment.real_signal) {
            std::signal(SIGTERM, SIG_DFL);
            // The interrupt's end of the process is left out, so that the
            // refusal can be seen.
            core::install_interrupt_handling([](int) {
              for (;;) ::pause();
            });
          }
          if (moment.step < 0) take_interrupt_now();
          core::ChildOptions options;
          options.on_start_step = take_interrupt_at;
          core::Child child;
          int code = 0;
          if (child.start({"/bin/sh", "-c", "touch " + core::shell_quote(marker.string())}, options) != ECANCELED)
            code |= 2;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (fs::exists(marker)) code |= 4;
          try {
            core::ScratchDirectory scratch(dir.path().string(), "late_");
            code |= 8;
          } catch (const std::system_error& e) {
            if (e.code().value() != ECANCELED) code |= 8;
          }
          core::ScratchFile file;
          if (file.create((dir.path() / "late_file").string(), 0600) >= 0 || errno != ECANCELED) code |= 16;
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Fills a scratch directory the way a run would, plus what a removal must
// not follow: a nested directory, and links to a file and a directory
// outside (which must survive).
void fill_scratch(const fs::path& dir, const fs::path& outside) {
  std::ofstream(dir / "dump-info-v0") << "{}";
  fs::create_directories(dir / "nested" / "deeper");
  std::ofstream(dir / "nested" / "deeper" / "file") << "x";
  fs::create_directories(outside / "kept_dir");
  std::ofstream(outside / "kept_file") << "kept";
  std::ofstream(outside / "kept_dir" / "inner") << "kept";
  fs::create_symlink(outside / "kept_file", dir / "link_to_file");
  fs::create_directory_symlink(outside / "kept_dir", dir / "link_to_dir");
}

bool outside_intact(const fs::path& outside) {
  return orvo_test::slurp(outside / "kept_file") == "kept" && orvo_test::slurp(outside / "kept_dir" / "inner") == "kept";
}

// The owner's side: a private directory with an absolute path, removed whole
// by remove() (once; later calls leave a new directory of that name alone)
// or by the destructor, never following links out.
TEST(ScratchDirectory, OwnerRemovesItWholeOnceWithoutFollowingLinks) {
  orvo_test::ScratchDir base("orvo_scratch_owner");
  const fs::path outside = base.path() / "outside";
  const fs::path before = fs::current_path();
  std::string removed_path;
  {
    // A relative parent: the path must still hold after a change of the
    // working directory.
    fs::create_directory(base.path() / "parent_rel");
    fs::current_path(base.path());
    core::ScratchDirectory scratch("parent_rel", "cv_test_");
    fs::current_path(before);
    EXPECT_EQ(fs::path(scratch.path()).parent_path(), base.path() / "parent_rel");
    EXPECT_TRUE(fs::is_directory(scratch.path()));
    EXPECT_FALSE(scratch.remove());
    EXPECT_TRUE(fs::is_empty(base.path() / "parent_rel"));
  }
  {
    fs::create_directories(base.path() / "parent");
    core::ScratchDirectory scratch((base.path() / "parent").string(), "cv_test_");
    const fs::path dir = scratch.path();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_EQ(dir.parent_path(), base.path() / "parent");
    EXPECT_EQ(dir.filename().string().rfind("cv_test_", 0), 0u);
    EXPECT_EQ(dir.filename().string().size(), std::string("cv_test_XXXXXX").size());
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fill_scratch(dir, outside);
    fs::current_path(dir);  // the owner works inside it
    EXPECT_FALSE(scratch.remove());
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(outside_intact(outside));
    fs::create_directory(dir);  // someone else's now
    EXPECT_FALSE(scratch.remove());
    EXPECT_TRUE(fs::is_directory(dir));
    removed_path = dir.string();
  }
  EXPECT_TRUE(fs::is_directory(removed_path)) << "the destructor removed it a second time";
  fs::remove(removed_path);
  {
    fs::path dir;
    {
      core::ScratchDirectory scratch((base.path() / "parent").string(), "cv_test_");
      dir = scratch.path();
      fill_scratch(dir, base.path() / "outside2");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(outside_intact(base.path() / "outside2"));
  }
  EXPECT_TRUE(fs::is_empty(base.path() / "parent"));
}

// The interrupt's side, in a process of its own: once the child groups are
// ended, every registered directory goes (also the one the owner works in,
// links not followed); after that no directory is made any more, and the
// owner's later removal leaves alone what now bears the name.
TEST(ScratchDirectoryDeathTest, InterruptRemovesEveryRegisteredDirectoryAndRefusesNewOnes) {
  orvo_test::ScratchDir base("orvo_scratch_interrupt");
  const fs::path parent = base.path() / "parent";
  const fs::path outside = base.path() / "outside";
  fs::create_directories(parent);
  EXPECT_EXIT(
      {
        int code = 0;
        core::ScratchDirectory worked_in(parent.string(), "cv_a_");
        core::ScratchDirectory other(parent.string(), "cv_b_");
        fill_scratch(worked_in.path(), outside);
        fs::current_path(worked_in.path());
        core::end_all_child_groups(std::chrono::milliseconds(300), std::chrono::seconds(3));
        core::remove_scratch();
        fs::current_path("/");
        if (!fs::is_empty(parent)) code |= 2;
        if (!outside_intact(outside)) code |= 4;
        try {
          core::ScratchDirectory late(parent.string(), "cv_late_");
          code |= 8;
        } catch (const std::system_error& e) {
          if (e.code().value() != ECANCELED) code |= 16;
        }
        if (!fs::is_empty(parent)) code |= 32;
        fs::create_directory(worked_in.path());
        if (worked_in.remove() || !fs::is_directory(worked_in.path())) code |= 64;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(parent));
}

// The owner's side of a scratch file: made exclusively (a name that is
// taken is refused and the file there left alone, also when the scratch
// file goes), renamed into place whole, or removed when it goes unrenamed.
TEST(ScratchFile, OwnerRenamesItIntoPlaceOrItGoesAndATakenNameIsLeftAlone) {
  orvo_test::ScratchDir base("orvo_scratch_file");
  const fs::path tmp = base.path() / ".doc.yaml.1.0.tmp";
  const fs::path target = base.path() / "doc.yaml";
  {
    std::ofstream(target) << "old";
    core::ScratchFile file;
    const int fd = file.create(tmp.string(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(core::write_all(fd, "new"));
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(file.rename_to(target.string()));
    EXPECT_EQ(orvo_test::slurp(target), "new");
    EXPECT_FALSE(fs::exists(tmp));
    std::ofstream(tmp) << "someone else's";  // the name is free again
  }
  EXPECT_EQ(orvo_test::slurp(tmp), "someone else's") << "removed after it was renamed";
  {
    core::ScratchFile file;
    EXPECT_EQ(file.create(tmp.string(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(orvo_test::slurp(tmp), "someone else's") << "a taken name was removed";
  fs::remove(tmp);
  {
    core::ScratchFile file;
    ASSERT_GE(file.create(tmp.string(), 0600), 0);
    EXPECT_TRUE(fs::exists(tmp));
  }
  EXPECT_FALSE(fs::exists(tmp)) << "left behind unrenamed";
  {
    core::ScratchFile file;
    ASSERT_GE(file.create(tmp.string(), 0600), 0);
    EXPECT_FALSE(file.rename_to((base.path() / "no_such_dir" / "doc.yaml").string()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(tmp)) << "left behind after a failed rename";
  }
  EXPECT_EQ(orvo_test::slurp(target), "new");
}

// The interrupt's side, in a process of its own: a document's temporary
// file that is being written goes (its owner's rename then fails and
// removes nothing else); one already renamed into place stays; no file is
// made any more afterwards.
TEST(ScratchFileDeathTest, InterruptRemovesTheFileBeingWrittenAndRefusesNewOnes) {
  orvo_test::ScratchDir base("orvo_scratch_file_interrupt");
  const fs::path dir = base.path();
  EXPECT_EXIT(
      {
        int code = 0;
        core::ScratchFile done;
        if (done.create((dir / ".done.yaml.tmp").string(), 0666) < 0 || !core::write_all(done.fd(), "done") ||
            !done.rename_to((dir / "done.yaml").string()))
          code |= 2;
        core::ScratchFile writing;
        const int fd = writing.create((dir / ".doc.yaml.tmp").string(), 0666);
        if (fd < 0 || !core::write_all(fd, "half")) code |= 4;
        core::end_all_child_groups(std::chrono::milliseconds(300), std::chrono::seconds(3));
        core::remove_scratch();
        if (fs::exists(dir / ".doc.yaml.tmp")) code |= 8;
        if (writing.rename_to((dir / "doc.yaml").string()) || fs::exists(dir / "doc.yaml")) code |= 16;
        core::ScratchFile late;
        if (late.create((dir / ".late.yaml.tmp").string(), 0666) != -1 || errno != ECANCELED) code |= 32;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"done.yaml"});
  EXPECT_EQ(orvo_test::slurp(dir / "done.yaml"), "done");
}

}  // namespace
