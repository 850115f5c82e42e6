// Child processes: the one place that starts them, reads their output, ends
// their process groups and reaps them, and the registry an interrupt uses to
// end them all.
//
// A Child runs an argument vector (the command runner gives it
// "/bin/sh -c <line>") as the leader of a process group of its own, or of a
// session of its own, with an empty signal mask and default dispositions
// (but for SIGINT and SIGQUIT when they were ignored at the tool's start:
// those stay ignored).  It starts in the tool's working directory, or in "/"
// when that directory was removed meanwhile (the tool then moves there for
// the rest of the run).
// Its standard output and standard error are pipes (or one pipe for both)
// that are read together, so that neither can fill up and block the child.
// Its destructor makes sure the group is gone and the leader reaped, whatever
// path left its owner.
//
// Starting a child and registering its group happen under the registry's
// lock.  A start is refused at once (ECANCELED) once the interrupt was taken:
// the interrupt's own flag (interrupt_requested(), set the moment the signal
// thread has the signal) is asked under that lock right before the spawn, so
// no child starts after that moment, even while the interrupt still waits
// for the lock.  end_all_child_groups() (the interrupt) closes the registry
// under that lock first, and then ends every registered group: SIGTERM, a
// grace, SIGKILL, and a bounded wait until nothing of them is left but their
// unreaped leaders (the leaders belong to their owners, who reap them).
//
// The run's scratch directories and files are registered beside the child
// groups, under the same lock (see ScratchDirectory and ScratchFile below), so
// that an interrupt can remove them once the groups are gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace orvo_installer::utils::core {

// The steps of Child::start() at which ChildOptions::on_start_step is called.
enum class StartStep {
  prepared,  // pipes and spawn attributes made, the registry's lock not yet taken
  locked,    // under the registry's lock, right before the interrupt is asked
};

struct ChildOptions {
  bool new_session = false;   // a session of its own (else a process group of its own)
  bool merge_output = false;  // standard error goes into the standard-output pipe
  bool search_path = false;   // argv[0] is looked up on PATH
  // The grace between SIGTERM and SIGKILL when the destructor has to end a
  // group whose leader was never reaped.
  std::chrono::milliseconds end_grace{0};
  // Called at each step of start(), for tests that need a moment inside it.
  void (*on_start_step)(StartStep) = nullptr;
};

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  enum Stream { OUT = 0, ERR = 1 };
  // Takes each piece of output as it is read.
  using Sink = std::function<void(Stream, const char*, std::size_t)>;
  enum class ReadEnd { streams_closed, deadline, stopped };

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv; 0, or the errno value that kept it from starting (ECANCELED
  // once the run was interrupted).  Call it once.
  int start(const std::vector<std::string>& argv, const ChildOptions& options = {});

  // True while some output pipe has not reached its end.
  bool streams_open() const { return fds_[OUT] >= 0 || fds_[ERR] >= 0; }
  // Waits up to `wait` for output and hands what is there to sink; true when
  // something was read.  Once every stream has ended it only waits.
  bool read_some(std::chrono::milliseconds wait, const Sink& sink);
  // Reads until every stream has ended or the deadline has passed.  With a
  // stop test, that test alone ends the reading before the deadline (it is
  // asked before each read; ended streams then only pause between the
  // asks).  Each wait for output lasts at most `step`.
  ReadEnd read_until(Clock::time_point deadline, const Sink& sink, const std::function<bool()>& stop = {},
                     std::chrono::milliseconds step = std::chrono::seconds(1));

  // True once the leader has ended; reaps it without waiting.
  bool ended();
  // Waits for the leader to end until the deadline; false when time is up.
  bool wait_until(Clock::time_point deadline);
  // The leader's exit status, or its negated signal number; valid once it
  // ended.  lost() is true when the leader could not be waited for at all;
  // its status then is 1, a failure, never 0.
  int status() const { return status_; }
  bool lost() const { return lost_; }
  // True while the group still has a member (an unreaped leader counts).
  bool group_alive() const;

  // SIGTERM to the group; up to `grace` for the leader to end and the group
  // to go; SIGKILL to whatever of the group is left; the leader reaped.
  void end_group(std::chrono::milliseconds grace);
  // SIGKILL to the group at once; the leader reaped.
  void kill_group();

 private:
  void reap_blocking();
  void close_stream(int stream);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
  ChildOptions options_;
};

// The host's process list: the ids of the entries of /proc, in ascending
// order; nullopt when /proc cannot be read.
std::optional<std::vector<pid_t>> list_process_ids();

// What /proc/<pid>/stat says of a process: its state letter ('Z' for a
// zombie) and its process group; nullopt when the process is gone.
struct ProcessStat {
  char state = '?';
  pid_t pgrp = 0;
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Sends `sig` to one process that is not a child of the run (a terminal
// program in the way, say); true when the signal was sent.
bool send_signal(pid_t pid, int sig);

// True when this process ignores `sig` (its disposition is SIG_IGN).
bool signal_ignored(int sig);

// Refuses every later start and ends every registered group: SIGTERM; once
// they are gone, or after `grace`, SIGKILL to what is left; then waits until
// they are gone, for at most `bound`.
void end_all_child_groups(std::chrono::milliseconds grace = std::chrono::milliseconds(300),
                          std::chrono::milliseconds bound = std::chrono::seconds(2));

// --- the directory commands start in -------------------------------------------
//
// While a CommandDirectory lives, every child starts in its directory rather
// than in the tool's working directory.  The directory is held by a
// descriptor taken when the scope begins, so a child starts in that very
// directory even after it was removed (a cleaner emptied the temporary
// directory) or its name was taken by another: it then fails there to make
// its files and writes nothing anywhere else.  One at a time (the bundle's
// extraction has one for its commands); it changes nothing about the tool's
// own working directory.
class CommandDirectory {
 public:
  // Opens path (a directory, never through a symbolic link) and makes it the
  // directory children start in.  Throws std::system_error.
  explicit CommandDirectory(const std::string& path);
  // From then on children start in the tool's working directory again.
  ~CommandDirectory();
  CommandDirectory(const CommandDirectory&) = delete;
  CommandDirectory& operator=(const CommandDirectory&) = delete;

 private:
  int fd_ = -1;
};

// --- scratch directories of the run ------------------------------------------
//
// A private directory the run keeps files in for a while (the sections of a
// bundle, say), which must not outlive the run however it ends.  Making it
// and registering it are one step under the registry's lock; once the
// interrupt was taken, no directory is made any more (ECANCELED).  A directory is removed with everything in it, either by its
// owner (remove(), or the destructor) or by the interrupt
// (remove_scratch()), always under that lock, so never by both
// and never half: whoever comes second finds it gone.  Removal does not
// follow symbolic links: a link inside goes, not what it points to.  The
// owner may make the directory its working directory meanwhile; removing a
// process's working directory is allowed.
class ScratchDirectory {
 public:
  // Makes and registers "<parent>/<prefix>XXXXXX" with mode 0700; a relative
  // parent is made absolute first, so that the path holds whatever the
  // working directory becomes.  Throws std::system_error (ECANCELED once the
  // run was interrupted) or std::filesystem::filesystem_error.
  ScratchDirectory(const std::string& parent, const std::string& prefix);
  // Removes the directory unless that already happened; errors are ignored.
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // The absolute path of the directory.
  const std::string& path() const { return path_; }
  // Removes the directory with everything in it, unless the interrupt
  // already did; the error of the removal, if any.  Later calls do nothing.
  std::error_code remove();

 private:
  std::string path_;
};

// --- scratch files of the run ---------------------------------------------------
//
// A file the run writes whole before it renames it into place (a document
// that must never be seen half written), which must not outlive the run
// either.  Creating it and registering it are one step under the registry's
// lock, as for a scratch directory (ECANCELED once the interrupt was taken).
// It stays registered until it was renamed into place or removed; the
// interrupt (remove_scratch()) removes it meanwhile, whatever its owner is
// doing with it.
class ScratchFile {
 public:
  ScratchFile() = default;
  // Closes the file and removes it unless it was renamed into place.
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Creates and registers the file at path: exclusively, never through a
  // symbolic link, close-on-exec, for writing.  The descriptor, or -1 with
  // errno set (EEXIST when the name is taken).  Call it until it succeeds.
  int create(const std::string& path, mode_t mode);
  int fd() const { return fd_; }
  // Closes the descriptor; false, with errno set, when the close failed.
  bool close();
  // Renames the file (closed first) over target; false, with errno set,
  // when that failed (the file is then removed).
  bool rename_to(const std::string& target);
  // Closes and removes the file, unless that happened already.
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
};

// The interrupt's side, after end_all_child_groups(): closes the registry
// (should it not be closed yet) and removes every registered scratch
// directory and scratch file.
void remove_scratch();

}  // namespace orvo_installer::utils::core
