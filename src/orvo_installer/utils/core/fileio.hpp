// Whole-file reads and writes, directory creation, the directory for
// temporary files and the text of a failed file operation, shared by every
// module that handles files itself (logs, the lock, the exported documents,
// the per-device configuration files, the console, the bundle extraction).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::core {

// The description of a failed operation on a path, in the form the tool's
// messages use: "[Errno 2] No such file or directory: '<path>'"; without a
// path, "[Errno 2] No such file or directory".
std::string os_error_text(int err, std::string_view path);
std::string os_error_text(int err);

// Opens each of standard input, output and error that is closed on /dev/null
// (input read-only, output and error write-only), so that no file opened
// later takes descriptor 0, 1 or 2 and receives what is printed.  Called
// first thing at start, before any other file is opened.
void open_closed_standard_descriptors();

// When the working directory no longer exists (it was deleted under the
// caller), changes it to "/"; true when it did.  An existing working
// directory is kept, whatever else getcwd() might say of it.
bool leave_lost_working_directory();

// The system's directory for temporary files, found as Python's
// tempfile.gettempdir() finds it: the first of $TMPDIR, $TEMP and $TMP that
// is set, not empty and names a directory a file can be made in (a file is
// made there and removed again), else the first such of /tmp, /var/tmp and
// /usr/tmp (below the host root), else the working directory.  A relative
// candidate is made absolute.  None usable: std::runtime_error ("[Errno 2]
// No usable temporary directory found in [...]").  The file made to test a
// directory is one of the run's scratch files (process.hpp), so an interrupt
// never leaves it behind; after_test_file_made, when given, is called with
// its path while it exists (for tests).
std::string temporary_directory(const std::function<void(const std::string&)>& after_test_file_made = {});

// Writes all of text to fd, going on after interrupted and partial writes;
// false, with errno set, when a write fails.
bool write_all(int fd, std::string_view text);

// os.makedirs(path, exist_ok=True): the missing parents first, then path;
// an existing directory is no error.  On failure: the error number and the
// directory that could not be made.
struct MakeDirsError {
  int err;
  std::string path;
};
std::optional<MakeDirsError> make_dirs(const std::string& path);

// The whole content of a file, opened close-on-exec; nullopt, with errno set,
// when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace orvo_installer::utils::core
