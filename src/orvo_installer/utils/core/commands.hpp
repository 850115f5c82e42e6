// The one command runner, the process-exit request, and the registry of the
// child process groups that the tool has started.
//
// run_command() runs a /bin/sh command line in its own process group with a
// time-out and returns (output, status): standard output followed directly by
// standard error, and the shell's exit status (the negated signal number when
// the shell was killed by a signal; 124 with "Command timed out after N
// seconds" on time-out, after the whole group was killed; 1 with
// "Command execution failed: ..." when the shell could not be started).
// Valid UTF-8 output has "\r\n" and "\r" turned into "\n"; output that is not
// valid UTF-8 is decoded once with U+FFFD replacements and its line ends kept.
// The command is run exactly once.  It never throws and prints nothing.
//
// Every child group (run_command's shells, and children the installation
// starts itself) is registered while it runs, so that an interrupt (SIGINT,
// SIGTERM) can end them all: install_interrupt_handling() blocks both signals
// in the calling thread (and so in every thread started afterwards) and waits
// for them on a thread of its own.
#pragma once

#include <functional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <utility>

#include "orvo_installer/utils/core/constants.hpp"

namespace orvo_installer::utils::core {

// The request to end the process with `code` (sys.exit).  Caught only by
// entrypoint(), which releases the lock and returns the code from main().
// Deliberately not derived from std::exception.  Never thrown on a worker
// thread.
struct ExitRequest {
  int code;
};

[[noreturn]] void exit_request(int code);

// Runs `command` through "/bin/sh -c" under `timeout` nominal seconds
// (scaled by ORVO_INSTALLER_TIME_SCALE, never below 1 s).
std::pair<std::string, int> run_command(const std::string& command, int timeout = DEFAULT_TIMEOUT);

// --- child process groups -------------------------------------------------

// Records a running child process group (its leader's pid); the caller
// unregisters it after it has reaped the leader.
void register_child_group(pid_t pgid);
void unregister_child_group(pid_t pgid);
// Sends SIGTERM to every registered group, waits a moment, then SIGKILL.
void terminate_registered_child_groups();

// Prepares spawn attributes for a child of this process: empty signal mask,
// default dispositions for the signals the tool blocks or ignores, and a
// process group of its own (or, with new_session, a session of its own).
// Returns 0 or an errno value; on success the caller destroys `attr`.
int init_child_spawnattr(posix_spawnattr_t& attr, bool new_session = false);

// Blocks SIGINT and SIGTERM in the calling thread (call it on the main thread
// before any other thread exists) and starts the thread that waits for them.
// On either signal that thread marks the run as interrupted, stops further
// standard output (the run is over; its last lines would only be the effects
// of the killed children), ends every registered child group, calls
// on_interrupt(signal number) and ends the process with status 1.  The
// handler releases what must be released and prints on standard error.
void install_interrupt_handling(std::function<void(int)> on_interrupt);

// True once an interrupt was received.
bool interrupt_requested();
// When an interrupt was received, never returns (the interrupt thread ends
// the process); otherwise returns at once.  The main thread calls it before
// it ends the process itself, so that an interrupted run never ends with the
// status of a flow that went on after its children were killed.
void hold_if_interrupted();

}  // namespace orvo_installer::utils::core
