// The command objects on a disk image partitioned by sfdisk with FAT16 volumes made by
// mkfs.fat and filled by mcopy: what each commit refuses and with which code, the questions
// and hand-overs, the selection after a delete, and every edit applied to the image, after
// which `sfdisk -J` reads the table the model showed, `fsck.fat -n` finds nothing and every
// file keeps its hash.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/ci_machine.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace ci_commands_test {

namespace {

using namespace model;
using kvtest::BridgeCall;
using modeltest::CiMachine;
using modeltest::kCyl;
using modeltest::Slot;

constexpr uint32_t kFirst = 63;  // the first primary partition, one track into the disk
// Turns a cylinder number into its first sector. At(0) is sector 0, so the first partition has to
// be named by kFirst instead.
uint32_t At(uint32_t cylinder) { return cylinder * kCyl; }

// ---- Confirmation labels --------------------------------------------------------------------

struct NameCase {
  const char* name;
  uint32_t start;
  const char* label;  // what the user must type
};

// Each kind of entry is selected by its start sector and a delete command built on it. The typed
// text must equal the whole label apart from case: "data" passes for "DATA", while "DATAX" and an
// empty text give CI_ERR_CONFIRM_LABEL.
TEST(DeleteConfirmation, TheLabelOrTheStandInOfTheFileSystem) {
  // A FAT16 volume without a label at cylinder 10, a swap area made by mkswap at 20.
  const auto prepare = [](const std::string& image) {
    // mkfs.fat takes the offset in sectors but the volume size in 1 KiB blocks, hence ten
    // cylinders of sectors divided by two.
    ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 --offset " + std::to_string(At(10)) + " " + kvtest::Quote(image) + " " +
                          std::to_string(uint64_t{10} * kCyl / 2) + " >/dev/null 2>&1"), 0);
    const std::string area = image + ".swap";
    // The swap area is made in a file of its own and then copied to its sector in the image.
    // Without conv=notrunc, dd would cut the image off and lose everything behind the area.
    ASSERT_EQ(kvtest::Run("truncate -s " + std::to_string(uint64_t{5} * kCyl * 512) + " " + kvtest::Quote(area) +
                          " && mkswap " + kvtest::Quote(area) + " >/dev/null 2>&1 && dd if=" + kvtest::Quote(area) +
                          " of=" + kvtest::Quote(image) + " bs=512 seek=" + std::to_string(At(20)) +
                          " conv=notrunc status=none"), 0);
  };
  CiMachine m({{0, 10, "6", false, false, "DATA"}, {10, 10, "6"}, {20, 5, "82"}, {25, 5, "83"}}, 0, prepare);
  const std::vector<NameCase> cases = {
      {"labelled FAT", kFirst, "DATA"},
      {"FAT without a label", At(10), "NO NAME"},
      {"swap", At(20), "LINUX SWAP"},
      {"Linux without a file system", At(25), "UNKNOWN"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The selection has to be set before the command is built, because the constructor takes it to
    // find its partition.
    ASSERT_TRUE(m.Select(c.start));
    CI_DELETE command(CI_TYPE_DELETE, m.selection());
    ASSERT_EQ(command.GetErrorCode(), KV_OK);
    EXPECT_EQ(command.GetConfirmLabel(), c.label);
    std::string lower = c.label;
    // tolower is undefined for negative values, so the character goes through unsigned char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(command.CheckConfirmText(lower), KV_OK) << "case is ignored";
    // One extra character is refused, so a text that merely begins with the label is not enough.
    EXPECT_EQ(command.CheckConfirmText(std::string(c.label) + "X"), CI_ERR_CONFIRM_LABEL);
    EXPECT_EQ(command.CheckConfirmText(""), CI_ERR_CONFIRM_LABEL);
  }
}

// ---- The selection after a delete -----------------------------------------------------------

struct DeleteCase {
  const char* name;
  uint32_t start;           // the partition deleted
  KVRET answer;             // to the question before the active partition of disk 0 goes
  int32_t selectionAfter;   // the entry selected afterwards
  uint32_t selectedStart;   // where that entry begins
  bool deleted;             // the entry is the free space the partition became
};
// GoogleTest finds this overload by the argument's type and prints the case name on failure;
// otherwise it would dump the bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class SelectionAfterDelete : public ::testing::TestWithParam<DeleteCase> {};

// Deleting entry 2 joins its space to free entry 1, so the selection moves back to index 1, which
// begins at cylinder 10. Entry 3 has a partition before it, so the index stays 3 and the free
// space behind is absorbed. Entry 0 likewise keeps its index and start.
TEST_P(SelectionAfterDelete, StaysOnTheFreeSpaceThePartitionBecame) {
  const DeleteCase& c = GetParam();
  // Entries: 0 partition, 1 free, 2 partition (active), 3 partition, 4 free.
  CiMachine m({{0, 10, "6"}, {20, 10, "6", true}, {30, 10, "6"}}, 0);
  ASSERT_EQ(m.drive().GetPartitionCount(), 5u);
  ASSERT_TRUE(m.Select(c.start));
  // The answer is set for every case, though it decides the outcome only where the active
  // partition at cylinder 20 is deleted.
  m.bridge().SetDefaultAnswer(c.answer);
  CI_DELETE command(CI_TYPE_DELETE, m.selection());
  // A refused question also returns KV_OK. Whether anything was deleted shows only in the
  // selection and the pending count checked below.
  ASSERT_EQ(command.ExecuteNow(), KV_OK);
  EXPECT_EQ(m.selection()->partition, c.selectionAfter);
  ASSERT_NE(m.Selected(), nullptr);
  EXPECT_EQ(m.Selected()->IsFree(), c.deleted);
  EXPECT_EQ(m.Selected()->GetStart(), c.selectedStart);
  // A delete adds one pending operation; a declined one must leave none behind.
  EXPECT_EQ(m.engine().GetPendingCount(), c.deleted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectionAfterDelete,
    ::testing::Values(DeleteCase{"first entry: the same index", kFirst, UI_ANSWER_YES, 0, kFirst, true},
                      DeleteCase{"after a free space: merged, one back", At(20), UI_ANSWER_YES, 1, At(10), true},
                      DeleteCase{"after a partition: the same index", At(30), UI_ANSWER_YES, 3, At(30), true},
                      DeleteCase{"the active one kept: nothing moves", At(20), UI_ANSWER_NO, 2, At(20), false}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- What the commits refuse ----------------------------------------------------------------

struct CommitCase {
  const char* name;
  // The callback runs with C: selected and may select something else before it builds its command.
  // Its return value is compared with the code.
  std::function<KVRET(CiMachine&)> run;  // builds, edits and commits one command
  KVRET code;
  // This count and the pending one differ on purpose: a command can be handed over and still add
  // no operation, as the conversion to type 0 does.
  size_t handedOver;   // commands the bridge received
  int pending;         // pending operations afterwards
};
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

// Disk: C: FAT16 (0-10), a hidden FAT16 (10-15), free (15-100).
std::vector<Slot> CommitLayout() { return {{0, 10, "6", true, false, "ALPHA"}, {10, 5, "16", false, false, "HIDDEN"}}; }

class Commits : public ::testing::TestWithParam<CommitCase> {};

// Every case gets a fresh machine, so the counts belong to that case alone.
TEST_P(Commits, ReturnTheirCodeAndHandOverOnlyWhatIsValid) {
  const CommitCase& c = GetParam();
  CiMachine m(CommitLayout(), 0);
  ASSERT_TRUE(m.Select(kFirst));
  EXPECT_EQ(c.run(m), c.code);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), c.handedOver);
  // A refusal reaches the caller as a return code; no error message may be shown on the way.
  EXPECT_EQ(m.bridge().Count(BridgeCall::ShowError), 0u);
  EXPECT_EQ(m.engine().GetPendingCount(), c.pending);
}

// The letters flagged, "CD".
std::string Letters(const uint8_t* allowed) {
  std::string out;
  // Index 0 stands for A and 25 for Z, the same numbering that SetLetter and GetInitialLetter use.
  for (int i = 0; i < 26; ++i)
    if (allowed[i] != 0) out += static_cast<char>('A' + i);
  return out;
}

// Builds any command whose constructor takes a type and a selection. The constructor cannot report
// failure by a return value, so it keeps the code, and Commit must give the same code back without
// handing anything over.
template <typename T>
KVRET Construct(CiMachine& m) {
  m.selection()->partition = 99;  // names nothing
  T command(0, m.selection());
  EXPECT_EQ(command.GetErrorCode(), CI_ERR_NO_SELECTION);
  return command.Commit();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commits,
    ::testing::Values(
        CommitCase{"letter unchanged",
                   [](CiMachine& m) {
                     CI_CHGDRVLET command(CI_TYPE_CHGDRVLET, m.selection());
                     // Letters are counted from A, so C is 2.
                     EXPECT_EQ(command.GetInitialLetter(), 'C' - 'A');
                     return command.Commit();
                   },
                   CI_ERR_NO_CHANGE, 0, 0},
        CommitCase{"letter changed and changed back",
                   [](CiMachine& m) {
                     CI_CHGDRVLET command(CI_TYPE_CHGDRVLET, m.selection());
                     // Commit compares the final letter with the initial one. A detour over D
                     // therefore still counts as no change.
                     command.SetLetter('D' - 'A');
                     command.SetLetter('C' - 'A');
                     return command.Commit();
                   },
                   CI_ERR_NO_CHANGE, 0, 0},
        CommitCase{"a letter the partition may not take",
                   [](CiMachine& m) {
                     CI_CHGDRVLET command(CI_TYPE_CHGDRVLET, m.selection());
                     // Q is a real letter but not among the allowed ones, while 26 and -1 lie just
                     // outside the range 0 to 25. All three calls are ignored and the letter stays
                     // C.
                     command.SetLetter('Q' - 'A');
                     command.SetLetter(26);
                     command.SetLetter(-1);
                     EXPECT_EQ(command.GetNewLetter(), 'C' - 'A');
                     return command.Commit();
                   },
                   CI_ERR_NO_CHANGE, 0, 0},
        CommitCase{"letter changed",
                   [](CiMachine& m) {
                     CI_CHGDRVLET command(CI_TYPE_CHGDRVLET, m.selection());
                     // Windows 9x: the letter the order gives after the partition's own.
                     EXPECT_EQ(Letters(command.GetAllowedLetters()), "CD");
                     command.SetLetter('D' - 'A');
                     const KVRET ret = command.Commit();
                     // The model already shows the new letter when Commit returns, although
                     // nothing has been applied to the disk; the machine's bridge has run the
                     // command by then.
                     EXPECT_EQ(m.Selected()->GetFileSystem()->GetDriveLetter(), 'D');
                     return ret;
                   },
                   KV_OK, 1, 1},
        CommitCase{"root capacity unchanged",
                   [](CiMachine& m) {
                     CI_RESIZE_ROOT command(CI_TYPE_LABEL, m.selection());
                     EXPECT_EQ(command.GetEntries(), 512u);
                     // Setting the present value is not an edit, so Commit reports
                     // CI_ERR_NO_CHANGE.
                     command.SetEntries(512);
                     return command.Commit();
                   },
                   CI_ERR_NO_CHANGE, 0, 0},
        CommitCase{"root capacity of a free space",
                   [](CiMachine& m) {
                     // Cylinder 15 is where the free space begins, behind the hidden partition.
                     // Having no root directory, it gives 0 for both the entries and their
                     // maximum, and asking for 1024 changes nothing.
                     EXPECT_TRUE(m.Select(At(15)));
                     CI_RESIZE_ROOT command(CI_TYPE_LABEL, m.selection());
                     EXPECT_EQ(command.GetEntries(), 0u);
                     EXPECT_EQ(command.GetMaxEntries(), 0u);
                     command.SetEntries(1024);
                     return command.Commit();
                   },
                   CI_ERR_NO_CHANGE, 0, 0},
        CommitCase{"conversion to nothing",
                   [](CiMachine& m) {
                     // Target type 0 asks for no conversion. The command is still handed over and
                     // returns KV_OK, but adds no pending operation.
                     CI_CONVERT command(0, CI_TYPE_CONVERT, m.selection());
                     return command.Commit();
                   },
                   KV_OK, 1, 0},
        CommitCase{"copy without a target",
                   [](CiMachine& m) {
                     CI_COPY command(CI_TYPE_COPY, m.selection());
                     // Having no target is not an error for a copy: Commit returns KV_OK and hands
                     // nothing over.
                     command.SetTargetIndex(CI_NO_TARGET);
                     return command.Commit();
                   },
                   KV_OK, 0, 0},
        CommitCase{"copy onto a partition",
                   [](CiMachine& m) {
                     CI_COPY command(CI_TYPE_COPY, m.selection());
                     // Entry 1 exists but is the hidden partition. An index within range is not
                     // enough, since the target must be free.
                     command.SetTargetIndex(1);
                     return command.Commit();
                   },
                   KV_OK, 0, 0},
        CommitCase{"copy whose free space was taken before OK",
                   [](CiMachine& m) {
                     CI_COPY command(CI_TYPE_COPY, m.selection());
                     // The constructor has already chosen a target: entries 0 and 1 are
                     // partitions, so it is the free space at index 2.
                     EXPECT_EQ(command.GetTargetIndex(), 2);
                     // Another copy fills the place first.
                     CI_COPY other(CI_TYPE_COPY, m.selection());
                     EXPECT_EQ(other.Commit(), KV_OK);
                     EXPECT_EQ(m.drive().GetPartition(2)->IsFree(), false);
                     // Commit looks at the target again instead of relying on the choice made at
                     // construction. The one hand-over and the one pending operation expected here
                     // both belong to the other copy.
                     return command.Commit();
                   },
                   KV_OK, 1, 1},
        CommitCase{"copy without a selection", Construct<CI_COPY>, CI_ERR_NO_SELECTION, 0, 0},
        CommitCase{"letter without a selection", Construct<CI_CHGDRVLET>, CI_ERR_NO_SELECTION, 0, 0},
        CommitCase{"root without a selection", Construct<CI_RESIZE_ROOT>, CI_ERR_NO_SELECTION, 0, 0},
        CommitCase{"hide without a selection", Construct<CI_HIDE>, CI_ERR_NO_SELECTION, 0, 0},
        CommitCase{"check without a selection", Construct<CI_CHECK>, CI_ERR_NO_SELECTION, 0, 0}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace

// ---- Every edit applied to the image --------------------------------------------------------

// Disk: C: FAT16 active (0-10), a FAT16 big enough for FAT32 (10-50), a hidden FAT16 (50-60),
// free (60-100).
constexpr uint32_t kBig = 10 * kCyl;
constexpr uint32_t kHidden = 50 * kCyl;
constexpr uint32_t kFree = 60 * kCyl;
// The first logical partition begins one track of 63 sectors after the start of the extended
// partition at cylinder 10.
constexpr uint32_t kLogical = 10 * kCyl + 63;

struct ApplyCase {
  const char* name;
  uint32_t select;
  // Must return KV_OK and leave exactly one pending operation, or the test stops before anything
  // is applied.
  std::function<KVRET(CiMachine&)> edit;   // the command's commit (or ExecuteNow)
  // Runs after the table, the file systems and the hashes have been compared, so it needs to look
  // only at what is special to the edit.
  std::function<void(CiMachine&)> check;   // on the model scanned again after Apply
  const char* newFile = nullptr;           // a file the edit adds to the edited volume
  // Cases that name no slots of their own get this layout. One that does must also pass newFile,
  // if only as nullptr, because the members are filled in order.
  std::vector<Slot> slots = {{0, 10, "6", true, false, "ALPHA"}, {10, 40, "6", false, false, "BRAVO"},
                             {50, 10, "16", false, false, "HIDDEN"}};
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyEdit : public ::testing::TestWithParam<ApplyCase> {};

// A hash list without the line of the file `name`; `found` tells whether it was there.
std::string WithoutFile(const std::string& list, const std::string& name, bool* found) {
  std::istringstream in(list);
  std::string line, out;
  while (std::getline(in, line)) {
    // The two spaces and "./" come before the path in the hash list, so only a file in the root
    // matches; one of the same name inside a folder stays in the list.
    if (line.ends_with("  ./" + name)) {
      *found = true;
    } else {
      // getline drops the line end, so it is put back to keep the result comparable with an
      // unfiltered list.
      out += line + "\n";
    }
  }
  return out;
}

// Finding an entry also selects it, so each call moves the machine's selection. The result is null
// when no entry begins at that sector.
const VPartition* EntryAt(CiMachine& m, uint32_t start) {
  return m.Select(start) ? m.Selected() : nullptr;
}

// The edit is made in the model, applied by a batch command, and the disk is then scanned afresh.
// The table read from the image must match the one the model predicted, and the files are compared
// with hashes taken before the edit.
TEST_P(ApplyEdit, TheDiskBecomesWhatTheModelShowed) {
  const ApplyCase& c = GetParam();
  CiMachine m(c.slots);
  std::vector<std::pair<uint32_t, std::string>> files;
  // Only slots with a FAT16 label are hashed. An extended partition, for example, has none and
  // holds no files of its own.
  for (const Slot& s : c.slots)
    if (s.fat16Label != nullptr) files.emplace_back(CiMachine::StartOf(s), m.Hashes(CiMachine::StartOf(s)));
  const std::string before = m.DiskTable();
  // The model and the disk must agree before the edit, or a later match would prove nothing.
  ASSERT_EQ(before, m.ModelTable());

  ASSERT_TRUE(m.Select(c.select));
  ASSERT_EQ(c.edit(m), KV_OK);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  ASSERT_EQ(m.engine().GetPendingCount(), 1);
  // The prediction has to be kept now, because the rescan below replaces the model it comes from.
  const std::string predicted = m.ModelTable();

  CI_BATCH apply(CI_TYPE_BATCH, m.selection());
  ASSERT_EQ(apply.Commit(), KV_OK);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  // From here on the model is built from the disk, so the checks see what was written and not what
  // the edit left in memory.
  m.Rescan();
  EXPECT_EQ(m.DiskTable(), predicted);
  for (size_t i = 0; i < m.drive().GetPartitionCount(); ++i) {
    const VPartition* p = m.drive().GetPartition(i);
    const uint8_t type = p->GetFileSystem()->GetType();
    // The type comes from the new scan, so a converted volume is checked as FAT32 and a copy is
    // checked along with its source.
    if (type == FST_FAT || type == FST_FAT32) {
      EXPECT_EQ(m.FsckFat(p->GetStart(), p->GetSize()), "") << p->GetStart();
    }
  }
  for (const auto& [start, hashes] : files) {
    const VPartition* p = EntryAt(m, start);
    // A deleted volume has become free space, or no entry begins there any more, so it has no
    // files left to compare.
    if (p == nullptr || p->IsFree()) continue;
    std::string now = m.Hashes(start);
    // The new file is expected only on the edited volume. It is taken out of the list and must
    // have been there; on the other volumes an extra file makes the hashes differ.
    if (c.newFile != nullptr && start == c.select) {
      bool found = false;
      now = WithoutFile(now, c.newFile, &found);
      EXPECT_TRUE(found) << c.newFile;
    }
    EXPECT_EQ(now, hashes) << start;
  }
  c.check(m);
}

// The cluster size the cluster-size case chose.
uint32_t& ClusterBytes() {
  // The edit and the check are separate lambdas without captures, so the chosen size passes
  // between them here. The edit writes it before the check reads it within the same test.
  static uint32_t bytes = 0;
  return bytes;
}

// The entry at `start` is a partition with this table type byte.
void ExpectType(CiMachine& m, uint32_t start, uint8_t type) {
  // This is the byte in the partition table, not the file system found on the volume. Hiding adds
  // 0x10 to it, turning 0x06 into 0x16, and unhiding takes that away again.
  const VPartition* p = EntryAt(m, start);
  // ASSERT_NE returns from this helper only, which is enough to avoid the null pointer below; the
  // calling test goes on.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Entry().GetType(), type) << start;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyEdit,
    ::testing::Values(
        ApplyCase{"delete", kBig,
                  [](CiMachine& m) {
                    CI_DELETE command(CI_TYPE_DELETE, m.selection());
                    // The text check only answers whether the text fits. ExecuteNow does not
                    // depend on it, as the selection tests call it without any check.
                    EXPECT_EQ(command.CheckConfirmText("bravo"), KV_OK);
                    return command.ExecuteNow();
                  },
                  [](CiMachine& m) { EXPECT_TRUE(EntryAt(m, kBig)->IsFree()); }},
        ApplyCase{"hide", kBig,
                  [](CiMachine& m) { return CI_HIDE(CI_TYPE_HIDE, m.selection()).Commit(); },
                  [](CiMachine& m) { ExpectType(m, kBig, 0x16); }},
        ApplyCase{"unhide", kHidden,
                  [](CiMachine& m) { return CI_UNHIDE(CI_TYPE_UNHIDE, m.selection()).Commit(); },
                  [](CiMachine& m) { ExpectType(m, kHidden, 0x06); }},
        ApplyCase{"set active", kBig,
                  [](CiMachine& m) {
                    CI_SET_ACTIVE command(CI_TYPE_SET_ACTIVE, m.selection());
                    // Asked before the commit, this describes C:, which is still the active
                    // partition.
                    EXPECT_EQ(command.GetActiveFsClass(), CLASS_FAT);
                    return command.Commit();
                  },
                  [](CiMachine& m) {
                    EXPECT_EQ(m.restarts(), 1) << "the machine restarts after a new active partition";
                    EXPECT_TRUE(EntryAt(m, kBig)->IsActive());
                    // The flag has to move: the old active partition loses it when the new one
                    // gets it.
                    EXPECT_FALSE(EntryAt(m, kFirst)->IsActive());
                  }},
        ApplyCase{"convert to FAT32", kBig,
                  [](CiMachine& m) { return CI_CONVERT(FST_FAT32, CI_TYPE_CONVERT, m.selection()).Commit(); },
                  [](CiMachine& m) {
                    EXPECT_EQ(EntryAt(m, kBig)->GetFileSystem()->GetType(), FST_FAT32);
                    ExpectType(m, kBig, 0x0B);
                  },
                  "BOOTSECT.F16"},
        ApplyCase{"copy into the free space", kFirst,
                  [](CiMachine& m) {
                    CI_COPY command(CI_TYPE_COPY, m.selection());
                    EXPECT_EQ(command.GetTargetDrive(), 0);
                    // With no target set by the caller, the command proposes the only free space
                    // on the disk, at cylinder 60.
                    EXPECT_EQ(m.drive().GetPartition(static_cast<size_t>(command.GetTargetIndex()))->GetStart(), kFree);
                    return command.Commit();
                  },
                  [](CiMachine& m) {
                    const VPartition* copy = EntryAt(m, kFree);
                    ASSERT_NE(copy, nullptr);
                    EXPECT_FALSE(copy->IsFree());
                    EXPECT_EQ(m.Hashes(kFree), m.Hashes(kFirst));
                    // Two empty lists would also be equal, so the copy must be shown to hold
                    // files.
                    EXPECT_NE(m.Hashes(kFree), "");
                  }},
        ApplyCase{"root directory to its largest", kFirst,
                  [](CiMachine& m) {
                    CI_RESIZE_ROOT command(CI_TYPE_LABEL, m.selection());
                    EXPECT_EQ(command.GetEntries(), 512u);
                    EXPECT_EQ(command.GetUsedEntries(), 5u) << "the label, three files and a folder";
                    EXPECT_LE(command.GetMinEntries(), 512u);
                    EXPECT_GT(command.GetMaxEntries(), 512u);
                    // The upper limit may lie below 1024, so the case pins a range and no exact
                    // value.
                    EXPECT_LE(command.GetMaxEntries(), 1024u);
                    const uint32_t step = command.GetEntriesStep();
                    EXPECT_GT(step, 0u);
                    // EXPECT_GT does not stop the test, so a step of 0 would otherwise lead to a
                    // division by zero.
                    if (step != 0) {
                      EXPECT_EQ((command.GetMaxEntries() - 512) % step, 0u);
                    }
                    command.SetEntries(5000);  // kept within the bounds
                    // 5000 is beyond the limit and is lowered to the maximum instead of being
                    // refused.
                    EXPECT_EQ(command.GetEntries(), command.GetMaxEntries());
                    return command.Commit();
                  },
                  [](CiMachine& m) {
                    // The entry count exists only on the FAT class; the cast gives null if the
                    // rescan found another file system.
                    const auto* fat = dynamic_cast<const VFatFileSystem*>(EntryAt(m, kFirst)->GetFileSystem());
                    ASSERT_NE(fat, nullptr);
                    EXPECT_GT(fat->GetRootEntries(), 512u);
                  }},
        ApplyCase{"cluster size", kBig,
                  [](CiMachine& m) {
                    CI_RESIZE command(CI_TYPE_CLUSTER_SIZE, m.selection());
                    const uint32_t mask = command.GetClusterSizeMask();
                    uint32_t other = 0;  // the smallest usable size but the present one
                    // Bit i of the mask stands for clusters of 512 << i bytes: bit 0 is 512, bit 3
                    // is 4096 and bit 7 is 65536. The loop ends at the first usable size that
                    // differs from the present one.
                    for (uint32_t i = 0; i < 8 && other == 0; ++i)
                      if ((mask >> i & 1) != 0 && (512u << i) != command.GetClusterSize()) other = 512u << i;
                    EXPECT_NE(other, 0u);
                    command.SetClusterSize(other);
                    ClusterBytes() = other;
                    return command.Commit();
                  },
                  [](CiMachine& m) {
                    const auto* fat = dynamic_cast<const VFatFileSystem*>(EntryAt(m, kBig)->GetFileSystem());
                    ASSERT_NE(fat, nullptr);
                    EXPECT_EQ(fat->GetClusterBytes(), ClusterBytes());
                  }},
        ApplyCase{"bad-sector retest", kBig,
                  [](CiMachine& m) { return CI_RETEST(CI_TYPE_RETEST, m.selection()).Commit(); },
                  [](CiMachine&) {}},
        ApplyCase{"drive letter of a logical partition", kLogical,
                  [](CiMachine& m) {
                    CI_CHGDRVLET command(CI_TYPE_CHGDRVLET, m.selection());
                    EXPECT_EQ(command.GetInitialLetter(), 'D' - 'A');
                    // C: keeps C and the logical partition has D, so its choice is its own letter
                    // and the next one, E.
                    EXPECT_EQ(Letters(command.GetAllowedLetters()), "DE");
                    command.SetLetter('E' - 'A');
                    return command.Commit();
                  },
                  [](CiMachine& m) { EXPECT_EQ(EntryAt(m, kLogical)->GetFileSystem()->GetType(), FST_FAT); },
                  nullptr,
                  {{0, 10, "6", true, false, "ALPHA"}, {10, 40, "5"}, {10, 20, "6", false, true, "BRAVO"}}}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- Faults mended ------------------------------------------------------------------------

TEST(CopyTarget, ChosenBeforeTheDisksChangedIsNeverUsed) {
  CiMachine m(CommitLayout(), 0);
  ASSERT_TRUE(m.Select(kFirst));
  CI_COPY late(CI_TYPE_COPY, m.selection());
  {
    // A bridge that runs the command later.
    kvtest::ScriptBridge later;
    // Until the end of this block, hand-overs go to a bridge that records the command without
    // running it. Afterwards the machine's own bridge is back and runs commands at once.
    ScopedUiBridge install(&later);
    ASSERT_EQ(late.Commit(), KV_OK);
    ASSERT_EQ(later.Count(BridgeCall::RunCommand), 1u);
  }
  // Meanwhile another copy takes the place.
  CI_COPY first(CI_TYPE_COPY, m.selection());
  ASSERT_EQ(first.Commit(), KV_OK);
  // The single operation is the first copy's, since the late one has not run yet.
  ASSERT_EQ(m.engine().GetBuilder()->GetOperationCount(), 1);
  const std::string table = m.ModelTable();

  // Entry 2 is now a partition, so the late copy returns KV_OK without adding an operation or
  // touching the table.
  EXPECT_EQ(late.Execute(), KV_OK);
  EXPECT_EQ(m.engine().GetBuilder()->GetOperationCount(), 1);
  EXPECT_EQ(m.ModelTable(), table);
}

TEST(UnmeasurableVolume, TheCommandCarriesTheErrorAndIsNeverHandedOver) {
  CiMachine m(CommitLayout(), 0);
  ASSERT_TRUE(m.Select(kFirst));
  // The FATs of C: cannot be read any more.
  for (uint64_t s = kFirst + 1; s < kFirst + 600; ++s)
    platform::DiskDriver::Instance().Unit(0)->Faults().badRead[s] = platform::kErrorReadFault;
  // The disk was scanned while still readable and the faults were added afterwards, so it is
  // building the command that runs into them.
  CI_CHGDRVLET letter(CI_TYPE_CHGDRVLET, m.selection());
  EXPECT_NE(letter.GetErrorCode(), KV_OK);
  letter.SetLetter('G' - 'A');
  // The stored read error wins over the outcome of the letter: Commit must not turn it into
  // CI_ERR_NO_CHANGE.
  EXPECT_EQ(letter.Commit(), letter.GetErrorCode());
  CI_RESIZE_ROOT root(CI_TYPE_LABEL, m.selection());
  EXPECT_NE(root.GetErrorCode(), KV_OK);
  root.SetEntries(1024);
  EXPECT_EQ(root.Commit(), root.GetErrorCode());
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 0u);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

TEST(CheckCommand, ReadsTheVolumeWithoutChangingItAndReportsItDone) {
  CiMachine m(CommitLayout(), 3);
  ASSERT_TRUE(m.Select(kFirst));
  // Hashing the whole image catches a write anywhere on the disk, not only within the checked
  // volume.
  const std::string image = kvtest::Sha256(m.image());
  CI_CHECK command(CI_TYPE_CHECK, m.selection());
  ASSERT_EQ(command.Commit(), KV_OK);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 1u);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  const auto progress = m.bridge().EventsOf(BridgeCall::Progress);
  ASSERT_FALSE(progress.empty());
  // Only the last progress report is pinned to 100 percent; the number of reports before it is
  // left open.
  EXPECT_EQ(progress.back().record.percent, 100);
  EXPECT_EQ(progress.back().flags, PROGRESS_FLAG_GAUGES);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  // The machine is stopped before the image is hashed, so anything written up to its end would
  // show as well.
  m.Stop();
  EXPECT_EQ(kvtest::Sha256(m.image()), image);
}

// ---- Copy targets and captions --------------------------------------------------------------

TEST(CopyTargets, SearchUpOrDownAndWrapAround) {
  // Entries: 0 the source (10 cylinders), 1 free (10 cylinders), 2 partition, 3 free.
  CiMachine m({{0, 10, "6", false, false, "SOURCE"}, {20, 10, "6"}}, 0);
  ASSERT_TRUE(m.Select(kFirst));
  CI_COPY command(CI_TYPE_COPY, m.selection());
  EXPECT_EQ(command.GetTargetDrive(), 0);
  EXPECT_EQ(command.GetTargetIndex(), 1);
  struct Case {
    // The starting point is an index into the entries of the drive, and the last two fields are
    // what the searches upwards and downwards must return.
    int32_t drive, start, next, prev;
  };
  const Case cases[] = {
      {0, 0, 1, 3},  // down from 0 wraps to the last
      {0, 1, 1, 1},
      {0, 2, 3, 1},
      {0, 3, 3, 3},
      {0, 4, 1, 3},  // past the end
      {1, 0, CI_NO_TARGET, CI_NO_TARGET},   // no such disk
      {-1, 0, CI_NO_TARGET, CI_NO_TARGET},
  };
  for (const Case& c : cases) {
    // The search tests the starting entry itself first: from 1 both directions give 1. From 2, a
    // partition, they part and give 3 and 1. At either end they wrap round, so from 0 the downward
    // search gives 3.
    EXPECT_EQ(command.FindNextTarget(c.drive, c.start), c.next) << c.drive << "/" << c.start;
    EXPECT_EQ(command.FindPrevTarget(c.drive, c.start), c.prev) << c.drive << "/" << c.start;
  }
  // Changing the drive also chooses the target anew. Disk 1 does not exist, so there is none, and
  // the commit becomes a success without a hand-over.
  command.SetTargetDrive(1);
  EXPECT_EQ(command.GetTargetIndex(), CI_NO_TARGET);
  EXPECT_EQ(command.Commit(), KV_OK);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 0u);
  command.SetTargetDrive(0);
  // Going back to disk 0 finds the first free space again; the earlier lack of a target does not
  // stick.
  EXPECT_EQ(command.GetTargetIndex(), 1);
}

TEST(Captions, ComeFromThePresentationObjectWhenThereIsOne) {
  CiMachine m({{0, 10, "6", false, false, "ALPHA"}, {10, 10, "6", true, false, "BRAVO"}}, 0);
  ASSERT_TRUE(m.Select(kFirst));
  {
    CI_DELETE del(CI_TYPE_DELETE, m.selection());
    CI_SET_ACTIVE active(CI_TYPE_SET_ACTIVE, m.selection());
    // Without a presentation object the captions are empty strings, and the commands must still be
    // buildable.
    EXPECT_EQ(del.GetCaption(), "") << "before the main window made it";
    EXPECT_EQ(active.GetActiveCaption(0), "");
  }
  // Declared before the commands that use it, so it is destroyed after them.
  QJ_GUI gui;
  CI_DELETE del(CI_TYPE_DELETE, m.selection());
  CI_COPY copy(CI_TYPE_COPY, m.selection());
  CI_SET_ACTIVE active(CI_TYPE_SET_ACTIVE, m.selection());
  const std::string alpha = gui.GetCaption(*m.Selected());
  EXPECT_NE(alpha.find("ALPHA"), std::string::npos);
  EXPECT_EQ(del.GetCaption(), alpha);
  EXPECT_EQ(copy.GetSourceCaption(), alpha);
  EXPECT_EQ(active.GetCaption(), alpha);
  // The active partition is the second; disk 1 does not exist.
  EXPECT_NE(active.GetActiveCaption(0).find("BRAVO"), std::string::npos);
  EXPECT_EQ(active.GetActiveCaption(1), "");
  EXPECT_EQ(active.GetActiveFsClass(), CLASS_FAT);
  ASSERT_EQ(active.Commit(), KV_OK);
  // The same command object now names ALPHA, so the caption follows the present state of the disk
  // and is not kept from construction.
  EXPECT_NE(active.GetActiveCaption(0).find("ALPHA"), std::string::npos);
}

TEST(Captions, NoActivePartitionGivesTheOtherClass) {
  CiMachine m({{0, 10, "6", false, false, "ALPHA"}}, 0);
  ASSERT_TRUE(m.Select(kFirst));
  CI_SET_ACTIVE active(CI_TYPE_SET_ACTIVE, m.selection());
  // With no active partition on the disk there is no file system to classify, and the command
  // gives this separate value instead of a real class.
  EXPECT_EQ(active.GetActiveFsClass(), CI_NO_ACTIVE_CLASS);
}

}  // namespace ci_commands_test
