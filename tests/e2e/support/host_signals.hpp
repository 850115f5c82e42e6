// Signalling the tool inside a simulated host, for end-to-end tests.
//
//   Interrupted r = interrupt_run(host, "--show-running-fw", "TERM", "/dev/null",
//                                 "ps -eo comm= | grep -q '^lspci$'");
//   r.status, r.lock_left, r.processes, r.out
//
// interrupt_run() starts the tool in the background inside the host (output
// and standard error into tool.out), polls ready_test (a shell test, at most
// 30 s), runs before_signal, sends the signal, waits for the tool, and lists
// the processes left in the host's PID namespace.  The tool starts with
// SIGINT, SIGTERM and SIGQUIT at their defaults, as from an operator's shell,
// but for those named in `ignored` ("INT,QUIT"), which it starts ignoring.
#pragma once

#include <sstream>
#include <string>

#include "sim_host.hpp"
#include "e2e/support/run_tool.hpp"

namespace orvo_e2e {

// The words, for a shell script, that go before a program so that it starts
// with SIGINT, SIGTERM and SIGQUIT at their defaults (a script's background
// job would otherwise start with SIGINT and SIGQUIT ignored) and then the
// signals of `ignored` (comma-separated names without "SIG") ignored.
inline std::string started_with_signals(const std::string& ignored = "") {
  return "\"" + with_signals_path() + "\" --default INT,QUIT,TERM " +
         (ignored.empty() ? std::string() : "--ignore " + ignored + " ") + "-- ";
}

struct Interrupted {
  int status = -1;
  bool lock_left = true;
  std::string processes;  // names of what is left running, blank-separated
  std::string out;        // the tool's output and standard error
};

// The processes of a `ps -eo pid=,stat=,comm=` listing taken by the host's
// first process (pid 1, left out with ps itself and zombies).
inline std::string left_running(const std::string& listing) {
  std::istringstream in(listing);
  std::string names;
  long pid = 0;
  std::string stat, comm;
  while (in >> pid >> stat >> comm) {
    if (pid == 1 || comm == "ps" || stat[0] == 'Z') continue;
    names += (names.empty() ? "" : " ") + comm;
  }
  return names;
}

inline Interrupted interrupt_run(orvo_sim::SimHost& host, const std::string& args, const std::string& signal_name,
                                 const std::string& stdin_from, const std::string& ready_test,
                                 const std::string& prelude = "", const std::string& before_signal = "",
                                 const std::string& ignored = "") {
  const std::string tool = orvo_sim::orvo_installer_binary();
  const std::string script =
      prelude + started_with_signals(ignored) + "\"" + tool + "\" " + args + " < " + stdin_from + " > " + host.path("tool.out") + " 2>&1 & p=$!; " +
      "i=0; until " + ready_test + " || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done; " + before_signal +
      "kill -" + signal_name + " $p; wait $p; echo \"status=$?\"; sleep 0.3; "
      "ls " + host.path("tmp") + " | grep -c upgrade_cv.lock; "
      "ps -eo pid=,stat=,comm= > " + host.path("left.txt");
  orvo_sim::RunResult r = host.sh(script, 120);
  Interrupted result;
  const auto at = r.out.find("status=");
  if (at != std::string::npos) result.status = std::stoi(r.out.substr(at + 7));
  const auto lines_at = r.out.find('\n', at);
  if (lines_at != std::string::npos) {
    const auto second = r.out.find('\n', lines_at + 1);
    result.lock_left = r.out.substr(lines_at + 1, second - lines_at - 1) != "0";
  }
  result.processes = left_running(host.read_file("left.txt").value_or(""));
  result.out = host.read_file("tool.out").value_or("");
  return result;
}

}  // namespace orvo_e2e
