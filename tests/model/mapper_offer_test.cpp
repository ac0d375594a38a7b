// The drive-letter mapper's offer: which letter moves go to the batch (partitions, and the
// one CD-ROM or removable drive the system reported), when the user is asked, where the
// mapper is and how it is registered to run once at the next start of Windows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_ops.h"
#include "model/letter_machine.h"
#include "model/run_once.h"
#include "support/script_bridge.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace mapper_offer_test {

namespace {

using namespace model;
using modeltest::LetterMachine;
using modeltest::Slot;
using platform::DriveType;
using platform::WindowsVersion;

std::string Remaps(const KVBatchMgrBuild& builder) {
  std::string out;
  for (const KVBatchTesselor* t = builder.FirstTesselor(); t != nullptr; t = t->next)
    out += std::string(1, t->oldLetter) + t->newLetter + std::to_string(t->kind) + " ";
  return out;
}

struct DeviceCase {
  const char* name;
  std::vector<platform::DriveBinding> drives;
  bool newPartition;   // a new logical partition takes E
  int result;
  const char* remaps;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceLetters : public ::testing::TestWithParam<DeviceCase> {};

// C: and D: are partitions; a new logical partition after D: takes E.
TEST_P(DeviceLetters, MoveWithTheNumberOfLetteredPartitions) {
  const DeviceCase& c = GetParam();
  LetterMachine m(WindowsVersion::Win98, {{{0, 10, "6"}, {10, 90, "5"}, {10, 10, "6", false, true}}}, c.drives);
  ASSERT_EQ(m.started(), KV_OK);
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  ASSERT_EQ(m.Letters(), "C*D");
  if (c.newPartition) {
    VPartition* free = m.FreeAt(20);
    ASSERT_NE(free, nullptr);
    ASSERT_EQ(m.engine().GetFirstSelectableLetter(free), '*') << "a free space gets no letter";
    m.engine().AssignLetter(free, 'E');
    // The simulation now holds E as a fixed drive; the system reported what was there.
    EXPECT_EQ(m.engine().GetDriveType('E'), 3);
  }
  EXPECT_EQ(m.engine().CollectLetterChanges(0), c.result);
  EXPECT_EQ(m.engine().CollectLetterChanges(1), c.result);
  EXPECT_EQ(Remaps(*m.engine().GetBuilder()), c.remaps);
}

const std::string kNone;

INSTANTIATE_TEST_SUITE_P(
    Drives, DeviceLetters,
    ::testing::Values(
        DeviceCase{"OneCdRomAtTheNewLetter", {{'E', kNone, DriveType::CdRom}}, true, 1, "E?5 "},
        DeviceCase{"TwoCdRomsAreLeftToTheUser",
                   {{'E', kNone, DriveType::CdRom}, {'F', kNone, DriveType::CdRom}}, true, 0, ""},
        DeviceCase{"TheCdRomBeforeTheRemovable",
                   {{'F', kNone, DriveType::Removable}, {'E', kNone, DriveType::CdRom}}, true, 1, "E?5 F?2 "},
        DeviceCase{"NoNewLetteredPartitionMovesNothing", {{'E', kNone, DriveType::CdRom}}, false, 0, ""},
        DeviceCase{"FloppyDrivesDoNotCount", {{'A', kNone, DriveType::Removable}}, true, 0, ""}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// C: the first primary, D: and E: logical partitions, all FAT16; with `ntfs` an NTFS primary
// follows the extended partition.
std::vector<Slot> FatDisk(bool ntfs) {
  std::vector<Slot> slots = {{0, 10, "6", false, false, "SYS"},
                             {10, 40, "5"},
                             {10, 10, "6", false, true, "ONE"},
                             {20, 10, "6", false, true, "TWO"}};
  if (ntfs) slots.push_back({50, 10, "7"});
  return slots;
}

// Gives D: the letter E (E: becomes F:).
void MoveD(LetterMachine& m) {
  VPartition* d = m.Partitions()[2];
  std::unique_ptr<VLimits> limits;
  ASSERT_EQ(d->GetFileSystem()->NewLimits(0, 0, &limits), KV_OK);
  uint8_t allowed[26];
  limits->GetAllowedLetters(allowed);
  limits->PickFirstLetter(allowed);
  ASSERT_EQ(d->GetFileSystem()->ChangeDriveLetter(*limits), KV_OK);
  ASSERT_EQ(m.Letters().substr(0, 4), "C*EF");
}

struct OfferCase {
  const char* name;
  bool moveLetters;
  bool setActive;
  bool ntfs;
  int32_t answer;
  int offered;
  size_t questions;
  const char* remaps;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class MapperOffer : public ::testing::TestWithParam<OfferCase> {};

TEST_P(MapperOffer, AsksOnlyWhenFatLettersMoveWithoutANewActivePartition) {
  const OfferCase& c = GetParam();
  LetterMachine m(WindowsVersion::Win98, {FatDisk(c.ntfs)});
  ASSERT_EQ(m.started(), KV_OK);
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  if (c.moveLetters) {
    ASSERT_NO_FATAL_FAILURE(MoveD(m));
  }
  KVBatchMgrBuild* builder = m.engine().GetBuilder();
  if (c.setActive) {
    const VPartition* d = m.Partitions()[2];
    builder->AddSetActive(BatchIdentityOf(0, d->GetRecord()));
  }
  EXPECT_EQ(m.engine().HasSetActive(), c.setActive ? 1 : 0);
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  bridge.Answer(c.answer);
  EXPECT_EQ(m.engine().OfferTesselor(), c.offered);
  const auto questions = bridge.EventsOf(kvtest::BridgeCall::ConfirmYesNo);
  ASSERT_EQ(questions.size(), c.questions);
  if (!questions.empty()) {
    EXPECT_EQ(questions[0].titleId, 424);
    EXPECT_EQ(questions[0].textId, 895);
  }
  EXPECT_EQ(Remaps(*builder), c.remaps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapperOffer,
    ::testing::Values(OfferCase{"YesRecordsTheMoves", true, false, false, UI_ANSWER_YES, 1, 1, "EF3 DE3 "},
                      OfferCase{"NoRecordsNothing", true, false, false, UI_ANSWER_NO, 0, 1, ""},
                      OfferCase{"APendingSetActiveAsksNothing", true, true, false, UI_ANSWER_YES, 0, 0, ""},
                      OfferCase{"ANonFatPartitionAsksNothing", true, false, true, UI_ANSWER_YES, 0, 0, ""},
                      OfferCase{"NoMoveAsksNothing", false, false, false, UI_ANSWER_YES, 0, 0, ""}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

TEST(MapperOffer, TheMapperIsRegisteredUnderTheNewLetterOfTheProgramsDrive) {
  LetterMachine m(WindowsVersion::Win98, {FatDisk(false)});
  ASSERT_EQ(m.started(), KV_OK);
  m.machine().machine().programDir = "D:\\KELVANE";
  m.machine().Install();
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  ASSERT_NO_FATAL_FAILURE(MoveD(m));
  EXPECT_EQ(m.engine().GetNewLetter('d'), 'E');
  EXPECT_EQ(m.engine().GetNewLetter('Q'), '*');
  EXPECT_EQ(m.engine().GetTesselorPath(0), "D:\\KELVANE\\..\\utility\\Win9x\\TESSMAIN.EXE");
  const std::string moved = "E:\\KELVANE\\..\\utility\\Win9x\\TESSMAIN.EXE";
  EXPECT_EQ(m.engine().GetTesselorPath(1), moved);

  // A registry without the RunOnce key takes no value: the error is returned.
  uint32_t type = 0;
  EXPECT_NE(m.engine().BatchManager(), KV_OK);
  EXPECT_EQ(modeltest::KvTesselorValue(&type), "(no key)");
  ASSERT_EQ(modeltest::CreateRunOnceKey(), 0u);
  EXPECT_EQ(m.engine().BatchManager(), KV_OK);
  EXPECT_EQ(modeltest::KvTesselorValue(&type), moved + " /BATCHFILE" + std::string(1, '\0'));
  EXPECT_EQ(type, platform::REG_SZ);

  // A program on a drive that no partition had keeps its letter.
  m.machine().machine().programDir = "Q:\\KV";
  m.machine().Install();
  EXPECT_EQ(m.engine().GetTesselorPath(1), "Q:\\KV\\..\\utility\\Win9x\\TESSMAIN.EXE");
}

}  // namespace

}  // namespace mapper_offer_test
