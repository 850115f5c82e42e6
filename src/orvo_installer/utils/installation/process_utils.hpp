// Run-level housekeeping of the installation package: the single-instance
// lock and the PLDM image test (the services printout, the runtime/deferred
// prerequisites and the ending of interfering terminal programs follow below).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvo_installer::utils::installation {

// The open, locked lock file that acquire_lock() returns.  Move-only; closing
// it (by release_lock or by destruction) drops the lock.
class LockFile {
 public:
  LockFile() = default;
  LockFile(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // Gives up the descriptor without closing it.
  int release_fd();

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Takes an exclusive, non-blocking flock on the regular file at
// lockfile_path (created when missing, never through a symbolic link), then
// replaces its content by this process's id.  On any failure prints
// "ERROR: Unable to acquire lock '<path>' Another instance is running." and
// ends the process with status 1 (core::exit_request).
LockFile acquire_lock(const std::string& lockfile_path);

// Deletes the file at lockfile_path while still holding the lock (only when
// the path still names the locked file), then unlocks and closes it.  A
// failure is printed as "ERROR: Failed to release lock: <error>"; never throws.
void release_lock(const std::string& lockfile_path, LockFile& lockfile);

// True when the path's last component, in lower case, contains "pldm".
bool is_pldm_image(std::string_view image_path);

// --- services printout, prerequisites, interfering programs --------------------

// Prints the one-row "Tool version" table and saves the versions of the
// tool, gatvo, the tool suite and the runtime as the command log
// "system_services".
void print_services(const std::string& tool_version);

// (every flag found, the flags not found in "<cvb-install> --help"); a help
// query that fails reports every flag as unsupported after a warning.
std::pair<bool, std::vector<std::string>> check_cvb_install_supports_flags(const std::vector<std::string>& flags_to_check);

// The options the runtime/deferred prerequisites look at.
struct AdvancedModeOptions {
  bool runtime = false;
  bool deferred = false;
  std::optional<std::string> image_bundle;
};
// True when the run may go on: no advanced mode, or a bundle, the mode's
// cvb-install flag and, on a host that is not aarch64/arm64,
// qemu-aarch64-static.  Each failed check prints its message.
bool validate_advanced_mode_prerequisites(const AdvancedModeOptions& options);
// The same with the host's machine name given (for tests).
bool validate_advanced_mode_prerequisites(const AdvancedModeOptions& options, std::string_view machine);
// The same on the parsed options record (any record with the fields
// runtime, deferred and image_bundle).
template <typename Args>
  requires requires(const Args& a) {
    a.runtime;
    a.deferred;
    a.image_bundle;
  }
bool validate_advanced_mode_prerequisites(const Args& args) {
  return validate_advanced_mode_prerequisites(
      AdvancedModeOptions{static_cast<bool>(args.runtime), static_cast<bool>(args.deferred), args.image_bundle});
}

// Ends (SIGTERM, bounded wait) every process whose name contains "minicom"
// or "screen", never this process or one of its ancestors.
void clear_up_procesess();

// One entry of the process list.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;
};
// The entries clear_up_procesess ends, in list order: name contains a
// suspect word, pid not among the protected ones.  A process matching both
// words appears once.
std::vector<ProcessEntry> select_interfering_processes(const std::vector<ProcessEntry>& processes,
                                                       const std::vector<pid_t>& protected_pids);

}  // namespace orvo_installer::utils::installation
