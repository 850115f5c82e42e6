// The entry module: the command line (parse_args), the main flow (main) and
// the start-up wrapper (entrypoint) that runs the flow inside the
// single-instance lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_installer {

inline constexpr std::string_view PROCESS_LOCK_FILE = "/tmp/upgrade_cv.lock";
inline constexpr std::string_view VERSION = "1.3.10";

// The options record: one field per option (long name, "-" -> "_") and the
// derived activation_only_mode.  A text field counts as given only when
// present and not empty (see given()).
struct ParsedArgs {
  std::optional<std::string> image_bundle;  // made absolute by parse_args
  std::optional<std::string> gatvo;
  std::optional<std::string> config_file;
  std::optional<std::string> psid;  // stripped of white space at both ends
  std::optional<std::vector<std::string>> exclude;
  bool show_target_fw = false;
  bool compare = false;
  bool show_running_fw = false;
  bool show_orvo_info = false;
  bool runtime = false;
  bool deferred = false;
  std::optional<int> activate;  // 0 or 1
  std::optional<std::string> export_yaml;  // absent when not an existing directory
  bool check_config_changes = false;
  bool activation_only_mode = false;
};

// True when a text option is present and not empty.
inline bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Parses and checks the words of a command line (argv[0] is the program's
// name).  Returns only when every rule passed; otherwise ends the run through
// core::exit_request: 0 after help or version, 2 after a usage error (usage
// and message on standard error), 1 through cleanup_and_exit after a failed
// consistency rule.
ParsedArgs parse_args(const std::vector<std::string>& argv);
// The same on the process's own command line (as given to entrypoint).
ParsedArgs parse_args();

// The main flow: one pass from the options to the run's exit.
void main();

// Takes the lock, runs main() and releases the lock on every way out; returns
// the process's exit status.
int entrypoint(int argc, char** argv);

// The two steps of entrypoint() before main(), on their own for tests.
//
// Starts the run's interrupt handling (core::install_interrupt_handling):
// SIGINT, SIGTERM or SIGQUIT ends the run's children, releases the run's
// lock, writes the trace line on standard error and ends the process with
// status 1.
void install_run_interrupt_handling();
// Takes the single-instance lock (PROCESS_LOCK_FILE below the host root) and
// makes it the run's, as one step for an interrupt: one that comes meanwhile
// releases the lock (and so removes the file) once the step is done, and
// once an interrupt came no lock file is made at all.  `after_locking` runs
// inside the step, right after the file was locked.  A refused lock ends the
// run as acquire_lock does (core::exit_request(1)).
void take_run_lock(const std::function<void()>& after_locking = {});

}  // namespace orvo_installer
