// Run-level housekeeping of the installation package: the single-instance
// lock and the PLDM image test (the services printout, the runtime/deferred
// prerequisites and the ending of interfering terminal programs follow below).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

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

}  // namespace orvo_installer::utils::installation
