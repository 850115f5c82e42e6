#include "orvo_installer/utils/core/fileio.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "unit/support/test_env.hpp"

using namespace orvo_installer::utils::core;

TEST(FileIo, ErrorTextNamesTheNumberTheReasonAndThePath) {
  EXPECT_EQ(os_error_text(ENOENT, "/no/such"), "[Errno 2] No such file or directory: '/no/such'");
  EXPECT_EQ(os_error_text(EACCES, "x y"), "[Errno 13] Permission denied: 'x y'");
}

TEST(FileIo, ErrorTextWithoutAPathEndsAtTheReason) {
  EXPECT_EQ(os_error_text(ENOENT), "[Errno 2] No such file or directory");
}

// Closes some of the standard descriptors (0, 1, 2) while the helper runs,
// puts the test's own back, and checks what each one was in between: the
// closed ones on /dev/null, read-only for input and write-only otherwise,
// inheritable; the open ones untouched; and the next file opened above 2.
TEST(FileIo, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  struct stat null_st;
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  const std::vector<std::vector<int>> cases = {{0, 1, 2}, {1}, {0, 2}, {}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    int saved[3];
    struct stat before[3], seen[3];
    int mode[3], cloexec[3];
    for (int fd = 0; fd < 3; ++fd) {
      saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ASSERT_GE(saved[fd], 0);
      ASSERT_EQ(::fstat(fd, &before[fd]), 0);
    }
    for (int fd : closed) ::close(fd);
    open_closed_standard_descriptors();
    for (int fd = 0; fd < 3; ++fd) {
      seen[fd] = {};
      mode[fd] = ::fstat(fd, &seen[fd]) == 0 ? (::fcntl(fd, F_GETFL) & O_ACCMODE) : -1;
      cloexec[fd] = ::fcntl(fd, F_GETFD) & FD_CLOEXEC;
    }
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    EXPECT_GT(next, 2);
    for (int fd = 0; fd < 3; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      const struct stat& want = was_closed ? null_st : before[fd];
      EXPECT_EQ(seen[fd].st_ino, want.st_ino) << fd;
      EXPECT_EQ(seen[fd].st_rdev, want.st_rdev) << fd;
      if (was_closed) {
        EXPECT_EQ(mode[fd], fd == 0 ? O_RDONLY : O_WRONLY) << fd;
        EXPECT_EQ(cloexec[fd], 0) << fd;
      }
    }
  }
}

TEST(FileIo, WriteAllWritesTextLargerThanAPipeBufferWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string text(256 * 1024, 'z');
  std::string got;
  // A reader that takes small pieces: the writer meets partial writes.
  std::thread drain([reader = fds[0], &got] {
    char buf[1000];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], text));
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(FileIo, WriteAllReportsAFailedWriteWithErrno) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(write_all(fd, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
  EXPECT_TRUE(write_all(fd, ""));  // nothing to write is no write at all
}

TEST(FileIo, ReadWholeFileGivesEveryByteOrTheReasonItCouldNot) {
  char tmpl[] = "/tmp/orvo_fileio_XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string content(100000, 'a');
  content += std::string("\0\xff\n", 3);
  ASSERT_TRUE(write_all(fd, content));
  ::close(fd);
  EXPECT_EQ(read_whole_file(tmpl), content);
  ::unlink(tmpl);

  errno = 0;
  EXPECT_EQ(read_whole_file(tmpl), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(read_whole_file("/"), std::nullopt);  // a directory opens but does not read
  EXPECT_EQ(errno, EISDIR);
}

TEST(FileIo, MakeDirsMakesTheMissingParentsAndNamesTheOneThatFailed) {
  char tmpl[] = "/tmp/orvo_dirs_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  EXPECT_EQ(make_dirs(root + "/a/b/c"), std::nullopt);
  struct stat st;
  EXPECT_EQ(::stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(make_dirs(root + "/a/b/c"), std::nullopt);  // already there
  EXPECT_EQ(make_dirs(root + "/a/b/"), std::nullopt);   // a trailing slash

  const int fd = ::open((root + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case { std::string path; int err; std::string failed; };
  const Case cases[] = {
      {root + "/file", EEXIST, root + "/file"},          // a file stands at the path
      {root + "/file/x", ENOTDIR, root + "/file/x"},     // a file stands as the parent
      {root + "/file/x/y", ENOTDIR, root + "/file/x"},   // the deepest directory that could not be made
  };
  for (const auto& c : cases) {
    auto failure = make_dirs(c.path);
    ASSERT_TRUE(failure.has_value()) << c.path;
    EXPECT_EQ(failure->err, c.err) << c.path;
    EXPECT_EQ(failure->path, c.failed) << c.path;
  }
  std::filesystem::remove_all(root);
}

// A working directory that was deleted is left for "/"; one that exists is
// kept.
TEST(FileIo, OnlyALostWorkingDirectoryIsLeftForTheRoot) {
  const auto old_cwd = std::filesystem::current_path();
  const auto base = std::filesystem::temp_directory_path() / ("orvo_fileio_cwd_" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "gone");

  std::filesystem::current_path(base);
  const bool left_existing = leave_lost_working_directory();
  const auto after_existing = std::filesystem::current_path();

  std::filesystem::current_path(base / "gone");
  std::filesystem::remove(base / "gone");
  const bool left_lost = leave_lost_working_directory();
  char buffer[4096];
  const char* after_lost = ::getcwd(buffer, sizeof buffer);

  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(base);
  EXPECT_FALSE(left_existing);
  EXPECT_EQ(after_existing, base);
  EXPECT_TRUE(left_lost);
  ASSERT_NE(after_lost, nullptr);
  EXPECT_STREQ(after_lost, "/");
}

// The directory for temporary files: the first usable of $TMPDIR, $TEMP and
// $TMP, then of /tmp, /var/tmp and /usr/tmp below the host root, then the
// working directory.  "@" stands for the test's base directory; the host
// root is @/root, the working directory @/work (with "rel" in it).  Making
// sure a candidate is usable leaves nothing in it.
TEST(FileIo, TemporaryDirectoryIsTheFirstUsableCandidate) {
  struct Case {
    const char* title;
    std::optional<std::string> tmpdir, temp, tmp;
    std::vector<std::string> root_dirs;  // made below the root ("tmp" is a file when written "tmp=file")
    std::string chosen;                  // or the error text
  };
  const Case cases[] = {
      {"TMPDIR usable", "@/a", "@/b", "@/c", {"tmp"}, "@/a"},
      {"TMPDIR empty: TEMP", "", "@/b", "@/c", {"tmp"}, "@/b"},
      {"TMPDIR missing, TEMP a file: TMP", "@/missing", "@/file", "@/c", {"tmp"}, "@/c"},
      {"TMPDIR below a file", "@/file/sub", std::nullopt, std::nullopt, {"tmp"}, "@/root/tmp"},
      {"none set: the host's /tmp", std::nullopt, std::nullopt, std::nullopt, {"tmp", "var/tmp"}, "@/root/tmp"},
      {"/tmp missing: /var/tmp", "", "", "", {"var/tmp", "usr/tmp"}, "@/root/var/tmp"},
      {"/tmp a file, /var/tmp missing: /usr/tmp", std::nullopt, std::nullopt, std::nullopt, {"tmp=file", "usr/tmp"},
       "@/root/usr/tmp"},
      {"nothing usable: the working directory", "@/missing", std::nullopt, std::nullopt, {}, "@/work"},
      {"relative, made absolute and normal", "rel/../rel/", std::nullopt, std::nullopt, {"tmp"}, "@/work/rel"},
  };
  const auto base = std::filesystem::temp_directory_path() / ("orvo_fileio_tmp_" + std::to_string(::getpid()));
  const auto old_cwd = std::filesystem::current_path();
  auto expand = [&](std::string text) {
    if (!text.empty() && text[0] == '@') text = base.string() + text.substr(1);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove_all(base);
    for (const char* dir : {"a", "b", "c", "root", "work/rel"}) std::filesystem::create_directories(base / dir);
    { std::ofstream(base / "file") << "x"; }
    for (const std::string& d : c.root_dirs) {
      if (d.ends_with("=file")) {
        std::ofstream(base / "root" / d.substr(0, d.size() - 5)) << "x";
      } else {
        std::filesystem::create_directories(base / "root" / d);
      }
    }
    std::optional<std::string> values[3] = {c.tmpdir, c.temp, c.tmp};
    for (auto& v : values) {
      if (v) v = expand(*v);
    }
    orvo_test::EnvVar tmpdir("TMPDIR", values[0]), temp("TEMP", values[1]), tmp("TMP", values[2]);
    orvo_test::EnvVar root("ORVO_INSTALLER_ROOT", (base / "root").string());
    std::filesystem::current_path(base / "work");
    std::string chosen;
    try {
      chosen = temporary_directory();
    } catch (const std::exception& e) {
      chosen = e.what();
    }
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(chosen, expand(c.chosen));
    if (std::filesystem::is_directory(chosen)) {
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(chosen)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, c.chosen == "@/work" ? std::vector<std::string>{"rel"} : std::vector<std::string>{});
    }
  }
  std::filesystem::remove_all(base);
}

// With the working directory lost as well, nothing is usable: the error
// names every candidate in order.
TEST(FileIo, TemporaryDirectoryWithNoUsableCandidateIsAnError) {
  const auto old_cwd = std::filesystem::current_path();
  const auto base = std::filesystem::temp_directory_path() / ("orvo_fileio_notmp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "gone");
  orvo_test::EnvVar tmpdir("TMPDIR", (base / "missing").string()), temp("TEMP", ""), tmp("TMP", std::nullopt);
  orvo_test::EnvVar root("ORVO_INSTALLER_ROOT", (base / "root").string());
  std::filesystem::current_path(base / "gone");
  std::filesystem::remove(base / "gone");
  std::string error;
  try {
    error = "chosen: " + temporary_directory();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  std::filesystem::current_path(old_cwd);
  const std::string b = base.string();
  EXPECT_EQ(error, "[Errno 2] No usable temporary directory found in ['" + b + "/missing', '" + b + "/root/tmp', '" +
                       b + "/root/var/tmp', '" + b + "/root/usr/tmp', '.']");
  std::filesystem::remove_all(base);
}

// An interrupt that comes while the file made to test a directory exists
// removes it with the run's other scratch files: the directory is left as
// it was, and the run ends with status 1.
TEST(FileIoDeathTest, AnInterruptDuringTheTemporaryDirectoryTestLeavesNoFile) {
  orvo_test::ScratchDir dir("orvo_fileio_tmp_interrupt");
  orvo_test::EnvVar tmpdir("TMPDIR", dir.path().string());
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_DFL);
        install_interrupt_handling({});
        temporary_directory([&](const std::string& path) {
          if (!std::filesystem::exists(path)) std::_Exit(2);
          ::kill(::getpid(), SIGTERM);
          // The interrupt ends the process from its own thread.
          for (;;) ::pause();
        });
        std::_Exit(3);  // the test file was never made
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
