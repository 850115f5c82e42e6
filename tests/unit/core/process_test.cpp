#include "orvo_installer/utils/core/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/fileio.hpp"

namespace core = orvo_installer::utils::core;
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

}  // namespace
