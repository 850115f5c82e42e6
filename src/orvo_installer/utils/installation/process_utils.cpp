#include "orvo_installer/utils/installation/process_utils.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
// services printout, prerequisites, interfering programs
#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/utsname.h>
#include <thread>

#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/output/tabulate.hpp"

namespace orvo_installer::utils::installation {

// --- the lock file handle ----------------------------------------------------

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LockFile::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// --- the single-instance lock ------------------------------------------------

namespace {

[[noreturn]] void lock_refused(const std::string& path) {
  core::print("ERROR: Unable to acquire lock '" + path + "' Another instance is running.");
  core::exit_request(1);
}

}  // namespace

LockFile acquire_lock(const std::string& lockfile_path) {
  // The path is opened without following a symbolic link (a link planted at
  // it is refused, its target untouched), without blocking on a FIFO and
  // without emptying the file: the holder's pid stays until we hold the lock.
  // What was opened must be our own lock file and nothing else: a regular
  // file with this one name, belonging to us.  A hard link planted at the
  // path (another name of some other file) or a file of another user is
  // refused before anything is written to it.
  // Between open and lock another instance may delete the file (it deletes
  // while it holds the lock); the lock then sits on a file nobody else can
  // find, so the path is checked again and the open retried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(lockfile_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) lock_refused(lockfile_path);
    LockFile lock;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      lock_refused(lockfile_path);
    }
    if (st.st_nlink == 0) {  // deleted by its holder since our open
      ::close(fd);
      continue;
    }
    if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
      ::close(fd);
      lock_refused(lockfile_path);
    }
    lock = LockFile(fd, st.st_dev, st.st_ino);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) lock_refused(lockfile_path);

    struct stat now;
    if (::lstat(lockfile_path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;  // the file we locked is no longer the one at the path
    }
    if (::ftruncate(fd, 0) != 0) lock_refused(lockfile_path);
    if (!core::write_all(fd, std::to_string(::getpid()))) lock_refused(lockfile_path);
    return lock;
  }
  lock_refused(lockfile_path);
}

void release_lock(const std::string& lockfile_path, LockFile& lockfile) {
  std::string failure;
  if (!lockfile.is_open()) {
    core::print("ERROR: Failed to release lock: lock file '" + lockfile_path + "' is not open");
    return;
  }
  // Delete while the lock is still held, and only the file we locked: an
  // instance that starts meanwhile then finds no file or a new one.
  struct stat st;
  if (::lstat(lockfile_path.c_str(), &st) != 0) {
    failure = core::os_error_text(errno, lockfile_path);
  } else if (st.st_dev != lockfile.dev() || st.st_ino != lockfile.ino()) {
    failure = "lock file '" + lockfile_path + "' was replaced by another file; left in place";
  } else if (::unlink(lockfile_path.c_str()) != 0) {
    failure = core::os_error_text(errno, lockfile_path);
  }
  int fd = lockfile.release_fd();
  if (::flock(fd, LOCK_UN) != 0 && failure.empty()) failure = core::os_error_text(errno, lockfile_path);
  if (::close(fd) != 0 && failure.empty()) failure = core::os_error_text(errno, lockfile_path);
  if (!failure.empty()) core::print("ERROR: Failed to release lock: " + failure);
}

// --- image type ----------------------------------------------------------------

bool is_pldm_image(std::string_view image_path) {
  auto slash = image_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  return core::contains(core::lower(name), "pldm");
}

// --- services printout ----------------------------------------------------------

void print_services(const std::string& tool_version) {
  core::print("\n" + output::tabulate(std::vector<std::vector<std::string>>{{"Tool version", tool_version}}));
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Tool version", tool_version});
  rows.push_back({"gatvo", core::get_gatvo_version()});
  rows.push_back({"xtk", core::get_hqt_version()});
  rows.push_back({core::lower(core::get_runtime_name()), core::get_runtime_version()});
  std::string table = output::tabulate(rows, {"Service name", "Version"});
  write_to_file("system_services", "print_services", "System Services Information:\n" + table);
}

// --- cvb-install flags and the advanced-mode prerequisites --------------------

std::pair<bool, std::vector<std::string>> check_cvb_install_supports_flags(const std::vector<std::string>& flags_to_check) {
  auto [output, status] = core::run_command(core::shell_quote(core::cvb_install_path()) + " --help", 10);
  if (status != 0) {
    core::print("WARNING: Failed to get cvb-install help output. Assuming flags are not supported.");
    return {false, flags_to_check};
  }
  std::vector<std::string> unsupported;
  for (const std::string& flag : flags_to_check) {
    if (output.find(flag) == std::string::npos) unsupported.push_back(flag);
  }
  return {unsupported.empty(), unsupported};
}

bool validate_advanced_mode_prerequisites(const AdvancedModeOptions& options) {
  struct utsname info {};
  std::string machine = ::uname(&info) == 0 ? std::string(info.machine) : std::string();
  return validate_advanced_mode_prerequisites(options, machine);
}

bool validate_advanced_mode_prerequisites(const AdvancedModeOptions& options, std::string_view machine) {
  std::string mode;
  if (options.runtime) {
    mode = "runtime";
  } else if (options.deferred) {
    mode = "deferred";
  } else {
    return true;
  }
  std::string capitalised = mode;
  capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  if (!options.image_bundle || options.image_bundle->empty()) {
    core::print("\nERROR: " + capitalised + " upgrade mode requires an image bundle.\nPlease provide --image-bundle <path> when using --" +
                mode + ".\n");
    return false;
  }
  auto [supported, unsupported] = check_cvb_install_supports_flags({"--" + mode});
  if (!supported) {
    core::print("\nERROR: The installed version of cvb-install does not support: " + core::join(unsupported, ", ") +
                "\nPlease upgrade to a newer version of gatvo that includes support for these flags.\n");
    return false;
  }
  std::string arch(machine);
  if (arch != "aarch64" && arch != "arm64") {
    auto [which_output, which_status] = core::run_command("which qemu-aarch64-static", 5);
    (void)which_output;
    if (which_status != 0) {
      core::print("\nERROR: qemu-aarch64-static is required for " + mode + " upgrade operations on " + arch +
                  " hosts.\n"
                  "To install qemu-aarch64-static, use the following command, or install it via your Linux "
                  "distribution's package manager if available:\n"
                  "docker run --rm --entrypoint tar multiarch/qemu-user-static -C /usr/bin -cf- . | sudo tar -C "
                  "/usr/bin -xf-\n"
                  "\n"
                  "Alternatively, install via package manager:\n"
                  "  Ubuntu/Debian: apt-get install qemu-user-static\n"
                  "  RHEL/CentOS: yum install qemu-user-static\n"
                  "For more information please refer to official documentation\n");
      return false;
    }
    return true;
  }
  core::print("INFO: Running on " + arch + " host - qemu-aarch64-static not required for native execution");
  return true;
}

// --- interfering terminal programs ---------------------------------------------

namespace {

constexpr const char* kSuspectWords[] = {"minicom", "screen"};

// The process's name as the process list gives it: its comm, or, when the
// kernel cut the comm at 15 characters, the longer executable name that
// begins with it.
std::string process_name(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string name = core::read_whole_file(base + "/comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.size() >= 15) {
    std::string cmdline = core::read_whole_file(base + "/cmdline").value_or("");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::string exe = core::base_name(argv0);
    if (exe.starts_with(name)) name = exe;
  }
  return name;
}

// The parent of a process, or 0.
pid_t parent_of(pid_t pid) {
  auto status = core::read_whole_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  for (const std::string& line : core::splitlines(*status)) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(core::parse_int(line.substr(5)).value_or(0));
  }
  return 0;
}

// True while the process exists and is not a zombie.
bool is_alive(pid_t pid) {
  const auto stat = core::read_process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  for (pid_t pid : core::list_process_ids().value_or(std::vector<pid_t>{})) processes.push_back({pid, process_name(pid)});
  return processes;
}

}  // namespace

std::vector<ProcessEntry> select_interfering_processes(const std::vector<ProcessEntry>& processes,
                                                       const std::vector<pid_t>& protected_pids) {
  std::vector<ProcessEntry> selected;
  for (const ProcessEntry& p : processes) {
    if (std::find(protected_pids.begin(), protected_pids.end(), p.pid) != protected_pids.end()) continue;
    for (const char* word : kSuspectWords) {
      if (p.name.find(word) != std::string::npos) {
        selected.push_back(p);
        break;
      }
    }
  }
  return selected;
}

void clear_up_procesess() {
  core::print("INFO: Searching for interfering processes: minicom, screen");
  // This process and its ancestors (the operator's own screen session, for
  // one) are never ended.
  std::vector<pid_t> protected_pids;
  for (pid_t pid = ::getpid(); pid > 0 && protected_pids.size() < 4096; pid = parent_of(pid)) {
    protected_pids.push_back(pid);
  }
  for (const ProcessEntry& p : select_interfering_processes(list_processes(), protected_pids)) {
    if (!is_alive(p.pid)) continue;  // gone meanwhile: nothing to do
    core::print("WARN: Found " + p.name + ", terminating");
    if (!core::send_signal(p.pid, SIGTERM)) continue;  // vanished, or not ours to signal
    const auto deadline = std::chrono::steady_clock::now() + core::scaled_timeout(10);
    while (is_alive(p.pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(core::scaled_pause(0.1));
    }
    if (is_alive(p.pid)) core::print("WARN: " + p.name + " (pid " + std::to_string(p.pid) + ") did not end; continuing");
  }
}

}  // namespace orvo_installer::utils::installation
