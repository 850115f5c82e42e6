#include "orvo_installer/utils/core/fileio.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

using namespace orvo_installer::utils::core;

TEST(FileIo, ErrorTextNamesTheNumberTheReasonAndThePath) {
  EXPECT_EQ(os_error_text(ENOENT, "/no/such"), "[Errno 2] No such file or directory: '/no/such'");
  EXPECT_EQ(os_error_text(EACCES, "x y"), "[Errno 13] Permission denied: 'x y'");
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
