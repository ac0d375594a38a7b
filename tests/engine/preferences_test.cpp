// The preferences store: the track-0 sector found, taken over, read and written; the file
// KVDATA.002 of the machine folder for disks whose track 0 is not ours; failures reported.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvpref.h"
#include "engine/mbr_ondisk.h"
#include "platform/disk_driver.h"
#include "support/engine_fixture.h"
#include "support/test_machine.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace preferences_test {

namespace {

using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::OneDisk;

// Track 0 is sectors 0 to 62. A cylinder is 255 * 63 = 16065 sectors and the test disk four of
// them, 64260 sectors, so track 0 is a small part of each disk.
constexpr uint32_t kTrack = 63;
constexpr uint32_t kCylinder = 255 * kTrack;
constexpr uint32_t kDiskSectors = 4 * kCylinder;
// Lies inside track 0 but after sector 10, where the search begins, so blank sectors can be placed
// in front of it.
constexpr uint32_t kMarkedSector = 40;

using Sector = std::array<uint8_t, 512>;

Sector Filled(uint8_t value) {
  Sector s;
  s.fill(value);
  return s;
}

// Bytes that no rule takes over: no two equal within 20 bytes, no sector number at the ends.
Sector Noise(uint32_t lba) {
  // The factor 131 is odd, so the byte values repeat only after 256 bytes. Noise(0) begins 5, 136,
  // 11, 142. Different sectors start at different values, which lets a comparison notice a sector
  // copied to the wrong place.
  Sector s;
  for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<uint8_t>(j * 131 + lba * 17 + 5);
  return s;
}

// A formatter's fill: the number at both ends, a fixed header, a pattern of `length` bytes.
Sector Formatted(uint32_t number, size_t length, uint32_t trailer) {
  // With `length` 7 the bytes from offset 20 run 0x40 to 0x46 and start again at offset 27.
  // `trailer` is separate from `number` so that a case can make the two ends disagree.
  Sector s{};
  PutLe32(s.data(), number);
  for (size_t j = 4; j < 20; ++j) s[j] = static_cast<uint8_t>(0xA0 + j);
  for (size_t j = 20; j < 508; ++j) s[j] = static_cast<uint8_t>(0x40 + (j - 20) % length);
  PutLe32(s.data() + 508, trailer);
  return s;
}

struct Entry {
  uint8_t type;
  uint32_t start;
  uint32_t count;
};

// Takes at most four entries: a fifth would start at offset 510, on the signature. A default Entry
// leaves its slot zero, which is how a case puts a partition into a later slot. The CHS fields
// stay zero.
Sector Mbr(const std::vector<Entry>& entries) {
  Sector s{};
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = s.data() + MBR_TABLE_OFFSET + i * MBR_ENTRY_SIZE;
    e[4] = entries[i].type;
    PutLe32(e + 8, entries[i].start);
    PutLe32(e + 12, entries[i].count);
  }
  PutLe16(s.data() + MBR_SIGNATURE_OFFSET, MBR_SIGNATURE);
  return s;
}

// The partition takes the rest of the first cylinder, 16065 - 63 = 16002 sectors from sector 63,
// so no part of track 0 belongs to it.
const Sector kOnePartitionMbr = Mbr({{0x06, kTrack, kCylinder - kTrack}});

// The 16 bytes as they lie on disk and in the file: the flag in byte 0, bytes 1 to 3 zero, then
// three little-endian words. Comparing whole arrays also checks the three bytes after the flag.
std::array<uint8_t, 16> RecordBytes(uint8_t initialised, uint32_t options, uint32_t badTests,
                                    uint32_t readOnly) {
  std::array<uint8_t, 16> r{};
  r[0] = initialised;
  PutLe32(r.data() + 4, options);
  PutLe32(r.data() + 8, badTests);
  PutLe32(r.data() + 12, readOnly);
  return r;
}

// Copies the raw memory of the record, so it relies on PREFS_RECORD having the same 16-byte layout
// as RecordBytes.
std::array<uint8_t, 16> RecordOf(const PREFS_RECORD& record) {
  std::array<uint8_t, 16> r{};
  std::memcpy(r.data(), &record, r.size());
  return r;
}

std::array<uint8_t, 16> RecordIn(const Sector& s) {
  std::array<uint8_t, 16> r{};
  std::memcpy(r.data(), s.data() + PREFS_RECORD_OFFSET, r.size());
  return r;
}

// The background is noise, so a write that strays outside the mark or the record changes a byte
// that the comparison with this sector will see.
Sector MarkedWith(size_t markOffset, uint32_t mark, const std::array<uint8_t, 16>& record) {
  Sector s = Noise(kMarkedSector);
  PutLe32(s.data() + markOffset, mark);
  std::memcpy(s.data() + PREFS_RECORD_OFFSET, record.data(), record.size());
  return s;
}

void Put(platform::Disk& disk, uint64_t lba, const Sector& s) {
  uint32_t error = 0;
  // ASSERT in a void helper leaves only the helper. The calling test goes on, although it is
  // marked as failed.
  ASSERT_TRUE(disk.Write(lba, 1, s.data(), error)) << "sector " << lba;
}

Sector Get(platform::Disk& disk, uint64_t lba) {
  Sector s{};
  uint32_t error = 0;
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed read
  // the caller goes on with the sector buffer.
  EXPECT_TRUE(disk.Read(lba, 1, s.data(), error)) << "sector " << lba;
  return s;
}

// A memory disk whose track 0 holds the given sectors (the rest zero).
std::unique_ptr<platform::Disk> TrackDisk(const std::vector<std::pair<uint32_t, Sector>>& track) {
  auto disk = kvtest::MemoryDisk(kDiskSectors);
  for (const auto& [lba, s] : track) Put(*disk, lba, s);
  // The set-up writes must not stay in the logs, since the tests count logged writes and take them
  // for the engine's own.
  disk->ClearLogs();
  return disk;
}

// Sector 0 a table with one partition at 63; the rest of track 0 from `fill`.
std::vector<std::pair<uint32_t, Sector>> Track(const std::function<Sector(uint32_t)>& fill,
                                               const Sector& mbr = kOnePartitionMbr) {
  std::vector<std::pair<uint32_t, Sector>> track{{0, mbr}};
  for (uint32_t lba = 1; lba < kTrack; ++lba) track.emplace_back(lba, fill(lba));
  return track;
}

std::unique_ptr<platform::Disk> ImageDisk(const std::string& path) {
  std::string error;
  auto backend = platform::OpenImageFile(path, false, error);
  EXPECT_NE(backend, nullptr) << error;
  return std::make_unique<platform::Disk>(std::move(backend), platform::DiskGeometry{});
}

// A memory disk that says it is a host block device.
class BlockDeviceStandIn final : public platform::DiskBackend {
 public:
  explicit BlockDeviceStandIn(uint64_t sectors) : memory_(platform::MakeMemoryDisk(sectors)) {}
  uint64_t SectorCount() const override { return memory_->SectorCount(); }
  bool Writable() const override { return true; }
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    return memory_->Read(lba, count, buffer, error);
  }
  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    return memory_->Write(lba, count, buffer, error);
  }
  std::string Describe() const override { return "block device stand-in"; }
  // The only answer that sets this disk apart. Its sectors come from an ordinary memory disk, so a
  // different choice of place must come from here.
  bool IsBlockDevice() const override { return true; }

 private:
  std::unique_ptr<platform::DiskBackend> memory_;
};

// Reads the image with an outside tool, so the bytes are checked without the engine's own disk
// code. xxd breaks long output into lines, and the newlines are removed to leave two digits per
// byte.
std::string Hex(const std::string& image, uint64_t offset, size_t length) {
  std::string out;
  kvtest::Run("xxd -p -s " + std::to_string(offset) + " -l " + std::to_string(length) + " " +
                  kvtest::Quote(image),
              &out);
  std::erase(out, '\n');
  return out;
}

// The place chosen for the record outlives an engine session, so it is forgotten before and after
// each test. Tests that loop over cases must also do this per case, or a case would use the place
// found by the one before.
class Preferences : public ::testing::Test {
 protected:
  void SetUp() override { kvForgetPreferencePlace(); }
  void TearDown() override { kvForgetPreferencePlace(); }

  std::string FilePath() const { return machine_.folder() + "/KVDATA.002"; }
  std::optional<std::vector<uint8_t>> FileBytes() const {
    // No value means there is no file, which is different from an empty one: tests use this to
    // show that the record did not go to the file.
    if (!std::filesystem::exists(FilePath())) return std::nullopt;
    return kvtest::ReadFileBytes(FilePath());
  }
  // remove_all also clears a folder of this name, which some of the failing-write cases create.
  void RemoveFile() const { std::filesystem::remove_all(FilePath()); }

  kvtest::TestMachine machine_;
};

TEST_F(Preferences, AZeroFilledTrackOfAnImageGetsSectorTenTakenOver) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, kDiskSectors);
  const uint64_t sectorTen = 10 * 512;
  {
    EngineSession engine(OneDisk(ImageDisk(image)));
    ASSERT_EQ(engine.startResult(), KV_OK);
    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    EXPECT_EQ(RecordOf(prefs.Record()), RecordBytes(1, 4, 0xFFFFFFFF, 0)) << "a new record";
    // Taking a sector over stores only the mark. The 16 record bytes at offset 408 are still zero
    // here, although the caller already has the defaults; they reach the disk with the first
    // Write.
    EXPECT_EQ(Hex(image, sectorTen + 400, 24), "2896c41700000000" + std::string(32, '0'));
    const auto& writes = engine.driverDisk(0)->WriteLog();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lba, 10u);

    // The place holds for the run: a second read goes straight to sector 10.
    engine.driverDisk(0)->ClearLogs();
    ASSERT_EQ(prefs.Read(), KV_OK);
    const auto& requests = engine.driverDisk(0)->RequestLog();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].lba, 10u);

    // Drive 3 gives the read-only word 1 << 3 = 8. The options go from 4 to 6: ignoring the EA
    // errors adds 2, and allowing 64K clusters leaves the stored word as it is.
    prefs.SetIgnoreOs2EaErrors(true);
    prefs.SetDriveReadOnly(3, true);
    prefs.SetAllow64KClusters(true);
    ASSERT_EQ(prefs.Write(), KV_OK);
    EXPECT_EQ(Hex(image, sectorTen + 400, 24),
              "2896c41700000000"
              "01000000"
              "06000000"
              "ffffffff"
              "08000000");
  }
  // The mark and record fill bytes 400 to 423. This line and the next check the 400 bytes before
  // them and the 88 after, once the session has ended.
  EXPECT_EQ(Hex(image, sectorTen, 400), std::string(800, '0'));
  EXPECT_EQ(Hex(image, sectorTen + 424, 88), std::string(176, '0'));
  EXPECT_FALSE(FileBytes().has_value()) << "the file is not used";

  // The next run finds its mark again.
  kvForgetPreferencePlace();
  // With the place forgotten, this session has to search the track. It must accept the marked
  // sector before treating any of the other blank ones as free, so the write log stays empty.
  EngineSession engine(OneDisk(ImageDisk(image)));
  PREFERENCES again;
  ASSERT_EQ(again.Read(), KV_OK);
  EXPECT_TRUE(again.IgnoreOs2EaErrors());
  EXPECT_TRUE(again.IsDriveReadOnly(3));
  EXPECT_TRUE(engine.driverDisk(0)->WriteLog().empty());
}

TEST_F(Preferences, TrackContentsDecideWhichSectorIsTakenOver) {
  struct Case {
    const char* name;
    std::function<Sector(uint32_t)> fill;
    std::optional<uint32_t> taken;   // none: the file is used
    std::function<void(platform::FaultPlan&)> faults = nullptr;
  };
  // Noise up to `first`, zeros from there on. Since the search starts at sector 10, blankFrom(20)
  // makes it pass ten sectors of noise.
  auto blankFrom = [](uint32_t first) {
    return [first](uint32_t lba) { return lba >= first ? Sector{} : Noise(lba); };
  };
  auto onlyBlank = [](uint32_t blank) {
    return [blank](uint32_t lba) { return lba == blank ? Filled(0x00) : Noise(lba); };
  };
  // The shifts are added to the sector's real number: 0 and 0 make a proper fill, 1 and 1 a fill
  // that agrees with itself but names the next sector. `nextAlike` puts the same fill, correctly
  // numbered, in the following sector.
  auto formattedAt = [](uint32_t at, size_t length, int numberShift, int trailerShift,
                        bool nextAlike) {
    // Captures by value, because the returned function is called after formattedAt has returned
    // and its parameters are gone.
    return [=](uint32_t lba) {
      if (lba == at) return Formatted(lba + numberShift, length, lba + trailerShift);
      if (lba == at + 1 && nextAlike) return Formatted(lba, length, lba);
      return Noise(lba);
    };
  };
  // The two fault cases differ on purpose. An unreadable sector 10 is skipped and 11 is taken, but
  // a sector 10 that reads blank and refuses the mark ends the search, and the file is used even
  // though 11 is blank too.
  const Case cases[] = {
      {"sectors 1-62 filled with one byte value", [](uint32_t) { return Filled(0xF6); }, 10},
      {"blank only below sector 10: the scan wraps to sector 1", [](uint32_t lba) {
         // Sectors 1 to 9 are blank and 10 to 62 are not, so the search runs to the end of the
         // track and then finds sector 1.
         return lba < 10 ? Sector{} : Noise(lba);
       }, 1},
      {"blank only from sector 20", blankFrom(20), 20},
      {"blank only at the last sector of the track", onlyBlank(62), 62},
      {"a numbered fill with a 7-byte pattern", formattedAt(30, 7, 0, 0, true), 30},
      {"a numbered fill with a 20-byte pattern", formattedAt(30, 20, 0, 0, true), 30},
      {"a 21-byte pattern is too long", formattedAt(30, 21, 0, 0, true), std::nullopt},
      {"a fill numbered for another sector", formattedAt(30, 7, 1, 1, true), std::nullopt},
      {"a fill whose trailing number differs", formattedAt(30, 7, 0, 9, true), std::nullopt},
      {"a fill whose next sector differs", formattedAt(30, 7, 0, 0, false), std::nullopt},
      {"nothing blank", Noise, std::nullopt},
      {"a blank sector that cannot be read is passed over", blankFrom(10), 11,
       [](platform::FaultPlan& f) { f.badRead[10] = platform::kErrorReadFault; }},
      {"the first blank sector cannot be written: the file", blankFrom(10), std::nullopt,
       [](platform::FaultPlan& f) { f.badWrite[10] = platform::kErrorWriteFault; }},
  };
  // Each word differs from its default (6 for 4, 5 for 0xFFFFFFFF, 2 for 0), so defaults written
  // by mistake would show.
  const auto record = RecordBytes(1, 6, 0x5, 0x2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvForgetPreferencePlace();
    RemoveFile();
    auto disk = TrackDisk(Track(c.fill));
    std::vector<Sector> before;
    // Starts at sector 0 so that an index into `before` is the sector number. It runs before the
    // faults are set, as Get would fail on a sector marked bad.
    for (uint32_t lba = 0; lba < kTrack; ++lba) before.push_back(Get(*disk, lba));
    if (c.faults) c.faults(disk->Faults());
    disk->ClearLogs();
    EngineSession engine(OneDisk(std::move(disk)));
    ASSERT_EQ(engine.startResult(), KV_OK);
    platform::Disk& d = *engine.driverDisk(0);

    PREFS_RECORD r{};
    // Uses the kv calls directly rather than PREFERENCES, so that the test can fill the record
    // byte for byte.
    ASSERT_EQ(kvReadPrefs("kvtest", &r), KV_OK);
    EXPECT_EQ(RecordOf(r), RecordBytes(1, 4, 0xFFFFFFFF, 0)) << "a new record";
    std::memcpy(&r, record.data(), sizeof r);
    ASSERT_EQ(kvWritePrefs("kvtest", &r), KV_OK);
    // The faults have done their work; the readback below would run into them.
    d.Faults() = {};
    // When `taken` is empty, no sector number equals it, so a single logged write fails the case.
    // Otherwise both the mark and the record must have gone to that one sector.
    for (const auto& w : d.WriteLog())
      EXPECT_EQ(std::optional<uint32_t>(static_cast<uint32_t>(w.lba)), c.taken);
    for (uint32_t lba = 0; lba < kTrack; ++lba) {
      if (c.taken && lba == *c.taken) continue;
      EXPECT_EQ(Get(d, lba), before[lba]) << "sector " << lba << " changed";
    }
    if (c.taken) {
      Sector s = Get(d, *c.taken);
      EXPECT_EQ(GetLe32(s.data() + PREFS_MARK_NEW_OFFSET), PREFS_MARK_NEW);
      EXPECT_EQ(RecordIn(s), record);
      // Starts from the old contents and changes 4 bytes of mark and 16 of record. The other 492
      // bytes, including the four between mark and record, must keep their fill.
      Sector expected = before[*c.taken];
      std::memcpy(expected.data() + PREFS_RECORD_OFFSET, record.data(), record.size());
      PutLe32(expected.data() + PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW);
      EXPECT_EQ(s, expected) << "only the mark and the record are written";
      EXPECT_FALSE(FileBytes().has_value());
    } else {
      // The file is the bare record, 16 bytes with no mark or header.
      EXPECT_EQ(FileBytes(), std::vector<uint8_t>(record.begin(), record.end()));
    }
  }
}

// Both mark positions are accepted, and a sector with the older one keeps it: writing does not
// convert it to the newer form.
TEST_F(Preferences, AnExistingMarkIsReusedAsItIs) {
  struct Case {
    const char* name;
    size_t offset;
    uint32_t mark;
  };
  const Case cases[] = {
      {"the mark at offset 396", PREFS_MARK_OLD_OFFSET, PREFS_MARK_OLD},
      {"the mark at offset 400", PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW},
  };
  // Stored as initialised: options 2 stays (no defaults over it).
  const auto stored = RecordBytes(1, 2, 0x0000F00F, 0x10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvForgetPreferencePlace();
    const Sector marked = MarkedWith(c.offset, c.mark, stored);
    // Blank sectors before it could be taken over; the mark wins.
    EngineSession engine(OneDisk(TrackDisk(Track([&](uint32_t lba) {
      return lba == kMarkedSector ? marked : Sector{};
    }))));
    ASSERT_EQ(engine.startResult(), KV_OK);
    platform::Disk& d = *engine.driverDisk(0);
    // Drops whatever starting the engine has logged, so the counts below belong to the preference
    // calls alone.
    d.ClearLogs();

    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    EXPECT_EQ(RecordOf(prefs.Record()), stored);
    EXPECT_TRUE(prefs.IgnoreOs2EaErrors());
    EXPECT_TRUE(d.WriteLog().empty()) << "reading changes nothing";

    prefs.SetDriveReadOnly(4, false);
    prefs.SetDriveReadOnly(0, true);
    ASSERT_EQ(prefs.Write(), KV_OK);
    // The stored read-only word is 0x10, disk 4. Clearing disk 4 and setting disk 0 leaves 0x01,
    // and that word is the only change expected in the sector, mark included.
    Sector expected = marked;
    PutLe32(expected.data() + PREFS_RECORD_OFFSET + 12, 0x01);
    EXPECT_EQ(Get(d, kMarkedSector), expected);
    // Sector 10 is where a takeover would begin; still blank, it shows that no second place was
    // made.
    EXPECT_EQ(Get(d, 10), Sector{});
    ASSERT_EQ(d.WriteLog().size(), 1u);
    EXPECT_EQ(d.WriteLog()[0].lba, kMarkedSector);
    EXPECT_FALSE(FileBytes().has_value());
  }
}

TEST_F(Preferences, AFirstDiskWhoseTrackZeroIsNotOursUsesTheFile) {
  struct Case {
    const char* name;
    Sector sectorZero;
    bool blockDevice = false;
  };
  // Each case fails for one reason. In the first, both partitions start after track 0, so the 0xEE
  // type decides. In the second, sector 34 lies inside the track and stands in the fourth slot, so
  // all four entries have to be looked at. The last has the table that the other tests accept.
  const Case cases[] = {
      {"a GPT protective entry after the track (hybrid table)",
       Mbr({{0x07, 2048, 4096}, {0xEE, 6144, 1000}})},
      {"a partition in the last entry starts at sector 34",
       Mbr({{0x83, 2048, 4096}, {}, {}, {0x0C, 34, 1000}})},
      {"sector 0 is neither a table nor blank", Noise(0)},
      {"a block device", kOnePartitionMbr, true},
  };
  // Differs from the defaults, so reading the marked sector instead of going to the file would
  // show in the first comparison.
  const auto record = RecordBytes(1, 4, 0xFFFFFFF0, 0x1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvForgetPreferencePlace();
    RemoveFile();
    std::unique_ptr<platform::Disk> disk;
    if (c.blockDevice) {
      disk = std::make_unique<platform::Disk>(std::make_unique<BlockDeviceStandIn>(kDiskSectors),
                                              platform::DiskGeometry{});
    } else {
      disk = kvtest::MemoryDisk(kDiskSectors);
    }
    // A marked sector as well: it is not ours to use on such a disk either.
    Put(*disk, 0, c.sectorZero);
    Put(*disk, kMarkedSector, MarkedWith(PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW, record));
    disk->ClearLogs();
    EngineSession engine(OneDisk(std::move(disk)));
    platform::Disk& d = *engine.driverDisk(0);
    d.ClearLogs();

    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    EXPECT_EQ(RecordOf(prefs.Record()), RecordBytes(1, 4, 0xFFFFFFFF, 0)) << "no file yet";
    // Clearing disk 0 turns 0xFFFFFFFF into 0xFFFFFFFE, stored as FE FF FF FF. Disk 7 sets 1 << 7
    // = 0x80 in the read-only word.
    prefs.SetCheckBadSectors(0, false);
    prefs.SetDriveReadOnly(7, true);
    ASSERT_EQ(prefs.Write(), KV_OK);
    EXPECT_TRUE(d.WriteLog().empty());
    EXPECT_EQ(FileBytes(), std::vector<uint8_t>(
                               {1, 0, 0, 0, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}));
  }
}

TEST_F(Preferences, AGptImageKeepsItsTrackZeroUntouched) {
  kvtest::TempDir dir;
  const std::string image = dir / "gpt.img";
  kvtest::MakeSparseImage(image, kDiskSectors);
  std::string out;
  // A real table from sfdisk. The GPT's entry array covers sector 10, and with a single partition
  // that sector is all zeros, so it would pass for blank if the search were made.
  ASSERT_EQ(kvtest::Run("printf 'label: gpt\\nstart=2048, size=8192\\n' | sfdisk --no-reread "
                        "--no-tell-kernel -q " + kvtest::Quote(image) + " 2>&1",
                        &out),
            0)
      << out;
  const std::string before = kvtest::Sha256(image);
  {
    EngineSession engine(OneDisk(ImageDisk(image)));
    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    prefs.SetDriveReadOnly(2, true);
    ASSERT_EQ(prefs.Write(), KV_OK);
  }
  // The hash is taken after the session has closed, so it also covers anything written while the
  // engine shuts down.
  EXPECT_EQ(kvtest::Sha256(image), before);
  EXPECT_EQ(FileBytes(), std::vector<uint8_t>(
                             {1, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0, 0, 0}));

  // The sector search is refused again in this run, so the setting for drive 2 can only come from
  // the file.
  kvForgetPreferencePlace();
  EngineSession engine(OneDisk(ImageDisk(image)));
  PREFERENCES again;
  ASSERT_EQ(again.Read(), KV_OK);
  EXPECT_TRUE(again.IsDriveReadOnly(2));
}

TEST_F(Preferences, TheFileGivesTheRecordOnlyWhole) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> file;
    std::array<uint8_t, 16> expected;
  };
  // The flag is 1 and the words are all unlike the defaults, so the second case shows that an
  // initialised record is left alone.
  const auto stored = RecordBytes(1, 2, 0x3, 0x4);
  const Case cases[] = {
      {"no file: the defaults", std::nullopt, RecordBytes(1, 4, 0xFFFFFFFF, 0)},
      {"an initialised record as stored", std::vector<uint8_t>(stored.begin(), stored.end()),
       stored},
      {"a record never initialised gets the defaults",
       std::vector<uint8_t>({0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}),
       RecordBytes(1, 4, 0xFFFFFFFF, 4)},
      {"a short file is no record", std::vector<uint8_t>(stored.begin(), stored.begin() + 12),
       RecordBytes(1, 4, 0xFFFFFFFF, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvForgetPreferencePlace();
    RemoveFile();
    if (c.file) kvtest::WriteFileBytes(FilePath(), *c.file);
    EngineSession engine(OneDisk(TrackDisk(Track(Noise))));
    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    EXPECT_EQ(RecordOf(prefs.Record()), c.expected);
  }
}

TEST_F(Preferences, AWriteThatCannotBeDoneIsReported) {
  struct Case {
    const char* name;
    bool marked;                      // the record lives in sector 40, else in the file
    const char* program;
    // What breaks after the place has been chosen (the disk, the machine folder).
    std::function<void(platform::Disk&, const std::string&)> breakIt;
    KVRET expected;
  };
  const Case cases[] = {
      {"the sector's write fails", true, "kvtest",
       [](platform::Disk& d, const std::string&) {
         d.Faults().badWrite[kMarkedSector] = platform::kErrorWriteFault;
       },
       ERR_WRITE_FAULT},
      {"the disk is write-protected", true, "kvtest",
       [](platform::Disk& d, const std::string&) { d.Faults().readOnly = true; },
       ERR_WRITE_PROTECTED},
      {"the sector can no longer be read", true, "kvtest",
       [](platform::Disk& d, const std::string&) {
         d.Faults().badRead[kMarkedSector] = platform::kErrorReadFault;
       },
       ERR_READ_FAULT},
      {"the file's name is taken by a folder", false, "kvtest",
       [](platform::Disk&, const std::string& file) { std::filesystem::create_directory(file); },
       ERR_READ_ONLY_MEDIA},
      {"the file's name is taken by a folder, program on a floppy", false, "A:\\KELVANE.EXE",
       [](platform::Disk&, const std::string& file) { std::filesystem::create_directory(file); },
       ERR_FLOPPY_WRITE_PROTECTED},
      {"no machine folder", false, "kvtest",
       [](platform::Disk&, const std::string&) { platform::SetCurrentMachine({}); },
       ERR_READ_ONLY_MEDIA},
  };
  const auto stored = RecordBytes(1, 4, 0xFFFFFFFF, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvForgetPreferencePlace();
    RemoveFile();
    machine_.Install();
    const Sector marked = MarkedWith(PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW, stored);
    EngineSession engine(OneDisk(TrackDisk(Track([&](uint32_t lba) {
                           return c.marked && lba == kMarkedSector ? marked : Noise(lba);
                         }))),
                         "", c.program);
    platform::Disk& d = *engine.driverDisk(0);
    PREFERENCES prefs;
    ASSERT_EQ(prefs.Read(), KV_OK);
    c.breakIt(d, FilePath());
    prefs.SetDriveReadOnly(1, true);
    EXPECT_EQ(prefs.Write(), c.expected);
    d.Faults() = {};
    if (c.marked) {
      EXPECT_EQ(Get(d, kMarkedSector), marked);
      EXPECT_FALSE(FileBytes().has_value()) << "no quiet move to the file";
    }
  }
  machine_.Install();
}

TEST_F(Preferences, AFailedSectorReadStillLeavesTheDefaults) {
  const Sector marked =
      MarkedWith(PREFS_MARK_NEW_OFFSET, PREFS_MARK_NEW, RecordBytes(1, 2, 0x3, 0));
  EngineSession engine(OneDisk(TrackDisk(Track([&](uint32_t lba) {
    return lba == kMarkedSector ? marked : Noise(lba);
  }))));
  PREFS_RECORD record{};
  ASSERT_EQ(kvReadPrefs("kvtest", &record), KV_OK);
  EXPECT_EQ(PrefsOptions(record), 2u);

  engine.driverDisk(0)->Faults().badRead[kMarkedSector] = platform::kErrorReadFault;
  record.initialised = 1;
  SetPrefsOptions(record, 0x10);
  SetPrefsBadSectorTests(record, 0);
  EXPECT_EQ(kvReadPrefs("kvtest", &record), ERR_READ_FAULT);
  EXPECT_EQ(record.initialised, 1);
  EXPECT_EQ(PrefsOptions(record), PREFS_DEFAULT_OPTIONS);
  EXPECT_EQ(PrefsBadSectorTests(record), PREFS_DEFAULT_BAD_SECTOR_TESTS);
}

TEST_F(Preferences, ASectorThatLostItsMarkIsNotWrittenOver) {
  EngineSession engine(OneDisk(TrackDisk(Track([](uint32_t lba) {
    return lba == 10 || lba == 11 ? Sector{} : Noise(lba);
  }))));
  platform::Disk& d = *engine.driverDisk(0);
  PREFERENCES prefs;
  ASSERT_EQ(prefs.Read(), KV_OK);
  ASSERT_EQ(GetLe32(Get(d, 10).data() + PREFS_MARK_NEW_OFFSET), PREFS_MARK_NEW);

  Put(d, 10, Noise(10));   // something else has taken sector 10 meanwhile
  prefs.SetDriveReadOnly(5, true);
  ASSERT_EQ(prefs.Write(), KV_OK);
  EXPECT_EQ(Get(d, 10), Noise(10));
  const Sector eleven = Get(d, 11);
  EXPECT_EQ(GetLe32(eleven.data() + PREFS_MARK_NEW_OFFSET), PREFS_MARK_NEW);
  EXPECT_EQ(RecordIn(eleven), RecordOf(prefs.Record()));
}

TEST_F(Preferences, SwitchesOverrideTheBadSectorTestOfEveryDisk) {
  struct Case {
    const char* switches;
    bool disk9, disk8, disk40;
  };
  const Case cases[] = {
      {"", true, false, true},
      {"/NBS", false, false, false},
      {"/CBS", true, true, true},
      {"/NBS /CBS", true, true, true},
      {"-cbs /nbs", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    EngineSession engine(OneDisk(kvtest::MemoryDisk(kDiskSectors)), c.switches);
    PREFERENCES prefs;
    for (uint32_t n = 0; n < 32; ++n) prefs.SetCheckBadSectors(n, n == 9);
    EXPECT_EQ(prefs.CheckBadSectors(9), c.disk9);
    EXPECT_EQ(prefs.CheckBadSectors(8), c.disk8);
    EXPECT_EQ(prefs.CheckBadSectors(40), c.disk40);
  }
}

TEST_F(Preferences, MaskBitsBelongToTheirDisk) {
  PREFERENCES prefs;
  EXPECT_EQ(RecordOf(prefs.Record()), RecordBytes(0, 4, 0xFFFFFFFF, 0));
  EXPECT_TRUE(prefs.AllowFat32());

  prefs.SetCheckBadSectors(31, false);
  prefs.SetCheckBadSectors(0, false);
  prefs.SetCheckBadSectors(0, true);
  prefs.SetCheckBadSectors(32, false);
  EXPECT_EQ(PrefsBadSectorTests(prefs.Record()), 0x7FFFFFFFu);

  EXPECT_EQ(prefs.SetDriveReadOnly(31, true), 0u);
  EXPECT_EQ(prefs.SetDriveReadOnly(32, false), 1u);
  EXPECT_EQ(PrefsReadOnlyDisks(prefs.Record()), 0x80000000u);
  EXPECT_TRUE(prefs.IsDriveReadOnly(31));
  EXPECT_FALSE(prefs.IsDriveReadOnly(30));
  EXPECT_TRUE(prefs.IsDriveReadOnly(32)) << "disks beyond the mask are read-only";

  prefs.SetIgnoreOs2EaErrors(true);
  EXPECT_EQ(PrefsOptions(prefs.Record()), 6u);
  prefs.SetIgnoreOs2EaErrors(false);
  EXPECT_EQ(PrefsOptions(prefs.Record()), 4u);
}

TEST_F(Preferences, TheEngineCallsNeedARecordAndAProgramPath) {
  DebugCapture log;
  {
    EngineSession engine(OneDisk(TrackDisk(Track([](uint32_t) { return Sector{}; }))), "/IEB",
                         "");
    PREFERENCES prefs;
    EXPECT_EQ(prefs.Read(), ERR_INVALID_PARAMETER);
    EXPECT_EQ(prefs.Write(), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(engine.driverDisk(0)->WriteLog().empty());
  }
  EXPECT_NE(log.text().find("\nenReadPreferences ...\nenReadPreferences complete (kvRet == 955)"),
            std::string::npos);
  EXPECT_NE(log.text().find("\nenWritePreferences ...\nenWritePreferences complete (kvRet == 955)"),
            std::string::npos);
  EngineSession engine(OneDisk(kvtest::MemoryDisk(kDiskSectors)));
  EXPECT_EQ(enReadPreferences(nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(enWritePreferences(nullptr), ERR_INVALID_PARAMETER);
  EXPECT_FALSE(FileBytes().has_value());
}

}  // namespace

}  // namespace preferences_test
