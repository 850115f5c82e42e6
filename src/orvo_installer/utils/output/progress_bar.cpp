/*
 * Draws a one-line progress bar that is redrawn in place. update() and refresh() go through
 * draw(), which has render() build the text from the shared counter and start time and sends it to
 * the terminal callback. An empty callback turns drawing off, while write() still prints its
 * lines. Once close() has run, nothing is drawn again.
 */
#include "orvo_installer/utils/output/progress_bar.hpp"

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::output {
namespace {

int terminal_width() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string clock_text(double seconds) {
  // Negative times count as zero and fractions are dropped: 65.9 gives "01:05", 3725 gives
  // "1:02:05".
  long long s = static_cast<long long>(std::max(0.0, seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

ProgressBar::ProgressBar(int total, std::string desc)
    : ProgressBar(total, std::move(desc),
                  ::isatty(STDOUT_FILENO) == 1 ? Terminal(core::write_terminal) : Terminal(), terminal_width) {}

ProgressBar::ProgressBar(int total, std::string desc, Terminal terminal, Width width)
    : total_(total),
      desc_(std::move(desc)),
      terminal_(std::move(terminal)),
      width_(std::move(width)),
      start_(std::chrono::steady_clock::now()) {
  draw();
}

ProgressBar::~ProgressBar() { close(); }

std::string ProgressBar::render(std::string_view desc, int n, int total, int width, double elapsed_seconds) {
  const std::string left = fmt::format("{}: ", desc);
  const std::string right = fmt::format(" {}/{} [{}]", n, total, clock_text(elapsed_seconds));
  // Without a positive total there is no percentage, and the divisions below would fail.
  if (total <= 0) return left + std::string(core::lstrip(right));
  const int pct = static_cast<int>(100LL * std::clamp(n, 0, total) / total);
  const std::string pct_text = fmt::format("{:3}%|", pct);
  // For "Flash", 3 of 10, 5 seconds and width 80: 7 + 5 + 1 + 13 = 26 fixed columns leave 54
  // cells, 16 of them full.
  const int fixed = static_cast<int>(core::utf8_length(left) + pct_text.size() + 1 + right.size());
  const int cells = width - fixed;
  if (cells < 1) return left + fmt::format("{:3}%", pct) + right;
  const int full = static_cast<int>(static_cast<long long>(cells) * std::clamp(n, 0, total) / total);
  std::string bar;
  for (int i = 0; i < full; ++i) bar += "\u2588";
  bar.append(static_cast<std::size_t>(cells - full), ' ');
  return left + pct_text + bar + "|" + right;
}

void ProgressBar::draw(bool force) {
  if (!terminal_ || closed_) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const int width = width_ ? width_() : 80;
  std::string text = render(desc_, n_, total_, width, elapsed);
  // The clock shows whole seconds, so quick repeated calls often yield identical text.
  if (!force && text == last_drawn_) return;  // nothing changed on screen
  terminal_("\r\x1b[K" + text);
  last_drawn_ = std::move(text);
}

void ProgressBar::update(int count) {
  n_ += count;
  draw();
}

void ProgressBar::refresh() { draw(); }

void ProgressBar::write(std::string_view line) {
  if (terminal_ && !closed_) terminal_("\r\x1b[K");
  core::print(line);
  // Forced because the bar was just erased, though last_drawn_ may still equal the new text.
  draw(true);
}

void ProgressBar::close() {
  if (closed_) return;
  // Must precede setting closed_, which makes draw() return at once.
  draw(true);
  if (terminal_) terminal_("\n");
  closed_ = true;
}

}  // namespace orvo_installer::utils::output
