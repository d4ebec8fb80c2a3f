// The single-instance lock against real files and real processes.
#include "desktop_app/instance_lock.h"
#include "support/test_support.h"
#include "unit/desktop_app/file_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using velmora::desktop::InstanceLock;
using velmora::desktop::lock_file_path;

namespace {

using velmora::desktop::test::file_text;

// Runs `body` in a child process; returns its exit status.
template <class F>
pid_t spawn(F body) {
  // The parent gets the pid at once and must pass it to exit_status. The child leaves through
  // _exit, which skips the parent's exit handlers and the destructors of its copied frames, so it
  // cannot clean up the parent's temporary folder.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InstanceLock, HoldsThePidWithoutLineBreakAndIsGoneAfterRelease) {
  velmora::test::TempDir dir;
  const fs::path path = dir.path() / "velmora.lock";
  InstanceLock lock(path);
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(file_text(path), std::to_string(::getpid()));
  lock.release();
  EXPECT_FALSE(fs::exists(path));
}

TEST(InstanceLock, PathFollowsTheApplicationDataFolder) {
  velmora::test::TempDir dir;
  {
    velmora::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    EXPECT_EQ(lock_file_path(), dir.path() / "Velmora" / "velmora.lock");
    // Asking for the path is expected to create its folder as well.
    EXPECT_TRUE(fs::is_directory(dir.path() / "Velmora"));
  }
  velmora::test::ScopedEnv appdata("APPDATA", nullptr);
  velmora::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
  EXPECT_EQ(lock_file_path(), dir.path() / "cfg" / "Velmora" / "velmora.lock");
}

TEST(InstanceLock, SecondHolderIsRefusedAndTheFirstKeepsItsLockAndPid) {
  velmora::test::TempDir dir;
  const fs::path path = dir.path() / "velmora.lock";
  InstanceLock first(path);
  ASSERT_TRUE(first.acquire());
  // Another open of the same file, here or in another process, is refused at once.
  InstanceLock second(path);
  EXPECT_FALSE(second.acquire());
  // A failed expectation inside the child would not reach the parent's test result, so the outcome
  // travels as the exit status: 1 if the child got the lock, 0 if it was refused.
  const pid_t child = spawn([&] {
    InstanceLock other(path);
    return other.acquire() ? 1 : 0;
  });
  EXPECT_EQ(exit_status(child), 0);
  // A refused attempt must not have truncated or rewritten the holder's file.
  EXPECT_EQ(file_text(path), std::to_string(::getpid()));
  EXPECT_TRUE(fs::exists(path));
}

TEST(InstanceLock, StaleFileOfAKilledHolderNeverBlocks) {
  velmora::test::TempDir dir;
  const fs::path path = dir.path() / "velmora.lock";
  // The pipe orders the two processes: the read below blocks until the child has tried to take the
  // lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = spawn([&] {
    InstanceLock lock(path);
    const char ok = lock.acquire() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    return 0;
  });
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  InstanceLock lock(path);
  EXPECT_FALSE(lock.acquire());
  ::kill(holder, SIGKILL);
  // kill only sends the signal. Waiting for the child ensures that it has ended and its
  // descriptors are closed before the lock is tried again.
  exit_status(holder);
  ASSERT_TRUE(fs::exists(path));  // left behind
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(file_text(path), std::to_string(::getpid()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceLock, LongerStaleContentIsReplacedWhole) {
  velmora::test::TempDir dir;
  const fs::path path = dir.path() / "velmora.lock";
  // Longer than a pid, so overwriting without truncation would show: pid 4242 would leave
  // "424299999999 left over".
  std::ofstream(path) << "999999999999 left over\n";
  InstanceLock lock(path);
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(file_text(path), std::to_string(::getpid()));
}

TEST(InstanceLock, FileThatCannotBeOpenedGivesFalse) {
  velmora::test::TempDir dir;
  fs::create_directory(dir.path() / "velmora.lock");  // a folder in the way
  InstanceLock lock(dir.path() / "velmora.lock");
  EXPECT_FALSE(lock.acquire());
  EXPECT_FALSE(lock.held());
}

// Many processes start, hold for a moment and end, over and over: at no moment do two run.
TEST(InstanceLock, RacingStartsNeverBothRun) {
  velmora::test::TempDir dir;
  const fs::path path = dir.path() / "velmora.lock";
  const fs::path running = dir.path() / "running";
  std::vector<pid_t> children;
  for (int c = 0; c < 6; ++c) {
    children.push_back(spawn([&] {
      int wins = 0;
      for (int round = 0; round < 300; ++round) {
        InstanceLock lock(path);
        if (!lock.acquire()) continue;
        ++wins;
        // Only the one running instance may create this marker.
        const int fd = ::open(running.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        // The marker already exists, so another process is between its acquire and release. Status
        // 3 reports that overlap; 4 below means this child never got the lock.
        if (fd < 0) return 3;
        ::close(fd);
        ::usleep(200);
        ::unlink(running.c_str());
        // Released after the marker is gone; in the other order the next winner could find the old
        // marker and report a false overlap.
        lock.release();
      }
      return wins > 0 ? 0 : 4;
    }));
  }
  int failures = 0, never_won = 0;
  for (pid_t c : children) {
    const int st = exit_status(c);
    failures += st == 3;
    never_won += st == 4;
  }
  EXPECT_EQ(failures, 0) << "two instances held the lock at once";
  // At least one child must have won, or the run would prove nothing about exclusion.
  EXPECT_LT(never_won, 6);
}

}  // namespace
