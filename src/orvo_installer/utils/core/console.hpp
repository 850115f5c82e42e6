// The one console writer.
//
// Everything the tool prints for the operator goes through out()/print(), so
// that each piece is written whole (lines of different threads never mix
// inside a line) and, once the run's transcript is set up, is copied into it.
//
// A write to standard output that fails (the terminal or the pipe went away)
// silences standard output for the rest of the run; the installed writer
// (the transcript) still gets everything.  silence_console() is for the
// interrupt: it drops everything from then on without waiting for a writer
// that is blocked on a full pipe or a stopped terminal, and err_now() writes
// the interrupt's trace line without waiting for it either.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace orvo_installer::utils::core {

// Writes text to standard output, or to the installed writer.
void out(std::string_view text);
// Writes line followed by a line end.
void print(std::string_view line);
// Writes an empty line.
void print();
// Writes text to standard error (never copied into the transcript).
void err(std::string_view text);

// Installs the writer that takes the place of standard output (the transcript
// writer); an empty function restores plain standard output.  The writer is
// called under the console lock, one whole piece at a time.
using ConsoleWriter = std::function<void(std::string_view)>;
void set_stdout_writer(ConsoleWriter writer);

// Writes text straight to the process's standard output file descriptor,
// bypassing the writer (used by the transcript writer for its terminal copy);
// nothing once a write to it has failed.
void write_terminal(std::string_view text);

// Drops every later piece of output (standard output and the writer) at
// once; takes no lock.
void silence_console();

// Writes text to standard error without the console lock and gives up after
// `bound` when the write blocks.
void err_now(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(1));

}  // namespace orvo_installer::utils::core
