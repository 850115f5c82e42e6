#include "orvo_installer/utils/cv_utils.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"

namespace orvo_installer::utils {

namespace {

std::string os_error(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Creates path and its missing parents; an existing directory is no error.
void make_dirs_or_throw(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw std::system_error(EEXIST, std::generic_category(), "cannot create directory '" + path + "'");
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs_or_throw(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create directory '" + path + "'");
  }
}

// Writes all of text; false with errno set on failure.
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

std::string pci_for_names(const device::CVDevice& device) {
  return core::replace_all(device.cv_pci_address(), ":", "_");
}

}  // namespace

void write_to_file(const std::string& filename, const std::string& cmd, const std::string& content,
                   const device::CVDevice* device) {
  const std::string stamp = infrastructure::format_local_timestamp(std::time(nullptr));
  const std::string log_name = filename + "_" + stamp + ".log";
  std::string folder = infrastructure::get_log_dir();
  if (device != nullptr) {
    folder += "/CV_" + pci_for_names(*device) + "_logs";
    make_dirs_or_throw(folder);  // passed to the caller, as the routine specifies
  }
  const std::string path = folder + "/" + log_name;

  auto fail = [&](int err) {
    core::print("ERROR: Failed to write the output of the '" + cmd + "' command to '" + filename +
                "': " + os_error(err, path));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail(errno);
    return;
  }
  std::string text = "Command: " + cmd + "\n\n";
  text += content;
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    fail(err);
    return;
  }
  if (::close(fd) != 0) fail(errno);
}

void hqtdump_device(const device::CVDevice& device) {
  auto hqt = device.hqt_address();
  if (!hqt || hqt->empty()) {
    core::print("No HQT address available for device " + device.cv_pci_address());
    return;
  }
  const std::string cmd = "hqtdump " + core::shell_quote(*hqt);
  auto [output, status] = core::run_command(cmd);
  (void)status;  // a failed dump is kept like a good one
  write_to_file("CV_" + pci_for_names(device) + "_hqtdump_output", cmd, output, &device);
}

void cleanup_and_exit(int exit_code) { cleanup_and_exit(exit_code, std::vector<device::CVDevice*>{}); }

void cleanup_and_exit(int exit_code, const std::vector<device::CVDevice*>& devices) {
  if (exit_code != 0) {
    core::print("ERROR: Process is terminating with exit code " + std::to_string(exit_code) + "!");
    if (!devices.empty()) {
      core::print("INFO: Running hqtdump on devices, this may take few minutes");
      for (const device::CVDevice* dev : devices) {
        if (dev == nullptr) continue;
        try {
          hqtdump_device(*dev);
        } catch (const std::exception& e) {
          // The DPU's log folder could not be made: say so and dump the rest.
          core::print("ERROR: Failed to save hqtdump of device " + dev->cv_pci_address() + ": " + e.what());
        }
      }
    }
  }
  core::exit_request(exit_code);
}

void cleanup_and_exit(int exit_code, const std::vector<std::unique_ptr<device::CVDevice>>& devices) {
  std::vector<device::CVDevice*> list;
  list.reserve(devices.size());
  for (const auto& d : devices) list.push_back(d.get());
  cleanup_and_exit(exit_code, list);
}

}  // namespace orvo_installer::utils
