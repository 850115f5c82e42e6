// The one console writer.
//
// Everything the tool prints for the operator goes through out()/print(), so
// that each piece is written whole (lines of different threads never mix
// inside a line) and, once the run's transcript is set up, is copied into it.
#pragma once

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
// bypassing the writer (used by the transcript writer for its terminal copy).
void write_terminal(std::string_view text);

}  // namespace orvo_installer::utils::core
