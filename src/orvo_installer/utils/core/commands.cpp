#include "orvo_installer/utils/core/commands.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"

namespace orvo_installer::utils::core {

void exit_request(int code) { throw ExitRequest{code}; }

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

bool interrupt_requested() { return g_interrupted.load(); }

void note_interrupt_taken() { g_interrupted.store(true); }

void hold_if_interrupted() {
  if (!g_interrupted.load()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void install_interrupt_handling(std::function<void(int)> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  // An interrupt that whoever started the tool chose to ignore (a script's
  // background job, nohup) stays ignored: it is neither blocked nor waited
  // for.  A hang-up is always taken, to be noted.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    if (!signal_ignored(sig)) sigaddset(&set, sig);
  }
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Thread signal_thread;
  const int rc = signal_thread.start("SignalThread", [set, handler = std::move(on_interrupt)]() {
    int sig = 0;
    // A hang-up does not end the run: a firmware installation must not be
    // abandoned half-watched.
    while (sigwait(&set, &sig) != 0 || sig == SIGHUP) {
    }
    note_interrupt_taken();
    silence_console();
    end_all_child_groups();
    // Nothing writes into the run's scratch directories and files any more.
    remove_scratch();
    if (handler) {
      try {
        handler(sig);
      } catch (...) {
      }
    }
    std::_Exit(1);
  });
  if (rc != 0) {
    // Nobody would take them: the signals act as they did.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw std::runtime_error(thread_start_error("SignalThread", rc));
  }
  signal_thread.detach();
}

// --- the runner ---------------------------------------------------------------

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// "\r\n" -> "\n", then every remaining "\r" -> "\n", in place.
void normalise_line_ends(std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      s[w++] = '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      s[w++] = s[i];
    }
  }
  s.resize(w);
}

}  // namespace

std::pair<std::string, int> run_command(const std::string& command, int timeout) {
  const auto budget = scaled_timeout(static_cast<double>(timeout));
  const auto deadline = Child::Clock::now() + budget;

  Child child;
  if (int rc = child.start({"/bin/sh", "-c", command}); rc != 0) {
    return {"Command execution failed: " + (rc == ECANCELED ? std::string("interrupted") : errno_text(rc)), 1};
  }

  // Each stream is held once, in the buffer the result is made of.
  std::string out_bytes;
  std::string err_bytes;
  auto sink = [&](Child::Stream s, const char* data, std::size_t size) {
    (s == Child::OUT ? out_bytes : err_bytes).append(data, size);
  };
  // Both streams until their end, then the shell itself.
  const bool timed_out =
      child.read_until(deadline, sink) == Child::ReadEnd::deadline || !child.wait_until(deadline);
  if (timed_out) {
    // The whole group goes: a tool left running after its caller gave up
    // would race the next command on the same device.
    child.kill_group();
    return {"Command timed out after " + std::to_string(timeout) + " seconds", 124};
  }
  // A shell whose status could not be read (someone else reaped it) is no
  // success: nothing says how the command ended.
  if (child.lost()) return {"Command execution failed: the exit status of the shell could not be read", 1};
  const int code = child.status();

  if (is_valid_utf8(out_bytes) && is_valid_utf8(err_bytes)) {
    normalise_line_ends(out_bytes);
    normalise_line_ends(err_bytes);
    out_bytes.append(err_bytes);
    return {std::move(out_bytes), code};
  }
  // Not valid UTF-8: decode what was read, once, with replacement characters
  // (running the command a second time would repeat its effects).
  std::string text = decode_utf8_lossy(out_bytes);
  std::string().swap(out_bytes);
  text.append(decode_utf8_lossy(err_bytes));
  return {std::move(text), code};
}

}  // namespace orvo_installer::utils::core
