#include "orvo_installer/utils/core/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace core = orvo_installer::utils::core;

namespace {

int pending_bytes(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// A failed write to standard output (its reader went away) silences it for
// the rest of the run; the transcript writer still gets every piece.
TEST(ConsoleDeathTest, FailedStdoutWriteSilencesStdoutButNotTheWriter) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int gone[2];
        if (::pipe(gone) != 0) std::_Exit(10);
        ::close(gone[0]);
        ::dup2(gone[1], STDOUT_FILENO);
        std::string transcript;
        core::set_stdout_writer([&](std::string_view t) {
          core::write_terminal(t);
          transcript.append(t);
        });
        core::print("first");  // EPIPE
        int fresh[2];
        if (::pipe(fresh) != 0) std::_Exit(11);
        ::dup2(fresh[1], STDOUT_FILENO);
        core::print("second");
        int code = 0;
        if (pending_bytes(fresh[0]) != 0) code |= 2;
        if (transcript != "first\nsecond\n") code |= 4;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// After silence_console() nothing is written, also not by a writer that is
// installed; err_now() gives up on a standard error that takes nothing.
TEST(ConsoleDeathTest, SilencedConsoleAndBlockedStderrNeverHold) {
  EXPECT_EXIT(
      {
        std::string transcript;
        core::set_stdout_writer([&](std::string_view t) { transcript.append(t); });
        core::silence_console();
        core::print("dropped");
        int full[2];
        if (::pipe(full) != 0) std::_Exit(10);
        ::fcntl(full[1], F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(full[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(full[1], F_SETFL, 0);
        ::dup2(full[1], STDERR_FILENO);
        const auto start = std::chrono::steady_clock::now();
        core::err_now("Terminated by signal SIGTERM\n", std::chrono::milliseconds(200));
        const auto took = std::chrono::steady_clock::now() - start;
        int code = 0;
        if (!transcript.empty()) code |= 2;
        if (took > std::chrono::seconds(3)) code |= 4;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
