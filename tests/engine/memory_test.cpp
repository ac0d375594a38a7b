// The engine's memory layer, its memory figures and the debug log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/memory_status.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace memory_test {

namespace {

constexpr uint32_t kMiB = 1024 * 1024;

TEST(EngineMemory, ZeroSizeGivesOutOfMemoryAndANullPointer) {
  kvtest::DebugCapture log;
  // A non-null start value makes the null check below prove that a refused request writes the
  // caller's pointer; left untouched, it would still read 0x1.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kvGetMemory(0, &p), ERR_NO_MEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(log.text().find("kvGetMemory: size = 0\n"), std::string::npos);
  EXPECT_EQ(kvGetMemory(-5, &p), ERR_NO_MEMORY);
  EXPECT_EQ(p, nullptr);
}

TEST(EngineMemory, ReleaseClearsThePointerAndRefusesForeignPointers) {
  kvtest::DebugCapture log;
  char* block = nullptr;
  ASSERT_EQ(kvGetMemory(100, &block), KV_OK);
  ASSERT_NE(block, nullptr);
  // The block is written over its full length, so one shorter than asked for has a chance to show
  // here or at the release.
  std::memset(block, 0xA5, 100);
  EXPECT_EQ(kvFreeMemory(&block), KV_OK);
  EXPECT_EQ(block, nullptr);

  void* none = nullptr;
  // Emptied first, so the check below covers the release of a null pointer alone, which must
  // succeed without a message.
  log.clear();
  EXPECT_EQ(kvFreeMemory(&none), KV_OK);
  EXPECT_EQ(log.text(), "");

  // A pointer the layer never handed out (here: read-only storage) is logged and left alone.
  static const char kReadOnly[] = "constant";
  // The cast only makes the types fit; the storage must never be written. The call still returns
  // KV_OK, so the logged line and the pointer left as it was, not nulled, are the only signs of a
  // refusal.
  void* foreign = const_cast<char*>(kReadOnly);
  EXPECT_EQ(kvFreeMemory(&foreign), KV_OK);
  EXPECT_EQ(foreign, kReadOnly);
  EXPECT_NE(log.text().find("kvFreeMemory error: Bad pointer: 0x"), std::string::npos);
}

// Zeroed blocks, small (from the heap) and large (mapped): cleared, writable to their last
// byte, released once; a second release of the same address is refused and logged.
TEST(EngineMemory, ZeroedBlocksAreClearAndReleasedLikeAnyOther) {
  kvtest::DebugCapture log;
  // The last size, 3145733 bytes, is no multiple of a page, so its last byte lies in a partly used
  // page.
  for (int32_t size : {100, 64 * 1024, 3 * static_cast<int32_t>(kMiB) + 5}) {
    SCOPED_TRACE(size);
    uint8_t* block = nullptr;
    ASSERT_EQ(kvGetZeroedMemory(size, &block), KV_OK);
    ASSERT_NE(block, nullptr);
    // This has to come before the two writes below, since it expects every byte of the block to be
    // zero.
    EXPECT_EQ(std::count(block, block + size, 0), size);
    block[0] = 1;
    block[size - 1] = 2;
    // The address is copied before the release because the release nulls the caller's pointer, and
    // a second release through that would be the harmless null case.
    void* stale = block;
    EXPECT_EQ(kvFreeMemory(&block), KV_OK);
    EXPECT_EQ(block, nullptr);
    log.clear();
    EXPECT_EQ(kvFreeMemory(&stale), KV_OK);
    EXPECT_NE(log.text().find("kvFreeMemory error: Bad pointer: 0x"), std::string::npos);
  }
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kvGetZeroedMemory(0, &none), ERR_NO_MEMORY);
  EXPECT_EQ(none, nullptr);
}

TEST(EngineMemory, FiguresFollowThePhysicalMemoryRules) {
  struct Case {
    const char* name;
    uint32_t totalPhys, availPhys, availPageFile;
    bool useVirtual;
    uint32_t expectedAvail, expectedOpt;
  };
  // Without the page file, the first figure is total memory less 4 MiB but at least 2 MiB: 8 gives
  // 4, 5 would give 1 and so gives 2, and 3 must not wrap below zero. With it, the larger of total
  // memory and page file counts: 40 over 8, 64 over 40. The second figure is available physical
  // memory less an eighth, whatever the page file: 4096 KiB - 512 KiB = 3584 KiB.
  const Case cases[] = {
      {"8 MB physical", 8 * kMiB, 4 * kMiB, 0, false, 4 * kMiB, 3584 * 1024},
      {"5 MB physical", 5 * kMiB, 1 * kMiB, 0, false, 2 * kMiB, 896 * 1024},
      {"3 MB physical", 3 * kMiB, 1 * kMiB, 0, false, 2 * kMiB, 896 * 1024},
      {"UVM with a larger page file", 8 * kMiB, 0, 40 * kMiB, true, 40 * kMiB, 0},
      {"UVM with more physical memory", 64 * kMiB, 8 * kMiB, 40 * kMiB, true, 64 * kMiB,
       7 * kMiB},
      {"figures near 4 GiB stay in 32 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, false,
       0xFFFFFFFFu - 4 * kMiB, 0xFFFFFFFFu - 0xFFFFFFFFu / 8},
  };
  for (const Case& c : cases) {
    platform::SetMemoryStatusOverride(
        platform::MemoryStatus{c.totalPhys, c.availPhys, c.availPageFile, c.availPageFile});
    // Only the page file bit changes, so the other memory flags keep their values.
    kvMemFlags = c.useVirtual ? (kvMemFlags | MEM_USE_PAGE_FILE) : (kvMemFlags & ~MEM_USE_PAGE_FILE);
    EXPECT_EQ(kvQueryCoreAvail(), c.expectedAvail) << c.name;
    EXPECT_EQ(kvQueryCoreOpt(), c.expectedOpt) << c.name;
    EXPECT_EQ(QueryCorePhys(), c.totalPhys) << c.name;
  }
  // Flag and override outlive the test body. The loop checks with EXPECT, which does not return
  // early, so this reset is reached even after a failure.
  kvMemFlags &= ~MEM_USE_PAGE_FILE;
  platform::SetMemoryStatusOverride(std::nullopt);
}

TEST(DebugLog, LongLinesAreCutNeverOverflowed) {
  kvtest::DebugCapture log;
  std::string longText(5000, 'x');
  int written = DPRINTF("%s", longText.c_str());
  // The result counts the characters kept, not the 5000 asked for; one byte of the line buffer
  // goes to the terminator.
  EXPECT_EQ(written, KV_DEBUG_LINE_SIZE - 1);
  EXPECT_EQ(log.text(), std::string(KV_DEBUG_LINE_SIZE - 1, 'x'));
}

TEST(DebugLog, DbgWithAFileNameWritesTheLogAndEmptiesAnOldOne) {
  kvtest::TempDir dir;
  std::string path = dir / "engine.log";
  kvtest::WriteFileText(path, "old contents that must go\n");
  kvtest::DebugCapture capture;
  {
    kvtest::EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)),
                                 "\"/DBG=" + path + "\"");
    ASSERT_EQ(engine.startResult(), KV_OK);
    EXPECT_STREQ(kvDebugLogPath(), path.c_str());
  }
  // Read only after the inner block has destroyed the engine, because the enStopEngine line
  // expected below is written during the stop.
  std::string text = kvtest::ReadFileText(path);
  EXPECT_EQ(text.find("old contents"), std::string::npos);
  EXPECT_NE(text.find("\nenStartEngine (command line: kvtest \"/DBG="), std::string::npos);
  EXPECT_NE(text.find("\nkvLibOpen complete (kvRet == 0)"), std::string::npos);
  EXPECT_NE(text.find("\nenStartEngine complete (kvRet == 0)"), std::string::npos);
  EXPECT_NE(text.find("\nenStopEngine complete (kvRet == 0)"), std::string::npos);
  EXPECT_EQ(kvDebugLogPath(), nullptr);
  EXPECT_EQ(kvLibFlags & LIB_DEBUG_ECHO, 0u);
}

TEST(DebugLog, DbgWithoutAFileEchoesOnly) {
  // Declared before the engine, so it is destroyed after it and also captures what the engine logs
  // while stopping.
  kvtest::DebugCapture capture;
  kvtest::EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)), "/DBG");
  EXPECT_NE(kvLibFlags & LIB_DEBUG_ECHO, 0u);
  EXPECT_EQ(kvDebugLogPath(), nullptr);
}

TEST(DebugLog, AnUnopenableLogFileIsOnlyANotice) {
  kvtest::DebugCapture capture;
  kvtest::EngineSession engine(kvtest::OneDisk(kvtest::MemoryDisk(16065)),
                               "/DBG=/nonexistent-folder/x/log.txt");
  // The failed open shows only in the missing path and the logged line; the start itself must
  // succeed.
  EXPECT_EQ(engine.startResult(), KV_OK);
  EXPECT_EQ(kvDebugLogPath(), nullptr);
  EXPECT_NE(capture.text().find("\nkvEnableDebugMessages: Error open file "
                                "/nonexistent-folder/x/log.txt"),
            std::string::npos);
}

TEST(DebugLog, DescribesPartitionsByLetterAndLabelOrByStart) {
  KVPARTITION p{};
  p.letter = NO_LETTER;
  p.firstSector = 16065;
  EXPECT_STREQ(kvDescribePartition(&p), "partition at 16065");
  p.letter = 'D';
  std::strcpy(p.label, "DATA");
  EXPECT_STREQ(kvDescribePartition(&p), "D:DATA");
  // The letter is still D, so the expected length is two for "D:" plus the label cut to
  // KV_LABEL_SIZE - 1 characters.
  std::memset(p.label, 'L', sizeof p.label);   // no terminator: still bounded
  EXPECT_EQ(std::strlen(kvDescribePartition(&p)), 2u + KV_LABEL_SIZE - 1);
}

}  // namespace

}  // namespace memory_test
