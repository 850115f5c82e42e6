// SimHost: a fresh simulated Corvane host for one end-to-end test.
//
//   orvo_sim::SimHost host(R"(dpus: [{generation: 3}, {generation: 2}])");
//   auto r = host.run({"--show-running-fw"});          // the real tool
//   EXPECT_EQ(r.status, 0);
//   auto cmds = host.commands("kvtreg");                 // what it ran
//
// The constructor starts the simulator daemon in a new temporary root (the
// scenario format is in tests/sim/README.md); the destructor stops it,
// unmounts the channels and removes the root (keep it with ORVO_SIM_KEEP=1).
// run() and exec() start their command inside a PID namespace (with a user
// namespace when not root), so nothing they start outlives them.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo_sim {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;         // exit status; 128+N after signal N
  bool timed_out = false;  // the time limit ended it
  // The resources the command used, with the children it waited for
  // (wait4): CPU time, peak resident set size.
  struct rusage usage {};
};

struct JournalRecord {
  std::string kind;                 // command, misc_write, misc_read, misc_truncate, bind, note
  std::vector<std::string> argv;    // command: argv[0] is the fake's base name
  std::string cwd;
  std::string stdin_data;
  std::string channel;              // misc_*: the gatvo channel
  std::string data;                 // misc_write: the bytes written
  int status = 0;
  nlohmann::json raw;               // the whole record
  std::string args() const;         // argv[1..] joined by blanks
};

struct SimOptions {
  double time_scale = 0.01;
  bool keep_root = false;           // also ORVO_SIM_KEEP=1
};

struct BundleOptions {
  std::string name = "cv-bundle";
  std::string atf, uefi;                                      // empty: cvsim's defaults
  std::vector<std::pair<std::string, std::string>> members;   // empty: cvsim's defaults
  std::vector<std::string> omit;
  bool bad_json = false;
};

class SimHost {
 public:
  explicit SimHost(const std::string& scenario_yaml, SimOptions options = {});
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // Runs orvo_installer with args inside the host.
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "", double time_limit_s = 300);
  // Runs any program (looked up on the host's PATH) inside the host.
  RunResult exec(const std::vector<std::string>& argv, const std::string& stdin_text = "", double time_limit_s = 60);
  // Runs a /bin/sh command line inside the host.
  RunResult sh(const std::string& command_line, double time_limit_s = 60);

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const;   // root + "/" + rel
  std::optional<std::string> read_file(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  std::vector<std::string> list_dir(const std::string& rel) const;   // names, sorted
  // The run directories below var/log/orvo_installer_logs, sorted.
  std::vector<std::string> log_dirs() const;
  // Every file below the newest run directory, paths relative to it, sorted.
  std::vector<std::string> log_files() const;

  std::vector<JournalRecord> journal() const;
  std::vector<JournalRecord> commands(const std::string& name = "") const;
  std::vector<JournalRecord> misc_writes(const std::string& channel = "") const;

  // Writes a bundle into $ROOT/bundles/<file_name>; returns its absolute path.
  std::string make_bundle(const std::string& file_name, const BundleOptions& options = {});

  double time_scale() const { return scale_; }
  int daemon_pid() const { return daemon_pid_; }
  // Stops the daemon and unmounts (the destructor does it too).
  void stop();
  std::string env_path() const;

 private:
  std::string root_;
  double scale_;
  bool keep_;
  int daemon_pid_ = -1;
  bool stopped_ = false;
};

// Runs argv with env (added to the current environment), feeding stdin_text,
// ending the whole process group at the time limit. Used by SimHost; exposed
// for tests of the simulator itself.
RunResult run_process(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& stdin_text, double time_limit_s);

// Paths of the built programs.
std::string cvsim_binary();
std::string orvo_installer_binary();
std::string source_dir();

}  // namespace orvo_sim
