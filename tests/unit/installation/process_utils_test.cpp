/*
 * Checks the lock file that keeps two instances apart, and the test that tells an image kind by
 * its file name. The lock tests prepare something at the lock path, try to take the lock through
 * the fixture, and compare the exit status, the captured console text and what is left on disk. A
 * refusal ends in an ExitRequest with status 1 and one fixed message, and must leave the file
 * found there untouched. Release needs both the path and the open lock, because it deletes the
 * file only while the path still leads to the one that was locked.
 */
#include "orvo_installer/utils/installation/process_utils.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
namespace inst = orvo_installer::utils::installation;

using orvo_test::slurp;

namespace {

// Members are initialised in the order they are declared, and these depend on it: dir_ needs
// scratch_, path_ needs dir_, and printed_ refers to the text inside console_.
class Lock : public ::testing::Test {
 protected:
  // acquire_lock's exit status, or -1 when it returned a lock.
  int try_acquire(inst::LockFile* out = nullptr) {
    try {
      auto lock = inst::acquire_lock(path_);
      // The lock is moved out so that it outlives this function; otherwise the local object would
      // be destroyed on return.
      if (out) *out = std::move(lock);
      return -1;
    } catch (const core::ExitRequest& e) {
      return e.code;
    }
  }
  // Built from path_ at the time of the call, so a test that changes path_ gets the message for
  // the new path.
  std::string refused() const { return "ERROR: Unable to acquire lock '" + path_ + "' Another instance is running.\n"; }
  orvo_test::ScratchDir scratch_{"orvo_lock"};
  fs::path dir_ = scratch_.path();
  std::string path_ = (dir_ / "upgrade_cv.lock").string();
  orvo_test::ConsoleCapture console_;
  std::string& printed_ = console_.text;
};

TEST_F(Lock, HolderWritesItsPidWithoutLineBreakAndReleaseDeletesTheFile) {
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  EXPECT_EQ(slurp(path_), std::to_string(::getpid()));
  inst::release_lock(path_, lock);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(lock.is_open());
  EXPECT_EQ(printed_, "");
}

TEST_F(Lock, SecondOpenFileIsRefusedAndTheHoldersPidIsKept) {
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  EXPECT_EQ(try_acquire(), 1);  // flock conflicts between open files, also in one process
  EXPECT_EQ(printed_, refused());
  // The pid survives only if the file is not truncated until the lock has been won; emptying it on
  // opening would wipe the holder's entry.
  EXPECT_EQ(slurp(path_), std::to_string(::getpid()));
  inst::release_lock(path_, lock);
}

TEST_F(Lock, LeftOverFileOfADeadInstanceIsTakenOver) {
  // The old text is 22 characters long, longer than any pid, so a pid written over it without
  // truncating would leave a tail behind. That the file exists does not matter, as no process
  // holds a lock on it.
  std::ofstream(path_) << "99999999 stale content";
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  EXPECT_EQ(slurp(path_), std::to_string(::getpid()));
  inst::release_lock(path_, lock);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Lock, SymbolicLinkAtThePathIsNotFollowedAndItsTargetUntouched) {
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, path_);
  EXPECT_EQ(try_acquire(), 1);
  EXPECT_EQ(printed_, refused());
  // Had the link been followed, the pid would have replaced this text.
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(Lock, HardLinkAtThePathIsRefusedAndTheLinkedFileUntouched) {
  const fs::path other = dir_ / "precious";
  std::ofstream(other) << "keep me";
  // A hard link is an ordinary regular file to whoever opens it, so refusing symbolic links does
  // not cover this case.
  fs::create_hard_link(other, path_);
  struct stat before;
  ASSERT_EQ(::stat(other.c_str(), &before), 0);
  EXPECT_EQ(try_acquire(), 1);
  EXPECT_EQ(printed_, refused());
  struct stat after;
  ASSERT_EQ(::stat(other.c_str(), &after), 0);
  EXPECT_EQ(slurp(other), "keep me");
  // The modification time, compared to the nanosecond, also shows a write that put the same
  // content back.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Not locked either: another open file takes the lock on it at once.
  int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(Lock, FileOfAnotherUserIsRefusedAndLeftAsItIs) {
  // The test runs as root, who may write to a file of any owner, so the refusal has to come from a
  // check of the owner and not from file permissions.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::ofstream(path_) << "4242";
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(try_acquire(), 1);
  EXPECT_EQ(printed_, refused());
  EXPECT_EQ(slurp(path_), "4242");
}

TEST_F(Lock, NonRegularFilesAreRefused) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(try_acquire(), 1);  // and does not block on the FIFO
  // The same path is used again for a directory, and the captured text is not cleared in between,
  // so the message is expected twice.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(try_acquire(), 1);
  EXPECT_EQ(printed_, refused() + refused());
}

TEST_F(Lock, MissingDirectoryIsRefused) {
  path_ = (dir_ / "no_such_dir" / "upgrade_cv.lock").string();
  EXPECT_EQ(try_acquire(), 1);
  EXPECT_EQ(printed_, refused());
}

TEST_F(Lock, FileDeletedByOthersIsReportedAfterUnlockAndClose) {
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  // The number is noted now because release_lock closes the file and lock no longer gives access
  // to it.
  int fd = lock.fd();
  fs::remove(path_);
  inst::release_lock(path_, lock);
  // rfind with position 0 tests for a prefix, so further text may follow the path.
  EXPECT_EQ(printed_.rfind("ERROR: Failed to release lock: [Errno 2] No such file or directory: '" + path_ + "'", 0),
            0u)
      << printed_;
  EXPECT_FALSE(lock.is_open());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(Lock, FileReplacedByOthersIsLeftInPlace) {
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  // The path now leads to a different file from the one held open. Deleting by name alone would
  // remove the lock file of another instance.
  fs::remove(path_);
  std::ofstream(path_) << "someone else";
  inst::release_lock(path_, lock);
  EXPECT_EQ(slurp(path_), "someone else");
  EXPECT_EQ(printed_.rfind("ERROR: Failed to release lock: ", 0), 0u);
}

TEST_F(Lock, LockIsTakenAgainAfterRelease) {
  inst::LockFile lock;
  ASSERT_EQ(try_acquire(&lock), -1);
  inst::release_lock(path_, lock);
  inst::LockFile again;
  EXPECT_EQ(try_acquire(&again), -1);
  inst::release_lock(path_, again);
  EXPECT_EQ(printed_, "");
}

TEST(IsPldmImage, LooksAtTheFileNameOnlyInAnyCase) {
  // No dot is needed, so fwpldm counts. A match in a directory name does not, and a path ending in
  // a slash has an empty file name, so /images/dir.pldm/ is false.
  const std::pair<const char*, bool> cases[] = {
      {"/images/fw.pldm", true},          {"/images/FW.PLDM", true},       {"/images/cv3-PlDm-2.bin", true},
      {"fwpldm", true},                   {"/pldm/images/bundle.cvb", false}, {"/images/bundle.cvb", false},
      {"/images/pld.m", false},           {"", false},                     {"/images/dir.pldm/", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(inst::is_pldm_image(path), expected) << path;
}

}  // namespace
