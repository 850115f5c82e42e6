#include "orvo_installer/utils/core/console.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/threads.hpp"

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

// Set by the interrupt: nothing is written any more.
std::atomic<bool> g_silenced{false};
// Set by the first failed write to standard output.
std::atomic<bool> g_stdout_gone{false};

}  // namespace

void out(std::string_view text) {
  if (g_silenced.load()) return;
  std::lock_guard<std::mutex> lock(console_mutex());
  if (g_silenced.load()) return;
  if (installed_writer()) {
    installed_writer()(text);
  } else {
    write_terminal(text);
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

void write_terminal(std::string_view text) {
  if (g_silenced.load() || g_stdout_gone.load()) return;
  if (!write_all(STDOUT_FILENO, text)) g_stdout_gone.store(true);
}

void silence_console() { g_silenced.store(true); }

void err_now(std::string_view text, std::chrono::milliseconds bound) {
  // The write runs on a thread of its own, so that a standard error that
  // does not take it (a full pipe, a stopped terminal) costs `bound` at most;
  // the process ends soon after and takes the blocked thread with it.
  struct Job {
    std::string text;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->text.assign(text);
  Thread writer;
  if (writer.start("ErrorWriter", [job] {
        write_all(STDERR_FILENO, job->text);
        std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        job->done_cv.notify_all();
      }) != 0) {
    return;  // no thread: better no trace line than a hang
  }
  writer.detach();
  std::unique_lock<std::mutex> lock(job->mutex);
  job->done_cv.wait_for(lock, bound, [&] { return job->done; });
}

}  // namespace orvo_installer::utils::core
