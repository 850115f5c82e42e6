// Signalling the tool inside a simulated host, for end-to-end tests.
//
//   Interrupted r = interrupt_run(host, "--show-running-fw", "TERM", "/dev/null",
//                                 "ps -eo comm= | grep -q '^lspci$'");
//   r.status, r.lock_left, r.processes, r.out
//
// interrupt_run() starts the tool in the background inside the host (output
// and standard error into tool.out), polls ready_test (a shell test, at most
// 30 s), runs before_signal, sends the signal, waits for the tool, and lists
// the processes left in the host's PID namespace.
//
// spawn_in_host() starts a program inside the host with standard streams the
// test chooses (a pipe nobody reads, a pseudo-terminal); wait_in_host()
// waits for it with a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_host.hpp"

extern char** environ;

namespace orvo_e2e {

struct Interrupted {
  int status = -1;
  bool lock_left = true;
  std::string processes;  // names of what is left running, blank-separated
  std::string out;        // the tool's output and standard error
};

// The processes of a `ps -eo pid=,stat=,comm=` listing taken by the host's
// first process (pid 1, left out with ps itself and zombies).
inline std::string left_running(const std::string& listing) {
  std::istringstream in(listing);
  std::string names;
  long pid = 0;
  std::string stat, comm;
  while (in >> pid >> stat >> comm) {
    if (pid == 1 || comm == "ps" || stat[0] == 'Z') continue;
    names += (names.empty() ? "" : " ") + comm;
  }
  return names;
}

inline Interrupted interrupt_run(orvo_sim::SimHost& host, const std::string& args, const std::string& signal_name,
                                 const std::string& stdin_from, const std::string& ready_test,
                                 const std::string& prelude = "", const std::string& before_signal = "") {
  const std::string tool = orvo_sim::orvo_installer_binary();
  const std::string script =
      prelude + "\"" + tool + "\" " + args + " < " + stdin_from + " > " + host.path("tool.out") + " 2>&1 & p=$!; " +
      "i=0; until " + ready_test + " || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done; " + before_signal +
      "kill -" + signal_name + " $p; wait $p; echo \"status=$?\"; sleep 0.3; "
      "ls " + host.path("tmp") + " | grep -c upgrade_cv.lock; "
      "ps -eo pid=,stat=,comm= > " + host.path("left.txt");
  orvo_sim::RunResult r = host.sh(script, 120);
  Interrupted result;
  const auto at = r.out.find("status=");
  if (at != std::string::npos) result.status = std::stoi(r.out.substr(at + 7));
  const auto lines_at = r.out.find('\n', at);
  if (lines_at != std::string::npos) {
    const auto second = r.out.find('\n', lines_at + 1);
    result.lock_left = r.out.substr(lines_at + 1, second - lines_at - 1) != "0";
  }
  result.processes = left_running(host.read_file("left.txt").value_or(""));
  result.out = host.read_file("tool.out").value_or("");
  return result;
}

// Starts argv inside the host's PID namespace (as SimHost::exec does) with
// the given standard streams, in a process group of its own; the pid, or -1.
inline pid_t spawn_in_host(const orvo_sim::SimHost& host, const std::vector<std::string>& argv, int stdin_fd,
                           int stdout_fd, int stderr_fd) {
  std::vector<std::string> full{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  if (::geteuid() != 0) {
    full.emplace_back("--user");
    full.emplace_back("--map-root-user");
  }
  full.emplace_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("ORVO_INSTALLER_ROOT=", 0) == 0 ||
        kv.rfind("ORVO_INSTALLER_TIME_SCALE=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back("PATH=" + host.env_path());
  env.push_back("ORVO_INSTALLER_ROOT=" + host.root());
  env.push_back("ORVO_INSTALLER_TIME_SCALE=" + std::to_string(host.time_scale()));
  std::vector<char*> args, envp;
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&def, sig);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for a process of spawn_in_host(); its exit status (128+N after signal
// N), or -1 when the limit passed (its group is then killed).
inline int wait_in_host(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace orvo_e2e
