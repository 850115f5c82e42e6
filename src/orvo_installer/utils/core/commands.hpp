// The one command runner, the process-exit request, and the signal thread
// that handles interrupts and hang-ups.
//
// run_command() runs a /bin/sh command line in its own process group with a
// time-out and returns (output, status): standard output followed directly by
// standard error, and the shell's exit status (the negated signal number when
// the shell was killed by a signal; 124 with "Command timed out after N
// seconds" on time-out, after the whole group was killed; 1 with
// "Command execution failed: ..." when the shell could not be started or its
// exit status could not be read).
// Valid UTF-8 output has "\r\n" and "\r" turned into "\n"; output that is not
// valid UTF-8 is decoded once with U+FFFD replacements and its line ends kept.
// The command is run exactly once.  It never throws and prints nothing.
//
// The shell is started through the child-process module (process.hpp), so an
// interrupt ends it with the rest; once the run was interrupted it is not
// started at all: ("Command execution failed: interrupted", 1).
//
// install_interrupt_handling() blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in
// the calling thread (and so in every thread started afterwards) and waits
// for them on a thread of its own; of the first three, one that was ignored
// when the tool started is left ignored.
#pragma once

#include <functional>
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

// Of SIGINT, SIGTERM and SIGQUIT, one that is ignored when this is called
// (inherited so) is left alone: neither blocked nor waited for, it stays
// ignored and never ends the run.
// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the calling thread (call it
// on the main thread before any other thread exists) and starts the thread
// that waits for them.  A hang-up is only noted: the run goes on (its console
// output is dropped once it can no longer be written).  On any of the others
// that thread marks the run as interrupted, silences the console without
// waiting for it (the run is over; its last lines would only be the effects
// of the killed children), refuses every further child, ends every running
// child group and waits until they are gone, removes the run's scratch
// directories and files, calls on_interrupt(signal number) and ends the
// process with status 1.  The handler releases what
// must be released and prints its trace line with err_now().
// When that thread cannot be started, the signals are unblocked again and a
// std::runtime_error says why: a run that could not be interrupted cleanly
// must not begin.
void install_interrupt_handling(std::function<void(int)> on_interrupt);

// True once an interrupt was received.
bool interrupt_requested();
// Marks the interrupt as taken: from then on no child starts and no scratch
// directory or file is made (process.hpp).  The signal thread calls it the
// moment it has the signal, before anything else.
void note_interrupt_taken();
// When an interrupt was received, never returns (the interrupt thread ends
// the process); otherwise returns at once.  The main thread calls it before
// it ends the process itself, so that an interrupted run never ends with the
// status of a flow that went on after its children were killed.
void hold_if_interrupted();

}  // namespace orvo_installer::utils::core
