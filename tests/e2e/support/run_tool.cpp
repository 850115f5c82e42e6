/*
 * Runs a program as a child process under a time limit and gives back its output, errors and exit
 * status, with helpers for the files a test prepares or inspects. ToolTest::run fills in options
 * for a temporary root and hands them to run_tool, which spawns the child, feeds and drains its
 * pipes in one poll loop, and then reaps it. One deadline covers both the loop and the wait.
 * TempDir creates a unique directory and deletes its whole tree when destroyed.
 */
#include "e2e/support/run_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvo_e2e {

std::string tool_path() { return ORVO_INSTALLER_BIN; }
std::string source_dir() { return ORVO_SOURCE_DIR; }
std::string with_signals_path() { return ORVO_WITH_SIGNALS_BIN; }

namespace {

// Starts from this process's own environment and applies the overrides: a value replaces or adds a
// variable, while nullopt removes it.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// lstat does not follow symbolic links, so a link to a directory is unlinked itself and the tree
// it points to stays untouched.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : list_dir(path)) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

// Throws when the pipes cannot be made or the program cannot be started; running out of time is
// reported through timed_out instead.
RunResult run_tool(const RunOptions& options) {
  const std::string program = options.program.empty() ? tool_path() : options.program;
  std::vector<std::string> argv_s;
  std::string exe = program;
  if (options.isolate) {
    exe = exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";
    // With --fork the program becomes pid 1 of a new PID namespace, so the kernel kills whatever
    // it left running there when it exits. Without root, creating that namespace needs a user
    // namespace as well.
    argv_s = {"unshare", "--pid", "--fork", "--mount-proc"};
    if (::geteuid() != 0) {
      argv_s.push_back("--user");
      argv_s.push_back("--map-root-user");
    }
    argv_s.push_back("--");
    argv_s.push_back(program);
  } else {
    argv_s.push_back(options.argv0 ? *options.argv0 : program);
  }
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change from here until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_p[2], err_p[2], in_p[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies made below stay
  // open. If the child inherited the write end of its own stdin, it would never see end of file.
  if (::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC) || ::pipe2(in_p, O_CLOEXEC)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The child leads a new process group whose id is its pid, which is what lets the timeout below
  // signal the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_p[1]);
  ::close(err_p[1]);
  ::close(in_p[0]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    ::close(out_p[0]);
    ::close(err_p[0]);
    ::close(in_p[1]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  RunResult result;
  std::string pending_in = options.stdin_text.value_or("");
  int in_fd = in_p[1];
  // With no text to send, closing at once gives a child reading the pipe an immediate end of file.
  if (pending_in.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  char buf[65536];
  // Ends when both streams reach end of file, which takes every holder of the write ends: a
  // background process that keeps stdout open prolongs the run up to the deadline.
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd p[3];
    int idx[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      idx[n++] = 2;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The count of milliseconds is truncated, so one is added: with 0.4 ms left the timeout is 1,
    // not a busy 0. The cap of 500 has the deadline checked again at least that often.
    int pr = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left + 1, 500)));
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (p[k].revents == 0) continue;
      if (idx[k] == 2) {
        ssize_t w = ::write(in_fd, pending_in.data(), pending_in.size());
        if (w > 0) pending_in.erase(0, static_cast<std::size_t>(w));
        // On a lasting write error the unsent text is dropped, which closes the pipe just below
        // while output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending_in.clear();
        if (pending_in.empty()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      int i = idx[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int st = 0;
  // End of file on the outputs does not mean the child has exited, so its exit is polled for
  // without blocking, under the same deadline.
  if (!result.timed_out) {
    while (true) {
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The negative pid addresses the whole group; the blocking wait then reaps the child so that no
  // zombie remains.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // An exit code is kept as it is and death by a signal becomes negative: exit 1 gives 1, SIGKILL
  // gives -9.
  if (WIFEXITED(st)) {
    result.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.status = -WTERMSIG(st);
  }
  return result;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

// True for a dangling symbolic link too, since the link itself is examined.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as "", the same as an empty one; use exists() to tell them
// apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  // Creates the parent directories in turn: "/a/b/c" makes "/a", then "/a/b". The search starts at
  // 1 to skip a leading slash, and directories already present are simply kept.
  for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Names are sorted because readdir promises no order; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ToolTest::ToolTest() { ::mkdir((root_.path() + "/tmp").c_str(), 0777); }

RunResult ToolTest::run(const std::vector<std::string>& args, std::optional<std::string> stdin_text,
                        std::map<std::string, std::optional<std::string>> env) {
  RunOptions o;
  o.args = args;
  o.stdin_text = std::move(stdin_text);
  o.env["ORVO_INSTALLER_ROOT"] = root();
  o.env["ORVO_INSTALLER_TIME_SCALE"] = "0.01";
  // Applied after the defaults, so a caller can replace the root or time scale, or pass nullopt to
  // remove the variable from the child's environment.
  for (auto& [k, v] : env) o.env[k] = v;
  o.isolate = true;
  return run_tool(o);
}

}  // namespace orvo_e2e
