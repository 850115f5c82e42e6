/*
 * Runs cvb-install on several DPUs at once, watches each DPU's misc buffer for the text that shows
 * it is ready, and turns the outcome into printed reports and an exit code. For each DPU an
 * install thread and a monitor thread work side by side and talk only through that DPU's progress
 * entry, which one shared mutex guards. Either can settle the matter for the other: the monitor
 * can end a running child early, and the install output can end the monitor. A supervisor loop
 * polls the entries, gives up at a deadline by marking them done, and joins all threads before it
 * reads the results. Activation alone follows the same pattern with one thread per DPU. The
 * version check after an installation relies on the ready flags set here, so it has to run last.
 */
#include "orvo_installer/utils/installation/installation_orchestrator.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"
#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "orvo_installer/utils/infrastructure/misc_logger.hpp"
#include "orvo_installer/utils/installation/process_utils.hpp"
#include "orvo_installer/utils/output/display.hpp"
#include "orvo_installer/utils/output/export.hpp"
#include "orvo_installer/utils/output/progress_bar.hpp"

namespace orvo_installer::utils::installation {
namespace {

using Clock = std::chrono::steady_clock;

// --- small helpers ---------------------------------------------------------------

// The DPU's PCI address as it appears in log names ("0000_03_00.0").
std::string pci_(const CVDevice& device) { return core::replace_all(device.cv_pci_address(), ":", "_"); }

// The DPU's channel name as thread names and paths show it.
std::string channel_of(const CVDevice& device) { return device.gatvo_device().value_or("None"); }

// The path goes through core::host_path, and the two command builders below quote it, because
// their text is run as a command line and not as an argument list.
std::string misc_path(const CVDevice& device) { return core::host_path("/dev/" + channel_of(device) + "/misc"); }

std::string misc_read_command(const CVDevice& device) { return "cat " + core::shell_quote(misc_path(device)); }

// Both parts are quoted separately: a text such as "CLEAR_ON_READ 1" stays one argument of echo,
// while the ">" between them stays outside the quotes and works as a redirection.
std::string misc_write_command(const CVDevice& device, const std::string& text) {
  return "echo " + core::shell_quote(text) + " > " + core::shell_quote(misc_path(device));
}

std::string rule() { return std::string(core::CONST_SEPERATOR_LENGTH, '='); }

// A number of seconds as Python prints it: integers without a fraction.
std::string seconds_text(double seconds) {
  // The cast to an integer and back keeps the value only when there is no fraction: 120.0 becomes
  // "120", while 0.5 becomes 0 on the way, differs, and is printed by fmt as "0.5".
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return fmt::format("{}", seconds);
}

// Holds a DPU's threads at their start until all of them exist, so that
// nothing of its installation runs unless every one of them does.
class StartGate {
 public:
  // True once opened to go on, false once cancelled.
  bool wait() {
    // The predicate is tested before the first sleep and after each wake-up, so a thread that
    // arrives after open() goes straight through and a spurious wake-up does not release one
    // early.
    std::unique_lock<std::mutex> guard(mutex_);
    opened_.wait(guard, [this] { return state_ != State::closed; });
    return state_ == State::go;
  }
  // The first call decides.
  void open(bool go) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A later call changes nothing, so the clean-up in the supervisor may call open(false) on
    // every gate: those already opened keep their decision, and only one still closed is
    // cancelled.
    if (state_ != State::closed) return;
    state_ = go ? State::go : State::cancelled;
    // All waiters are woken because several threads of one DPU wait at the same gate.
    opened_.notify_all();
  }

 private:
  // The gate leaves "closed" once and never returns to it; the other two states are final.
  enum class State { closed, go, cancelled };
  std::mutex mutex_;
  std::condition_variable opened_;
  State state_ = State::closed;
};

// --- the cvb-install child --------------------------------------------------------

// Splits bytes into lines at "\n", "\r" and "\r\n" (a "\r\n" split across
// two reads is still one line end); lines are decoded as UTF-8 with
// replacement characters.
class LineSplitter {
 public:
  // Appends finished lines to the caller's list and keeps the unfinished one for the next call.
  // For "a\r\nb" the "\r" ends "a" and sets after_cr_, the "\n" is then swallowed, and "b" waits
  // in partial_. Two "\n" in a row give an empty line.
  void feed(const char* data, std::size_t size, std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < size; ++i) {
      char c = data[i];
      // The flag is a member and not a local, because "\r" may be the last byte of one read and
      // "\n" the first of the next. It is cleared by whatever byte follows, so only a directly
      // following "\n" is dropped.
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        // Decoding waits for the whole line: a multi-byte UTF-8 character split across two reads
        // would otherwise be decoded as two broken halves.
        lines.push_back(core::decode_utf8_lossy(partial_));
        partial_.clear();
        after_cr_ = (c == '\r');
      } else {
        partial_.push_back(c);
      }
    }
  }
  // The unterminated rest, as a last line when it is not empty.
  void finish(std::vector<std::string>& lines) {
    if (!partial_.empty()) lines.push_back(core::decode_utf8_lossy(partial_));
    partial_.clear();
    after_cr_ = false;
  }

 private:
  std::string partial_;
  bool after_cr_ = false;
};

// One cvb-install child: the leader of its own session, its merged output
// split into lines, and its wait status.  The child's destructor makes sure
// the group is gone, the leader reaped and the group unregistered, whatever
// path left the run.
class CvbChild {
 public:
  // Starts argv; nullopt on success, else the error text.
  std::optional<std::string> start(const std::vector<std::string>& argv) {
    // argv[0] is used for the error text below, so an empty list has to be turned away first.
    if (argv.empty()) return std::string("empty command");
    core::ChildOptions options;
    // A session of its own gives the child its own process group, which lets kill_group() reach
    // the processes it started without touching this program.
    options.new_session = true;
    options.merge_output = true;
    options.search_path = true;
    options.end_grace = kill_grace();
    const int rc = child_.start(argv, options);
    if (rc == ECANCELED) return std::string("interrupted");
    if (rc != 0) return core::os_error_text(rc, argv[0]);
    return std::nullopt;
  }

  // True once the leader has ended (reaps it without waiting).
  bool ended() { return child_.ended(); }

  // The run reads this only after ended() has returned true; its time-out and early-success exits
  // report a fixed status instead.
  int status() const { return child_.status(); }

  // True while something of the run may still be going: the pipe has not
  // reached its end (a process the child started holds it open) or the
  // child's group still has members.
  bool leftovers() const { return child_.streams_open() || child_.group_alive(); }

  // Waits up to `wait` for output and takes what is there.  False when
  // nothing could be read (no data, end of output, or an error).
  bool read_some(std::chrono::milliseconds wait, std::vector<std::string>& lines) {
    const bool got = child_.read_some(wait, sink(lines));
    // Once the pipe has closed, no line end can follow, so the unterminated rest is handed over as
    // a line. Later calls find it empty and add nothing.
    if (!child_.streams_open()) splitter_.finish(lines);
    return got;
  }

  // Reads the rest of the output for up to `grace_seconds` while the leader
  // ends; everything read is kept, also when the grace runs out.  A grace
  // bounds no command, so it scales like a pause: under a reduced time scale
  // it stays small beside the budgets around it.
  std::vector<std::string> read_remaining(double grace_seconds) {
    std::vector<std::string> lines;
    // The wait ends early only when both conditions hold: a leader that has exited may still have
    // output in the pipe, and a closed pipe does not mean that the leader has ended. Otherwise the
    // deadline ends it.
    child_.read_until(
        Clock::now() + core::scaled_pause(grace_seconds), sink(lines),
        [this] { return child_.ended() && !child_.streams_open(); }, std::chrono::milliseconds(50));
    // After a grace that ran out the pipe may still be open, so the partial line is flushed here
    // as well; without this it would be missing from the log.
    splitter_.finish(lines);
    return lines;
  }

  // SIGTERM to the group; a pause for it to go; SIGKILL to whatever of the
  // group is left; the leader reaped.
  void kill_group() { child_.end_group(kill_grace()); }

 private:
  static std::chrono::milliseconds kill_grace() { return core::scaled_pause(2); }

  // The callback holds a reference to the caller's list, so it must not be kept beyond the call it
  // is made for. The stream argument is ignored because start() merges the outputs.
  core::Child::Sink sink(std::vector<std::string>& lines) {
    return [this, &lines](core::Child::Stream, const char* data, std::size_t size) {
      splitter_.feed(data, size, lines);
    };
  }

  core::Child child_;
  // Lives as long as the child, so a line begun in read_some() can be completed in
  // read_remaining().
  LineSplitter splitter_;
};

// --- the misc monitor's log -----------------------------------------------------

void _dump_misc_log(const CVDevice& device, infrastructure::MiscLogger& logger, const std::string& file_output_name,
                    const std::string& status_message) {
  // Reads the buffer one last time, so that the file also holds what arrived after the monitor's
  // last poll, and ends the file with the reason the watch stopped. An error while doing so is
  // written to the same file instead of reaching the monitor.
  const std::string cmd = misc_read_command(device);
  try {
    auto [output, status] = core::run_command(cmd);
    logger.process_log(output);
    // Written as the pieces that the logger keeps, never joined into one
    // text: a misc buffer can be very large.
    std::vector<std::string_view> text = logger.cleaned_log_pieces();
    // The list holds views and not copies. The status line, the warning and the output therefore
    // need names that live until write_to_file has returned; a temporary pushed here would leave a
    // dangling view.
    const std::string status_line = "\n\n[" + status_message + "]";
    text.push_back(status_line);
    std::string warning;
    if (status != 0) {
      warning = "\n[WARNING: Final misc read failed with rc=" + std::to_string(status) + "]: ";
      text.push_back(warning);
      text.push_back(output);
    }
    write_to_file(file_output_name, cmd, text, &device);
  } catch (const std::exception& e) {
    write_to_file(file_output_name, cmd,
                  "[" + status_message + "]\n[ERROR: Could not write full misc log: " + e.what() + "]", &device);
  }
}

}  // namespace

// =============================================================================
// Misc-buffer flush and install-log fallback

void flash_gatvo_misc(CVDevice* cv_device) {
  // Turns clearing on, reads the buffer twice so that its content is dropped, and turns clearing
  // off again so that the monitor's repeated reads do not consume what they show. Without the
  // flush, a ready text left from an earlier start could be taken for the result of this
  // installation.
  core::run_command(misc_write_command(*cv_device, "CLEAR_ON_READ 1"));
  core::run_command(misc_read_command(*cv_device));
  core::run_command(misc_read_command(*cv_device));
  core::run_command(misc_write_command(*cv_device, "CLEAR_ON_READ 0"));
}

// Last resort for a DPU that nothing else found ready: looks for the expected status in a saved
// install log. The prefix has to match the name under which install_cvb writes its output, so the
// two must be changed together. No folder, no matching file, an unreadable file or invalid UTF-8
// all give false.
bool check_cvb_install_log_for_ready_status(CVDevice* cv_device, bool deferred, bool runtime,
                                            std::optional<int> activate) {
  const std::string expected = _get_expected_status(*cv_device, deferred, runtime, activate);
  const std::string pci = pci_(*cv_device);
  const std::string folder = infrastructure::get_log_dir() + "/CV_" + pci + "_logs";
  const std::string prefix = "CV_" + pci + "_cvb_install_output_";
  const std::string suffix = ".log";

  // The first matching name in directory-listing order.
  std::optional<std::string> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
        found = folder + "/" + std::string(name);
        break;
      }
    }
    ::closedir(dir);
  }
  if (!found) return false;

  auto content = core::read_whole_file(*found);
  if (!content || !core::is_valid_utf8(*content)) return false;
  return core::contains(*content, expected);
}

// =============================================================================
// Install worker

std::vector<std::string> build_cvb_install_argv(const CVDevice& cv_device, const std::string& cv_path, bool deferred,
                                                std::optional<int> activate, bool runtime, bool keep_log) {
  // The channel is what -r names, so there is no useful command without one. The exception is
  // caught in install_cvb, which records it as the reason of the failure.
  auto channel = cv_device.gatvo_device();
  if (!channel) throw std::runtime_error("device " + cv_device.cv_pci_address() + " has no gatvo channel");
  std::vector<std::string> argv = {core::cvb_install_path(), "-v", "-b", cv_path, "-r", *channel};
  // An unset or empty path leaves out -c altogether, since the option without a value would take
  // the next argument as its file.
  if (auto cfg = cv_device.device_config_file(); cfg && !cfg->empty()) {
    argv.push_back("-c");
    argv.push_back(*cfg);
  }
  if (deferred) argv.push_back("--deferred");
  if (runtime) argv.push_back("--runtime");
  if (keep_log) argv.push_back("-k");
  // Tests whether a value is present, not whether it is non-zero: activate = 0 still adds "-a 0",
  // while an unset value adds nothing.
  if (activate) {
    argv.push_back("-a");
    argv.push_back(std::to_string(*activate));
  }
  return argv;
}

// Gives the command as one could paste it into a shell, for the header of the log. The child
// itself is started from the argument list, so this quoting has no effect on the run.
std::string command_line_text(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  quoted.reserve(argv.size());
  for (const std::string& a : argv) quoted.push_back(core::shell_quote(a));
  return core::join(quoted, " ");
}

// Runs in a DPU's install thread and returns true when the run ended with status 0. The outcome
// that counts for the supervisor is what it writes into the progress entry. The lock is taken only
// for short looks at that entry, never across the run itself, because the monitor needs it at each
// poll.
bool install_cvb(CVDevice* cv_device, const std::string& cv_path, InstallProgress& progress, std::mutex& lock,
                 bool deferred, std::optional<int> activate, bool runtime, bool keep_log) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (progress.at(cv_device).install_done) return false;
  }

  std::string output;
  int status = 1;
  std::string failure_reason;
  bool ready_in_output = false;

  try {
    cv_device->set_display_level();
    const auto argv = build_cvb_install_argv(*cv_device, cv_path, deferred, activate, runtime, keep_log);
    const std::string command = command_line_text(argv);
    std::tie(output, status) =
        _run_interruptible_cvb_install(argv, cv_device, progress, lock, core::BUNDLE_INSTALL_TIMEOUT);
    write_to_file("CV_" + pci_(*cv_device) + "_cvb_install_output", command, output, cv_device);
  } catch (const std::exception& e) {
    failure_reason = std::string("CVB installation failed: ") + e.what();
    core::print("ERROR: Failed to install CVB on " + cv_device->cv_pci_address() + ": " + e.what());
    // The status may already be 0 when the exception comes from writing the log after the run, so
    // it is set back to a failure here.
    status = 1;
  }

  {
    std::lock_guard<std::mutex> guard(lock);
    // The supervisor may have given up while the child ran. It has then set install_done and a
    // reason of its own, and this late result is dropped so that it does not overwrite them.
    if (progress.at(cv_device).install_done) return false;
  }

  if (status != 0) {
    // Status 124 is what the run below returns when its budget is spent. The text is searched too,
    // so that a time-out reported in the output under another failing status leads to the same
    // recovery.
    const bool timed_out = status == 124 || core::contains(output, "TIMEOUT:") || core::contains(output, "timed out");
    if (timed_out) {
      // The wording matters: the monitor stops at a reason that contains "CVB installation
      // failed". This text does not, so the monitor goes on watching while the DPU is reset and
      // may still see it become ready.
      failure_reason = "CVB installation command timed out";
      core::sleep_seconds(2);
      cv_device->bind_device();
      sw_reset_cv_device(*cv_device);
      bool given_up;
      {
        std::lock_guard<std::mutex> guard(lock);
        given_up = progress.at(cv_device).install_done;
      }
      // Called without progress and lock, so it leaves the shared entry alone and can only set the
      // DPU's ready flag. The status stays a failure either way, and a DPU that recovers here ends
      // up as ready with an install_failure.
      if (!given_up) verify_device(cv_device, nullptr, nullptr, 120, deferred, runtime, activate);
    } else if (failure_reason.empty()) {
      failure_reason = "CVB installation failed with return code " + std::to_string(status);
    }
  }

  if (status == 0 && !output.empty()) {
    const std::string expected = _get_expected_status(*cv_device, deferred, runtime, activate);
    if (core::contains(output, expected)) {
      ready_in_output = true;
      // The pause is taken without the lock. If the monitor finds the status itself in these
      // seconds it sets monitor_done, and the block below then leaves its "Success" untouched.
      core::sleep_seconds(3);
    }
  }

  {
    std::lock_guard<std::mutex> guard(lock);
    InstallEntry& entry = progress.at(cv_device);
    entry.install_done = true;
    if (status != 0) {
      // reason may be replaced later, for example by the monitor's own time-out text, whereas
      // install_failure keeps the installer's view. The supervisor uses the second to list DPUs
      // that are ready although their installation failed.
      if (entry.reason.empty()) entry.reason = failure_reason;
      entry.install_failure = failure_reason;
    }
    // Only a monitor that is still watching needs the hint. It acts on the flag together with
    // install_done, and both are set under the same lock.
    if (ready_in_output && !entry.monitor_done) {
      entry.ready_found_in_install_log = true;
      entry.reason = "Ready status found in install log";
    }
  }
  return status == 0;
}

// =============================================================================
// Interruptible install run

std::pair<std::string, int> _run_interruptible_cvb_install(const std::vector<std::string>& argv, CVDevice* device,
                                                           InstallProgress& progress, std::mutex& lock, int timeout) {
  CvbChild child;
  // A child that cannot be started gives a text and status 1 instead of an exception, so
  // install_cvb logs it like the output of a failed run.
  if (auto error = child.start(argv)) return {"Failed to start cvb-install process: " + *error, 1};

  const auto start = Clock::now();
  const auto budget = core::scaled_timeout(static_cast<double>(timeout));
  // The loop turns about every 0.1 seconds to drain the output, but takes the shared lock only
  // every 5 seconds, to keep out of the way of the other DPUs' threads.
  const auto look_interval = core::scaled_pause(5);
  const auto read_wait = core::scaled_pause(0.1);
  auto last_look = start;
  std::vector<std::string> lines;

  // Common exit of the run: adds the late lines, and kills the group only when there is a closing
  // line, that is, when the run is cut short. With lines {"a"}, rest {"b"} and a closing
  // "[TIMEOUT: ...]" the text becomes "a\nb\n[TIMEOUT: ...]".
  auto finish = [&](std::vector<std::string> rest, std::optional<std::string> closing, int status) {
    lines.insert(lines.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    if (closing) {
      child.kill_group();
      lines.push_back(*closing);
    }
    return std::pair<std::string, int>{core::join(lines, "\n"), status};
  };

  while (!child.ended()) {
    const auto now = Clock::now();
    if (now - start > budget) {
      // What the child has written so far is collected before the kill, because these lines are
      // the ones that show where it got stuck.
      auto rest = child.read_remaining(2);
      return finish(std::move(rest),
                    "[TIMEOUT: cvb-install process killed after " + std::to_string(timeout) + " seconds]", 124);
    }
    if (now - last_look >= look_interval) {
      std::unique_lock<std::mutex> guard(lock);
      // verify_device sets this when the DPU reports ready while the installation is still
      // running. The child has nothing more to add then, so it is ended and the run counts as a
      // success with status 0.
      if (progress.at(device).ready_found_in_misc_log) {
        auto rest = child.read_remaining(2);
        return finish(std::move(rest),
                      std::string("[SUCCESS: Process terminated early - device ready status confirmed by misc "
                                  "monitoring]"),
                      0);
      }
      guard.unlock();
      last_look = now;
    }
    // Waits no longer than read_wait, so a silent child cannot keep the loop from its time and
    // readiness checks.
    child.read_some(read_wait, lines);
  }

  // The child ended by itself, but what it started may outlive it and hold
  // the pipe: nothing of the run is left behind.  The leader is reaped
  // already, so its own status stays.
  auto rest = child.read_remaining(5);
  if (child.leftovers()) child.kill_group();
  return finish(std::move(rest), std::nullopt, child.status());
}

// Kills the cvb-install processes that work on one channel, found by reading /proc. The channel
// must equal a whole argument, so "gatvo1" does not hit a process started for "gatvo10". The pids
// are gathered first and killed afterwards.
void kill_cvb_install(const std::string& gatvo) {
  auto read_file = core::read_whole_file;
  // Splits the kernel's argument list, in which each argument ends in a NUL: "a\0b\0" gives {"a",
  // "b"}. Empty arguments are kept as empty strings, and a last piece without its NUL is kept too.
  auto split_nul = [](const std::string& raw) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : raw) {
      if (c == '\0') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
  };

  std::string script_name;
  if (auto self = read_file("/proc/self/cmdline")) {
    auto parts = split_nul(*self);
    if (!parts.empty()) script_name = core::base_name(parts[0]);
  }
  const pid_t own_pid = ::getpid();

  const auto pids = core::list_process_ids();
  if (!pids) return;
  std::vector<pid_t> targets;
  for (pid_t pid : *pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto comm = read_file(dir + "/comm");
    auto cmdline = read_file(dir + "/cmdline");
    if (!comm || !cmdline) continue;  // gone, or not readable: not ours to judge
    // The comm file ends in a newline, which is not part of the name.
    std::string pname = core::rstrip(*comm, "\n");
    auto args = split_nul(*cmdline);
    // The kernel keeps 15 characters of a name; the program's own name then tells.
    if (pname.size() >= 15 && !args.empty()) pname = core::base_name(args[0]);
    if (!core::contains(pname, "cvb-install")) continue;
    if (std::find(args.begin(), args.end(), gatvo) == args.end()) continue;
    if (pid == own_pid) continue;
    // This program may carry both a matching name and the channel among its arguments. Besides its
    // own pid, any process that has this program's base name as an argument is therefore spared.
    if (!script_name.empty() && std::find(args.begin(), args.end(), script_name) != args.end()) continue;
    targets.push_back(pid);
  }
  for (pid_t pid : targets) core::run_command("kill -9 " + std::to_string(pid));
}

// =============================================================================
// Readiness monitor

std::string _get_expected_status(const CVDevice& cv_device, bool deferred, bool runtime, std::optional<int> activate) {
  // The monitor, the scan of the install output and the saved-log fallback all take their text
  // from here, so they agree on what ready means. Without deferred or runtime the activate value
  // plays no part, and any mode other than "DPU" expects the NIC text. An unset activate compares
  // unequal to 1 and gives "Runtime upgrade finished".
  if (deferred || runtime) {
    return activate == 1 ? "Live Patch NIC Firmware reset done" : "Runtime upgrade finished";
  }
  return cv_device.mode() == "DPU" ? "DPU is ready" : "In Enhanced NIC mode";
}

long long monitor_poll_count(double TIMEOUT) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives 0
  // polls, as do negative values and those below one interval.
  if (!(TIMEOUT >= 0.25)) return 0;
  const auto nominal = static_cast<long long>(TIMEOUT / 0.25);
  const auto budget_ms = core::scaled_timeout(TIMEOUT).count();
  const auto pause_ms = core::scaled_pause(0.25).count();
  // The inner maximum avoids a division by zero when the scaled pause rounds down to 0 ms, and the
  // outer one leaves at least one poll. Unscaled, 120 seconds give 120 / 0.25 = 480 nominal polls
  // and 120000 / 250 = 480 fitting ones; the smaller number wins.
  const long long fitting = std::max<long long>(1, budget_ms / std::max<long long>(1, pause_ms));
  return std::min(nominal, fitting);
}

// Polls the misc buffer until the expected status appears, another thread settles the matter, or
// the polls run out. Each of these ends writes the misc log. With progress and lock it is a DPU's
// monitor thread; with either missing it only watches and sets the ready flag.
void verify_device(CVDevice* cv_device, InstallProgress* progress, std::mutex* lock, double TIMEOUT, bool deferred,
                   bool runtime, std::optional<int> activate) {
  infrastructure::MiscLogger logger;
  const std::string file_output_name = "CV_" + pci_(*cv_device) + "_cat_gatvo_misc_cmd";
  const std::string expected = _get_expected_status(*cv_device, deferred, runtime, activate);
  const std::string cmd = misc_read_command(*cv_device);
  const long long polls = monitor_poll_count(TIMEOUT);
  const auto interval = core::scaled_pause(0.25);
  const bool tracked = progress != nullptr && lock != nullptr;
  // At normal speed the poll count alone is the budget.  Scaled down, the
  // reads' own cost is no longer small beside the interval and would stretch
  // the watch past the budgets that bound it, so the scaled time-out ends it
  // as well.
  std::optional<Clock::time_point> deadline;
  if (core::time_scale() < 1.0) deadline = Clock::now() + core::scaled_timeout(TIMEOUT);

  for (long long poll = 0; poll < polls; ++poll) {
    if (tracked) {
      std::lock_guard<std::mutex> guard(*lock);
      InstallEntry& entry = progress->at(cv_device);
      // Somebody else has closed this entry, for instance the supervisor at its deadline. The
      // reason is theirs, so only the log is written.
      if (entry.monitor_done) {
        _dump_misc_log(*cv_device, logger, file_output_name,
                       "EARLY TERMINATION: Global timeout or external stop signal");
        return;
      }
      if (entry.ready_found_in_install_log && entry.install_done) {
        entry.monitor_done = true;
        entry.reason = "Success (verified via install log)";
        cv_device->set_dpu_ready(true);
        _dump_misc_log(*cv_device, logger, file_output_name, "EARLY TERMINATION: Ready status confirmed in install log");
        return;
      }
      // Matches the reasons "CVB installation failed: ..." and "CVB installation failed with
      // return code ...". A run that timed out is worded differently on purpose of this test's
      // outcome: it does not match, and the watch continues through the reset.
      if (core::contains(entry.reason, "CVB installation failed")) {
        entry.monitor_done = true;
        _dump_misc_log(*cv_device, logger, file_output_name, "EARLY TERMINATION: Install failed - " + entry.reason);
        return;
      }
    }
    if (deadline && Clock::now() >= *deadline) break;

    // The capture is let go before anything else is read: the logger keeps
    // what it needs of it, and a misc buffer can be very large.
    bool ready = false;
    {
      auto [output, status] = core::run_command(cmd);
      try {
        logger.process_log(output);
      } catch (const std::exception&) {
        // The read's lines are missing from the log; the watch goes on.
      }
      // The text of a failed read is logged but never counts as ready, even if it contains the
      // expected words.
      ready = status == 0 && core::contains(output, expected);
    }

    if (ready) {
      _dump_misc_log(*cv_device, logger, file_output_name, "SUCCESS: Expected status found");
      if (tracked) {
        std::lock_guard<std::mutex> guard(*lock);
        InstallEntry& entry = progress->at(cv_device);
        entry.monitor_done = true;
        entry.reason = "Success";
        // Set only while the installation is still running, since its sole use is to let the run
        // end its child early.
        if (!entry.install_done) entry.ready_found_in_misc_log = true;
      }
      cv_device->set_dpu_ready(true);
      return;
    }
    std::this_thread::sleep_for(interval);
  }

  // Reached when the polls are used up or the scaled deadline has passed. The ready flag is not
  // touched, so the supervisor can still find the DPU ready through its saved install log.
  _dump_misc_log(*cv_device, logger, file_output_name,
                 "TIMEOUT: Device verification timed out after " + seconds_text(TIMEOUT) + "s - expected status '" +
                     expected + "' not found");
  if (tracked) {
    std::lock_guard<std::mutex> guard(*lock);
    InstallEntry& entry = progress->at(cv_device);
    entry.monitor_done = true;
    entry.reason = "Device verification timed out - DPU did not become ready";
  }
}

// =============================================================================
// Installation supervisor

InstallOutcome install_bundle_orchestration(const std::vector<CVDevice*>& cv_devices, const std::string& image_path,
                                            bool deferred, std::optional<int> activate, bool runtime) {
  // Asked once before any thread starts; the answer is the same for every DPU.
  const bool keep_log_supported = check_cvb_install_supports_flags({"-k"}).first;

  // A DPU whose threads cannot be had fails at once, with its error line,
  // and nothing of its installation runs; the others go on.
  std::map<const CVDevice*, std::string> not_started;
  auto fail_to_start = [&not_started](const CVDevice* device, const std::string& error) {
    core::print("ERROR: Failed to install CVB on " + device->cv_pci_address() + ": " + error);
    // try_emplace keeps the first error of a DPU, which is the one that stopped it.
    not_started.try_emplace(device, "CVB installation failed: " + error);
  };

  // Flush phase: every misc buffer emptied before anything is installed.
  {
    std::vector<core::Thread> flush_threads;
    // With the room reserved, adding a thread does not move those that already run.
    flush_threads.reserve(cv_devices.size());
    for (CVDevice* device : cv_devices) {
      const std::string name = "FlashThread-" + channel_of(*device);
      core::Thread& t = flush_threads.emplace_back();
      if (int rc = t.start(name, [device] { flash_gatvo_misc(device); }); rc != 0) {
        fail_to_start(device, core::thread_start_error(name, rc));
      }
    }
    // Every flush has to end before the first installation starts, because a late one would wipe
    // the messages the monitor waits for.
    for (core::Thread& t : flush_threads) t.join();
  }

  InstallProgress progress;
  // All entries exist before a worker starts, and none is added or removed later. The threads can
  // therefore look up their entry while others use the map, and need the lock only for the
  // content.
  for (CVDevice* device : cv_devices) progress.try_emplace(device);

  const int total = static_cast<int>(cv_devices.size());
  output::ProgressBar overall_progress(total, fmt::format("{:>4} CV install DPU(s)", total));

  // The gates outlive the threads that wait at them.
  std::deque<StartGate> gates;
  std::vector<core::Thread> threads;
  threads.reserve(3 * cv_devices.size());
  std::set<const CVDevice*> completed_devices;
  std::mutex lock;

  // Should anything below fail, the monitors are told to stop and every
  // started thread is awaited before the error leaves.
  struct StopOnError {
    InstallProgress& progress;
    std::mutex& lock;
    std::deque<StartGate>& gates;
    std::vector<core::Thread>& threads;
    bool armed = true;
    // Declared after the gates and threads, so it runs before they are destroyed. Marking the
    // entries done stops the monitors at their next poll, and the gates are cancelled before the
    // joins because a thread still waiting at a closed gate would never end.
    ~StopOnError() {
      if (!armed) return;
      {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [device, entry] : progress) {
          entry.install_done = true;
          entry.monitor_done = true;
        }
      }
      for (StartGate& gate : gates) gate.open(false);
      for (core::Thread& t : threads) t.join();
    }
  } stop_on_error{progress, lock, gates, threads};

  for (CVDevice* device : cv_devices) {
    if (not_started.count(device) != 0) continue;
    const std::string channel = channel_of(*device);
    StartGate& gate = gates.emplace_back();
    std::optional<std::string> error;
    // Starts one thread that waits at the gate, and does nothing once an earlier start for this
    // DPU has failed. If the install and monitor threads start but the third does not, the gate is
    // opened with false and the two leave without having done any work.
    auto start = [&](const std::string& name, std::function<void()> work) {
      if (error) return;
      core::Thread& t = threads.emplace_back();
      if (int rc = t.start(name, [&gate, work = std::move(work)] {
            if (gate.wait()) work();
          });
          rc != 0) {
        // The slot of a thread that never started is removed, so the joins below see only running
        // ones.
        threads.pop_back();
        error = core::thread_start_error(name, rc);
      }
    };
    start("InstallThread-" + channel, [=, &progress, &lock] {
      install_cvb(device, image_path, progress, lock, deferred, activate, runtime, keep_log_supported);
    });
    start("VerifyThread-" + channel, [=, &progress, &lock] {
      verify_device(device, &progress, &lock, core::TIME_FOR_DEVICE_TO_BOOT, deferred, runtime, activate);
    });
    start("DumpKvtconfigThread-" + channel, [device] { dump_kvtconfig(*device); });
    gate.open(!error);
    if (error) fail_to_start(device, *error);
  }
  // These entries are closed at once; otherwise the supervisor would wait until its deadline for
  // threads that do not exist. The lock is needed because the other DPUs are already at work.
  if (!not_started.empty()) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [device, reason] : not_started) {
      InstallEntry& entry = progress.at(device);
      entry.reason = reason;
      entry.install_done = true;
      entry.monitor_done = true;
    }
  }

  // Two minutes longer than the monitor's own limit, so a DPU that never becomes ready is normally
  // closed by its monitor, with the more exact reason, before the supervisor gives up.
  const auto max_installation_time = Clock::now() + core::scaled_timeout(core::TIME_FOR_DEVICE_TO_BOOT + 120);
  const auto tick = core::scaled_pause(1);

  // Reads both flags by atomic load, so the polling loop takes no lock. The install and the
  // monitor have to be done, not just one of them.
  auto finished = [&progress](const CVDevice* device) {
    const InstallEntry& entry = progress.at(device);
    return entry.install_done.load() && entry.monitor_done.load();
  };

  while (true) {
    if (Clock::now() >= max_installation_time) break;
    if (std::all_of(cv_devices.begin(), cv_devices.end(), finished)) break;
    std::this_thread::sleep_for(tick);
    for (CVDevice* device : cv_devices) {
      // completed_devices makes each DPU count once, although it stays finished in all later
      // rounds.
      if (!finished(device) || completed_devices.count(device) != 0) continue;
      if (device->dpu_ready()) {
        // The line is written before the bar advances, hence the + 1. A DPU that ended without
        // success advances the bar too, but without a line; its reason is printed at the end.
        overall_progress.write(fmt::format("{}/{} done: Device {} is ready", overall_progress.n() + 1, total,
                                           device->cv_pci_address()));
      }
      completed_devices.insert(device);
      overall_progress.update(1);
    }
    overall_progress.refresh();
  }

  {
    // Giving up works through the same flags the workers test: the monitor stops at its next poll
    // and install_cvb drops its late result. Entries already done keep their reason, and an
    // earlier reason in an unfinished one is kept as well.
    std::lock_guard<std::mutex> guard(lock);
    for (CVDevice* device : cv_devices) {
      InstallEntry& entry = progress.at(device);
      if (entry.install_done && entry.monitor_done) continue;
      if (entry.reason.empty()) entry.reason = "Operation timed out";
      entry.install_done = true;
      entry.monitor_done = true;
    }
  }

  // Must come after the lock is released, since the workers need it to finish. From here on no
  // worker is left, and the entries are read without it.
  for (core::Thread& t : threads) t.join();
  stop_on_error.armed = false;
  overall_progress.close();

  for (CVDevice* device : cv_devices) {
    // Comes after the joins because install_cvb writes the log in its thread. A DPU that was not
    // started is left out: nothing ran for it, so a log found under its name would say nothing
    // about this installation.
    if (!device->dpu_ready() && not_started.count(device) == 0 &&
        check_cvb_install_log_for_ready_status(device, deferred, runtime, activate)) {
      device->set_dpu_ready(true);
    }
  }

  InstallOutcome outcome;
  std::vector<CVDevice*>& devices_ready = outcome.devices_ready;
  std::vector<CVDevice*> devices_not_ready;
  for (CVDevice* device : cv_devices) {
    if (!device->dpu_ready()) {
      devices_not_ready.push_back(device);
      continue;
    }
    devices_ready.push_back(device);
    const std::string& failure = progress.at(device).install_failure;
    // A DPU can be in both lists: one whose run timed out with status 124 but which came up after
    // the reset is ready and still carries its install_failure.
    if (!failure.empty()) outcome.unfinished.push_back({device, failure});
  }

  if (devices_ready.size() < cv_devices.size()) {
    core::print();
    core::print(fmt::format("Installation is over, {}/{} devices finished.", devices_ready.size(), cv_devices.size()));
    for (CVDevice* device : devices_not_ready) {
      const std::string& reason = progress.at(device).reason;
      core::print("Device " + device->cv_pci_address() +
                  " did not finish successfully: " + (reason.empty() ? std::string("Unknown failure") : reason));
    }
  }
  // Counts readiness alone; the entries in unfinished do not make this false.
  outcome.all_devices_ready = devices_ready.size() == cv_devices.size();
  return outcome;
}

// =============================================================================
// Activation-only flow

std::pair<bool, std::string> _analyze_activation_output(const std::string& activation_output) {
  // Judges the activation by its text only. A failure text outweighs a success text when both
  // appear. Text with neither is an error if it contains "error" in any case, and is otherwise
  // unclear.
  if (activation_output.empty()) return {false, "No output received"};
  static constexpr std::array<std::string_view, 2> kSuccess = {"Live Patch NIC Firmware reset done",
                                                               "Runtime upgrade finished"};
  static constexpr std::array<std::string_view, 5> kFailure = {
      "Live Patch NIC Firmware reset not supported", "ERROR: Failed to activate LFWP, PCIe device not found",
      "ERROR: Failed to activate LFWP, kvtfwreset not found", "ERROR: Live Patch NIC Firmware reset failed",
      "ERROR: Failed to activate"};
  auto any_in = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view text) { return core::contains(activation_output, text); });
  };
  const bool has_success = any_in(kSuccess);
  const bool has_failure = any_in(kFailure);
  if (has_success && !has_failure) return {true, "Activation successful"};
  if (has_failure) {
    // Short fragments in order of precedence; the first one found gives the reason. "ERROR: Failed
    // to activate LFWP, PCIe device not found" matches the second row, while a bare "ERROR: Failed
    // to activate" matches none and falls to the general text below.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kReasons = {{
        {"not supported", "Live Patch NIC Firmware reset not supported"},
        {"PCIe device not found", "Live Patch NIC Firmware reset not supported, PCIe device not found"},
        {"kvtfwreset not found", "Live Patch NIC Firmware reset not supported, kvtfwreset not found"},
        {"reset failed", "Live Patch NIC Firmware reset failed"},
    }};
    for (const auto& [text, reason] : kReasons) {
      if (core::contains(activation_output, text)) return {false, std::string(reason)};
    }
    return {false, "Firmware activation failed"};
  }
  if (core::contains(core::upper(activation_output), "ERROR")) return {false, "Activation failed with errors"};
  // activate_device compares its reason with this exact text, so both places must be changed
  // together.
  return {false, "Activation status unclear"};
}

// Runs in one thread per DPU. Whatever happens, including an exception, it ends by closing the
// entry; without that the supervisor would wait for this DPU until its deadline.
bool activate_device(CVDevice* cv_device, ActivationProgress& progress, std::mutex& lock) {
  std::string activation_output;
  std::string status_reason;
  bool success = false;
  try {
    cv_device->set_display_level();
    auto channel = cv_device->gatvo_device();
    if (!channel) throw std::runtime_error("device " + cv_device->cv_pci_address() + " has no gatvo channel");
    const std::string activation_cmd =
        core::shell_quote(core::cvb_install_path()) + " -v -a 1 -r " + core::shell_quote(*channel);
    constexpr int activation_timeout = 180;
    auto [output, rc] = core::run_command(activation_cmd, activation_timeout);
    activation_output = output;
    write_to_file("CV_" + pci_(*cv_device) + "_activation_output", activation_cmd, activation_output, cv_device);
    std::tie(success, status_reason) = _analyze_activation_output(activation_output);
    // The return code and the time-out text only refine an unclear result. A reason that the
    // analysis found in the output is more specific and stays.
    if (!success && status_reason == "Activation status unclear") {
      if (core::contains(activation_output, "timed out")) {
        status_reason = "Activation command timed out";
      } else if (rc != 0) {
        status_reason = "Activation command failed with return code " + std::to_string(rc);
      }
    }
  } catch (const std::exception& e) {
    status_reason = std::string("Activation failed: ") + e.what();
    success = false;
    core::print("ERROR: Failed to activate firmware on " + cv_device->cv_pci_address() + ": " + e.what());
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    ActivationEntry& entry = progress.at(cv_device);
    entry.activation_done = true;
    entry.success = success;
    entry.reason = status_reason;
    entry.output = activation_output;
  }
  return success;
}

// Starts one activation thread per DPU, follows them to a deadline, joins them and prints the
// results. The first part of the return value is true only if every DPU succeeded, which also
// holds for an empty list.
std::pair<bool, std::vector<CVDevice*>> activation_only_orchestration(const std::vector<CVDevice*>& cv_devices) {
  const int total = static_cast<int>(cv_devices.size());
  core::print(fmt::format("\nRunning firmware activation on {} device(s)...", total));

  ActivationProgress progress;
  for (CVDevice* device : cv_devices) progress.try_emplace(device);

  output::ProgressBar overall_progress(total, fmt::format("{:>4} activation(s)", total));
  std::vector<core::Thread> threads;
  threads.reserve(cv_devices.size());
  std::set<const CVDevice*> completed_devices;
  std::mutex lock;

  for (CVDevice* device : cv_devices) {
    const std::string name = "ActivationThread-" + channel_of(*device);
    core::Thread& t = threads.emplace_back();
    if (int rc = t.start(name, [device, &progress, &lock] { activate_device(device, progress, lock); }); rc != 0) {
      // Recorded as a worker records an activation that failed.
      const std::string error = core::thread_start_error(name, rc);
      core::print("ERROR: Failed to activate firmware on " + device->cv_pci_address() + ": " + error);
      std::lock_guard<std::mutex> guard(lock);
      ActivationEntry& entry = progress.at(device);
      entry.activation_done = true;
      entry.success = false;
      entry.reason = "Activation failed: " + error;
    }
  }

  // Longer than the 180 seconds given to a single command, so a command that hangs is normally
  // reported by its own worker first.
  const auto max_activation_time = Clock::now() + core::scaled_timeout(300);
  const auto tick = core::scaled_pause(1);
  while (Clock::now() < max_activation_time) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (std::all_of(progress.begin(), progress.end(), [](const auto& kv) { return kv.second.activation_done; })) {
        break;
      }
    }
    std::this_thread::sleep_for(tick);
    for (CVDevice* device : cv_devices) {
      bool done;
      bool success;
      {
        std::lock_guard<std::mutex> guard(lock);
        const ActivationEntry& entry = progress.at(device);
        done = entry.activation_done;
        success = entry.success;
      }
      if (!done || completed_devices.count(device) != 0) continue;
      // Written before the DPU is added to the set, hence the size + 1.
      overall_progress.write(fmt::format("{}/{} done: Device {} - {}", completed_devices.size() + 1, total,
                                         device->cv_pci_address(), success ? "SUCCESS" : "FAILED"));
      completed_devices.insert(device);
      overall_progress.update(1);
    }
    overall_progress.refresh();
  }

  {
    std::lock_guard<std::mutex> guard(lock);
    // Only open entries are closed as timed out; a result already recorded is left as it is.
    for (auto& [device, entry] : progress) {
      if (entry.activation_done) continue;
      entry.activation_done = true;
      entry.success = false;
      entry.reason = "Activation timed out";
    }
  }

  // Joined without the lock, which a late worker still needs in order to record its result. The
  // report that follows reads the entries without locking and relies on this.
  for (core::Thread& t : threads) t.join();
  overall_progress.close();

  display_activation_results(cv_devices, progress);

  std::vector<CVDevice*> successful_devices;
  for (CVDevice* device : cv_devices) {
    if (progress.at(device).success) successful_devices.push_back(device);
  }
  return {successful_devices.size() == cv_devices.size(), successful_devices};
}

// =============================================================================
// Activation results report

void display_activation_results(const std::vector<CVDevice*>& cv_devices, const ActivationProgress& progress) {
  // Prints the successes and failures as two numbered lists, each in the order of cv_devices, and
  // then a summary. Every DPU passed in must have an entry, because at() throws for a missing one.
  std::vector<CVDevice*> successful_devices;
  std::vector<CVDevice*> failed_devices;
  for (CVDevice* device : cv_devices) {
    (progress.at(device).success ? successful_devices : failed_devices).push_back(device);
  }

  auto section = [&](const char* title, const std::vector<CVDevice*>& devices) {
    // An empty group prints nothing, not even its title.
    if (devices.empty()) return;
    core::print(fmt::format("\n{} ({} devices):", title, devices.size()));
    int i = 1;
    for (CVDevice* device : devices) {
      core::print(fmt::format("  {}. {} (PSID: {}) - {}", i++, device->cv_pci_address(),
                              core::format_value(device->psid()), progress.at(device).reason));
    }
  };

  core::print("\n" + rule());
  core::print("FIRMWARE ACTIVATION RESULTS");
  core::print(rule());
  section("Successful activations", successful_devices);
  section("Failed activations", failed_devices);
  core::print(fmt::format("\nSummary: {}/{} devices successfully activated", successful_devices.size(),
                          cv_devices.size()));
  core::print(rule());
}

// =============================================================================
// Post-installation verification

int verify_post_installation_versions(const std::vector<CVDevice*>& cv_devices,
                                      const std::optional<std::string>& export_dir, bool runtime, bool deferred) {
  // Sorts the DPUs by type and ready flag, checks the firmware versions of the CV3 ones that are
  // ready, prints and exports the results, and returns the exit code. CV2 DPUs are never compared:
  // a finished one only gets a note, a failed one counts among the failures.
  std::vector<CVDevice*> cv2_devices;
  std::vector<CVDevice*> cv3_devices;
  for (CVDevice* device : cv_devices) {
    if (device->device_type() == device::DeviceType::CV2) cv2_devices.push_back(device);
    if (device->device_type() == device::DeviceType::CV3) cv3_devices.push_back(device);
  }
  std::vector<CVDevice*> cv3_ready_devices;
  std::vector<CVDevice*> cv3_failed_devices;
  for (CVDevice* device : cv3_devices) (device->dpu_ready() ? cv3_ready_devices : cv3_failed_devices).push_back(device);
  std::vector<CVDevice*> cv2_completed_devices;
  std::vector<CVDevice*> cv2_failed_devices;
  for (CVDevice* device : cv2_devices) {
    (device->dpu_ready() ? cv2_completed_devices : cv2_failed_devices).push_back(device);
  }

  if (!cv2_completed_devices.empty()) {
    core::print(fmt::format("\nNote: {} CV2 device(s) completed installation without verification:",
                            cv2_completed_devices.size()));
    for (CVDevice* device : cv2_completed_devices) {
      core::print("  - " + device->cv_pci_address() + ": Installation completed");
    }
    core::print("  (Post-installation verification is not available on CV2 devices)");
  }

  // The failures of both types go into one list, CV3 first, which feeds the summary, the export
  // and the exit code.
  std::vector<CVDevice*> all_failed_devices = cv3_failed_devices;
  all_failed_devices.insert(all_failed_devices.end(), cv2_failed_devices.begin(), cv2_failed_devices.end());

  std::vector<device::DeviceComparisonResult> comparison_results;
  if (!cv3_ready_devices.empty()) {
    if (!cv2_devices.empty()) {
      core::print(fmt::format("\nValidating new FW on {} CV3 DPU(s)...", cv3_ready_devices.size()));
    } else {
      core::print("\nValidating new FW on DPUs...");
    }
    {
      std::vector<core::Thread> threads;
      threads.reserve(cv3_ready_devices.size());
      for (CVDevice* device : cv3_ready_devices) {
        const std::string name = "VerifyThread-" + channel_of(*device);
        core::Thread& t = threads.emplace_back();
        if (int rc = t.start(name, [device] { device->_update_post_installation_fw_versions(); }); rc != 0) {
          // As when its refresh fails: the comparison takes what the record
          // holds, versions not read after the installation.
          core::print("ERROR: Failed to verify firmware on " + device->cv_pci_address() + ": " +
                      core::thread_start_error(name, rc));
        }
      }
      // The comparison below reads the versions these threads refresh, so all of them must have
      // ended first.
      for (core::Thread& t : threads) t.join();
    }
    device::AnalyzeOptions options;
    options.install_mode = true;
    // A deferred installation is compared and shown in the same way as a runtime one.
    options.runtime_mode = runtime || deferred;
    for (CVDevice* device : cv3_ready_devices) {
      comparison_results.push_back(device::analyze_device_versions(device, firmware::TARGET_FW_VERSIONS, options));
    }
    output::display_verification_results(comparison_results, options.runtime_mode);
    output::display_verification_summary(comparison_results, all_failed_devices);
  } else if (!cv2_completed_devices.empty() && cv3_devices.empty()) {
    core::print("\nInstallation completed successfully.");
    core::print("Note: Post-installation verification is not available on CV2 devices.");
  }

  try {
    firmware::display_reset_recommendations(comparison_results, cv_devices);
  } catch (const std::exception&) {
    // Fallback when the detailed recommendations fail: the power-cycle warning is still printed if
    // any compared DPU has a pending version, because without that step the new firmware would not
    // become active.
    const bool has_any_pending =
        std::any_of(comparison_results.begin(), comparison_results.end(), [](const auto& r) { return r.has_pending; });
    if (has_any_pending) {
      core::print("POWER CYCLE WARNING");
      core::print(rule());
      core::print("[!]  Some firmware components have pending updates that require a power cycle to activate.");
      core::print("   To complete the firmware upgrade process, please:");
      core::print("   1. Save any unsaved work");
      core::print("   2. Perform a host power cycle");
      core::print("   3. After reboot, the pending firmware versions will become active");
      core::print(rule());
    }
  }

  // There is something to export only when at least one DPU was compared. A failed export prints a
  // warning and does not change the exit code.
  if (!cv3_ready_devices.empty()) {
    try {
      output::export_results_to_yaml(comparison_results, all_failed_devices, export_dir);
    } catch (const std::exception& e) {
      core::print(std::string("Warning: Failed to export results to YAML: ") + e.what());
    }
  }

  return device::determine_exit_code(comparison_results, all_failed_devices);
}

}  // namespace orvo_installer::utils::installation
