#include "orvo_installer/utils/installation/process_utils.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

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

std::string os_error(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void lock_refused(const std::string& path) {
  core::print("ERROR: Unable to acquire lock '" + path + "' Another instance is running.");
  core::exit_request(1);
}

}  // namespace

LockFile acquire_lock(const std::string& lockfile_path) {
  // The path is opened without following a symbolic link (a link planted at
  // it is refused, its target untouched), without blocking on a FIFO and
  // without emptying the file: the holder's pid stays until we hold the lock.
  // Between open and lock another instance may delete the file (it deletes
  // while it holds the lock); the lock then sits on a file nobody else can
  // find, so the path is checked again and the open retried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(lockfile_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) lock_refused(lockfile_path);
    LockFile lock;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
    if (!write_all(fd, std::to_string(::getpid()))) lock_refused(lockfile_path);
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
    failure = os_error(errno, lockfile_path);
  } else if (st.st_dev != lockfile.dev() || st.st_ino != lockfile.ino()) {
    failure = "lock file '" + lockfile_path + "' was replaced by another file; left in place";
  } else if (::unlink(lockfile_path.c_str()) != 0) {
    failure = os_error(errno, lockfile_path);
  }
  int fd = lockfile.release_fd();
  if (::flock(fd, LOCK_UN) != 0 && failure.empty()) failure = os_error(errno, lockfile_path);
  if (::close(fd) != 0 && failure.empty()) failure = os_error(errno, lockfile_path);
  if (!failure.empty()) core::print("ERROR: Failed to release lock: " + failure);
}

// --- image type ----------------------------------------------------------------

bool is_pldm_image(std::string_view image_path) {
  auto slash = image_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  return core::contains(core::lower(name), "pldm");
}

}  // namespace orvo_installer::utils::installation
