// The run's threads: the one place that starts them.  Every thread has a
// name (kept whole for diagnostics, its first 15 characters given to the
// kernel), a stack sized to its work instead of the system's default, and a
// body whose escaping error is reported on standard error as
// "Exception in thread <name>: <what>" and ends that thread alone.
//
// A thread that cannot be started (no room for its stack, too many threads)
// is an error value, never an exception.  The installation, activation and
// verification turn it into the failure of the DPU the thread was for and go
// on with the others; discovery and the bundle's extraction run that task on
// the caller's thread instead.
//
// configure_memory_allocator() bounds the allocator's arenas; the entry
// point calls it first thing, before any thread exists.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>

namespace orvo_installer::utils::core {

// The stack of every thread of the run.  Their work is the same kind
// throughout: start commands, read their output into a 64 KiB buffer on the
// stack, parse text with loops, write logs; the little that recurses (the
// JSON text of a register document, the missing parents of a log folder)
// goes a few levels deep.  The deepest of them reaches about 80 KiB, in this
// build and in the sanitizer build alike; the size leaves three times that.
// Sanitizer builds get four times as much, for the red zones around every
// frame and their unoptimised code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t THREAD_STACK_SIZE = 1024 * 1024;
#else
inline constexpr std::size_t THREAD_STACK_SIZE = 256 * 1024;
#endif

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable is joined: no flow can leave one running behind
  // its back.
  ~Thread();

  // Starts `body` on a new thread named `name`.  0 when it runs, else the
  // error number (EAGAIN when the system has no room for another thread);
  // the body then never runs.  Only an idle object can be started.
  int start(std::string name, std::function<void()> body, std::size_t stack_size = THREAD_STACK_SIZE);

  bool joinable() const { return running_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool running_ = false;
};

// The reason a flow gives for a thread that could not be started:
// "cannot start thread InstallThread-gatvo0: [Errno 11] Resource temporarily
// unavailable".
std::string thread_start_error(const std::string& name, int error);

// Bounds the memory allocator's arenas, so that threads share the main one
// instead of reserving 64 MiB of address space each.  Call before the first
// thread starts.
void configure_memory_allocator();

// For tests: while set, every start first asks `check` with the thread's
// name; a non-zero answer is that start's error number and no thread is
// made.  An empty function restores normal starts.
void set_thread_start_check(std::function<int(const std::string& name)> check);

}  // namespace orvo_installer::utils::core
