#include "orvo_installer/utils/core/commands.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

extern char** environ;

namespace orvo_installer::utils::core {

void exit_request(int code) { throw ExitRequest{code}; }

// --- child process groups ---------------------------------------------------

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::set<pid_t>& registry() {
  static std::set<pid_t> groups;
  return groups;
}

}  // namespace

void register_child_group(pid_t pgid) {
  if (pgid <= 0) return;
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().insert(pgid);
}

void unregister_child_group(pid_t pgid) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(pgid);
}

void terminate_registered_child_groups() {
  std::set<pid_t> groups;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    groups = registry();
  }
  if (groups.empty()) return;
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  // A short grace for a clean shutdown, then no more chances.  (The leaders
  // are reaped by their owners, so a group still answers while its leader is
  // a zombie; the grace is therefore a fixed one.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (pid_t g : groups) ::kill(-g, SIGKILL);
}

int init_child_spawnattr(posix_spawnattr_t& attr, bool new_session) {
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return rc;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP, SIGCHLD, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) posix_spawnattr_destroy(&attr);
  return rc;
}

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

bool interrupt_requested() { return g_interrupted.load(); }

void hold_if_interrupted() {
  if (!g_interrupted.load()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void install_interrupt_handling(std::function<void(int)> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(on_interrupt)]() {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_interrupted.store(true);
    set_stdout_writer([](std::string_view) {});
    terminate_registered_child_groups();
    if (handler) {
      try {
        handler(sig);
      } catch (...) {
      }
    }
    std::_Exit(1);
  }).detach();
}

// --- the runner ---------------------------------------------------------------

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// "\r\n" -> "\n", then every remaining "\r" -> "\n".
std::string normalise_line_ends(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      r.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() { close_all(); }
  void close_end(int i) {
    if (fds[i] >= 0) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  void close_all() {
    close_end(0);
    close_end(1);
  }
};

// Waits for the leader; returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::pair<std::string, int> run_command(const std::string& command, int timeout) {
  const auto budget = scaled_timeout(static_cast<double>(timeout));
  const auto deadline = std::chrono::steady_clock::now() + budget;

  Pipe out_pipe;
  Pipe err_pipe;
  if (::pipe2(out_pipe.fds, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fds, O_CLOEXEC) != 0) {
    return {"Command execution failed: " + errno_text(errno), 1};
  }

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return {"Command execution failed: " + errno_text(rc), 1};
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  if (int rc = init_child_spawnattr(attr, false); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {"Command execution failed: " + errno_text(rc), 1};
  }

  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return {"Command execution failed: " + errno_text(rc), 1};
  }
  register_child_group(pid);
  out_pipe.close_end(1);
  err_pipe.close_end(1);

  std::string out_bytes;
  std::string err_bytes;
  bool timed_out = false;
  char buf[65536];

  // Read both streams together until both reach their end.
  while (out_pipe.fds[0] >= 0 || err_pipe.fds[0] >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfds[2];
    int n = 0;
    int map[2];
    if (out_pipe.fds[0] >= 0) {
      pfds[n] = {out_pipe.fds[0], POLLIN, 0};
      map[n++] = 0;
    }
    if (err_pipe.fds[0] >= 0) {
      pfds[n] = {err_pipe.fds[0], POLLIN, 0};
      map[n++] = 1;
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left + 1, 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      Pipe& p = map[i] == 0 ? out_pipe : err_pipe;
      std::string& sink = map[i] == 0 ? out_bytes : err_bytes;
      ssize_t got = ::read(p.fds[0], buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.close_end(0);
      }
    }
  }

  // Both streams are closed (or time is up): wait for the shell itself.
  int status = 0;
  bool reaped = false;
  if (!timed_out) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        break;
      }
      if (w < 0 && errno != EINTR) {
        reaped = true;  // nothing left to wait for
        status = 0;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  if (timed_out) {
    // The whole group goes: a tool left running after its caller gave up
    // would race the next command on the same device.
    ::kill(-pid, SIGKILL);
    if (!reaped) reap(pid);
    unregister_child_group(pid);
    return {"Command timed out after " + std::to_string(timeout) + " seconds", 124};
  }
  unregister_child_group(pid);

  int code;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code = -WTERMSIG(status);
  } else {
    code = 1;
  }

  if (is_valid_utf8(out_bytes) && is_valid_utf8(err_bytes)) {
    return {normalise_line_ends(out_bytes) + normalise_line_ends(err_bytes), code};
  }
  // Not valid UTF-8: decode what was read, once, with replacement characters
  // (running the command a second time would repeat its effects).
  return {decode_utf8_lossy(out_bytes) + decode_utf8_lossy(err_bytes), code};
}

}  // namespace orvo_installer::utils::core
