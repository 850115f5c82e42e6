/*
 * Routes console text both to the terminal and to a transcript file inside a directory named for
 * the run's start time. Set-up records the directory, creates it, then installs a logger as the
 * console writer, and other code asks for the directory afterwards. The directory and current
 * logger are shared state behind one mutex, which is held only while they are read or assigned,
 * not during directory creation or printing.
 */
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"

namespace orvo_installer::utils::infrastructure {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// The run's directory (none until setup_logging assigns it).
std::optional<std::string>& cv_log_dir() {
  static std::optional<std::string> dir;
  return dir;
}

// The installed transcript writer, so that a second set-up writes through it.
std::shared_ptr<CustomLogger>& installed_logger() {
  static std::shared_ptr<CustomLogger> logger;
  return logger;
}

// os.makedirs(path, exist_ok=True); the error text names the directory that
// could not be made.
std::optional<std::string> make_dirs(const std::string& path) {
  if (auto failure = core::make_dirs(path)) return core::os_error_text(failure->err, failure->path);
  return std::nullopt;
}

}  // namespace

std::string base_log_dir() { return core::host_path(BASE_LOG_DIR); }

CustomLogger::CustomLogger(std::string log_file, Terminal terminal)
    : log_file_(std::move(log_file)), terminal_(std::move(terminal)) {
  if (!terminal_) terminal_ = [](std::string_view text) { core::write_terminal(text); };
}

void CustomLogger::write(std::string_view message) const {
  terminal_(message);
  // Opening per write with O_CREAT brings back a transcript deleted mid-run, O_APPEND puts each
  // write at the current end of the file, and O_CLOEXEC keeps the descriptor out of programs the
  // process executes.
  int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // the terminal already has the text
  core::write_all(fd, message);
  ::close(fd);
}

void CustomLogger::flush() const {
  // The terminal copy is written unbuffered; the transcript is never held.
}

std::string format_local_timestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 15 characters (8 digits, an underscore, 6 digits), well inside the
  // buffer; strftime's count leaves out the terminating null.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

bool setup_logging(const std::string& filename) { return setup_logging(filename, std::time(nullptr)); }

bool setup_logging(const std::string& filename, std::time_t now) {
  std::string run_dir = base_log_dir() + "/orvo_installer_" + format_local_timestamp(now);
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    cv_log_dir() = run_dir;
  }
  if (auto failure = make_dirs(run_dir)) {
    core::print("Failed to setup logging: " + *failure);
    return false;
  }
  std::string transcript = run_dir + "/" + filename;
  std::shared_ptr<CustomLogger> previous;
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    previous = installed_logger();
  }
  CustomLogger::Terminal terminal;
  if (previous) {
    // Loggers chain: after a second set-up, text passes through the new logger to the previous one
    // and then the terminal, so both transcripts receive it. The captured shared_ptr keeps the
    // previous logger alive.
    terminal = [previous](std::string_view text) { previous->write(text); };
  }
  auto logger = std::make_shared<CustomLogger>(transcript, terminal);
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    installed_logger() = logger;
  }
  // The lambda shares ownership, so the logger stays valid for the writer even after
  // installed_logger() is reset or replaced.
  core::set_stdout_writer([logger](std::string_view text) { logger->write(text); });
  return true;
}

void reset_logging() {
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    cv_log_dir().reset();
    installed_logger().reset();
  }
  core::set_stdout_writer({});
}

std::string get_log_dir() {
  std::lock_guard<std::mutex> lock(state_mutex());
  const auto& dir = cv_log_dir();
  // An empty recorded path counts as not set up.
  if (dir && !dir->empty()) return *dir;
  return base_log_dir();
}

}  // namespace orvo_installer::utils::infrastructure
