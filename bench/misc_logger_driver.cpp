// The misc log cleaner's own share of memory, without the tool around it:
// feeds a misc capture of MIB MiB (distinct 64-byte lines, as the simulator's
// misc_flood gives) to MiscLogger as the readiness monitor does, POLLS times,
// then saves the clean log the way the monitor saves it, and prints the peak
// resident memory above the capture itself, in MiB and in captures.  Built
// and run by bench/misc_memory_bench.sh, against this tree or another one
// (the older interface, where the caller appends the returned lines and the
// log is saved as one text, is driven the way the monitor drove it).
//
//   misc_logger_driver MIB POLLS OUTPUT_FILE
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvo_installer/utils/infrastructure/misc_logger.hpp"

namespace {

using orvo_installer::utils::infrastructure::MiscLogger;

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::exit(3);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <class Logger>
void take(Logger& logger, const std::string& capture) {
  if constexpr (std::is_same_v<decltype(logger.process_log(capture)), std::size_t>) {
    logger.process_log(capture);
  } else {
    auto lines = logger.process_log(capture);
    logger.log_buffer.insert(logger.log_buffer.end(), lines.begin(), lines.end());
  }
}

template <class Logger>
void save(const Logger& logger, int fd) {
  const std::string command = "Command: cat /dev/gatvo0/misc\n\n";
  const std::string status = "\n\n[SUCCESS: Expected status found]";
  if constexpr (requires { logger.cleaned_log_pieces(); }) {
    write_text(fd, command);
    for (std::string_view piece : logger.cleaned_log_pieces()) write_text(fd, piece);
    write_text(fd, status);
  } else {
    // The clean log joined, the status line added, and the file's text built.
    const std::string text = logger.get_cleaned_logs() + status;
    std::string file_text = command;
    file_text += text;
    write_text(fd, file_text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: misc_logger_driver MIB POLLS OUTPUT_FILE\n");
    return 2;
  }
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const int polls = std::atoi(argv[2]);

  std::string capture =
      "DISPLAY_LEVEL   2 (0:basic, 1:advanced, 2:log)\nUP_TIME         12(s)\n" + MiscLogger::DIVIDER + "\n";
  capture.reserve(capture.size() + bytes);
  char line[80];
  for (std::size_t i = 0; (i + 1) * 64 <= bytes; ++i) {
    std::snprintf(line, sizeof line, " INFO[TRACE]: flood line %012zu .........................\n", i);
    capture.append(line, 64);
  }
  const long base = max_rss_kib();

  {
    MiscLogger logger;
    for (int i = 0; i < polls; ++i) take(logger, capture);
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    save(logger, fd);
    ::close(fd);
  }
  const double share_mib = static_cast<double>(max_rss_kib() - base) / 1024.0;
  const double capture_mib = static_cast<double>(capture.size()) / (1 << 20);
  std::printf("%.1f %.1f %.2f\n", capture_mib, share_mib, share_mib / capture_mib);
  return 0;
}
