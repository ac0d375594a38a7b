/*
 * Exercises a lock on a machine's folder that one holder can have at a time. A fixture gives each
 * test a folder of its own, and the tests take the lock twice in one process, from a child that is
 * killed, and in a folder that does not exist.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// This file's names stay its own when test files are compiled together.
namespace instance_lock_test {

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that go on side by side out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("kv_instance_lock_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Folder() const { return folder_.string(); }

  std::filesystem::path folder_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeAfterIt) {
  EXPECT_TRUE(platform::InstanceLockFree(Folder()));  // no file yet
  {
    platform::InstanceLock first(Folder());
    ASSERT_TRUE(first.Held());
    EXPECT_FALSE(platform::InstanceLockFree(Folder()));
    platform::InstanceLock second(Folder());
    EXPECT_FALSE(second.Held());
    // Finding the lock taken is an ordinary outcome: it is not held, and the error stays 0.
    EXPECT_EQ(second.Error(), 0);
  }
  EXPECT_TRUE(platform::InstanceLockFree(Folder()));
  platform::InstanceLock again(Folder());
  EXPECT_TRUE(again.Held());
}

TEST_F(InstanceLockTest, AKilledHolderLeavesTheLockFree) {
  // The child's byte tells the parent that the lock has been tried, so the check cannot run too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::InstanceLock lock(Folder());
    char c = lock.Held() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(platform::InstanceLockFree(Folder()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child died by SIGKILL without running the lock's destructor, and waitpid has confirmed its
  // end.
  EXPECT_TRUE(platform::InstanceLockFree(Folder()));
}

TEST_F(InstanceLockTest, AFolderThatCannotHoldTheFileGivesItsError) {
  platform::InstanceLock lock(Folder() + "/missing/deeper");
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(lock.Error(), ENOENT);
}

}  // namespace

}  // namespace instance_lock_test
