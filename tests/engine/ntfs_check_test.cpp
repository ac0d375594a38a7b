// The NTFS check on volumes made at test time: clean ones (the engine's format at each cluster
// size, mkntfs volumes converted to the version 3.0 record layout), its figures against
// ntfsinfo and fls, one damage of tests/tools/ntfs_corrupt.py per row with the finding it must
// give, the report's wording, cancelling, and the error limit.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/ntfs/ntfs_check.h"
#include "ntfs_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_check_test {

namespace {

using namespace ntfstest;

const std::string kCorrupt = std::string(KV_SOURCE_DIR) + "/tests/tools/ntfs_corrupt.py";

struct Shown {
  KVRET code;
  uint32_t severity;
  std::vector<uint32_t> params;
  bool offered;   // shown with a fix offer
};

struct CheckRun {
  KVRET result = 0;
  CHECK_ANSWER answer{};
  std::vector<Shown> shown;   // in order, ShowError and AskFix alike
  std::string log;
  uint32_t flags = 0;         // the partition record's, after the check

  FS_CHECK_NTFS Figures() const {
    FS_CHECK_NTFS f;
    std::memcpy(&f, &answer.info, sizeof f);
    return f;
  }
  const std::vector<Shown>& Findings() const { return shown; }
};

// enInfoCheck on the partition of the image; fixes are declined unless `answers` says.
CheckRun Check(const std::string& image, uint32_t cancelAt = 0) {
  CheckRun run;
  auto engine = kvtest::ImageEngineSession(image);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return run;
  kvtest::ScriptBridge bridge;
  bridge.SetDefaultAnswer(KVFIX_NONE);
  if (cancelAt != 0) bridge.CancelAtCancellableCall(cancelAt);
  kvtest::DebugCapture capture;
  {
    ScopedUiBridge install(&bridge);
    run.result = enInfoCheck(p, &run.answer);
  }
  run.flags = p->flags;
  run.log = capture.text();
  for (const kvtest::BridgeEvent& e : bridge.Events()) {
    if (e.call != kvtest::BridgeCall::ShowError && e.call != kvtest::BridgeCall::AskFix) continue;
    std::vector<uint32_t> params;
    if (e.paramCount >= 1) params.push_back(e.param1);
    if (e.paramCount >= 2) params.push_back(e.param2);
    run.shown.push_back(Shown{e.code, e.severity, params, e.call == kvtest::BridgeCall::AskFix});
  }
  return run;
}

std::string Describe(const std::vector<Shown>& shown) {
  std::ostringstream out;
  for (const Shown& s : shown) {
    out << s.code << "(" << s.severity << (s.offered ? ",fix" : "") << ")";
    for (uint32_t p : s.params) out << " " << p;
    out << "; ";
  }
  return out.str();
}

// The lines of the "NTFS Check" report in the debug output.
std::string Report(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  bool on = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("NTFS Check: ");
    if (at != std::string::npos) {
      on = true;
      line = line.substr(at);
    } else if (!on || line.rfind("                   ", 0) != 0) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// ---- Clean volumes ---------------------------------------------------------------------------

TEST(NtfsCheckClean, TheEngineFormatAtEveryClusterSizeHasNoFinding) {
  const struct {
    const char* name;
    uint64_t bytes;
    uint32_t clusterBytes;
  } cases[] = {
      {"64 MiB, 512-byte clusters", 64ull << 20, 512},
      {"600 MiB, 1 KiB clusters", 600ull << 20, 1024},
      {"1200 MiB, 2 KiB clusters", 1200ull << 20, 2048},
      {"2300 MiB, 4 KiB clusters", 2300ull << 20, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "f", c.bytes, NtfsDisk::FormattedByEngine{});
    const CheckRun run = Check(disk.image());
    EXPECT_EQ(run.result, KV_OK);
    EXPECT_TRUE(run.shown.empty()) << Describe(run.shown);
    EXPECT_EQ(run.answer.kind, INFO_KIND_NTFS);
    const FS_CHECK_NTFS f = run.Figures();
    EXPECT_EQ(uint64_t{f.totalClusters} * c.clusterBytes, f.totalBytes.Get());
    EXPECT_EQ(f.usedClusters + f.freeClusters, f.totalClusters);
    EXPECT_EQ(f.userFiles, 0u);
    EXPECT_EQ(f.directories, 1u);
    EXPECT_EQ(run.flags & PART_UNREADABLE, 0u);
    ExpectToolsAccept(disk);
  }
}

// mkntfs writes the upper-case table of a later Unicode version than the engine's own.
TEST(NtfsCheckClean, ConvertedMkntfsVolumesHaveNoFinding) {
  const struct {
    const char* name;
    int mib;
    int cluster;
    const char* options;
  } cases[] = {
      {"512-byte clusters, a directory", 16, 512, "--dir D --file D/x=3000:1 --file y=70000:2"},
      {"4 KiB clusters, fragmented", 24, 4096, "--fragment 40 --file big=300000:3"},
      {"64 KiB clusters", 80, 65536, "--file a=1:4 --file b=200000:5"},
      {"many names: the root's index in blocks", 16, 1024, "--fragment 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    NtfsDisk disk(dir, "m", c.mib, c.cluster, c.options);
    const CheckRun run = Check(disk.image());
    EXPECT_EQ(run.result, KV_OK);
    EXPECT_TRUE(run.shown.empty()) << Describe(run.shown);
    EXPECT_NE(Report(run.log).find("Upcase table has a newer format."), std::string::npos);
  }
}

// The figures against ntfsinfo's cluster counts and fls's files and directories.
TEST(NtfsCheckFigures, AgreeWithNtfsinfoAndFls) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "m", 16, 1024,
                "--dir A --dir A/B --file A/B/one=5000:1 --file A/two=1:2 --file three=40000:3 "
                "--fragment 10");
  const CheckRun run = Check(disk.image());
  ASSERT_EQ(run.result, KV_OK);
  const FS_CHECK_NTFS f = run.Figures();
  const std::string part = disk.Part();
  const std::string info = Sh("ntfsinfo -m -f " + Q(part));
  EXPECT_EQ(std::to_string(f.totalClusters), Field(info, "Volume Size in Clusters"));
  EXPECT_EQ(std::to_string(f.freeClusters), Field(info, "Free Clusters"));
  // fls: the files and directories outside the system files and the orphans it makes up.
  std::istringstream fls(Sh("fls -r -p " + Q(part)));
  uint32_t files = 0, directories = 1;   // the root
  for (std::string line; std::getline(fls, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('*') < tab) continue;
    const std::string name = line.substr(tab + 1);
    if (name[0] == '$' || name.find(':') != std::string::npos) continue;
    if (line.rfind("r/r", 0) == 0) ++files;
    if (line.rfind("d/d", 0) == 0) ++directories;
  }
  EXPECT_EQ(f.userFiles, files);
  EXPECT_EQ(f.directories, directories);
  // The bytes of non-resident data ("two" lives in its record): five two-cluster files of
  // --fragment survive.
  EXPECT_EQ(f.fileBytes.Get(), 5000u + 40000u + 5u * 2u * 1024u);
  EXPECT_EQ(f.usedBytes.Get(), uint64_t{f.usedClusters} * 1024);
  EXPECT_EQ(f.fileClusters * 1024ull - f.slackBytes, f.fileBytes.Get());
}

// ---- Damage, one kind per row ------------------------------------------------------------------

class NtfsCheckDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    volume_ = *dir_ / "clean.vol";
    ntfstest::MakeVolume(volume_, "16 4096 --sectors 32067 --file a.txt=10000:1 --dir D --file D/b.txt=30000:2 "
                                  "--file c.txt=9000:3 --file d.txt=5000:4 --fragment 30");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The clean volume damaged by the script's subcommand, as a disk image; what the script
  // printed in `*printed`.
  static std::string Damaged(const std::string& name, const std::string& command,
                             std::map<std::string, std::string>* printed = nullptr) {
    const std::string vol = *dir_ / (name + ".vol");
    const std::string image = *dir_ / (name + ".img");
    EXPECT_TRUE(kvtest::CopySparse(volume_, vol)) << volume_;
    const size_t space = command.find(' ');
    const std::string out =
        Sh(ntfstest::Python() + Q(kCorrupt) + " " + command.substr(0, space) + " " + Q(vol) +
           (space == std::string::npos ? "" : command.substr(space)));
    if (printed != nullptr) {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) (*printed)[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    Sh(ntfstest::Python() + Q(kScript) + " wrap " + Q(vol) + " " + Q(image) + " " +
       std::to_string(kStart) + " 7");
    return image;
  }
  static kvtest::TempDir* dir_;
  static std::string volume_;
};

kvtest::TempDir* NtfsCheckDamage::dir_ = nullptr;
std::string NtfsCheckDamage::volume_;

// While the lost-cluster error cannot be prepared its finding shows as 2005.
bool SameFinding(KVRET expected, KVRET shown) {
  return shown == expected ||
         (expected == ERR_NTFS_LOST_CLUSTERS && shown == ERR_NTFS_LOST_NOT_LISTED);
}

struct DamageCase {
  const char* command;
  KVRET code;
  uint32_t severity;
  const char* param;   // a parameter the finding must carry: a key the script printed
};

const DamageCase kDamageCases[] = {
    {"bitmap-clear a.txt", ERR_NTFS_CLUSTER_NOT_ALLOCATED, SEVERITY_ERROR, nullptr},
    {"lost 3", ERR_NTFS_LOST_CLUSTERS, SEVERITY_ERROR, "first"},
    {"share a.txt d.txt", ERR_CROSS_LINKED, SEVERITY_ERROR, nullptr},
    {"alloc-size a.txt 5000", ERR_NTFS_SIZES, SEVERITY_ERROR, nullptr},
    {"stale-key b.txt", ERR_NTFS_PARENT_LACKS_FILE, SEVERITY_ERROR, nullptr},
    {"mirror", ERR_NTFS_MIRROR_MISMATCH, SEVERITY_ERROR, nullptr},
    {"record-free c.txt", ERR_NTFS_RECORD_MARKED_FREE, SEVERITY_ERROR, "record"},
    {"record-used", ERR_NTFS_RECORD_MARKED_USED, SEVERITY_ERROR, "record"},
    {"overflow 1", ERR_NTFS_OVERFLOW_BITS, SEVERITY_ERROR, "bits"},
    {"sequence 4 9", ERR_NTFS_SYSTEM_SEQUENCE, SEVERITY_WARNING, nullptr},
    {"boot-byte 16 1", ERR_NTFS_BOOT_SECTOR, SEVERITY_WARNING, nullptr},
    {"order c.txt", ERR_NTFS_OUT_OF_ORDER, SEVERITY_ERROR, nullptr},
    {"instance c.txt", ERR_NTFS_INSTANCE_TOO_LARGE, SEVERITY_ERROR, nullptr},
    {"residency a.txt", ERR_NTFS_BAD_RESIDENCY, SEVERITY_ERROR, nullptr},
    {"dirty", ERR_NTFS_DIRTY, SEVERITY_ERROR, nullptr},
    {"share 2 d.txt", ERR_CROSS_LINKED, SEVERITY_ERROR, nullptr},   // with $LogFile
    {"index-bit 5 5", ERR_NTFS_BLOCK_MARKED_USED, SEVERITY_ERROR, nullptr},
    // An upper-case table that maps a letter elsewhere, that leaves a Latin-1 letter alone,
    // or whose upper case is not its own upper case is no later version's.
    {"upcase 0x61 0x42", ERR_NTFS_UPCASE_CONTENTS, SEVERITY_WARNING, nullptr},
    {"upcase 0xE9 0xE9", ERR_NTFS_UPCASE_CONTENTS, SEVERITY_WARNING, nullptr},
    {"upcase 0x4E00 0x61", ERR_NTFS_UPCASE_CONTENTS, SEVERITY_WARNING, nullptr},
};

class NtfsCheckDamageRow : public NtfsCheckDamage,
                           public ::testing::WithParamInterface<DamageCase> {};

TEST_P(NtfsCheckDamageRow, GivesItsFinding) {
  const DamageCase& c = GetParam();
  std::map<std::string, std::string> printed;
  const CheckRun run = Check(Damaged("row", c.command, &printed));
  const std::vector<Shown> findings = run.Findings();
  ASSERT_FALSE(findings.empty());
  EXPECT_TRUE(SameFinding(c.code, findings[0].code)) << Describe(run.shown);
  EXPECT_EQ(findings[0].severity, c.severity) << Describe(run.shown);
  if (c.param != nullptr && findings[0].code == c.code) {
    ASSERT_FALSE(findings[0].params.empty());
    EXPECT_EQ(std::to_string(findings[0].params[0]), printed[c.param]);
  }
  EXPECT_NE(run.result == KV_OK, (run.flags & PART_UNREADABLE) != 0);
}

INSTANTIATE_TEST_SUITE_P(Damages, NtfsCheckDamageRow, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           std::string name;
                           for (const char* p = info.param.command; *p != 0; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A repair never deletes records 0-15, nor 16-26 where record 11 is $Extend, whatever the
// version byte says; a 1.x volume keeps its records up to 23, a 3.x volume up to 27.
TEST_F(NtfsCheckDamage, ProtectedRecordsDoNotFollowTheVersionByte) {
  const struct {
    const char* command;
    uint32_t number;
    bool protectedRecord;
  } cases[] = {
      {"version 3 0", 27, true},   {"version 3 0", 28, false}, {"version 1 2", 15, true},
      {"version 1 2", 24, true},   {"version 1 2", 26, true},  {"version 1 2", 27, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " record " + std::to_string(c.number));
    NtfsSession session(Damaged("protected" + std::to_string(row++), c.command));
    ASSERT_EQ(session.Load(), KV_OK);
    EXPECT_EQ(session.volume().IsProtectedRecord(c.number), c.protectedRecord);
  }
  // The engine's own 1.2 volume has no $Extend: its records from 24 on are files.
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64ull << 20, NtfsDisk::FormattedByEngine{});
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  EXPECT_TRUE(session.volume().IsProtectedRecord(23));
  EXPECT_FALSE(session.volume().IsProtectedRecord(24));
}

// One cleared bit under a file that shares no cluster is a bitmap finding, not a cross-link,
// and offers its repair; a dirty volume reports it without any.
TEST_F(NtfsCheckDamage, ABitmapFindingIsOfferedItsFixUnlessTheVolumeIsDirty) {
  const CheckRun plain = Check(Damaged("bits", "bitmap-clear a.txt"));
  ASSERT_EQ(plain.Findings().size(), 1u) << Describe(plain.shown);
  EXPECT_EQ(plain.Findings()[0].code, ERR_NTFS_CLUSTER_NOT_ALLOCATED);
  EXPECT_TRUE(plain.Findings()[0].offered);

  const std::string image = Damaged("dirtybits", "dirty");
  const std::string vol = *dir_ / "dirtybits.vol";
  Sh(ntfstest::Python() + Q(kCorrupt) + " bitmap-clear " + Q(vol) + " a.txt");
  Sh(ntfstest::Python() + Q(kScript) + " wrap " + Q(vol) + " " + Q(image) + " " + std::to_string(kStart) +
     " 7");
  const CheckRun dirty = Check(image);
  const std::vector<Shown> findings = dirty.Findings();
  ASSERT_EQ(findings.size(), 2u) << Describe(dirty.shown);
  EXPECT_EQ(findings[0].code, ERR_NTFS_DIRTY);
  EXPECT_EQ(findings[1].code, ERR_NTFS_CLUSTER_NOT_ALLOCATED);
  EXPECT_FALSE(findings[1].offered);
}

// The log's restart pages are read with the offsets of the version $Volume gave (3.0 here).
TEST_F(NtfsCheckDamage, RestartPagesAreReadWithTheVolumesVersion) {
  const struct {
    const char* command;
    std::vector<KVRET> findings;
  } cases[] = {
      {"restart 3 1", {}},
      {"restart 3 0", {ERR_NTFS_DIRTY}},
      {"restart 1 1", {ERR_NTFS_BAD_RESTART_FORMAT, ERR_NTFS_DIRTY}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CheckRun run = Check(Damaged("restart" + std::to_string(row++), c.command));
    std::vector<KVRET> codes;
    for (const Shown& s : run.Findings()) codes.push_back(s.code);
    EXPECT_EQ(codes, c.findings) << Describe(run.shown);
    EXPECT_NE(Report(run.log).find("NTFS Check:     Comparing restart areas\n"), std::string::npos);
  }
}

// kvctl check lists the findings and answers each fix offer from its arguments.
TEST_F(NtfsCheckDamage, KvctlCheckAnswersTheFixOffersItIsGiven) {
  const std::string image = Damaged("kvctl", "bitmap-clear a.txt");
  const std::string out = Sh(Q(KVCTL_PATH) + " --disk " + Q(image) + " check 0 " +
                             std::to_string(kStart) + " --answer 0");
  EXPECT_NE(out.find(R"("findings":[])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("fixes":[{"code":1534,"severity":96,"params":[],"answer":0}])"),
            std::string::npos)
      << out;
  // The file whose finding stays unfixed is not counted.
  EXPECT_NE(out.find(R"("userFiles":3)"), std::string::npos) << out;
}

TEST_F(NtfsCheckDamage, ThirtyErrorsStopTheCheck) {
  const CheckRun run = Check(Damaged("many", "record-used 31"));
  EXPECT_EQ(run.result, ERR_TOO_MANY_ERRORS);
  EXPECT_EQ(run.Findings().size(), 30u) << Describe(run.shown);
  EXPECT_NE(run.flags & PART_UNREADABLE, 0u);
}

// ---- The report, cancelling and the figures record -----------------------------------------------

TEST(NtfsCheckReport, TheReportOfAFormattedVolumeReadsAsWritten) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64ull << 20, NtfsDisk::FormattedByEngine{});
  const CheckRun run = Check(disk.image());
  ASSERT_EQ(run.result, KV_OK);
  EXPECT_EQ(Report(run.log), R"(NTFS Check: Partition information
                   Sector size: 512 bytes
                   Cluster size: 512 bytes [1 sector(s)]
                   File Record size: 1024 bytes
                   Default Index Allocation size: 4096 bytes [8 cluster(s)]
                   Beginning of file table: cluster 32
                   Partition Size: 128456 clusters (128456 sectors)
NTFS Check: Checking format of reserved file entries...
NTFS Check:   Checking $MFT
NTFS Check:     Checking MFT Bitmap size
NTFS Check:   Checking $MFTMirr
NTFS Check:     Checking size of MFT Mirror
NTFS Check:     Comparing contents of MFT and MFT Mirror
NTFS Check:   Checking MFT Mirror Entry 0
NTFS Check:   Checking MFT Mirror Entry 1
NTFS Check:   Checking MFT Mirror Entry 2
NTFS Check:   Checking MFT Mirror Entry 3
NTFS Check:   Checking $Volume
NTFS Check:     Checking label and version
                       Volume label [fixture]
                       NTFS Version: 1.2 
                       NTFS Flags: 00
NTFS Check:   Checking $LogFile
NTFS Check:     Checking log file size
NTFS Check:     Checking restart areas
NTFS Check:   Checking $AttrDef
NTFS Check:      Checking attribute definition table size
NTFS Check:   Checking . (root)
NTFS Check:     Checking root index structure
NTFS Check:   Checking $Bitmap
NTFS Check:     Checking size of volume bitmap
NTFS Check:     Checking contiguousness of volume bitmap
NTFS Check:     Counting used clusters in volume bitmap
NTFS Check:   Checking $Boot
NTFS Check:     Checking position of primary Boot record
NTFS Check:     Checking size of primary Boot record
                       Boot Signature: EB 5B 90
                       Boot OEM Name:  [NTFS    ]
NTFS Check:     Checking backup Boot record
                       Backup boot record at end of partition
NTFS Check:   Checking $BadClus
NTFS Check:     Checking size of Bad Cluster file
NTFS Check:   Checking $Quota
NTFS Check:   Checking $UpCase
NTFS Check:     Checking size of Upper Case table
NTFS Check:     Checking contents of Upper Case table
NTFS Check:       Upcase table has NT 4.x format.
NTFS Check: ...  OK
NTFS Check: ...  OK
NTFS Check: Checking user file entries...
NTFS Check: ...  OK
NTFS Check: Checking for orphan clusters...
NTFS Check: ...  OK
NTFS Check: Checking index structure...
NTFS Check: ...  OK
)");
}

TEST(NtfsCheckReport, ACancelWithoutFindingsStillFillsTheRecord) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64ull << 20, NtfsDisk::FormattedByEngine{});
  const CheckRun run = Check(disk.image(), 3);
  EXPECT_EQ(run.result, ERR_CANCELLED);
  EXPECT_TRUE(run.shown.empty()) << Describe(run.shown);
  EXPECT_NE(run.Figures().totalClusters, 0u);
  EXPECT_EQ(run.flags & PART_UNREADABLE, 0u);
}

// enCheck reaches the check and marks a clean volume consistent; the check itself takes no
// record (it writes none then) and, unlocked, runs all the same.
TEST(NtfsCheckReport, EnCheckAndACheckWithoutARecord) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "f", 64ull << 20, NtfsDisk::FormattedByEngine{});
  const std::vector<uint8_t> before = kvtest::ReadFileRange(disk.image(), 0, 64 << 20);
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  ASSERT_NE(p, nullptr);
  p->flags &= ~PART_CONSISTENT;
  EXPECT_EQ(enCheck(p, 0), KV_OK);
  EXPECT_NE(p->flags & PART_CONSISTENT, 0u);
  EXPECT_EQ(ntfsCheckFs(p, nullptr, 1), KV_OK);
  EXPECT_EQ(p->flags & PART_UNREADABLE, 0u);
  engine.reset();
  EXPECT_TRUE(kvtest::ReadFileRange(disk.image(), 0, 64 << 20) == before);
}

TEST(NtfsCheckNames, PrintableNamesReplaceWhatIsNotAscii) {
  const char16_t odd[] = {u'a', 0xE9, 0x01, u'z'};
  EXPECT_STREQ(NtfsPrintableName(4, odd), "a__z");
  // Four results stay valid at once.
  const char16_t a[] = u"one", b[] = u"two", c[] = u"three", d[] = u"four";
  const char* pa = NtfsPrintableName(3, a);
  const char* pb = NtfsPrintableName(3, b);
  const char* pc = NtfsPrintableName(5, c);
  const char* pd = NtfsPrintableName(4, d);
  EXPECT_STREQ(pa, "one");
  EXPECT_STREQ(pb, "two");
  EXPECT_STREQ(pc, "three");
  EXPECT_STREQ(pd, "four");
  std::u16string longName(300, u'x');
  EXPECT_EQ(std::strlen(NtfsPrintableName(300, longName.data())), 255u);
}

}  // namespace

}  // namespace ntfs_check_test
