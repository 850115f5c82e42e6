#include "orvo_installer/utils/core/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::core {

std::string os_error_text(int err, std::string_view path) {
  return os_error_text(err) + ": '" + std::string(path) + "'";
}

std::string os_error_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

void open_closed_standard_descriptors() {
  // In ascending order: every lower descriptor is open by then, so open()
  // hands out exactly the missing number.  The standard descriptors stay
  // inheritable (no close-on-exec).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
}

bool leave_lost_working_directory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) != nullptr || errno != ENOENT) return false;
  return ::chdir("/") == 0;
}

namespace {

// True when a file can be made in dir: one with a new random name is
// created, written to and removed again.  Only a name that is taken already
// is tried again (100 names at most); any other failure rules dir out.  The
// file is a scratch file of the run while it exists: an interrupt removes it.
bool file_can_be_made_in(const std::string& dir, const std::function<void(const std::string&)>& after_made) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    for (int i = 0; i < 8; ++i) name.push_back(kChars[pick(random)]);
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name;
    ScratchFile file;
    if (file.create(path, 0600) < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (after_made) after_made(path);
    ssize_t written;
    while ((written = ::write(file.fd(), "blat", 4)) < 0 && errno == EINTR) {
    }
    file.remove();
    return written >= 0;
  }
  return false;
}

}  // namespace

std::string temporary_directory(const std::function<void(const std::string&)>& after_test_file_made) {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') candidates.emplace_back(value);
  }
  for (const char* fixed : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.push_back(host_path(fixed));
  try {
    candidates.push_back(current_directory());
  } catch (const std::exception&) {
    candidates.emplace_back(".");
  }

  std::string tried;
  for (std::string& dir : candidates) {
    if (dir != ".") dir = abspath(dir);
    if (file_can_be_made_in(dir, after_test_file_made)) return dir;
    tried += (tried.empty() ? "'" : ", '") + dir + "'";
  }
  throw std::runtime_error("[Errno " + std::to_string(ENOENT) + "] No usable temporary directory found in [" + tried +
                           "]");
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

std::optional<MakeDirsError> make_dirs(const std::string& path) {
  struct stat st;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string head = path.substr(0, slash);
    if (::stat(head.c_str(), &st) != 0) {
      if (auto e = make_dirs(head)) return e;
    }
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return MakeDirsError{err, path};
  }
  return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace orvo_installer::utils::core
