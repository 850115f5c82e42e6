// The simulator daemon: prepares a root, serves the fake commands over
// $ROOT/.sim/sock, mounts the gatvo channels at $ROOT/dev, and watches the
// kvt5_core bind file. Runs until asked to stop (request or SIGTERM/SIGINT).
#pragma once

#include <string>

namespace cvsim {

// Runs the daemon in the foreground; returns its exit status.
int run_daemon(const std::string& root, const std::string& scenario_path, double scale);

// The names of the fake commands linked into $ROOT/bin.
const char* const* fake_command_names();

}  // namespace cvsim
