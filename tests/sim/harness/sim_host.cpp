/*
 * Gives a test its own simulated host and runs programs against it. Constructing a SimHost makes a
 * temporary root, starts the cvsim daemon on it and returns once the ready file exists; destroying
 * it stops the daemon, detaches the mount and removes the root. Commands go through exec, which
 * puts the root's bin directory first in PATH and hands over to run_process for input, output and
 * time limit. What happened is read back from files below the root, afresh on each call, with the
 * journal as the source for the command and write queries.
 */
#include "sim_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace orvo_sim {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so this can be used while building an error
// message.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool mounted(const std::string& target) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string src, mnt;
    ls >> src >> mnt;
    if (mnt == target) return true;
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string o = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added, and the string opened again: it's becomes 'it'\''s'.
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

}  // namespace

std::string cvsim_binary() { return CVSIM_BIN; }
std::string orvo_installer_binary() { return SIM_ORVO_INSTALLER_BIN; }
std::string source_dir() { return SIM_SOURCE_DIR; }

std::string JournalRecord::args() const {
  std::string s;
  for (size_t i = 1; i < argv.size(); ++i) s += (i > 1 ? " " : "") + argv[i];
  return s;
}

// Runs argv in a process group of its own, feeds it stdin_text and collects both outputs; one
// deadline covers reading and waiting. The status is the exit code, 128 plus the signal number, or
// 127 if the program could not be started.
RunResult run_process(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& stdin_text, double time_limit_s) {
  RunResult res;
  // Going through a map makes an entry of env replace the inherited one instead of appearing
  // beside it.
  std::map<std::string, std::string> envmap;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) envmap[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of envs, which must not change from here until the spawn.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in_p[2], out_p[2], err_p[2];
  // Close-on-exec leaves the child only its copies on 0, 1 and 2. If it also held the write end of
  // its own input pipe, it would never see the end of its input.
  if (pipe2(in_p, O_CLOEXEC) || pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group, so that kill(-pid) reaches its descendants
  // as well.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  // Ignored signals stay ignored across exec, and this function itself ignores SIGPIPE further
  // down. Without the reset, later children would start with SIGPIPE ignored.
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (rc != 0) {
    ::close(in_p[1]);
    ::close(out_p[0]);
    ::close(err_p[0]);
    // posix_spawnp returns the error number, so rc is used here and not errno.
    res.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    res.status = 127;
    return res;
  }
  // A blocking write could hang both sides: the child stuck on a full output pipe while this
  // process is stuck feeding its input.
  fcntl(in_p[1], F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  int in_fd = in_p[1];
  // With nothing to send, the pipe is closed at once so that the child reads end of input.
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(time_limit_s * 1000));
  int out_fd = out_p[0], err_fd = err_p[0];
  // Holds for the whole process. Writing to a child that has closed its input then fails with an
  // error instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  // Runs until both outputs reach their end, which requires that this process has closed its
  // copies of the write ends, as done above. A descendant that keeps an output open holds the loop
  // until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    struct pollfd p[3];
    int n = 0;
    if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    if (poll(p, n, static_cast<int>(std::min<long>(left, 200))) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      // A hang-up is reported in revents even though it was not asked for; the read below then
      // returns 0 and closes that side.
      if (!p[k].revents) continue;
      if (p[k].fd == in_fd) {
        const ssize_t w = ::write(in_fd, stdin_text.data() + in_off, stdin_text.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 || in_off >= stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(p[k].fd, buf, sizeof buf);
      std::string& dst = p[k].fd == out_fd ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else {
        ::close(p[k].fd);
        (p[k].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int st = 0;
  // The group leader may still run when its output closed early.
  for (;;) {
    // After a timeout the group has been killed, so a blocking wait is fine. Otherwise the loop
    // polls, to keep the deadline in force for a child that closed its outputs and runs on.
    const pid_t w = wait4(pid, &st, res.timed_out ? 0 : WNOHANG, &res.usage);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      wait4(pid, &st, 0, &res.usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  // The kill above ends group members left in the background, even after a normal exit. A child
  // ended by SIGKILL gives 128 + 9 = 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return res;
}

SimHost::SimHost(const std::string& scenario_yaml, SimOptions options)
    : scale_(options.time_scale), keep_(options.keep_root) {
  // Any value other than empty or "0" keeps the root, whatever the options say.
  if (const char* k = std::getenv("ORVO_SIM_KEEP"); k && *k && std::string(k) != "0") keep_ = true;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/orvo-sim-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot create a temporary root");
  root_ = tmpl;
  fs::create_directories(root_ + "/.sim");
  {
    // The enclosing block closes the stream, so the scenario is on disk before the daemon is
    // started.
    std::ofstream f(root_ + "/.sim/scenario.yaml");
    f << scenario_yaml;
  }
  const std::string log = root_ + "/.sim/daemon.log";
  const std::string scale = std::to_string(scale_);
  std::vector<std::string> argv{cvsim_binary(), "daemon", "--root", root_, "--scenario", root_ + "/.sim/scenario.yaml", "--scale", scale};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so descriptor 2 joins the log file that has just
  // been opened as 1.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own lets stop() kill the daemon together with its children.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start cvsim: " + std::string(std::strerror(rc)));
  daemon_pid_ = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!fs::exists(root_ + "/.sim/ready")) {
    int st = 0;
    // The daemon ended before it was ready and has been reaped by this call, so the pid is cleared
    // and must not be signalled again. Its log becomes part of the error text.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      daemon_pid_ = -1;
      stopped_ = true;
      throw std::runtime_error("the simulated host did not start: " + slurp(log));
    }
    if (Clock::now() > deadline) {
      // Called by hand because the destructor does not run when a constructor throws.
      stop();
      throw std::runtime_error("the simulated host did not become ready: " + slurp(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SimHost::~SimHost() {
  stop();
  if (!keep_) {
    std::error_code ec;
    // The root is left in place while dev is still mounted, since remove_all would descend into
    // the mounted tree. Errors go into ec, so the destructor does not throw for them.
    if (!mounted(root_ + "/dev")) fs::remove_all(root_, ec);
  }
}

void SimHost::stop() {
  // Makes repeated calls harmless: a test may stop the host itself, and the destructor calls this
  // again.
  if (stopped_) return;
  stopped_ = true;
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int st = 0;
    // waitpid returns 0 as long as the daemon runs. After ten seconds the whole group is killed,
    // and the blocking wait then collects the daemon.
    while (waitpid(daemon_pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(-daemon_pid_, SIGKILL);
        waitpid(daemon_pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    daemon_pid_ = -1;
  }
  // A daemon that was killed or crashed had no chance to unmount, so a mount that is left over is
  // detached here.
  if (mounted(root_ + "/dev")) {
    const int rc = std::system(("fusermount3 -u -z " + quote(root_ + "/dev") + " 2>/dev/null || umount -l " + quote(root_ + "/dev") +
                                " 2>/dev/null").c_str());
    (void)rc;
  }
}

std::string SimHost::env_path() const {
  const char* p = std::getenv("PATH");
  // The root's bin directory comes first, so its commands are found before the real ones of the
  // same name.
  return root_ + "/bin:" + (p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

RunResult SimHost::exec(const std::vector<std::string>& argv, const std::string& stdin_text, double time_limit_s) {
  // The command becomes the first process of a new pid namespace. When it ends, the kernel kills
  // whatever is left inside, including processes that moved to another group or session. With
  // --kill-child it also dies when unshare itself is killed at the time limit.
  std::vector<std::string> full{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  // Without root rights a pid namespace can only be made inside a new user namespace, where the
  // caller is mapped to root.
  if (geteuid() != 0) {
    full.emplace_back("--user");
    full.emplace_back("--map-root-user");
  }
  full.emplace_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string path = env_path();
  return run_process(full, {{"PATH", path}, {"ORVO_INSTALLER_ROOT", root_}, {"ORVO_INSTALLER_TIME_SCALE", std::to_string(scale_)}},
                     stdin_text, time_limit_s);
}

RunResult SimHost::run(const std::vector<std::string>& args, const std::string& stdin_text, double time_limit_s) {
  std::vector<std::string> argv{orvo_installer_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec(argv, stdin_text, time_limit_s);
}

RunResult SimHost::sh(const std::string& command_line, double time_limit_s) {
  return exec({"/bin/sh", "-c", command_line}, "", time_limit_s);
}

std::string SimHost::path(const std::string& rel) const { return root_ + "/" + rel; }

std::optional<std::string> SimHost::read_file(const std::string& rel) const {
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SimHost::exists(const std::string& rel) const {
  std::error_code ec;
  // Looks at the entry itself, so a symlink whose target is gone still counts as existing.
  return fs::exists(fs::symlink_status(path(rel), ec));
}

std::vector<std::string> SimHost::list_dir(const std::string& rel) const {
  std::vector<std::string> v;
  std::error_code ec;
  // A directory that cannot be read sets ec and gives an empty list. Directory order is not
  // defined, so the names are sorted afterwards.
  for (const auto& e : fs::directory_iterator(path(rel), ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> SimHost::log_dirs() const { return list_dir("var/log/orvo_installer_logs"); }

std::vector<std::string> SimHost::log_files() const {
  std::vector<std::string> v;
  const auto dirs = log_dirs();
  if (dirs.empty()) return v;
  // log_dirs is sorted, so this is the last directory by name; the returned paths are relative to
  // it.
  const fs::path base = path("var/log/orvo_installer_logs/" + dirs.back());
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(base, ec))
    if (e.is_regular_file()) v.push_back(fs::relative(e.path(), base).string());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<JournalRecord> SimHost::journal() const {
  std::vector<JournalRecord> v;
  std::ifstream in(path(".sim/journal.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a broken or half-written line gives a discarded value, which the
    // next test skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    JournalRecord r;
    r.kind = j.value("kind", "");
    if (j.contains("argv"))
      for (const auto& a : j["argv"]) r.argv.push_back(a.get<std::string>());
    r.cwd = j.value("cwd", "");
    r.stdin_data = j.value("stdin", "");
    r.channel = j.value("channel", "");
    r.data = j.value("data", "");
    r.status = j.value("status", 0);
    r.raw = j;
    v.push_back(std::move(r));
  }
  return v;
}

std::vector<JournalRecord> SimHost::commands(const std::string& name) const {
  std::vector<JournalRecord> v;
  // The temporary vector lives until the loop ends, so its records can be moved out. An empty name
  // selects all commands.
  for (auto& r : journal())
    if (r.kind == "command" && (name.empty() || (!r.argv.empty() && r.argv[0] == name))) v.push_back(std::move(r));
  return v;
}

std::vector<JournalRecord> SimHost::misc_writes(const std::string& channel) const {
  std::vector<JournalRecord> v;
  for (auto& r : journal())
    if (r.kind == "misc_write" && (channel.empty() || r.channel == channel)) v.push_back(std::move(r));
  return v;
}

std::string SimHost::make_bundle(const std::string& file_name, const BundleOptions& o) {
  fs::create_directories(path("bundles"));
  const std::string out = path("bundles/" + file_name);
  std::vector<std::string> argv{cvsim_binary(), "mkbundle", out, "--name", o.name};
  // Empty versions are not passed on, so mkbundle uses its own defaults. The same holds for
  // members: with none given, its built-in list stays.
  if (!o.atf.empty()) argv.insert(argv.end(), {"--atf", o.atf});
  if (!o.uefi.empty()) argv.insert(argv.end(), {"--uefi", o.uefi});
  for (const auto& [k, v] : o.members) argv.insert(argv.end(), {"--member", k + "=" + v});
  for (const auto& s : o.omit) argv.insert(argv.end(), {"--omit", s});
  if (o.bad_json) argv.emplace_back("--bad-json");
  const auto r = run_process(argv, {}, "", 30);
  if (r.status != 0) throw std::runtime_error("mkbundle failed: " + r.err);
  return out;
}

}  // namespace orvo_sim
