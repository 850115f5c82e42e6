/*
 * Runs real shells, processes and signals through run_command(), exit_request() and
 * install_interrupt_handling() and checks what comes back. A run yields one string, standard
 * output followed by standard error, and a status: the shell's own, the negative signal number if
 * a signal killed it, or 124 after a time-out. Cases that install the interrupt handling run
 * inside EXPECT_EXIT, so the signals and the exit stay in a child process, and the test sees its
 * exit status and standard error. Files in /tmp carry process ids from the shells back to the
 * test.
 */
#include "orvo_installer/utils/core/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace core = orvo_installer::utils::core;

namespace {

struct OutputCase {
  // Becomes the last part of the test's name, so it must be unique and free of spaces and
  // punctuation.
  const char* name;
  const char* command;
  std::string output;
  // Negative when a signal killed the shell: kill -9 gives -9.
  int status;
};

class RunCommandOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RunCommandOutput, ReturnsJoinedTextAndStatus) {
  const auto& c = GetParam();
  auto [output, status] = core::run_command(c.command, 10);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(status, c.status);
}

// Line ends are normalised only when the output is valid UTF-8. With the byte \377 in it, the CR
// stays and the byte becomes U+FFFD, written EF BF BD. That literal is split before "b" because b
// is a hex digit and would be read as part of the \xBD escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommandOutput,
    ::testing::Values(
        OutputCase{"StdoutThenStderrWithoutSeparator", "printf a; printf b >&2", "ab", 0},
        OutputCase{"StderrFollowsEvenWhenWrittenFirst", "printf 'e\\n' >&2; printf 'o\\n'", "o\ne\n", 0},
        OutputCase{"NothingWritten", "true", "", 0},
        OutputCase{"OwnStatusWithoutMessage", "exit 3", "", 3},
        OutputCase{"OwnStatus124IsKept", "echo x; exit 124", "x\n", 124},
        OutputCase{"CrLfAndLoneCrBecomeLf", "printf 'a\\r\\nb\\rc\\n'", "a\nb\nc\n", 0},
        OutputCase{"InvalidUtf8KeepsCrAndReplacesByte", "printf 'a\\r\\n\\377b'", "a\r\n\xEF\xBF\xBD" "b", 0},
        OutputCase{"InvalidUtf8OnStderrOnly", "printf 'x'; printf '\\377' >&2; exit 5", "x\xEF\xBF\xBD", 5},
        OutputCase{"MissingCommandIsTheShellsStatus", "no_such_command_xyz_123 2>/dev/null", "", 127},
        OutputCase{"ShellKilledBySignal", "kill -9 $$", "", -9},
        OutputCase{"PipesAndQuotes", "echo 'a b' | tr a-z A-Z", "A B\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, InvalidUtf8RunsTheCommandOnlyOnce) {
  char tmpl[] = "/tmp/orvo_cmd_once_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string path = tmpl;
  // The appended line counts the runs: decoding the bad byte by running the command again would
  // leave "run" in the file twice.
  auto [output, status] = core::run_command("echo run >> " + path + "; printf '\\377'", 10);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "\xEF\xBF\xBD");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "run\n");
  unlink(path.c_str());
}

TEST(RunCommand, FloodOnBothStreamsDoesNotDeadlock) {
  // 2 MB on standard error before anything on standard output: a reader that
  // drained one stream first would block the shell on the other.
  auto start = std::chrono::steady_clock::now();
  // tr turns the zero bytes into e on standard error and o on standard output, so the first e, at
  // index 2000000, marks where the second stream was joined on.
  auto [output, status] =
      core::run_command("head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o", 30);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(output.size(), 4000000u);
  EXPECT_EQ(output.find('e'), 2000000u);  // all of stdout comes first
  EXPECT_EQ(output.front(), 'o');
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Signal 0 only tests whether the process can be signalled. One that has ended but is not yet
// reaped still counts as alive, which is why callers poll.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RunCommand, TimeOutKillsTheGroupAndReturnsPromptlyDespiteAGrandchildHoldingThePipe) {
  char tmpl[] = "/tmp/orvo_cmd_pid_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The inner sh writes its pid here before exec. exec keeps both the pid and the ignored SIGTERM,
  // so the number read later is that of the sleeper itself.
  std::string pidfile = tmpl;
  // The background sleeper inherits the pipes and ignores SIGTERM; the shell
  // waits for it.
  std::string cmd = "sh -c 'trap \"\" TERM; echo $$ > " + pidfile + "; exec sleep 30' & wait";
  auto start = std::chrono::steady_clock::now();
  auto [output, status] = core::run_command(cmd, 1);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 124);
  EXPECT_EQ(output, "Command timed out after 1 seconds");
  // The limit is 1 s, which leaves under a second for the kill and the return. Waiting for the
  // pipe to close by itself would take the sleeper's 30 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  // Stops on an empty file: kill(0, 0) would probe the test's own process group and succeed.
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with its group; give init a moment to reap it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (process_alive(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_alive(grandchild));
  unlink(pidfile.c_str());
}

TEST(RunCommand, TimeOutMessageKeepsTheNominalValueWhenScaled) {
  setenv("ORVO_INSTALLER_TIME_SCALE", "0.01", 1);
  auto start = std::chrono::steady_clock::now();
  auto [output, status] = core::run_command("sleep 20", 120);  // 1.2 s scaled
  EXPECT_EQ(status, 124);
  EXPECT_EQ(output, "Command timed out after 120 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The variable belongs to the whole process, so left in place it would shorten the limits of
  // later tests.
  unsetenv("ORVO_INSTALLER_TIME_SCALE");
}

TEST(RunCommand, BackgroundJobHoldingThePipeHoldsTheRunUntilItEnds) {
  auto start = std::chrono::steady_clock::now();
  // The shell ends right after "early", but the subshell still holds the write end of the pipe, so
  // end of file comes only after its sleep.
  auto [output, status] = core::run_command("(sleep 1; echo late) & echo early", 10);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "early\nlate\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(RunCommand, RunsInItsOwnProcessGroupAndUnregistersIt) {
  auto [output, status] = core::run_command("ps -o pgid= -p $$ | tr -d ' '; echo $$", 10);
  ASSERT_EQ(status, 0);
  auto nl = output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The output is the group id, a newline, the shell's pid and a newline. For "812\n812\n", nl is
  // 3 and the size 8, so the second piece has length 8 - 3 - 2 = 3 and drops the last newline.
  // Equal numbers mean that the shell leads its group.
  EXPECT_EQ(output.substr(0, nl), output.substr(nl + 1, output.size() - nl - 2));
  // A group shared with the test would make a kill of the command's group hit the test as well.
  EXPECT_NE(std::stol(output.substr(0, nl)), static_cast<long>(getpgrp()));
}

TEST(ExitRequestTest, CarriesTheCode) {
  try {
    // Must leave by throwing; if it returns, control falls through to FAIL().
    core::exit_request(7);
  } catch (const core::ExitRequest& e) {
    EXPECT_EQ(e.code, 7);
    return;
  }
  FAIL() << "no ExitRequest";
}

}  // namespace

namespace {

TEST(InterruptHandlingDeathTest, SignalEndsTheRunningChildrenCallsTheHandlerAndExitsWithOne) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    char tmpl[] = "/tmp/orvo_cmd_sig_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp only supplies a unique name. The file has to be gone, because its reappearance tells
    // the child below that the shell has started.
    unlink(tmpl);
    const std::string pidfile = tmpl;
    // The child waits up to 500 x 10 ms for the pid file, then 50 ms more so that the pid is
    // written, and signals itself while run_command() is still busy in the other thread. The exit
    // with 0 is reached only if the signal did not end the process, and it fails the test. The
    // handler tells only SIGINT apart, so SIGQUIT is expected to print the SIGTERM text.
    EXPECT_EXIT(
        {
          core::install_interrupt_handling([](int s) {
            const char* m = s == SIGINT ? "handled SIGINT\n" : "handled SIGTERM\n";
            (void)!::write(2, m, strlen(m));
          });
          std::thread([pidfile] { core::run_command("echo $$ > " + pidfile + "; exec sleep 30", 60); }).detach();
          for (int i = 0; i < 500 && ::access(pidfile.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), sig == SIGINT ? "handled SIGINT" : "handled SIGTERM");
    // The thread ran in the child process, so the file is the only way its shell's pid gets here.
    std::ifstream in(pidfile);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (process_alive(child) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(process_alive(child));
    unlink(pidfile.c_str());
  }
}

// A signal that was ignored when the handling was installed stays ignored:
// it is not blocked, it does not end the run, and the others still do.
TEST(InterruptHandlingDeathTest, ASignalIgnoredAtStartStaysIgnoredAndTheOthersStillEndTheRun) {
  // Each signal is the ignored one once, paired with a different one that must still end the run.
  const std::pair<int, int> cases[] = {{SIGINT, SIGTERM}, {SIGQUIT, SIGINT}, {SIGTERM, SIGQUIT}};
  for (const auto& [ignored, other] : cases) {
    SCOPED_TRACE(strsignal(ignored));
    // All three dispositions are set first, so that what the test runner inherited has no
    // influence. The exit status tells the outcomes apart: 3 if the ignored signal got blocked or
    // lost SIG_IGN, 4 if a command no longer runs, 0 if the other signal did not end the process,
    // and 1 as expected. pthread_sigmask() with a null set only reads the mask.
    EXPECT_EXIT(
        {
          for (int s : {SIGINT, SIGTERM, SIGQUIT}) std::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
          core::install_interrupt_handling([](int s) {
            const std::string m = "handled " + std::to_string(s) + "\n";
            (void)!::write(2, m.data(), m.size());
          });
          ::kill(::getpid(), ignored);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          sigset_t blocked;
          pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
          struct sigaction now {};
          ::sigaction(ignored, nullptr, &now);
          if (sigismember(&blocked, ignored) || now.sa_handler != SIG_IGN) std::_Exit(3);
          if (core::run_command("echo still here", 10) != std::make_pair(std::string("still here\n"), 0)) std::_Exit(4);
          ::kill(::getpid(), other);
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "handled " + std::to_string(other));
  }
}

TEST(InterruptHandlingDeathTest, HangUpIsOnlyNotedAndTheRunGoesOn) {
  // 7 stands apart from the handler's 1 and from 3 for a wrong command result. Death by SIGHUP's
  // default action would not be an exit with a code at all.
  EXPECT_EXIT(
      {
        core::install_interrupt_handling([](int) { std::_Exit(1); });
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto result = core::run_command("echo still here", 10);
        std::_Exit(result == std::make_pair(std::string("still here\n"), 0) ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace

namespace {

TEST(RunCommand, ConcurrentCallsEachGetTheirOwnOutput) {
  constexpr int kThreads = 16;
  // Sized before the threads start: each one writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::pair<std::string, int>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &results] {
      // The sleeps of 0.00 to 0.04 s mix the order in which the commands end. Thread 7 runs "sleep
      // 0.02; echo 7; exit 7" and must get "7\n" and 7, so output or status from another call
      // shows up at once.
      results[static_cast<std::size_t>(i)] =
          core::run_command("sleep 0.0" + std::to_string(i % 5) + "; echo " + std::to_string(i) + "; exit " +
                                std::to_string(i),
                            10);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].first, std::to_string(i) + "\n");
    EXPECT_EQ(results[static_cast<std::size_t>(i)].second, i);
  }
}

}  // namespace
