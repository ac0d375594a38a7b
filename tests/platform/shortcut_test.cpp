// Shortcut (.LNK) and program group (.GRP) files: written, read back, read by an outside
// reader, and bad files rejected.
#include "platform/shortcut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace shortcut_test {

namespace {

using namespace platform;

// Writes shortcuts and program groups to bytes, parses them back and compares every field the
// samples set, then damages good bytes one place at a time and expects kErrorBadFormat.
// GameShortcut and Accessories supply the samples, so the offsets computed in the rejection tests
// depend on their contents. Put16 and Put32 patch fields low byte first. A damaged group also
// needs a new checksum before parsing, or the checksum alone would explain the rejection. Other
// tests send shortcuts through files on a test machine and through lnkinfo.
Shortcut GameShortcut(bool unicode) {
  Shortcut s;
  s.unicode = unicode;
  s.fileAttributes = 0x20;
  s.writeTime = 0x01BF53EB256D4000ull;
  s.fileSize = 715574;
  s.iconIndex = 2;
  s.showCommand = 3;
  s.hotKey = 0x0644;
  s.idListPath = "D:\\GAMES\\DOOM.EXE";
  s.localBasePath = "D:\\GAMES\\DOOM.EXE";
  s.volumeLabel = "GAMES";
  s.driveSerial = 0x1234ABCD;
  s.description = "Doom \xE9t\xE9";   // ANSI é
  s.relativePath = "..\\GAMES\\DOOM.EXE";
  s.workingDir = "D:\\GAMES";
  s.arguments = "-warp 1 1";
  s.iconLocation = "d:\\games\\doom.ico";
  return s;
}

// Uses EXPECT throughout, so one run lists all differing fields. A field added to Shortcut has to
// be added here as well, or the round trips will not notice its loss.
void ExpectSame(const Shortcut& a, const Shortcut& b) {
  EXPECT_EQ(a.unicode, b.unicode);
  EXPECT_EQ(a.fileAttributes, b.fileAttributes);
  EXPECT_EQ(a.writeTime, b.writeTime);
  EXPECT_EQ(a.fileSize, b.fileSize);
  EXPECT_EQ(a.iconIndex, b.iconIndex);
  EXPECT_EQ(a.showCommand, b.showCommand);
  EXPECT_EQ(a.hotKey, b.hotKey);
  EXPECT_EQ(a.idListPath, b.idListPath);
  EXPECT_EQ(a.localBasePath, b.localBasePath);
  EXPECT_EQ(a.volumeLabel, b.volumeLabel);
  EXPECT_EQ(a.driveSerial, b.driveSerial);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.relativePath, b.relativePath);
  EXPECT_EQ(a.workingDir, b.workingDir);
  EXPECT_EQ(a.arguments, b.arguments);
  EXPECT_EQ(a.iconLocation, b.iconLocation);
}

TEST(Shortcut, WrittenShortcutsReadBackTheSame) {
  // These three samples leave out whole parts of the file, so the parser must cope with a missing
  // id list, missing link info or both.
  Shortcut bare;
  bare.workingDir = "C:\\";
  Shortcut pathOnly;
  pathOnly.localBasePath = "C:\\COMMAND.COM";
  Shortcut folder;
  // The closing backslash is part of the path and has to survive the round trip.
  folder.idListPath = "C:\\WINDOWS\\";
  const std::vector<std::pair<const char*, Shortcut>> cases = {
      {"unicode strings", GameShortcut(true)},
      {"ANSI strings", GameShortcut(false)},
      {"no id list, no link info", bare},
      {"link info only", pathOnly},
      {"a folder target", folder},
  };
  for (const auto& [what, shortcut] : cases) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(FormatShortcut(shortcut, bytes), 0u);
    // A new object for each case, so a field the parser fails to fill cannot keep a value from the
    // case before.
    Shortcut back;
    ASSERT_EQ(ParseShortcut(bytes.data(), bytes.size(), back), 0u);
    ExpectSame(back, shortcut);
  }
}

// Where the bytes lie that the drive-letter rewrite of shortcuts relies on.
TEST(Shortcut, TheDriveItemLetterAndTheLabelMarkerLieWhereTheRewriteLooks) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(FormatShortcut(GameShortcut(true), bytes), 0u);
  // The offset is a constant, so a change in the layout of what comes before the drive item fails
  // here before it misleads the rewrite.
  EXPECT_EQ(bytes[kShortcutIdListDriveLetterOffset], 'D');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[kShortcutIdListDriveLetterOffset]), 3),
            "D:\\");
  // The first four bytes are the volume id's label offset, 16, stored low byte first. The label
  // with its zero follows, and the local path starts directly after it, so the drive letter lies
  // at a distance that depends only on the label's length.
  const uint8_t marker[] = {0x10, 0, 0, 0, 'G', 'A', 'M', 'E', 'S', 0, 'D', ':', '\\'};
  auto found = std::search(bytes.begin(), bytes.end(), std::begin(marker), std::end(marker));
  ASSERT_NE(found, bytes.end());
  // It is the last 10 00 00 00 of the file.
  const uint8_t four[] = {0x10, 0, 0, 0};
  // Starting one byte further on keeps the search from finding the marker itself; reaching the end
  // means there is no later match.
  EXPECT_EQ(std::search(found + 1, bytes.end(), std::begin(four), std::end(four)), bytes.end());
}

TEST(Shortcut, AnOutsideReaderShowsWhatWasWritten) {
  // The tool is optional: without it the test is skipped, not failed.
  if (kvtest::Run("command -v lnkinfo >/dev/null") != 0) GTEST_SKIP() << "lnkinfo is not installed";
  kvtest::TempDir dir;
  // Both string forms must give the same printed lines, since the reader decodes either one to the
  // same text.
  for (bool unicode : {true, false}) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(FormatShortcut(GameShortcut(unicode), bytes), 0u);
    kvtest::WriteFileBytes(dir / "doom.lnk", bytes);
    std::string out;
    ASSERT_EQ(kvtest::Run("lnkinfo " + kvtest::Quote(dir / "doom.lnk"), &out), 0) << out;
    // The tabs belong to lnkinfo's print layout and are matched exactly. The serial is printed in
    // lower case, so 0x1234ABCD is looked for as 0x1234abcd.
    for (const char* line : {"Local path\t\t\t: D:\\GAMES\\DOOM.EXE",
                             "Working directory\t\t: D:\\GAMES",
                             "Command line arguments\t\t: -warp 1 1", "Volume label\t\t\t: GAMES",
                             "Drive serial number\t\t: 0x1234abcd", "Volume name\t\t: D:\\",
                             "Name\t\t\t: DOOM.EXE"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(Shortcut, FilesGoThroughTheDriveTable) {
  kvtest::TestMachine m;
  // The folder does not exist yet, and writing a shortcut does not create it; the mkdir that
  // follows is what lets the second attempt succeed.
  ASSERT_EQ(WriteShortcutFile("C:\\WINDOWS\\DESKTOP\\DOOM.LNK", GameShortcut(true)),
            kErrorPathNotFound);
  kvtest::Run("mkdir -p " + kvtest::Quote(m.Host("drive_c/WINDOWS/DESKTOP")));
  // Written in mixed case and read back in upper case, so both names must lead to the same host
  // file.
  ASSERT_EQ(WriteShortcutFile("C:\\windows\\desktop\\Doom.lnk", GameShortcut(true)), 0u);
  Shortcut back;
  ASSERT_EQ(ReadShortcutFile("C:\\WINDOWS\\DESKTOP\\DOOM.LNK", back), 0u);
  ExpectSame(back, GameShortcut(true));
  // The file is found and read, so the error has to come from its contents and not from its path.
  kvtest::WriteFileText(m.Host("drive_c/WINDOWS/DESKTOP/notes.lnk"), "not a shortcut");
  EXPECT_EQ(ReadShortcutFile("C:\\WINDOWS\\DESKTOP\\NOTES.LNK", back), kErrorBadFormat);
}

// Overwrites four bytes in place, low byte first: 0x10000 becomes 00 00 01 00. The vector must
// already reach to at + 4, as nothing grows it.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The two-byte form of Put32, with the same precondition: 0xFFF0 becomes F0 FF.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(Shortcut, EveryFieldThatPointsOutsideItsPartIsRejected) {
  std::vector<uint8_t> good;
  ASSERT_EQ(FormatShortcut(GameShortcut(true), good), 0u);
  const size_t idList = kShortcutHeaderSize;            // its 16-bit size
  // The id list's size does not count its own two bytes, hence the 2 added here.
  const size_t linkInfo = idList + 2 + (good[idList] | good[idList + 1] << 8);
  // The volume id directly follows the link info header, which is 0x1C bytes long.
  const size_t volumeId = linkInfo + 0x1C;
  // Unlike the id list, the link info counts its own size field, so nothing is added. The low 16
  // bits of the size are enough for this small sample.
  const size_t strings = linkInfo + (good[linkInfo] | good[linkInfo + 1] << 8);
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Each edit breaks one rule. For the label, the volume id has 0x10 bytes before its text and
  // "GAMES" takes 5, so a size of 0x15 ends just before the closing zero. The list without its end
  // is shortened by the two bytes of its terminator. The last four bytes of the file are the block
  // that closes it; giving them the size 0x100 claims data beyond the file.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"cut inside the header", [](auto& b) { b.resize(0x40); }},
      {"another header size", [](auto& b) { b[0] = 0x4D; }},
      {"another class id", [](auto& b) { b[4] ^= 1; }},
      {"id list past the end", [&](auto& b) { Put16(b, idList, 0xFFF0); }},
      {"id list item of size 1", [&](auto& b) { Put16(b, idList + 2, 1); }},
      {"id list item past the list", [&](auto& b) { Put16(b, idList + 2, 0x400); }},
      {"id list without its end", [&](auto& b) { Put16(b, idList, good[idList] - 2); }},
      {"link info past the end", [&](auto& b) { Put32(b, linkInfo, 0x10000); }},
      {"link info header size 20h", [&](auto& b) { Put32(b, linkInfo + 4, 0x20); }},
      {"volume id past the link info", [&](auto& b) { Put32(b, linkInfo + 0x0C, 0x400); }},
      {"volume id size past the link info", [&](auto& b) { Put32(b, volumeId, 0x400); }},
      {"label without its zero", [&](auto& b) { Put32(b, volumeId, 0x15); }},
      {"local path past the link info", [&](auto& b) { Put32(b, linkInfo + 0x10, 0x400); }},
      {"string past the end", [&](auto& b) { Put16(b, strings, 0x7000); }},
      {"extra block past the end", [](auto& b) { Put32(b, b.size() - 4, 0x100); }},
  };
  for (const auto& [what, edit] : cases) {
    // Starts again from the good bytes, so no damage carries over from one case to the next.
    std::vector<uint8_t> bytes = good;
    edit(bytes);
    Shortcut out;
    EXPECT_EQ(ParseShortcut(bytes.data(), bytes.size(), out), kErrorBadFormat) << what;
  }
  // A file cut anywhere is read or rejected, never read beyond.
  for (size_t size = 0; size < good.size(); ++size) {
    // The copy is exactly as long as the cut, so a read beyond it would leave the vector's own
    // elements instead of landing in the rest of the good file.
    std::vector<uint8_t> cut(good.begin(), good.begin() + size);
    Shortcut out;
    const uint32_t result = ParseShortcut(cut.data(), cut.size(), out);
    EXPECT_TRUE(result == 0 || result == kErrorBadFormat) << size;
  }
}

// ---- Program groups ------------------------------------------------------------------------

ProgramGroup Accessories() {
  // The two items complement each other: one has a working folder, a hot key and a position, the
  // other an icon index and the minimized state. What one sets the other mostly leaves at its
  // default, so a value stored with the wrong item shows up. The negative numbers check that signs
  // survive the 16-bit file fields.
  ProgramGroup g;
  g.name = "Accessories";
  g.showCommand = 2;
  g.normal[0] = 10;
  g.normal[2] = 400;
  g.normal[3] = -3;
  g.minimized[1] = 7;
  ProgramGroupItem write;
  write.name = "Write";
  write.command = "D:\\WINDOWS\\WRITE.EXE";
  write.iconPath = "D:\\WINDOWS\\WRITE.EXE";
  write.x = 40;
  write.y = -5;
  write.workingDir = "D:\\DOCS";
  write.hotKey = 0x0357;
  ProgramGroupItem notepad;
  notepad.name = "Notepad";
  notepad.command = "NOTEPAD.EXE d:\\readme.txt";
  notepad.iconIndex = 1;
  notepad.minimized = true;
  g.items = {write, notepad};
  return g;
}

// Adds the bytes as little-endian words modulo 65536, with an odd last byte counted as a word
// whose high byte is zero. It is written apart from ProgramGroupChecksum so that the tests do not
// check that function against itself.
uint16_t WordSum(const std::vector<uint8_t>& b) {
  uint16_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    sum = static_cast<uint16_t>(sum + (b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
  return sum;
}

TEST(ProgramGroup, WrittenGroupsReadBackTheSameAndTheirWordsAddUpToZero) {
  ProgramGroup empty;
  empty.name = "Empty";
  // The empty group checks that a file with no items at all still parses and still sums to zero.
  for (const ProgramGroup& group : {Accessories(), empty}) {
    SCOPED_TRACE(group.name);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(FormatProgramGroup(group, bytes), 0u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PMCC");
    EXPECT_EQ(WordSum(bytes), 0);
    ProgramGroup back;
    ASSERT_EQ(ParseProgramGroup(bytes.data(), bytes.size(), back), 0u);
    EXPECT_EQ(back.name, group.name);
    EXPECT_EQ(back.showCommand, group.showCommand);
    EXPECT_EQ(std::memcmp(back.normal, group.normal, sizeof group.normal), 0);
    EXPECT_EQ(std::memcmp(back.minimized, group.minimized, sizeof group.minimized), 0);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(back.items.size(), group.items.size());
    for (size_t i = 0; i < group.items.size(); ++i) {
      const ProgramGroupItem& a = back.items[i];
      const ProgramGroupItem& b = group.items[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.command, b.command);
      EXPECT_EQ(a.iconPath, b.iconPath);
      EXPECT_EQ(a.workingDir, b.workingDir);
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
      EXPECT_EQ(a.iconIndex, b.iconIndex);
      EXPECT_EQ(a.hotKey, b.hotKey);
      EXPECT_EQ(a.minimized, b.minimized);
    }
  }
}

TEST(ProgramGroup, TheChecksumCountsAnOddLastByteAsAWord) {
  std::vector<uint8_t> bytes = {'P', 'M', 'C', 'C', 0, 0, 0x01, 0x02, 0x03};
  const uint16_t checksum = ProgramGroupChecksum(bytes.data(), bytes.size());
  // The words are 0x4D50 for "PM", 0x4343 for "CC", 0 for the checksum field, 0x0201, and 0x0003
  // for the odd byte. They add up to 0x9297, so the checksum is 0x6D69 and both together make
  // 0x10000, which is 0 in 16 bits.
  EXPECT_EQ(checksum, static_cast<uint16_t>(0u - (0x4D50 + 0x4343 + 0x0201 + 0x0003)));
  bytes[4] = static_cast<uint8_t>(checksum);
  bytes[5] = static_cast<uint8_t>(checksum >> 8);
  EXPECT_EQ(WordSum(bytes), 0);
}

TEST(ProgramGroup, BadGroupsAreRejected) {
  std::vector<uint8_t> good;
  ASSERT_EQ(FormatProgramGroup(Accessories(), good), 0u);
  // The word at 6 is the size of the group part, and the tags start right behind it, so this is
  // also the offset of the first tag.
  const size_t groupSize = good[6] | good[7] << 8;
  // The item slots start at 0x22; each holds the offset of an item from the start of the file.
  const size_t firstItem = good[0x22] | good[0x23] << 8;
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Several values sit right at a limit: an item 4 bytes before the end starts inside but does not
  // fit, and a name at groupSize is the first byte outside. The unterminated name points at the
  // last byte, which is made non-zero. A tag's size at +4 counts its 6-byte header, so 5 is too
  // small. The first tag is 10 bytes long, so groupSize + 10 + 2 is the item number of the second,
  // and item 9 does not exist in a group of two.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"another signature", [](auto& b) { b[3] = 'D'; }},
      {"a wrong checksum", [](auto& b) { b[4] ^= 1; }},
      {"group part past the end", [&](auto& b) { Put16(b, 6, static_cast<uint16_t>(b.size() + 1)); }},
      {"slots past the group part", [&](auto& b) { Put16(b, 0x20, 0x7000); }},
      {"item past the group part", [&](auto& b) { Put16(b, 0x22, static_cast<uint16_t>(groupSize - 4)); }},
      {"name past the group part", [&](auto& b) { Put16(b, firstItem + 0x12, static_cast<uint16_t>(groupSize)); }},
      {"icon data past the group part", [&](auto& b) { Put16(b, firstItem + 0x06, 0xF000); }},
      {"unterminated group name", [&](auto& b) { Put16(b, 0x16, static_cast<uint16_t>(groupSize - 1)); b[groupSize - 1] = 'x'; }},
      {"tag shorter than its header", [&](auto& b) { Put16(b, groupSize + 4, 5); }},
      {"tag past the end", [&](auto& b) { Put16(b, groupSize + 4, 0x7000); }},
      {"tag of no item", [&](auto& b) { Put16(b, groupSize + 10 + 2, 9); }},
  };
  for (const auto& [what, edit] : cases) {
    std::vector<uint8_t> bytes = good;
    edit(bytes);
    // The checksum case must keep its damage, so it alone is left as edited.
    if (std::string(what) != "a wrong checksum")
      Put16(bytes, 4, ProgramGroupChecksum(bytes.data(), bytes.size()));
    ProgramGroup out;
    EXPECT_EQ(ParseProgramGroup(bytes.data(), bytes.size(), out), kErrorBadFormat) << what;
  }
}

}  // namespace

}  // namespace shortcut_test
