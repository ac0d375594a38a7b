// One writer per disk image: the locks an opening takes, what another process is told, and
// how the openings of one process share one lock.
#include "platform/disk_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/disk_backend.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace disk_lock_test {

namespace {

using platform::DiskBackend;

constexpr uint64_t kImageSectors = 64;

std::unique_ptr<DiskBackend> Open(const std::string& path, bool write, std::string* error = nullptr) {
  std::string message;
  auto backend = platform::OpenImageFile(path, !write, message);
  if (error != nullptr) *error = message;
  return backend;
}

// A process of its own that holds the image open until the object goes.
class Holder {
 public:
  Holder(const std::string& path, bool writer) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      auto backend = Open(path, writer);
      const char ok = backend ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      char byte = 0;
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~Holder() { End(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void End() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The exit status of `body` run in a forked child.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ImageLocks : public ::testing::Test {
 protected:
  void SetUp() override { kvtest::MakeSparseImage(image_, kImageSectors); }
  kvtest::TempDir dir_;
  const std::string image_ = dir_ / "disk.img";
};

TEST_F(ImageLocks, AnotherProcessIsKeptOutWhileAWriterHoldsTheImageAndToldWho) {
  Holder holder(image_, true);
  ASSERT_TRUE(holder.held());
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "writer" : "reader");
    std::string error;
    EXPECT_EQ(Open(image_, write, &error), nullptr);
    EXPECT_NE(error.find("disk image '" + image_ + "' is in use by another program"),
              std::string::npos) << error;
    EXPECT_NE(error.find("process " + std::to_string(holder.pid()) + " "), std::string::npos)
        << error;
    EXPECT_NE(error.find("holds it for writing"), std::string::npos) << error;
  }
  holder.End();
  EXPECT_NE(Open(image_, true), nullptr) << "the lock goes with the holder";
}

// A holder that lets go between the refusal and the look at the lock table: the opening gets
// the image, or is told who holds it then; never a refusal that names no one.
TEST_F(ImageLocks, AHolderThatLetsGoMeanwhileLeavesNoNamelessRefusal) {
  constexpr int kOpenings = 300;
  constexpr useconds_t kHoldMicroseconds = 1000;
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    const int fd = open(image_.c_str(), O_RDONLY);
    char byte = 0;
    while (read(stop[0], &byte, 1) < 0) {
      flock(fd, LOCK_EX);
      usleep(kHoldMicroseconds);
      flock(fd, LOCK_UN);
      usleep(kHoldMicroseconds);
    }
    _exit(0);
  }
  close(stop[0]);
  int opened = 0, named = 0;
  for (int i = 0; i < kOpenings; ++i) {
    std::string error;
    if (Open(image_, true, &error) != nullptr) {
      ++opened;
      continue;
    }
    EXPECT_NE(error.find("process " + std::to_string(holder) + " "), std::string::npos) << error;
    ++named;
  }
  close(stop[1]);
  waitpid(holder, nullptr, 0);
  EXPECT_GT(opened, 0);
  EXPECT_GT(named, 0);
}

TEST_F(ImageLocks, ReadersShareTheImageAndKeepAWriterOut) {
  Holder holder(image_, false);
  ASSERT_TRUE(holder.held());
  EXPECT_NE(Open(image_, false), nullptr);
  std::string error;
  EXPECT_EQ(Open(image_, true, &error), nullptr);
  EXPECT_NE(error.find("holds it for reading"), std::string::npos) << error;
}

TEST_F(ImageLocks, TheOpeningsOfOneProcessShareOneLockUntilTheLastCloses) {
  auto reader = Open(image_, false);
  auto writer = Open(image_, true);   // joins the reader: the lock becomes exclusive
  auto second = Open(image_, true);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(second, nullptr);
  // A fork would share this process's openings: the outside program is another process.
  const auto otherProcessReads = [&] {
    return kvtest::Run("flock --nonblock --shared " + kvtest::Quote(image_) + " true");
  };
  EXPECT_NE(otherProcessReads(), 0);
  writer.reset();
  reader.reset();
  EXPECT_NE(otherProcessReads(), 0) << "one opening is left";
  second.reset();
  EXPECT_EQ(otherProcessReads(), 0);
}

TEST_F(ImageLocks, AChildMadeByForkSharesItsParentsLock) {
  auto writer = Open(image_, true);
  ASSERT_NE(writer, nullptr);
  // As the boot after a restart does: the child opens the disks its parent held.
  EXPECT_EQ(InChild([&] { return Open(image_, true) != nullptr ? 0 : 1; }), 0);
}

TEST(ProcLocks, LinesGiveTheKindModeHolderAndFile) {
  const std::string text =
      "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5382312 0 EOF\n"
      "2: POSIX  ADVISORY  READ 77 08:11:42 0 EOF\n"
      "3: OFDLCK ADVISORY  WRITE -1 103:0a:9 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 999 fe:01:5382312 0 EOF\n"
      "4: FLOCK  ADVISORY  READ 55 not-a-file 0 EOF\n"
      "5: FLOCK\n";
  const std::vector<platform::FileLockEntry> entries = platform::ParseProcLocks(text);
  ASSERT_EQ(entries.size(), 3u);
  struct Expected {
    bool flock, exclusive;
    pid_t pid;
    unsigned major, minor;
    unsigned long long inode;
  };
  const Expected expected[] = {{true, true, 1234, 0xfe, 1, 5382312},
                               {false, false, 77, 8, 0x11, 42},
                               {false, true, -1, 0x103, 0xa, 9}};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].flock, expected[i].flock);
    EXPECT_EQ(entries[i].exclusive, expected[i].exclusive);
    EXPECT_EQ(entries[i].pid, expected[i].pid);
    EXPECT_EQ(entries[i].major, expected[i].major);
    EXPECT_EQ(entries[i].minor, expected[i].minor);
    EXPECT_EQ(entries[i].inode, expected[i].inode);
  }
}

TEST(ProcLocks, TheParentAndItsParentsAreAncestorsAChildIsNot) {
  EXPECT_TRUE(platform::IsAncestorProcess(getppid()));
  EXPECT_FALSE(platform::IsAncestorProcess(getpid()));
  EXPECT_FALSE(platform::IsAncestorProcess(0));
  const pid_t me = getpid();
  EXPECT_EQ(InChild([me] { return platform::IsAncestorProcess(me) ? 0 : 1; }), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(platform::IsAncestorProcess(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace

}  // namespace disk_lock_test
