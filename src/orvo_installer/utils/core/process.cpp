#include "orvo_installer/utils/core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <stdlib.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

extern char** environ;

namespace orvo_installer::utils::core {

namespace {

// --- the registry of running child groups ------------------------------------

struct Registry {
  std::mutex mutex;
  std::set<pid_t> groups;
  std::set<std::string> scratch_dirs;   // scratch directories not removed yet
  std::set<std::string> scratch_files;  // scratch files neither renamed nor removed yet
  bool closed = false;  // an interrupt came: nothing starts any more
  int command_dir_fd = -1;  // the directory children start in, or -1: the working directory

  // True once nothing may start or be made any more: the interrupt was taken
  // (its flag is set the moment the signal thread has the signal, before it
  // asks for this lock) or has closed the registry.  Asked under the lock.
  bool refusing() const { return closed || interrupt_requested(); }
};

Registry& registry() {
  static Registry r;
  return r;
}

void unregister_group(pid_t pgid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.groups.erase(pgid);
}

// The process groups that have a live member; zombies do not count (a
// leader waits there for its owner, an orphan for its new parent).  Without
// /proc every group of `groups` that still answers a signal counts.
std::set<pid_t> groups_with_live_members(const std::vector<pid_t>& groups) {
  std::set<pid_t> live;
  const auto pids = list_process_ids();
  if (!pids) {
    for (pid_t g : groups) {
      if (::kill(-g, 0) == 0) live.insert(g);
    }
    return live;
  }
  for (pid_t pid : *pids) {
    const auto stat = read_process_stat(pid);
    if (stat && stat->state != 'Z' && stat->state != 'X') live.insert(stat->pgrp);
  }
  return live;
}

// Waits until no group of `groups` has a live member, or until `bound`.
void wait_groups_gone(std::vector<pid_t>& groups, std::chrono::milliseconds bound) {
  const auto deadline = Child::Clock::now() + bound;
  while (!groups.empty()) {
    const auto live = groups_with_live_members(groups);
    std::erase_if(groups, [&](pid_t g) { return !live.contains(g); });
    if (groups.empty() || Child::Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 1;
}

// Spawn attributes for a child: empty signal mask, default dispositions for
// the signals the tool blocks or ignores, and a group (or session) of its own.
// An interrupt or quit signal that was ignored when the tool started (the
// tool never ignores them itself) stays ignored in its children, as in any
// job started so; SIGTERM is always the default, since that is how the tool
// ends a child group gracefully before it resorts to SIGKILL.
int init_spawnattr(posix_spawnattr_t& attr, bool new_session) {
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return rc;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGPIPE, SIGXFSZ, SIGHUP, SIGCHLD, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
  for (int sig : {SIGINT, SIGQUIT}) {
    if (!signal_ignored(sig)) sigaddset(&defaults, sig);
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

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

// --- Child ----------------------------------------------------------------------

Child::~Child() {
  if (pid_ > 0 && !reaped_) end_group(options_.end_grace);
  close_stream(OUT);
  close_stream(ERR);
  if (pid_ > 0) unregister_group(pid_);
}

void Child::close_stream(int stream) { close_fd(fds_[stream]); }

int Child::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || pid_ > 0) return EINVAL;
  options_ = options;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (!options.merge_output && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int err = errno;
    close_pipes();
    return err;
  }
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    close_pipes();
    return rc;
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.merge_output ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  if (int rc = init_spawnattr(attr, options.new_session); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    close_pipes();
    return rc;
  }
  if (options.on_start_step) options.on_start_step(StartStep::prepared);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A working directory that was removed under the run is left for "/"
  // first, so that no command starts in a directory that is gone (a shell
  // would complain of it, and a tool take it as its own failure).
  leave_lost_working_directory();

  int rc;
  pid_t pid = -1;
  {
    // The start and the registration are one step for an interrupt.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (options.on_start_step) options.on_start_step(StartStep::locked);
    rc = 0;
    if (r.refusing()) {
      rc = ECANCELED;
    } else if (r.command_dir_fd >= 0) {
      rc = posix_spawn_file_actions_addfchdir_np(&actions, r.command_dir_fd);
    }
    if (rc == 0) {
      rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                               : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
      if (rc == 0) r.groups.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return rc;
  }
  pid_ = pid;
  fds_[OUT] = out_pipe[0];
  fds_[ERR] = err_pipe[0];
  for (int fd : fds_) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

bool Child::read_some(std::chrono::milliseconds wait, const Sink& sink) {
  if (!streams_open()) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  pollfd pfds[2];
  Stream streams[2];
  nfds_t n = 0;
  for (Stream s : {OUT, ERR}) {
    if (fds_[s] < 0) continue;
    pfds[n] = {fds_[s], POLLIN, 0};
    streams[n++] = s;
  }
  const int pr = ::poll(pfds, n, static_cast<int>(std::max<long long>(0, wait.count())));
  if (pr < 0 && errno != EINTR) {
    // Nothing more can be read.
    close_stream(OUT);
    close_stream(ERR);
  }
  if (pr <= 0) return false;
  bool got_any = false;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (pfds[i].revents == 0) continue;
    const ssize_t got = ::read(fds_[streams[i]], buf, sizeof buf);
    if (got > 0) {
      sink(streams[i], buf, static_cast<std::size_t>(got));
      got_any = true;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_stream(streams[i]);
    }
  }
  return got_any;
}

Child::ReadEnd Child::read_until(Clock::time_point deadline, const Sink& sink, const std::function<bool()>& stop,
                                 std::chrono::milliseconds step) {
  while (true) {
    if (stop) {
      if (stop()) return ReadEnd::stopped;
    } else if (!streams_open()) {
      return ReadEnd::streams_closed;
    }
    const auto now = Clock::now();
    if (now >= deadline) return ReadEnd::deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    read_some(std::min(left + std::chrono::milliseconds(1), step), sink);
  }
}

bool Child::ended() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    reaped_ = true;
    status_ = decode_wait_status(status);
  } else if (w < 0 && errno != EINTR) {
    reaped_ = true;  // nothing left to wait for
    lost_ = true;
    status_ = 1;
  }
  return reaped_;
}

bool Child::wait_until(Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (!ended()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

bool Child::group_alive() const { return pid_ > 0 && (::kill(-pid_, 0) == 0 || errno == EPERM); }

void Child::reap_blocking() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  lost_ = w < 0;
  status_ = w < 0 ? 1 : decode_wait_status(status);
}

void Child::end_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (::kill(-pid_, SIGTERM) == 0) {
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      if (ended() && !group_alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (group_alive()) ::kill(-pid_, SIGKILL);
  }
  reap_blocking();
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  reap_blocking();
}

// --- other processes and the interrupt ---------------------------------------------

std::optional<std::vector<pid_t>> list_process_ids() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<pid_t> pids;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name(entry->d_name);
    if (!is_digits(name)) continue;
    if (auto pid = parse_int(name)) pids.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  const auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  const auto fields = split(std::string_view(*stat).substr(paren + 1));
  if (fields.empty() || fields[0].empty()) return std::nullopt;
  ProcessStat result;
  result.state = fields[0][0];
  if (fields.size() >= 3) result.pgrp = static_cast<pid_t>(parse_int(fields[2]).value_or(0));
  return result;
}

bool send_signal(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool signal_ignored(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

void end_all_child_groups(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  std::vector<pid_t> groups;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.closed = true;
    groups.assign(r.groups.begin(), r.groups.end());
  }
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  wait_groups_gone(groups, grace);
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  wait_groups_gone(groups, bound);
}

// --- the directory commands start in -------------------------------------------

CommandDirectory::CommandDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the directory " + path);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.command_dir_fd >= 0) {
    ::close(fd);
    throw std::system_error(EBUSY, std::generic_category(), "commands already start in another directory");
  }
  r.command_dir_fd = fd_ = fd;
}

CommandDirectory::~CommandDirectory() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.command_dir_fd = -1;
  ::close(fd_);
}

// --- scratch directories of the run ------------------------------------------

ScratchDirectory::ScratchDirectory(const std::string& parent, const std::string& prefix) {
  std::string templ = (std::filesystem::absolute(parent) / (prefix + "XXXXXX")).string();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Made after the interrupt, nobody would remove it.
  if (r.refusing()) {
    throw std::system_error(ECANCELED, std::generic_category(), "cannot create a temporary directory " + templ);
  }
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory " + templ);
  }
  try {
    r.scratch_dirs.insert(templ);
  } catch (...) {
    ::rmdir(templ.c_str());
    throw;
  }
  path_ = std::move(templ);
}

ScratchDirectory::~ScratchDirectory() { remove(); }

std::error_code ScratchDirectory::remove() {
  std::error_code error;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Gone from the registry: removed already, by this owner or the interrupt.
  if (r.scratch_dirs.erase(path_) != 0) std::filesystem::remove_all(path_, error);
  return error;
}

// --- scratch files of the run -----------------------------------------------

ScratchFile::~ScratchFile() { remove(); }

int ScratchFile::create(const std::string& path, mode_t mode) {
  remove();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Made after the interrupt, nobody would remove it.
  if (r.refusing()) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  try {
    r.scratch_files.insert(path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  path_ = path;
  fd_ = fd;
  return fd;
}

bool ScratchFile::close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

bool ScratchFile::rename_to(const std::string& target) {
  if (!close()) {
    const int err = errno;
    remove();
    errno = err;
    return false;
  }
  // Renamed, the file is no longer the run's to remove; an interrupt that
  // removes it first only makes the rename fail, and the run ends anyway.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    remove();
    errno = err;
    return false;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scratch_files.erase(path_);
  path_.clear();
  return true;
}

void ScratchFile::remove() {
  close();
  if (path_.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Gone from the registry: removed already by the interrupt.
  if (r.scratch_files.erase(path_) != 0) ::unlink(path_.c_str());
  path_.clear();
}

void remove_scratch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.closed = true;
  for (const std::string& dir : r.scratch_dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  r.scratch_dirs.clear();
  for (const std::string& file : r.scratch_files) ::unlink(file.c_str());
  r.scratch_files.clear();
}

}  // namespace orvo_installer::utils::core
