// The run's log directory and the console transcript.
//
// setup_logging() creates one directory per run below BASE_LOG_DIR, named
// "orvo_installer_" and the local start time ("%Y%m%d_%H%M%S"), and installs a
// CustomLogger as the console writer (core/console.hpp): from then on every
// piece of text printed through the console is written to the terminal and
// appended to the transcript file in that directory.  get_log_dir() tells
// every module where its files go.  The misc-buffer cleaner (MiscLogger)
// lives in misc_logger.hpp.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::infrastructure {

// The fixed root of all run directories; use base_log_dir() for the path on
// this host (below ORVO_INSTALLER_ROOT when that is set).
inline constexpr std::string_view BASE_LOG_DIR = "/var/log/orvo_installer_logs";
std::string base_log_dir();

// The transcript writer that takes the place of standard output.  It holds
// the transcript's path only: each write goes to the terminal first and is
// then appended to the file (opened, written, closed), so the file always
// holds everything written so far.
class CustomLogger {
 public:
  using Terminal = std::function<void(std::string_view)>;

  // terminal: where terminal output goes; by default the process's standard
  // output file descriptor.
  explicit CustomLogger(std::string log_file, Terminal terminal = {});

  void write(std::string_view message) const;
  // Flushes the terminal only (it is unbuffered); the file needs none.
  void flush() const;

  const std::string& log_file() const { return log_file_; }

 private:
  std::string log_file_;
  Terminal terminal_;
};

// Creates the run directory (with missing parents, 0777 less the umask),
// records it for get_log_dir() and installs a CustomLogger for
// <run dir>/<filename> as the console writer.  On failure prints
// "Failed to setup logging: <reason>" and returns false; the recorded
// directory then stays the one that could not be made.
bool setup_logging(const std::string& filename);
// The same with a given time of set-up (for tests).
bool setup_logging(const std::string& filename, std::time_t now);

// The run's log directory once set up, else base_log_dir().  Creates nothing.
std::string get_log_dir();

// Forgets the run directory and the installed writer and restores plain
// standard output (for tests that set up logging more than once per process).
void reset_logging();

// "%Y%m%d_%H%M%S" of a time in local time.
std::string format_local_timestamp(std::time_t t);

}  // namespace orvo_installer::utils::infrastructure
