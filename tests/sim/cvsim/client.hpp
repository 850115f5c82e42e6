// The fake-command side of cvsim: asks the daemon for the answer and plays it
// (output, delays, exit status, and the fault behaviours: hang, ignoring
// SIGTERM, a grandchild that keeps the output open).
#pragma once

#include <string>

namespace cvsim {

int run_fake(const std::string& name, int argc, char** argv);

// Sends one request to the daemon of root; returns the raw reply or empty.
std::string daemon_request(const std::string& root, const std::string& payload);

}  // namespace cvsim
