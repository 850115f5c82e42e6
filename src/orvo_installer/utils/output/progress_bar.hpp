// The terminal progress bar of the installation and activation flows.
//
// The bar is drawn on the process's own standard output only when that is a
// terminal, so pipes and the run's transcript never see redraw sequences.
// Lines written through the bar (write()) always go through the console
// writer (core::print), so they reach the transcript too; on a terminal the
// bar is taken off its line first and drawn again below the message.
// One thread drives a bar; the width follows the terminal at every redraw.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::output {

class ProgressBar {
 public:
  using Terminal = std::function<void(std::string_view)>;
  using Width = std::function<int()>;

  // A bar of `total` steps described by `desc`, drawn on standard output
  // when it is a terminal.
  ProgressBar(int total, std::string desc);
  // The same drawing through `terminal` with the width `width` gives (an
  // empty terminal draws nothing).  For tests.
  ProgressBar(int total, std::string desc, Terminal terminal, Width width);
  ~ProgressBar();

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  int n() const { return n_; }
  int total() const { return total_; }
  bool drawn() const { return static_cast<bool>(terminal_); }

  // Advances the count by `count` and redraws.
  void update(int count = 1);
  // Redraws the bar.
  void refresh();
  // Prints `line` (through core::print) without disturbing the bar.
  void write(std::string_view line);
  // Draws the bar a last time and ends its line; later calls do nothing.
  void close();

  // The bar's text for a width in columns: "<desc>: <pct>%|<bar>| n/total [mm:ss]"
  // (without the bar part when total is 0 or the width leaves no room).
  static std::string render(std::string_view desc, int n, int total, int width, double elapsed_seconds);

 private:
  void draw(bool force = false);

  int total_;
  int n_ = 0;
  std::string desc_;
  Terminal terminal_;
  Width width_;
  bool closed_ = false;
  std::string last_drawn_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace orvo_installer::utils::output
