/*
 * Collects facts about DPUs and keeps the raw command output in log files. Discovery runs lspci,
 * parses the devices from its output and completes each of them in parallel, with one retry. The
 * other helpers map gatvo channels to PCI addresses, dump or reset a device, and read its ATF and
 * UEFI versions from registers or from its console after a reset. Output is saved through
 * write_to_file(), in the common log folder or in a folder per device; a device folder that cannot
 * be made is thrown to the caller, while a log file that cannot be written is only printed.
 */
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
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
// discovery and the gatvo channel helpers
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <deque>
#include <mutex>
#include <thread>

#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/device/device_operations.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"
#include "orvo_installer/utils/infrastructure/system_operations.hpp"

namespace orvo_installer::utils {

namespace {

// Creates path and its missing parents; an existing directory is no error.
void make_dirs_or_throw(const std::string& path) {
  if (auto failure = core::make_dirs(path)) {
    throw std::system_error(failure->err, std::generic_category(), "cannot create directory '" + failure->path + "'");
  }
}

// Makes the address usable in file and folder names: "0000:03:00.0" becomes "0000_03_00.0".
std::string pci_for_names(const device::CVDevice& device) {
  return core::replace_all(device.cv_pci_address(), ":", "_");
}

}  // namespace

void write_to_file(const std::string& filename, const std::string& cmd, const std::string& content,
                   const device::CVDevice* device) {
  // The vector holds a view, not a copy; content stays alive until the call returns, so the view
  // stays valid.
  write_to_file(filename, cmd, std::vector<std::string_view>{content}, device);
}

void write_to_file(const std::string& filename, const std::string& cmd, const std::vector<std::string_view>& content,
                   const device::CVDevice* device) {
  const std::string stamp = infrastructure::format_local_timestamp(std::time(nullptr));
  const std::string log_name = filename + "_" + stamp + ".log";
  std::string folder = infrastructure::get_log_dir();
  if (device != nullptr) {
    folder += "/CV_" + pci_for_names(*device) + "_logs";
    make_dirs_or_throw(folder);  // passed to the caller, as the routine specifies
  }
  const std::string path = folder + "/" + log_name;

  // Takes the error number as a parameter because errno must be read before any other call can
  // change it. Unlike the folder step above, a failure reported here does not reach the caller.
  auto fail = [&](int err) {
    core::print("ERROR: Failed to write the output of the '" + cmd + "' command to '" + filename +
                "': " + core::os_error_text(err, path));
  };
  // Two writes with the same filename and the same stamp share one path, and O_TRUNC then makes
  // the later one replace the earlier.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail(errno);
    return;
  }
  bool written = core::write_all(fd, "Command: " + cmd + "\n\n");
  // Stops at the first piece that fails, so that no later write can overwrite errno.
  for (std::size_t i = 0; written && i < content.size(); ++i) written = core::write_all(fd, content[i]);
  if (!written) {
    // close() may change errno, so the error of the write is saved first.
    int err = errno;
    ::close(fd);
    fail(err);
    return;
  }
  // A delayed write error may first show up at close(), so its result counts as well.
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
  // With exit code 0 no dump is made, even when devices are given.
  if (exit_code != 0) {
    core::print("ERROR: Process is terminating with exit code " + std::to_string(exit_code) + "!");
    if (!devices.empty()) {
      core::print("INFO: Running hqtdump on devices, this may take few minutes");
      for (const device::CVDevice* dev : devices) {
        // The overload for owned devices copies its pointers without looking at them, so a null
        // entry can arrive here.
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
  // The list only borrows the devices; the caller's vector keeps owning them during the dumps.
  for (const auto& d : devices) list.push_back(d.get());
  cleanup_and_exit(exit_code, list);
}

// ---------------------------------------------------------------------------
// Discovery

namespace {

namespace pt = device::probe_text;

// Runs setup_device_properties for every DPU, one thread per DPU at once, and
// once more for a DPU whose first attempt failed.  Attempts are collected in
// the order in which they finish.
void fill_devices_in_parallel(const std::vector<std::unique_ptr<device::CVDevice>>& devices,
                              const device::PciHqtMap& pci_hqt_map, const std::string& lspci_output) {
  // Counted per DPU, so a DPU gets at most two attempts in all.
  constexpr int max_retries = 1;
  struct Finished {
    std::size_t index;
    bool ok;
  };
  // The mutex guards finished, which the workers fill and the calling thread empties. The thread
  // list and the retry counts are touched by the calling thread alone and need no lock.
  std::mutex mutex;
  std::condition_variable done;
  std::deque<Finished> finished;
  std::vector<core::Thread> threads;
  std::map<std::size_t, int> retries;

  auto task = [&](std::size_t index) {
    bool ok = true;
    // Whatever is thrown must be caught: each submitted index owes one entry in finished, and the
    // waiting loop below would never end without it.
    try {
      device::setup_device_properties(*devices[index], pci_hqt_map, lspci_output);
    } catch (...) {
      ok = false;  // the task failed; the caller decides on a retry
    }
    // The lock is taken only after the slow set-up, so the DPUs really run side by side.
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back({index, ok});
    done.notify_one();
  };
  auto submit = [&](std::size_t index) {
    // Growing the vector moves the earlier Thread objects. The running flag moves along with the
    // handle, so destroying the old objects does not join anything.
    core::Thread& t = threads.emplace_back();
    if (t.start("DiscoveryThread-" + std::to_string(index), [&task, index] { task(index); }) != 0) {
      // The mutex is not held here, neither in the first round nor on a retry, so task() can lock
      // it on this thread. The waiting loop then finds the result already queued.
      task(index);  // no thread to be had: run this DPU's set-up here
    }
  };

  // Counts the attempts whose result has not been taken yet. With two DPUs, one of which fails
  // once, it goes 2, 1, 0, back to 1 for the retry, and then to 0.
  std::size_t pending = devices.size();
  for (std::size_t i = 0; i < devices.size(); ++i) submit(i);
  while (pending > 0) {
    Finished result;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition covers results queued before the wait began, as well as wake-ups without a
      // cause.
      done.wait(lock, [&] { return !finished.empty(); });
      result = finished.front();
      finished.pop_front();
    }
    --pending;
    if (result.ok) continue;
    // The first failure of a DPU creates its count at 0.
    int& count = retries[result.index];
    if (count < max_retries) {
      ++count;
      ++pending;
      submit(result.index);
    } else {
      core::print("ERROR: Failed fetching details of " + devices[result.index]->cv_pci_address() + " DPU after " +
                  std::to_string(max_retries) + " retries");
    }
  }
  // All results are in, but a worker may still be leaving task(), which uses the locals of this
  // function, so each one must end before they go. For an entry whose start failed, join() does
  // nothing.
  for (core::Thread& t : threads) t.join();
}

// The whole file, or the error text.
std::pair<std::optional<std::string>, std::string> read_whole_file(const std::string& path) {
  auto data = core::read_whole_file(path);
  if (!data) return {std::nullopt, core::os_error_text(errno, path)};
  return {std::move(data), ""};
}

// Byte length of the run of [\w.-] at pos; \w is Python's for a text
// pattern (Unicode letters and digits, "_").
std::size_t word_run(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size()) {
    // Steps by whole code points but counts bytes: for "4.é " the result is 4, since "é" takes two
    // bytes. An invalid sequence ends the run.
    core::Utf8Unit u = core::decode_utf8_at(text, pos + n);
    if (!u.valid || !(core::is_word_code_point(u.cp) || u.cp == U'.' || u.cp == U'-')) break;
    n += u.len;
  }
  return n;
}

}  // namespace

std::vector<std::unique_ptr<device::CVDevice>> parse_cv_devices(std::string_view lspci_output) {
  return device::DeviceDiscovery::parse_cv_devices(lspci_output);
}

std::vector<std::unique_ptr<device::CVDevice>> get_cv_devices_in_parallel() {
  infrastructure::start_xtk_tool();
  const std::string cmd = "lspci -D -nn";
  auto [lspci_output, status] = core::run_command(cmd);
  // Saved before the status is tested, so the output of a failed lspci is kept too.
  write_to_file("lspci_cmd_output", cmd, lspci_output);
  if (status != 0) {
    core::print("ERROR: Failed to run lspci command: " + lspci_output);
    // The caller gets an empty list both for a failed lspci and for a host without DPUs; the
    // printed error is the difference.
    return {};
  }
  // The map, the parser and the set-up of each DPU all work from this one output, so they see the
  // same PCI listing.
  const device::PciHqtMap pci_hqt_map = infrastructure::get_pci_hqt_map(lspci_output);
  std::vector<std::unique_ptr<device::CVDevice>> devices = parse_cv_devices(lspci_output);
  if (devices.empty()) return devices;
  fill_devices_in_parallel(devices, pci_hqt_map, lspci_output);
  return devices;
}

// ---------------------------------------------------------------------------
// Gatvo channels

namespace cv_parse {

bool is_valid_channel_name(std::string_view name) {
  if (!name.starts_with("gatvo")) return false;
  // Plain ASCII ranges do not depend on the locale. "gatvo0" passes and "gatvo0;x" fails; a bare
  // "gatvo" passes because there is nothing left to reject.
  for (char c : name.substr(5)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> find_dev_name_address(std::string_view text) {
  // DEV_NAME\s+pcie-(<full PCI address>)
  static constexpr std::string_view kKey = "DEV_NAME";
  static constexpr std::string_view kPcie = "pcie-";
  std::size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string_view::npos) {
    std::size_t after = pos + kKey.size();
    std::size_t value = pt::skip_spaces(text, after);
    // The first test demands at least one space after the key, and the address is looked at only
    // once the prefix matches. "DEV_NAME  pcie-0000:03:00.0" gives "0000:03:00.0".
    if (value > after && text.compare(value, kPcie.size(), kPcie) == 0 &&
        pt::pci_address_at(text, value + kPcie.size())) {
      return std::string(text.substr(value + kPcie.size(), pt::PCI_ADDRESS_LENGTH));
    }
    // Goes on one byte further, so a key without a proper value does not hide a later one.
    pos += 1;
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_console_versions(std::string_view text) {
  std::optional<std::string> atf;
  std::optional<std::string> uefi;
  // BL2:.+\(release\):([\w.-]+) -- the greedy ".+" takes the last marker of
  // the line that a version follows.
  static constexpr std::string_view kBl2 = "BL2:";
  static constexpr std::string_view kRelease = "(release):";
  for (std::size_t pos = text.find(kBl2); pos != std::string_view::npos && !atf; pos = text.find(kBl2, pos + 1)) {
    std::size_t line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = text.size();
    // The view starts at the beginning of the text, not at pos, so positions in it are also
    // positions in text and compare directly with min_marker.
    std::string_view line = text.substr(0, line_end);
    // The extra 1 is the one character that ".+" needs. In "BL2: v(release):4.9" the smallest
    // position is 5 and the marker is at 6, so it counts; in "BL2:(release):4.9" the marker is at
    // 4 and does not.
    std::size_t min_marker = pos + kBl2.size() + 1;
    // Walks from the last marker to the left until a version follows one: "BL2: a(release):4.1
    // b(release):" gives "4.1", because nothing follows the second marker. The test for 0 keeps m
    // - 1 from wrapping round to a search from the end again.
    for (std::size_t m = line.rfind(kRelease); m != std::string_view::npos && m >= min_marker;
         m = m == 0 ? std::string_view::npos : line.rfind(kRelease, m - 1)) {
      std::size_t run = word_run(line, m + kRelease.size());
      if (run > 0) {
        atf = std::string(line.substr(m + kRelease.size(), run));
        break;
      }
    }
  }
  // UEFI firmware\s+\(version Corvane:([\w.-]+)\s
  static constexpr std::string_view kUefi = "UEFI firmware";
  static constexpr std::string_view kVersion = "(version Corvane:";
  for (std::size_t pos = text.find(kUefi); pos != std::string_view::npos; pos = text.find(kUefi, pos + 1)) {
    std::size_t after = pos + kUefi.size();
    std::size_t v = pt::skip_spaces(text, after);
    if (v == after || text.compare(v, kVersion.size(), kVersion) != 0) continue;
    std::size_t start = v + kVersion.size();
    std::size_t run = word_run(text, start);
    // The space after the version must be present, so a text that breaks off within the version
    // does not yield a shortened one. "(version Corvane:4.2.0-1 " gives "4.2.0-1"; without the
    // final space this occurrence is skipped.
    if (run == 0 || pt::space_length(text, start + run) == 0) continue;
    uefi = std::string(text.substr(start, run));
    break;
  }
  return {atf, uefi};
}

}  // namespace cv_parse

std::map<std::string, std::string> get_gatvo_devices() {
  std::map<std::string, std::string> channels;
  const std::string dev_dir = core::host_path("/dev");
  // The names are collected first, so the directory is closed again before any channel is read. If
  // it cannot be opened, the list stays empty and so does the result.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(dev_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.starts_with("gatvo")) names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& channel : names) {
    // The name goes into command lines later: keep only plain channel names.
    if (!cv_parse::is_valid_channel_name(channel)) continue;
    const std::string misc = dev_dir + "/" + channel + "/misc";
    auto [data, error] = read_whole_file(misc);
    if (!data) {
      core::print("ERROR: Error reading from " + misc + ": " + error);
      // A channel that cannot be read is left out, and the others are still tried.
      continue;
    }
    // The map leads from PCI address to channel name. If two channels report the same address, the
    // one read later replaces the other, and readdir() promises no order.
    if (auto address = cv_parse::find_dev_name_address(core::decode_utf8_lossy(*data))) channels[*address] = channel;
  }
  return channels;
}

// A returned pair has one side set: the output on success, else the error text. A device folder
// that cannot be made leaves as an exception instead.
std::pair<std::optional<std::string>, std::optional<std::string>> dump_kvtconfig(const device::CVDevice& device) {
  auto hqt = device.hqt_address();
  if (!hqt || hqt->empty()) return {std::nullopt, std::string("No HQT address available")};
  const std::string cmd = "kvtconfig -d " + core::shell_quote(*hqt) + " q";
  auto [output, status] = core::run_command(cmd);
  // Written before the status is looked at, so the output of a failed query is kept as well.
  write_to_file("CV_" + pci_for_names(device) + "_kvtconfig_output", cmd, output, &device);
  if (status == 0) return {output, std::nullopt};
  return {std::nullopt, "kvtconfig command failed: " + output};
}

void sw_reset_cv_device(const device::CVDevice& device) {
  auto channel = device.gatvo_device();
  if (!channel || channel->empty()) {
    core::print("No gatvo device available for " + device.cv_pci_address());
    return;
  }
  const std::string cmd =
      "echo 'SW_RESET 1' > " + core::shell_quote(core::host_path("/dev/" + *channel + "/misc"));
  // The status tells whether the shell could write the request, not whether the device has come up
  // again.
  auto [output, status] = core::run_command(cmd);
  if (status != 0) core::print("ERROR: Failed to reset CV device " + device.cv_pci_address() + ": " + output);
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_atf_uefi_versions(const device::CVDevice& device) {
  if (device.cv_type() == "cv3") {
    auto atf = get_version_from_register(device, "ATF", false, device::InstallationPhase::CONSOLE_FALLBACK);
    auto uefi = get_version_from_register(device, "UEFI", false, device::InstallationPhase::CONSOLE_FALLBACK);
    // Both versions must be there and not empty. If one is missing, the other is dropped too and
    // both are taken from the console.
    if (atf && !atf->empty() && uefi && !uefi->empty()) return {atf, uefi};
  }
  // Without a channel the path becomes /dev/None/console. Unless that exists, the open below fails
  // and the function ends in its catch block, before any reset.
  const std::string channel = device.gatvo_device().value_or("None");
  const std::string console_path = core::host_path("/dev/" + channel + "/console");
  int console_fd = -1;
  int capture_fd = -1;
  auto close_both = [&] {
    if (capture_fd >= 0) ::close(capture_fd);
    if (console_fd >= 0) ::close(console_fd);
    // Back to -1, so that a second call does nothing. This happens when reading the capture back
    // fails: the files are closed by then, and the catch block calls this again.
    capture_fd = console_fd = -1;
  };
  try {
    const std::string folder = infrastructure::get_log_dir() + "/CV_" + pci_for_names(device) + "_logs";
    const std::string capture_path = folder + "/CV_" + pci_for_names(device) + "_" + channel + "_console_" +
                                     infrastructure::format_local_timestamp(std::time(nullptr)) + ".log";
    make_dirs_or_throw(folder);
    console_fd = ::open(console_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (console_fd < 0) throw std::runtime_error(core::os_error_text(errno, console_path));
    capture_fd = ::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (capture_fd < 0) throw std::runtime_error(core::os_error_text(errno, capture_path));
    // F_SETFL replaces the flags, so the current ones are read first. Without O_NONBLOCK a silent
    // console would hold read() beyond the time budget.
    int flags = ::fcntl(console_fd, F_GETFL);
    if (flags < 0 || ::fcntl(console_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      throw std::runtime_error(core::os_error_text(errno, console_path));
    }

    // The reset comes only after both files are open, since boot text sent before the console was
    // open could be missed. It also means that a failed open leaves the device without a reset.
    sw_reset_cv_device(device);
    const auto start = std::chrono::steady_clock::now();
    const auto budget = core::scaled_timeout(core::CONSOLE_READ_TIMEOUT);
    const auto pause = core::scaled_pause(0.01);
    char buffer[1024];
    // Reads for the whole budget, even when both versions have already gone by, because the text
    // is parsed only afterwards. The steady clock keeps a change of the system time from altering
    // the wait.
    while (std::chrono::steady_clock::now() - start < budget) {
      ssize_t n = ::read(console_fd, buffer, sizeof buffer);
      if (n > 0) {
        if (!core::write_all(capture_fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
          throw std::runtime_error(core::os_error_text(errno, capture_path));
        }
      } else if (n < 0 && errno == EINTR) {
        // A signal interrupted the read: try again at once, still under the time limit of the
        // loop.
        continue;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw std::runtime_error(core::os_error_text(errno, console_path));
      } else {
        // No data yet, or none at the moment: wait a little (never spin).
        std::this_thread::sleep_for(pause);
      }
    }
    close_both();

    // Parsed from the complete capture, as a marker or a version may be split between two reads.
    auto [captured, error] = read_whole_file(capture_path);
    if (!captured) throw std::runtime_error(error);
    return cv_parse::parse_console_versions(pt::decode_utf8_ignore(*captured));
  } catch (const std::exception& e) {
    // A device folder that cannot be made ends up here too, so in this function it is printed and
    // gives two absent versions.
    close_both();
    core::print(std::string("ERROR: Error processing console output: ") + e.what());
    return {std::nullopt, std::nullopt};
  }
}

// ---------------------------------------------------------------------------
// Register forwarders

std::optional<std::string> get_version_from_register(const device::CVDevice& device, std::string_view required_component,
                                                     bool query_pending,
                                                     std::optional<device::InstallationPhase> installation_phase) {
  // get_atf_uefi_versions() relies on an absent or empty answer from here to decide that it must
  // use the console.
  return device::RegisterOperations::get_misoc_version(device, required_component, query_pending, installation_phase);
}

std::optional<std::string> get_nic_fw_version_from_register(const device::CVDevice& device, bool query_pending,
                                                            std::optional<device::InstallationPhase> installation_phase) {
  return device::RegisterOperations::get_mcqi_version(device, query_pending, installation_phase);
}

device::MidvResult get_midv_information(const device::CVDevice& device) {
  return device::RegisterOperations::get_midv_information(device);
}

}  // namespace orvo_installer::utils
