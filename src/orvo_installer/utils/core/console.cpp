#include "orvo_installer/utils/core/console.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

#include "orvo_installer/utils/core/fileio.hpp"

namespace orvo_installer::utils::core {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

ConsoleWriter& installed_writer() {
  static ConsoleWriter w;
  return w;
}

}  // namespace

void out(std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  if (installed_writer()) {
    installed_writer()(text);
  } else {
    write_all(STDOUT_FILENO, text);
  }
}

void print(std::string_view line) {
  std::string piece(line);
  piece.push_back('\n');
  out(piece);
}

void print() { out("\n"); }

void err(std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  write_all(STDERR_FILENO, text);
}

void set_stdout_writer(ConsoleWriter writer) {
  std::lock_guard<std::mutex> lock(console_mutex());
  installed_writer() = std::move(writer);
}

void write_terminal(std::string_view text) { write_all(STDOUT_FILENO, text); }

}  // namespace orvo_installer::utils::core
