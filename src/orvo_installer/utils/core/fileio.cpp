#include "orvo_installer/utils/core/fileio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo_installer::utils::core {

std::string os_error_text(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + std::string(path) + "'";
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

}  // namespace orvo_installer::utils::core
