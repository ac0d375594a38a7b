// The label, format and create commands on disk images: the label rules of each file system
// (971, 972, 973), the retyped label that guards a format (968, "NO NAME"), the letter and
// place choices of a new partition; and a label, a format and a create applied through the
// model, read back by sfdisk, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/command_machine.h"
#include "ui/model/ci_label.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace ci_label_test {

namespace {

using kvtest::BridgeCall;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using namespace model;

constexpr uint32_t C = 255 * 63;

constexpr CmdVolume kData{63, 8 * C - 63, "DATA", 1200};
constexpr CmdVolume kMore{12 * C, 6 * C, "MORE", 600};
constexpr CmdVolume kBlank{20 * C, 4 * C, ""};

TEST(LabelCommand, LabelsAreCheckedByTheRulesOfTheirFileSystem) {
  struct Case {
    std::string text;
    uint8_t type;   // 0: the partition's own (FAT)
    KVRET code;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"NEWNAME", 0, KV_OK, "NEWNAME"},
      {"TRAIL   ", FST_FAT, KV_OK, "TRAIL"},
      {"ABCDEFGHIJK", FST_FAT, KV_OK, "ABCDEFGHIJK"},
      {"ABCDEFGHIJKL", FST_FAT, CI_ERR_LABEL_TOO_LONG, "ABCDEFGHIJKL"},
      {" BCDEFGHIJKL", FST_FAT, CI_ERR_LABEL_LEADING_SPACE, " BCDEFGHIJKL"},
      {" AB", FST_FAT32, CI_ERR_LABEL_LEADING_SPACE, " AB"},
      {"BAD*  ", FST_FAT, CI_ERR_LABEL_CHARACTERS, "BAD*  "},
      {"A.B", 0, CI_ERR_LABEL_CHARACTERS, "A.B"},
      {"ABCDEFGHIJKL", FST_HPFS, CI_ERR_LABEL_TOO_LONG, "ABCDEFGHIJKL"},
      {"my.volume", FST_NTFS, KV_OK, "my.volume"},
      {" lead", FST_NTFS, KV_OK, " lead"},
      {std::string(32, 'N'), FST_NTFS, KV_OK, std::string(32, 'N')},
      {std::string(33, 'N'), FST_NTFS, CI_ERR_LABEL_TOO_LONG, std::string(33, 'N')},
      {std::string(16, 'E'), FST_EXT2, KV_OK, std::string(16, 'E')},
      {std::string(17, 'E'), FST_EXT2, CI_ERR_LABEL_TOO_LONG, std::string(17, 'E')},
      {"a*b", FST_EXT2, KV_OK, "a*b"},
  };
  CommandMachine m(30, {kData});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_LABEL command(CI_TYPE_LABEL, m.Select(kData.start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  EXPECT_STREQ(command.GetLabel(), "DATA");
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" type " + std::to_string(c.type));
    EXPECT_EQ(command.SetNewLabel(c.text.c_str(), c.type), c.code);
    EXPECT_EQ(command.GetNewLabel(), c.stored);
  }
  for (char forbidden : std::string("\"*+,./:;<=>?[\\]|")) {
    const std::string text = std::string("A") + forbidden + "B";
    EXPECT_EQ(command.SetNewLabel(text.c_str(), FST_FAT), CI_ERR_LABEL_CHARACTERS) << text;
    EXPECT_EQ(command.SetNewLabel(text.c_str(), FST_NTFS), KV_OK) << text;
  }
}

TEST(FormatCommand, TheVolumesLabelMustBeRetypedInAnyCase) {
  struct Case {
    uint32_t start;
    const char* confirm;
    const char* typed;
    KVRET code;
  };
  const std::vector<Case> cases = {
      {kData.start, "DATA", "data", KV_OK},
      {kData.start, "DATA", "DAT", CI_ERR_CONFIRM_LABEL},
      {kData.start, "DATA", "", CI_ERR_CONFIRM_LABEL},
      {kBlank.start, "NO NAME", "no name", KV_OK},
      {kBlank.start, "NO NAME", "NO NAME", KV_OK},
      {kBlank.start, "NO NAME", "NONAME", CI_ERR_CONFIRM_LABEL},
  };
  CommandMachine m(30, {kData, kBlank});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.confirm) + " typed as \"" + c.typed + "\"");
    CI_FORMAT format(CI_TYPE_FORMAT, m.Select(c.start));
    EXPECT_STREQ(format.InitConfirmLabel(), c.confirm);
    EXPECT_EQ(format.SetConfirmText(c.typed), KV_OK);
    EXPECT_EQ(format.CheckConfirmText(), c.code);
    CI_FORMAT_CONFIRM confirm(CI_TYPE_FORMAT, m.Select(c.start));
    EXPECT_STREQ(confirm.InitConfirmLabel(), c.confirm);
    confirm.SetConfirmText(c.typed);
    EXPECT_EQ(confirm.CheckConfirmText(), c.code);
    EXPECT_EQ(confirm.Execute(), KV_OK);
  }
  // The caption comes from the presentation object, when there is one.
  CI_FORMAT without(CI_TYPE_FORMAT, m.Select(kData.start));
  EXPECT_STREQ(without.GetCaption(), "");
  QJ_GUI gui;
  CI_FORMAT with(CI_TYPE_FORMAT, m.Select(kData.start));
  EXPECT_STREQ(with.GetCaption(), gui.GetCaption(*m.At(kData.start)));
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

TEST(CreateCommand, LettersFollowWhatThePlanAllows) {
  CommandMachine m(30, {kData});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  CI_CREATE create(CI_TYPE_CREATE, m.Select(8 * C));
  ASSERT_EQ(create.GetErrorCode(), KV_OK);
  ASSERT_TRUE(m.At(8 * C)->IsFree());
  // FAT where it fits, logical where it may be: the extended partition is made for it.
  EXPECT_EQ(create.GetFsType(), FST_FAT);
  EXPECT_EQ(create.IsPrimary(), 0);
  EXPECT_EQ(create.GetWarning(), static_cast<uint32_t>(WARN_EXTENDED_CREATED));
  auto allowed = [&] {
    std::vector<int> letters;
    for (int i = 0; i < 26; ++i)
      if (create.GetAllowedLetters()[i] != 0) letters.push_back(i);
    return letters;
  };
  // One letter allowed: it is chosen without the user.
  ASSERT_EQ(allowed().size(), 1u);
  EXPECT_EQ(create.GetChosenLetter(), allowed()[0]);
  EXPECT_EQ(create.GetLimits()->GetLetter(), 'A' + allowed()[0]);
  // None allowed (the system cannot read the type): no letter.
  ASSERT_EQ(create.CanCreateType(FST_NTFS), 1);
  create.SetFsType(FST_NTFS);
  EXPECT_TRUE(allowed().empty());
  EXPECT_EQ(create.GetChosenLetter(), -1);
  create.SetFsType(FST_FAT);
  EXPECT_EQ(create.GetChosenLetter(), allowed()[0]);

  // Sizes keep one decimal and a plan at the end stays there.
  create.SetPrimary(1);
  EXPECT_EQ(create.GetWarning(), 0u);
  create.SetSizeMB(30, 1);
  const uint32_t size = create.GetSize();
  EXPECT_EQ(size % C, 0u);
  create.SetSizeMB(create.GetSizeMB() + 0.04, 1);
  EXPECT_EQ(create.GetSize(), size);
  create.AlignToEnd();
  EXPECT_EQ(create.GetLimits()->GetEnd(), create.GetLimits()->GetHighestEnd());
  create.IncSize();
  EXPECT_EQ(create.GetSize(), size + C);
  EXPECT_EQ(create.GetLimits()->GetEnd(), create.GetLimits()->GetHighestEnd());
  create.AlignToStart();
  EXPECT_EQ(create.GetLimits()->GetStart(), 8 * C);
  EXPECT_EQ(create.IsAtEnd(), 0);
}

TEST(LabelFormatCreate, AreWrittenAsTheModelShowsThem) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // A label is checked again at commit and made at once, without the bridge.
  CI_LABEL label(CI_TYPE_LABEL, m.Select(kData.start));
  EXPECT_EQ(label.SetNewLabel("BAD*", 0), CI_ERR_LABEL_CHARACTERS);
  EXPECT_EQ(label.Commit(0), CI_ERR_LABEL_CHARACTERS);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  EXPECT_EQ(label.SetNewLabel("NEW NAME  ", 0), KV_OK);
  EXPECT_EQ(label.Commit(0), KV_OK);
  EXPECT_EQ(m.At(kData.start)->GetFileSystem()->GetLabelText(), "NEW NAME");

  // MORE formatted afresh as FAT: it may not become FAT32 at this size.
  CI_FORMAT format(CI_TYPE_FORMAT, m.Select(kMore.start));
  EXPECT_EQ(format.CanFormatAs(FST_FAT), 1);
  EXPECT_EQ(format.CanFormatAs(FST_FAT32), 0);
  EXPECT_EQ(format.SetNewLabel("FRESH", FST_FAT), KV_OK);
  EXPECT_EQ(format.Commit(FST_FAT), KV_OK);
  EXPECT_EQ(m.At(kMore.start)->GetFileSystem()->GetLabelText(), "FRESH");

  // A logical FAT partition of 30 MB at the end of the last free space, in an extended
  // partition made for it; the selection goes to it.
  CI_CREATE create(CI_TYPE_CREATE, m.Select(18 * C));
  EXPECT_EQ(create.SetNewLabel("ADDED", create.GetFsType()), KV_OK);
  create.SetSizeMB(30, 1);
  create.AlignToEnd();
  EXPECT_EQ(create.Commit(), KV_OK);
  const VPartition* made = m.drive().GetPartition(static_cast<size_t>(m.selection()->partition));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetFileSystem()->GetLabelText(), "ADDED");
  EXPECT_EQ(made->GetEnd(), 30 * C);
  EXPECT_EQ(m.bridge().Count(BridgeCall::RunCommand), 2u) << "the format and the create";

  const uint32_t madeStart = made->GetStart(), madeSize = made->GetSize();
  const std::string expected = m.ModelTable();
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  m.ExpectKept(0, kData.start, kData.size);
  EXPECT_EQ(m.Label(kData.start), "NEW NAME");
  EXPECT_EQ(m.Fsck(kMore.start, kMore.size), "");
  EXPECT_EQ(m.Files(kMore.start), "");
  EXPECT_EQ(m.Label(kMore.start), "FRESH");
  EXPECT_EQ(m.Fsck(madeStart, madeSize), "");
  EXPECT_EQ(m.Label(madeStart), "ADDED");
}

}  // namespace

}  // namespace ci_label_test
