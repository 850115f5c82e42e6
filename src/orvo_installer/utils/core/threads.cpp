/*
 * Runs named bodies on POSIX threads owned by a movable object. Thread::start() packs the name and
 * the body into a heap block and gives its raw pointer to pthread_create; run_thread() takes the
 * block over on the new thread, so ownership changes hands only when creation succeeds. The flag
 * running_ says whether handle_ may still be joined or detached, and whoever gives the handle up
 * clears it. The optional start check is shared by the whole process and guarded by its own mutex.
 */
#include "orvo_installer/utils/core/threads.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"

namespace orvo_installer::utils::core {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}

std::function<int(const std::string&)>& start_check() {
  static std::function<int(const std::string&)> check;
  return check;
}

void* run_thread(void* arg) {
  // Adopts the block that start() gives up, so it is freed on every way out of this function.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    err("Exception in thread " + start->name + ": " + e.what() + "\n");
  } catch (const ExitRequest& r) {
    // An exit request raised on a worker ends that thread alone: its code is printed and does not
    // become the exit code of the process.
    err("Exception in thread " + start->name + ": exit request " + std::to_string(r.code) + "\n");
  } catch (...) {
    err("Exception in thread " + start->name + ": unknown error\n");
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Overwriting a live handle would lose the means to join its thread, so the assignment may
    // block here until that thread ends.
    if (running_) join();
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (running_) join();
}

int Thread::start(std::string name, std::function<void()> body, std::size_t stack_size) {
  if (running_) return EINVAL;
  {
    std::lock_guard<std::mutex> guard(check_mutex());
    // The check runs with the mutex held, and the mutex is not recursive: a check must not start a
    // Thread or set another check itself.
    if (start_check()) {
      if (int rc = start_check()(name); rc != 0) return rc;
    }
  }
  std::unique_ptr<Start> start;
  try {
    start.reset(new Start{std::move(name), std::move(body)});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  // A size below PTHREAD_STACK_MIN would be refused with EINVAL, so a stack_size of 0, for
  // example, is raised to that minimum.
  int rc = ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  if (rc == 0) rc = ::pthread_create(&handle_, &attr, run_thread, start.get());
  ::pthread_attr_destroy(&attr);
  // After a failure the unique_ptr still owns the block and frees it, since run_thread() never
  // ran.
  if (rc != 0) return rc;
  start.release();  // the thread owns it now
  running_ = true;
  return 0;
}

void Thread::join() {
  if (!running_) return;
  ::pthread_join(handle_, nullptr);
  running_ = false;
}

void Thread::detach() {
  if (!running_) return;
  ::pthread_detach(handle_);
  running_ = false;
}

std::string thread_start_error(const std::string& name, int error) {
  return "cannot start thread " + name + ": " + os_error_text(error);
}

void configure_memory_allocator() {
  // One arena: the threads spend their time waiting for commands and
  // allocate little, so they lose nothing by sharing the main heap, and no
  // thread reserves an arena of its own (64 MiB of address space each, half
  // of a 128 MiB limit).
  ::mallopt(M_ARENA_MAX, 1);
}

void set_thread_start_check(std::function<int(const std::string& name)> check) {
  std::lock_guard<std::mutex> guard(check_mutex());
  start_check() = std::move(check);
}

}  // namespace orvo_installer::utils::core
