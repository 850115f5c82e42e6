#include "orvo_installer/utils/core/fileio.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
