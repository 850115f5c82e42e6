/*
 * Exercises Thread from start to join, the report a failing body leaves behind, and what
 * install_interrupt_handling does when its thread cannot start. Start failures are injected
 * through set_thread_start_check, whose callback gets the thread's name and returns an error
 * number, with 0 letting the start go ahead. That check outlives the call that sets it, so
 * FailingStarts ties it to a scope and clears it on the way out. Reports go to standard error, so
 * StderrCapture is opened before the thread starts and read after it is joined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/threads.hpp"

namespace {

using namespace orvo_installer::utils::core;
using ::testing::HasSubstr;

// Standard error of the calling process while it lives.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  // Reading also ends the capture and restores standard error, so call it once per object.
  std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Makes the start of the threads named `failing` fail with EAGAIN while it
// lives.
struct FailingStarts {
  explicit FailingStarts(std::string failing) {
    // The name is captured by value because the check is called long after the constructor's
    // parameter is gone.
    set_thread_start_check([failing](const std::string& name) { return name == failing ? EAGAIN : 0; });
  }
  // An empty function removes the check; otherwise later tests in the same process would still
  // have their starts refused.
  ~FailingStarts() { set_thread_start_check({}); }
};

TEST(Thread, RunsItsBodyNamedOnAStackOfTheChosenSize) {
  std::string kernel_name;
  std::size_t stack = 0;
  Thread t;
  ASSERT_EQ(t.start("InstallThread-gatvo12", [&] {
    // Sixteen bytes hold the kernel's 15 characters and the terminating null.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    kernel_name = name;
    // Reads the attributes of the running thread itself, so the size is the one really in force.
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }),
            0);
  EXPECT_TRUE(t.joinable());
  // The body writes kernel_name and stack without a lock; the join is what makes them readable
  // here.
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(kernel_name, "InstallThread-g");  // the kernel keeps 15 characters
  // Not the system's default of several MiB: the stack asked for.
  EXPECT_GE(stack, THREAD_STACK_SIZE);
  EXPECT_LT(stack, THREAD_STACK_SIZE + 64 * 1024);
}

TEST(Thread, AnErrorLeavingTheBodyIsReportedWithTheNameAndEndsThatThreadAlone) {
  struct Case {
    const char* title;
    // Lambdas without captures convert to a plain function pointer, so the bodies fit in one
    // array.
    void (*body)();
    const char* report;
  };
  const Case cases[] = {
      {"an exception", [] { throw std::runtime_error("no misc file"); },
       "Exception in thread VerifyThread-gatvo0: no misc file\n"},
      {"an exit request", [] { exit_request(3); }, "Exception in thread VerifyThread-gatvo0: exit request 3\n"},
      {"anything else", [] { throw 42; }, "Exception in thread VerifyThread-gatvo0: unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    StderrCapture err;
    {
      Thread t;
      ASSERT_EQ(t.start("VerifyThread-gatvo0", c.body), 0);
    }  // joined when it goes
    EXPECT_EQ(err.text(), c.report);
  }
}

TEST(Thread, AStartThatFailsIsAnErrorNumberAndItsBodyNeverRuns) {
  // Atomic because the bodies add to it on their own threads.
  std::atomic<int> ran{0};
  {
    FailingStarts fail("InstallThread-gatvo1");
    Thread refused;
    EXPECT_EQ(refused.start("InstallThread-gatvo1", [&] { ++ran; }), EAGAIN);
    EXPECT_FALSE(refused.joinable());
    Thread other;
    EXPECT_EQ(other.start("InstallThread-gatvo0", [&] { ++ran; }), 0);
    other.join();
  }
  // Only the body of `other` has counted; a refused body that ran anyway would make this 2.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(thread_start_error("InstallThread-gatvo1", EAGAIN),
            "cannot start thread InstallThread-gatvo1: [Errno 11] Resource temporarily unavailable");
  // With the check gone, every start is a real one again.
  Thread again;
  EXPECT_EQ(again.start("InstallThread-gatvo1", [&] { ++ran; }), 0);
  again.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Thread, ASignalThreadThatCannotStartRefusesTheRunAndLeavesTheSignalsUnblocked) {
  FailingStarts fail("SignalThread");
  try {
    install_interrupt_handling(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start thread SignalThread: [Errno 11] Resource temporarily unavailable");
  }
  // With a null set the call changes nothing and just reads this thread's mask.
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) EXPECT_FALSE(sigismember(&blocked, sig)) << sig;
}

}  // namespace
