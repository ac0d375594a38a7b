// The drive letters the disk model predicts, on disks partitioned by sfdisk: the Windows 9x
// order at the scan, the letter a plan may take, the moves a new, deleted or re-lettered
// partition causes, and the NT family's mask of letters in use.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_ops.h"
#include "model/letter_machine.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace letters_test {

namespace {

using namespace model;
using modeltest::LetterMachine;
using modeltest::Slot;
using platform::WindowsVersion;

// A primary, an extended partition over the rest of the disk and logical partitions in it.
std::vector<Slot> PrimaryAndLogicals(std::vector<uint32_t> logicalCylinders) {
  std::vector<Slot> slots = {{0, 10, "6"}, {10, 90, "5"}};
  for (uint32_t c : logicalCylinders) slots.push_back({c, 10, "6", false, true});
  return slots;
}

std::string Selectable(const uint8_t allowed[26]) {
  std::string out;
  for (int i = 0; i < 26; ++i)
    if (allowed[i] != 0) out += static_cast<char>('A' + i);
  return out;
}

struct ScanCase {
  const char* name;
  WindowsVersion windows;
  std::vector<std::vector<Slot>> disks;
  const char* letters;      // the non-free partitions in model order
  bool systemAgrees;        // the system's own letters are the same
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class LettersAtScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(LettersAtScan, FollowTheWindows9xOrder) {
  const ScanCase& c = GetParam();
  LetterMachine m(c.windows, c.disks);
  ASSERT_EQ(m.started(), KV_OK);
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  EXPECT_EQ(m.Letters(), c.letters);
  if (c.systemAgrees) {
    EXPECT_EQ(m.InitialLetters(), c.letters) << "the system's letters";
  }
  EXPECT_EQ(m.engine().LetterCountChanged(), 0);
}

std::vector<Slot> ManyLogicals() {
  std::vector<Slot> slots = {{0, 10, "6"}, {10, 90, "5"}};
  for (uint32_t i = 0; i < 25; ++i) slots.push_back({10 + 3 * i, 3, "6", false, true});
  return slots;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LettersAtScan,
    ::testing::Values(
        ScanCase{"FirstPrimariesThenLogicalsDiskByDisk", WindowsVersion::Win98,
                 {PrimaryAndLogicals({10}), PrimaryAndLogicals({10})}, "C*ED*F", true},
        ScanCase{"TheActivePrimaryComesFirstTheOtherAfterTheLogicals", WindowsVersion::Win98,
                 {{{0, 10, "6"}, {10, 10, "6", true}, {20, 80, "5"}, {20, 10, "6", false, true}}},
                 "EC*D", false},
        ScanCase{"HiddenExtendedAndNtfsGetNone", WindowsVersion::Win98,
                 {{{0, 10, "6"}, {10, 10, "16"}, {20, 10, "7"}, {30, 70, "5"}, {30, 10, "6", false, true}}},
                 "C***D", true},
        ScanCase{"Fat32GetsNoneOnTheFirstWindows95", WindowsVersion::Win95,
                 {{{0, 10, "6"}, {10, 40, "b"}}}, "C*", true},
        ScanCase{"Fat32GetsOneOnOsr2", WindowsVersion::Win95Osr2, {{{0, 10, "6"}, {10, 40, "b"}}}, "CD", true},
        ScanCase{"Fat32GetsOneOn98", WindowsVersion::Win98, {{{0, 10, "c"}, {10, 40, "b"}}}, "CD", true},
        ScanCase{"PartitionsPastZGetNone", WindowsVersion::Win98, {ManyLogicals()},
                 "C*DEFGHIJKLMNOPQRSTUVWXYZ**", true}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A plan of a FAT partition in the free space at `cylinder`, of the given kind.
std::unique_ptr<VLimits> FatPlan(LetterMachine& m, uint32_t cylinder, int32_t kind) {
  VPartition* free = m.FreeAt(cylinder);
  EXPECT_NE(free, nullptr) << cylinder;
  if (free == nullptr) return nullptr;
  std::unique_ptr<VLimits> limits;
  EXPECT_EQ(free->GetFileSystem()->NewLimits(0, 0, &limits), KV_OK);
  limits->SetKind(kind);
  limits->SetType(FST_FAT, 1);
  return limits;
}

TEST(Letters, ANewLogicalTakesTheLetterAfterThePreviousOneAndMovesTheRestUp) {
  LetterMachine m(WindowsVersion::Win98, {PrimaryAndLogicals({10}), PrimaryAndLogicals({10})});
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  ASSERT_EQ(m.Letters(), "C*ED*F");
  auto plan = FatPlan(m, 20, KIND_LOGICAL);
  ASSERT_NE(plan, nullptr);
  uint8_t allowed[26];
  plan->GetAllowedLetters(allowed);
  EXPECT_EQ(Selectable(allowed), "F");
  plan->PickFirstLetter(allowed);
  ASSERT_EQ(plan->GetLetter(), 'F');

  m.engine().AssignLetter(plan->GetPartition(), plan->GetLetter());
  EXPECT_EQ(plan->GetPartition()->GetFileSystem()->GetDriveLetter(), 'F');
  EXPECT_EQ(m.Letters(), "C*ED*G");
  EXPECT_EQ(m.engine().GetDriveType('F'), 3);
  EXPECT_EQ(m.engine().LetterCountChanged(), 1);
  EXPECT_EQ(m.engine().CollectLetterChanges(0), 1);
}

TEST(Letters, APrimaryPlannedBesideAVisibleFatPrimaryIsHiddenAndGetsNone) {
  LetterMachine m(WindowsVersion::Win98, {{{0, 10, "6", false, false, "SYS"}}});
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  auto plan = FatPlan(m, 10, KIND_PRIMARY);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->MustBeHidden(), 1);
  uint8_t allowed[26];
  plan->SetLetterIndex(3);
  plan->GetAllowedLetters(allowed);
  EXPECT_EQ(Selectable(allowed), "");
  EXPECT_EQ(plan->GetLetter(), '*');
}

TEST(Letters, ReleasingALetterOnWindows9xLettersEveryPartitionAgain) {
  LetterMachine m(WindowsVersion::Win98, {PrimaryAndLogicals({10, 20})});
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  ASSERT_EQ(m.Partitions().size(), 4u);
  VPartition* d = m.Partitions()[2];
  ASSERT_EQ(d->GetFileSystem()->GetDriveLetter(), 'D');
  std::unique_ptr<VPartition> gone = d->GetDrive()->RemovePartition(d);
  m.engine().ReleaseLetter('D', gone->GetFileSystem());
  EXPECT_EQ(gone->GetFileSystem()->GetDriveLetter(), '*');
  EXPECT_EQ(m.Letters(), "C*D");
  EXPECT_EQ(m.engine().GetDriveType('D'), 1);
  m.engine().ReleaseLetter('*', nullptr);  // ignored
  EXPECT_EQ(m.Letters(), "C*D");
}

TEST(Letters, TheLetterEditRecordsTheNewLetterAndMovesTheFollowingOnes) {
  LetterMachine m(WindowsVersion::Win98, {PrimaryAndLogicals({10, 20})});
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  ASSERT_EQ(m.Partitions().size(), 4u);
  VPartition* d = m.Partitions()[2];
  std::unique_ptr<VLimits> limits;
  ASSERT_EQ(d->GetFileSystem()->NewLimits(0, 0, &limits), KV_OK);

  // Without a letter the edit is refused and nothing is recorded.
  limits->SetLetterIndex(-1);
  EXPECT_EQ(d->GetFileSystem()->ChangeDriveLetter(*limits), ERR_BAD_ARGUMENT);
  EXPECT_EQ(m.engine().GetBuilder()->GetOperationCount(), 0);
  EXPECT_EQ(m.Letters(), "C*DE");

  uint8_t allowed[26];
  limits->GetAllowedLetters(allowed);
  EXPECT_EQ(Selectable(allowed), "E");
  limits->PickFirstLetter(allowed);
  ASSERT_EQ(d->GetFileSystem()->ChangeDriveLetter(*limits), KV_OK);
  EXPECT_EQ(m.Letters(), "C*EF");

  const KVBatchMgrBuild* builder = m.engine().GetBuilder();
  ASSERT_EQ(builder->GetOperationCount(), 1);
  const auto* op = dynamic_cast<const KVBatchChangeDriveLetter*>(builder->FirstOperation());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->DrvLetter, 'E');
  EXPECT_EQ(op->Identity().OStrt, d->GetStart());

  // The mapper's remappings: E to F first, so that D's references end on E.
  ASSERT_EQ(m.engine().CollectLetterChanges(1), 1);
  std::string remaps;
  for (const KVBatchTesselor* t = builder->FirstTesselor(); t != nullptr; t = t->next)
    remaps += std::string(1, t->oldLetter) + t->newLetter + " ";
  EXPECT_EQ(remaps, "EF DE ");
}

TEST(Letters, NtKeepsAMaskOfTheLettersInUse) {
  // The engine refuses to start on NT; the model is made on Windows 98 and then asked as NT.
  LetterMachine m(WindowsVersion::Win98, {{{0, 10, "6"}, {10, 10, "6"}}});
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  m.machine().machine().windows = WindowsVersion::WinNt;
  m.machine().Install();
  m.engine().AssignLetters();  // nothing on NT
  EXPECT_EQ(m.Letters(), "CD");
  ASSERT_EQ(m.Partitions().size(), 2u);
  VPartition* second = m.Partitions()[1];
  constexpr uint32_t kG = 1u << ('G' - 'A');
  m.engine().AssignLetter(second, 'G');
  EXPECT_EQ(m.Letters(), "CG");  // nothing else moves
  EXPECT_EQ(m.engine().GetTakenLetters(), kG);
  m.engine().ReleaseLetter('G', second->GetFileSystem());
  EXPECT_EQ(m.Letters(), "C*");  // nothing is lettered again
  EXPECT_EQ(m.engine().GetTakenLetters(), 0u);
  EXPECT_EQ(m.engine().GetDriveType('G'), 1);
}

TEST(Letters, APartitionOnANetworkDrivesLetterFailsTheStartUpScan) {
  // The network drive D was there when the model was made; the disks give D to a partition.
  const std::vector<platform::DriveBinding> network = {{'D', "", platform::DriveType::Network}};
  LetterMachine early(WindowsVersion::Win98, {PrimaryAndLogicals({10})}, network, /*early=*/true);
  ASSERT_EQ(early.started(), KV_OK);
  ASSERT_EQ(early.engine().GetReportedDriveType('D'), 4);
  EXPECT_EQ(early.engine().ScanDisks(1), 127u);
  EXPECT_EQ(early.Letters(), "C*D") << "the model is built all the same";
  early.engine().Clear();
  EXPECT_EQ(early.engine().ScanDisks(0), KV_OK);
}

TEST(Letters, ANetworkBindingThatAPartitionTookIsNoConflict) {
  // The system gives hard-disk partitions their letters first: D is the partition's.
  const std::vector<platform::DriveBinding> network = {{'D', "", platform::DriveType::Network}};
  LetterMachine m(WindowsVersion::Win98, {PrimaryAndLogicals({10})}, network);
  ASSERT_EQ(m.started(), KV_OK);
  EXPECT_EQ(m.engine().GetReportedDriveType('D'), 3);
  EXPECT_EQ(m.engine().ScanDisks(1), KV_OK);
}

}  // namespace

}  // namespace letters_test
