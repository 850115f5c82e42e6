// Running a program the way an operator would, for end-to-end tests.
//
//   RunOptions opts;                       // program: the built orvo_installer
//   opts.args = {"--runtime", "--deferred"};
//   opts.env["ORVO_INSTALLER_ROOT"] = root; // set (or, with nullopt, unset)
//   opts.stdin_text = "y\n";               // none: standard input is /dev/null
//   RunResult r = run_tool(opts);          // r.out, r.err, r.status
//
// The child gets its own process group; when the time limit passes the whole
// group is killed and `timed_out` is set.  Standard output and standard error
// are read together (no deadlock on large outputs).  The environment is the
// test's own plus the overrides.
//
// TempDir is a directory below $TMPDIR (or /tmp) that is removed with
// everything in it when the object goes.  ToolTest is a fixture that gives
// each test a fresh host root (ORVO_INSTALLER_ROOT, with its tmp/ made) and a
// fast clock (ORVO_INSTALLER_TIME_SCALE=0.01), and runs the tool there,
// isolated in a PID namespace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo_e2e {

// The built tool and the source tree (set by the build).
std::string tool_path();
std::string source_dir();
// The launcher that starts a program with chosen signal dispositions
// (support/with_signals.cpp).
std::string with_signals_path();

struct RunOptions {
  std::string program;  // empty: tool_path()
  std::vector<std::string> args;
  // Variables to set (a value) or remove (nullopt) for the child.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdin_text;
  std::optional<std::string> cwd;
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
  std::optional<std::string> argv0;  // the name the program is started by
  // Run inside a PID namespace of its own (unshare --pid --fork --mount-proc,
  // with --user --map-root-user when not root), so that whatever the program
  // does to "other processes" cannot reach the machine's own.
  bool isolate = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or the negated signal number
  bool timed_out = false;
};

RunResult run_tool(const RunOptions& options);

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvo_e2e_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// File helpers for assertions.
bool exists(const std::string& path);
std::string read_file(const std::string& path);
// Writes a file, making its missing parent directories.
void write_file(const std::string& path, const std::string& content);
// Names of the entries of a directory, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string& path);

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();
  // Runs the tool with the fixture's root and time scale; extra overrides win.
  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt,
                std::map<std::string, std::optional<std::string>> env = {});

  const std::string& root() const { return root_.path(); }
  std::string lock_path() const { return root_.path() + "/tmp/upgrade_cv.lock"; }
  std::string log_base() const { return root_.path() + "/var/log/orvo_installer_logs"; }
  // The run directories below log_base().
  std::vector<std::string> run_dirs() const { return list_dir(log_base()); }

  TempDir root_;
};

}  // namespace orvo_e2e
