// The Partition Information report over an image machine: the pages each kind offers, the
// FAT16 and FAT32 figures before and after the statistics walk against minfo, fsck.fat, blkid,
// mdir and sfdisk, Cancel (and the close box) during the walk, which only raise the flag and
// close the dialog once the walk has returned, the bridge put back on every path, a partition
// that exists only in the model, and the help context of every page.
#include "ui/main/dlg_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "engine/kvcreate.h"
#include "tests/engine/hpfs_fixture.h"
#include "tests/forms/controls_test_util.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "ui/controls/ivlocale.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/main/bridge_forms.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/ci_info.h"
#include "ui/model/qj_gui.h"
#include "ui/model/resize_track.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_info_test {

using namespace platform::forms;
using kvtest::Later;
using kvtest::Quote;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using ui::TdlgInfo;

namespace {

constexpr uint32_t C = 255 * 63;
constexpr uint32_t kCylinders = 24;
// A FAT16 volume of 4 K clusters, a FAT32 volume of one-sector clusters, and a FAT16 volume
// without a serial number; free space behind them.
constexpr CmdVolume kFat16{63, 6 * C - 63, "DOS16", 600, "6", "-s 8"};
constexpr CmdVolume kFat32{6 * C, 6 * C, "DOS32", 300, "c", "-F 32 -s 1 -i 5EED0B0E"};
constexpr CmdVolume kNoSerial{12 * C, 2 * C, "NOSER", 0, "6", "-i 00000000"};

std::string Tool(const std::string& command) {
  std::string out;
  EXPECT_EQ(kvtest::Run(command, &out), 0) << command << "\n" << out;
  return out;
}

uint64_t Figure(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
    return 0;
  }
  return std::stoull(m[1].str());
}

std::string Mtools(const CommandMachine& m, const std::string& tool, uint32_t start) {
  return "MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(m.image()) + "@@" + std::to_string(uint64_t{start} * 512);
}

// N(x) under the default number settings.
std::string N(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

std::string Msg(int number, std::initializer_list<ui::FormatArg> args) {
  return ui::FormatMessage(ui::MessageText(number), args);
}

// Files and directories of a FAT volume as `mdir -/ -b -a` lists them, and how many of each
// the plain listing leaves out (the hidden ones).
struct Listing {
  uint32_t files = 0, hiddenFiles = 0, directories = 0, hiddenDirectories = 0;
};
Listing ListVolume(const CommandMachine& m, uint32_t start) {
  const auto lines = [&](const char* flags) {
    std::set<std::string> set;
    std::istringstream in(Tool(Mtools(m, std::string("mdir -/ -b ") + flags, start) + " ::"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) set.insert(line);
    return set;
  };
  const std::set<std::string> all = lines("-a"), shown = lines("");
  Listing l;
  for (const std::string& line : all) {
    const bool directory = line.back() == '/';
    const bool hidden = shown.count(line) == 0;
    (directory ? l.directories : l.files)++;
    if (hidden) (directory ? l.hiddenDirectories : l.hiddenFiles)++;
  }
  return l;
}

// The cylinder, head and sector of an absolute sector on a disk of 255 heads and 63 sectors.
std::string Chs(uint64_t lba) {
  return Msg(555, {N(lba / C), N(lba / 63 % 255), N(lba % 63 + 1)});
}

// The machine with the three volumes, a long-named file, a hidden file and a hidden
// directory on each of the two volumes with files.
class InfoMachine {
 public:
  InfoMachine() : m(kCylinders, {kFat16, kFat32, kNoSerial}) {
    m.Stop();
    for (const CmdVolume& v : {kFat16, kFat32}) {
      Tool("printf 'x' > " + Quote(dir_ / "A long name.txt"));
      Tool(Mtools(m, "mcopy", v.start) + " " + Quote(dir_ / "A long name.txt") + " ::/");
      Tool(Mtools(m, "mmd", v.start) + " ::/SECRET");
      Tool(Mtools(m, "mattrib +h", v.start) + " ::/SECRET");
      Tool(Mtools(m, "mattrib +h", v.start) + " '::/A long name.txt'");
    }
    Tool("mkdir -p " + Quote(dir_ / "small") + " && for i in $(seq 1 40); do printf 'x' > " +
         Quote(dir_ / "small") + "/S$i.TXT; done");
    Tool(Mtools(m, "mcopy", kNoSerial.start) + " " + Quote(dir_ / "small") + "/* ::/");
    m.Start();
  }
  CommandMachine m;

 private:
  kvtest::TempDir dir_;
};

// Runs the dialog modally; `during` runs from the first message pump of the walk (when given),
// and Close is pressed once the walk has returned.
TModalResult RunDialog(TdlgInfo* dlg, std::function<void()> during = {}) {
  std::function<void()> poll;
  int polls = 0;
  poll = [&] {
    if (dlg->Gathering()) return during();
    if (++polls < 100000) Later(poll);
  };
  if (during) Later(poll);
  TNotifyEvent activate = dlg->OnActivate;
  dlg->OnActivate = [dlg, activate](TObject* s) {
    activate(s);
    if (dlg->ModalResult() == mrNone) Later([dlg] { dlg->btnCancel->Click(); });
  };
  return dlg->ShowModal();
}

std::vector<TTabSheet*> Pages(const TdlgInfo& dlg) {
  std::vector<TTabSheet*> pages;
  for (TTabSheet* p : {dlg.tabDiskUsage, dlg.tabClusterWaste, dlg.tabPartInfo, dlg.tabFATInfo, dlg.tabHPFSInfo,
                       dlg.tabNTFSInfo})
    if (dlg.TabVisible(p)) pages.push_back(p);
  return pages;
}

TEST(InfoDialog, FatFiguresAgreeWithTheOutsideTools) {
  InfoMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  kvtest::TempDir tmp;
  const uint64_t diskCylinders = std::filesystem::file_size(m.image()) / 512 / C;
  const std::string table = Tool("sfdisk -J " + Quote(m.image()));
  const std::string hash = kvtest::Sha256(m.image());
  const struct {
    const CmdVolume& volume;
    bool fat32;
    const char* clusterSize;
  } cases[] = {{kFat16, false, "4 K"}, {kFat32, true, "512 Bytes"}};
  for (const auto& c : cases) {
    const CmdVolume& v = c.volume;
    SCOPED_TRACE(v.label);
    const std::string part = tmp / "part.img";
    Tool("dd if=" + Quote(m.image()) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(v.start) +
         " count=" + std::to_string(v.size) + " status=none");
    const std::string fsck = Tool("fsck.fat -n -v " + Quote(part));
    const std::string minfo = Tool(Mtools(m, "minfo", v.start) + " ::");
    std::string uuid = Tool("blkid -p -O " + std::to_string(uint64_t{v.start} * 512) + " -o value -s UUID " +
                            Quote(m.image()));
    uuid = uuid.substr(0, uuid.find('\n'));
    std::replace(uuid.begin(), uuid.end(), '-', ':');
    // sfdisk's start and size of the partition.
    const uint64_t size = Figure(table, "\"start\": " + std::to_string(v.start) + ",\\s*\"size\": (\\d+)");
    const Listing files = ListVolume(m, v.start);

    auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(v.start));
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    EXPECT_EQ(dlg->Caption(), "Partition Information - " + std::string(gui.GetCaption(*m.At(v.start))));
    EXPECT_EQ(Pages(*dlg), (std::vector<TTabSheet*>{dlg->tabDiskUsage, dlg->tabClusterWaste, dlg->tabPartInfo,
                                                    dlg->tabFATInfo}));
    EXPECT_EQ(dlg->tabControl->ActivePage(), dlg->tabDiskUsage);
    EXPECT_EQ(dlg->HelpContext, TdlgInfo::kHelpDiskUsage);

    // Partition Info: the place from sfdisk and the geometry, the serial as blkid reads it.
    EXPECT_EQ(dlg->lblSerialNumVal->Caption(), uuid);
    EXPECT_EQ(dlg->lblPartTypeVal->Caption(), gui.GetTypeText(*m.At(v.start), 0));
    EXPECT_EQ(dlg->lblFPSVal->Caption(), N(v.start));
    EXPECT_EQ(dlg->lblFPSCHSVal->Caption(), Chs(v.start));
    EXPECT_EQ(dlg->lblLPSVal->Caption(), N(v.start + size - 1));
    EXPECT_EQ(dlg->lblLPSCHSVal->Caption(), Chs(v.start + size - 1));
    EXPECT_EQ(dlg->lblTPSVal->Caption(), N(size));
    EXPECT_EQ(dlg->lblTPSMBVal->Caption(), Msg(573, {model::FormatMbText(size / 2048.0, ',', '.')}));
    EXPECT_EQ(dlg->lblPhyGeometryCHSVal->Caption(), Msg(562, {N(diskCylinders), "255", "63"}));

    // FAT Info and the cluster size from the boot sector, as minfo and fsck.fat read it.
    const uint64_t spc = Figure(minfo, R"(cluster size: (\d+) sectors)");
    EXPECT_EQ(spc, c.fat32 ? 1u : 8u);
    EXPECT_EQ(dlg->lblCurClustSizeVal->Caption(), c.clusterSize);
    const uint64_t perFat = Figure(fsck, R"(bytes per FAT \(= (\d+) sectors\))");
    EXPECT_EQ(dlg->lblFATSPFValStr->Caption(),
              Msg(564, {N(perFat), N(Figure(minfo, R"(fats: (\d+))"))}));
    EXPECT_EQ(dlg->lblFATRDCValStr->Caption(),
              c.fat32 ? "Unlimited"
                      : Msg(563, {N(Figure(minfo, R"(max available root directory slots: (\d+))")),
                                  N(Figure(minfo, R"(max available root directory slots: (\d+))") * 32 / 512)}));
    EXPECT_EQ(dlg->lblFATFFSVal->Caption(), N(Figure(fsck, R"(First FAT starts at byte \d+ \(sector (\d+)\))")));
    EXPECT_EQ(dlg->lblFATFFSVal->Caption(), N(Figure(minfo, R"(reserved \(boot\) sectors: (\d+))")));
    EXPECT_EQ(dlg->lblFATFDSVal->Caption(), N(Figure(fsck, R"(Data area starts at byte \d+ \(sector (\d+)\))")));

    // Disk Usage: the free clusters fsck.fat counts, the used ones the rest.
    const uint64_t clusterBytes = Figure(fsck, R"((\d+) bytes per cluster)");
    const uint64_t clusters = Figure(fsck, R"(files?, \d+/(\d+) clusters)");
    const uint64_t freeBytes = (clusters - Figure(fsck, R"(files?, (\d+)/\d+ clusters)")) * clusterBytes;
    const uint64_t totalBytes = Figure(fsck, R"((\d+) sectors total)") * 512;
    EXPECT_EQ(dlg->lblUsageFreeVal->Caption(), N(freeBytes));
    EXPECT_EQ(dlg->lblUsageTotalVal->Caption(), N(totalBytes));
    EXPECT_EQ(dlg->lblUsageUsedVal->Caption(), N(totalBytes - freeBytes));
    EXPECT_EQ(dlg->lblUsageBadVal->Caption(), "0");
    EXPECT_EQ(dlg->lblUsageFreeValMB->Caption(),
              model::FormatMbText(model::QJ_GUI::SectorsToMB(static_cast<uint32_t>(freeBytes / 512)), ',', '.'));
    const uint32_t usedPercent = dlg->Command()->GetUsedPercent(), freePercent = dlg->Command()->GetFreePercent();
    EXPECT_EQ(usedPercent + freePercent, 100u);
    EXPECT_NEAR(freePercent, 100.0 * freeBytes / totalBytes, 1.0);
    EXPECT_EQ(dlg->lblUsageFreePercVal->Caption(), std::to_string(freePercent));
    EXPECT_EQ(dlg->pctUsagePie->Value1(), usedPercent);
    EXPECT_EQ(dlg->pctUsagePie->Value2(), freePercent);
    EXPECT_EQ(dlg->pctUsagePie->Value3() + dlg->pctUsagePie->Value(4), 0u);

    // Before the walk: "--" for what only the statistics give.
    for (TLabel* l : {dlg->lblFATBIFVal, dlg->lblFATBIDVal, dlg->lblClustDataVal, dlg->lblClustWasteValMB})
      EXPECT_EQ(l->Caption(), "--") << l->Name();
    EXPECT_EQ(dlg->lblFATBIFValStr->Caption(), "bytes in -- files (-- hidden files)");
    EXPECT_EQ(dlg->lblFATBIVFATValStr->Caption(), "bytes in VFAT LFNs (-- files, -- directories)");
    EXPECT_EQ(dlg->pnlWastedPerc->Width(), 0);
    EXPECT_EQ(dlg->pnlDataPerc->Color(), clWhite);

    // The walk: the counts mdir lists (the FAT32 root is a directory of its own).
    EXPECT_EQ(RunDialog(dlg), mrCancel);
    EXPECT_EQ(&kvUiBridge(), &m.bridge()) << "the bridge installed before is back";
    ASSERT_TRUE(dlg->Command()->HasStatistics());
    const FS_CHECK_FAT& s = dlg->Command()->GetStatistics().fat;
    EXPECT_EQ(s.files, files.files);
    EXPECT_EQ(s.hiddenFiles, files.hiddenFiles);
    EXPECT_EQ(s.directories, files.directories + (c.fat32 ? 1 : 0));
    EXPECT_EQ(s.hiddenDirectories, files.hiddenDirectories);
    EXPECT_EQ(files.hiddenFiles, 1u);
    EXPECT_EQ(files.hiddenDirectories, 1u);
    EXPECT_EQ(dlg->lblFATBIFValStr->Caption(), Msg(440, {N(files.files), N(1)}));
    EXPECT_EQ(dlg->lblFATBIDValStr->Caption(), Msg(436, {N(s.directories), N(1)}));
    EXPECT_EQ(dlg->lblFATBIFVal->Caption(), N(s.fileBytes.Get()));
    EXPECT_EQ(dlg->lblClustTotalVal->Caption(), N(dlg->Command()->GetUsedClusterBytes()));
    EXPECT_EQ(dlg->pnlDataPerc->Color(), clBlue);
    EXPECT_EQ(dlg->btnCancel->Caption(), "&Close");
    EXPECT_FALSE(dlg->lblStatus->Visible());
    EXPECT_FALSE(dlg->progBar->Visible());
    dlg->Free();
  }
  EXPECT_EQ(kvtest::Sha256(m.image()), hash) << "the report writes nothing";
}


// Cancel, or the window's close box, while the walk runs: the flag alone is raised, the walk
// ends at its next cancellable report, and only then does the dialog close, with Cancel and
// without statistics; the information bridge stood in during the walk and the bridge
// installed before is back.
TEST(InfoDialog, CancelDuringTheWalkClosesTheDialogAfterTheWalk) {
  InfoMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const struct {
    const char* name;
    std::function<void(TdlgInfo*)> press;
    TModalResult afterPress;  // the close box sets the modal result, which the walk takes as Cancel
    bool mainBridge;          // the main window's bridge installed, its port used for the walk
  } cases[] = {
      {"Cancel", [](TdlgInfo* dlg) { dlg->btnCancel->Click(); }, mrNone, false},
      {"close box", [](TdlgInfo* dlg) { dlg->SystemClose(); }, mrCancel, false},
      {"Cancel under the main bridge", [](TdlgInfo* dlg) { dlg->btnCancel->Click(); }, mrNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ui::InstalledMainBridge> main;
    if (c.mainBridge) main.emplace(nullptr);
    UIBRIDGE* outer = &kvUiBridge();
    auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(kFat16.start));
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    bool pressed = false, underInfoBridge = false;
    TModalResult afterPress = mrOk;
    const TModalResult result = RunDialog(dlg, [&] {
      underInfoBridge = dynamic_cast<QJCPPB_INFBRIDGE*>(&kvUiBridge()) != nullptr;
      c.press(dlg);
      pressed = true;
      afterPress = dlg->ModalResult();
    });
    EXPECT_TRUE(pressed) << "the walk let window messages run";
    EXPECT_TRUE(underInfoBridge);
    EXPECT_EQ(afterPress, c.afterPress) << "Cancel only raises the flag";
    EXPECT_EQ(result, mrCancel);
    EXPECT_TRUE(dlg->Cancelled());
    EXPECT_FALSE(dlg->Command()->HasStatistics());
    EXPECT_EQ(dlg->lblFATBIFVal->Caption(), "--");
    EXPECT_EQ(&kvUiBridge(), outer);
    dlg->Free();
  }
}

// The pages each entry offers and the help context of the first: a FAT volume without a
// serial number, a free space, and a partition that exists only in the model (formatted as
// FAT32 there), whose place and geometry come from the model.
TEST(InfoDialog, PagesFollowTheKindOfThePartition) {
  InfoMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint32_t free = 14 * C;
  ASSERT_EQ(m.At(kFat32.start)->Format(model::FST_FAT32, "NEW", 3, 0), KV_OK);
  const struct {
    const char* name;
    uint32_t start, size;
    bool fat;
    const char* serial;
  } cases[] = {
      {"no serial", kNoSerial.start, kNoSerial.size, true, "None"},
      {"free space", free, (kCylinders - 14) * C, false, "None"},
      {"only in the model", kFat32.start, kFat32.size, false, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(c.start));
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    if (c.fat) {
      EXPECT_EQ(Pages(*dlg).size(), 4u);
      EXPECT_EQ(dlg->HelpContext, TdlgInfo::kHelpDiskUsage);
    } else {
      EXPECT_EQ(Pages(*dlg), std::vector<TTabSheet*>{dlg->tabPartInfo});
      EXPECT_EQ(dlg->tabControl->ActivePage(), dlg->tabPartInfo);
      EXPECT_EQ(dlg->HelpContext, TdlgInfo::kHelpPartInfo);
    }
    EXPECT_EQ(dlg->lblSerialNumVal->Caption(), c.serial);
    EXPECT_EQ(dlg->lblFPSVal->Caption(), N(c.start));
    EXPECT_EQ(dlg->lblFPSCHSVal->Caption(), Chs(c.start));
    EXPECT_EQ(dlg->lblLPSCHSVal->Caption(), Chs(c.start + c.size - 1));
    EXPECT_EQ(dlg->lblTPSVal->Caption(), N(c.size));
    EXPECT_EQ(RunDialog(dlg), mrCancel);
    EXPECT_EQ(dlg->btnCancel->Caption(), "&Close");
    EXPECT_EQ(dlg->Command()->HasStatistics(), c.fat);
    dlg->Free();
  }
}

// A damaged table (the second primary entry made to begin inside the first): the report says
// which entry is wrong and why, under the type.
TEST(InfoDialog, ABadTableNamesTheEntryAndWhy) {
  CommandMachine m(kCylinders, {kFat16, kNoSerial});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  m.Stop();
  // The entry's start, with C,H,S placeholders so that only its place is wrong.
  constexpr size_t kSecondEntry = 446 + 16;
  const uint32_t inside = 3 * C;
  std::vector<uint8_t> entry = kvtest::ReadFileRange(m.image(), kSecondEntry, 16);
  for (size_t i : {1, 2, 3, 5, 6, 7}) entry[i] = i == 1 || i == 5 ? 0xFE : 0xFF;
  for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<uint8_t>(inside >> (8 * i));
  const std::string piece = m.image() + ".entry";
  kvtest::WriteFileBytes(piece, entry);
  Tool("dd if=" + Quote(piece) + " of=" + Quote(m.image()) + " bs=1 seek=" + std::to_string(kSecondEntry) +
       " conv=notrunc status=none");
  m.Start();
  ASSERT_EQ(m.drive().GetPartitionCount(), 1u);
  auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(0));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(Pages(*dlg), std::vector<TTabSheet*>{dlg->tabPartInfo});
  EXPECT_TRUE(dlg->mmoPartMsg->Visible());
  const std::vector<std::string> lines = dlg->mmoPartMsg->Lines.Lines();
  ASSERT_FALSE(lines.empty());
  const std::string second = "MBR entry 2, sectors " + std::to_string(inside) + " to " +
                             std::to_string(inside + kNoSerial.size - 1);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) {
                           return line.rfind("Error #113: " + second + ": overlaps the partition before it", 0) == 0;
                         }),
            lines.end())
      << ::testing::PrintToString(lines);
  dlg->Free();
}

// Both entries of the table made to end beyond the disk: the report names each, a line each.
TEST(InfoDialog, ABadTableNamesEveryDamagedEntry) {
  CommandMachine m(kCylinders, {kFat16, kNoSerial});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  m.Stop();
  for (const size_t count : {446 + 12, 446 + 16 + 12})
    Tool("printf '\\377\\377\\377\\000' | dd of=" + Quote(m.image()) + " bs=1 seek=" + std::to_string(count) +
         " conv=notrunc status=none");
  m.Start();
  ASSERT_EQ(m.drive().GetPartitionCount(), 1u);
  auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(0));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_TRUE(dlg->mmoPartMsg->Visible());
  const std::vector<std::string> lines = dlg->mmoPartMsg->Lines.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const std::string error = "Error #" + std::to_string(ERR_ENDS_AFTER_DISK) + ": ";
  EXPECT_EQ(lines[0].rfind(error + "MBR entry 1, sectors " + std::to_string(kFat16.start) + " to ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(error + "MBR entry 2, sectors " + std::to_string(kNoSerial.start) + " to ", 0), 0u)
      << lines[1];
  for (const std::string& line : lines) EXPECT_NE(line.find(": ends after the end of the disk"), std::string::npos);
  dlg->Free();
}

// The cluster waste of forty one-byte files against the cluster size minfo gives: the waste
// bar's share, width and caption (none at 5 % or less), and the figures in the user's number
// format.
TEST(InfoDialog, ClusterWasteShowsTheSlackOfTheFiles) {
  InfoMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint64_t clusterBytes =
      Figure(Tool(Mtools(m, "minfo", kNoSerial.start) + " ::"), R"(cluster size: (\d+) sectors)") * 512;
  auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(kNoSerial.start));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(RunDialog(dlg), mrCancel);
  ASSERT_TRUE(dlg->Command()->HasStatistics());
  const uint64_t slack = 40 * (clusterBytes - 1), data = 40;
  EXPECT_EQ(dlg->lblClustWasteVal->Caption(), N(slack));
  EXPECT_EQ(dlg->lblClustDataVal->Caption(), N(data));
  EXPECT_EQ(dlg->lblClustTotalVal->Caption(), N(40 * clusterBytes));
  EXPECT_EQ(dlg->lblClustWasteValMB->Caption(), model::FormatMbText(slack / 1048576.0, ',', '.'));
  const uint32_t waste = dlg->Command()->GetSlackPercent();
  EXPECT_EQ(waste, 100u);
  EXPECT_EQ(dlg->pnlWastedPerc->Caption(), "100 %");
  EXPECT_EQ(dlg->pnlDataPerc->Caption(), "") << "a share of 5 % or less carries no caption";
  EXPECT_EQ(dlg->pnlWastedPerc->Width(), dlg->pnlBarArea->Width());

  // Another number format: the separators the form layer holds.
  ui::TIvFormatSettings& format = ui::FormatSettings();
  const ui::TIvFormatSettings saved = format;
  format.ThousandSeparator = '.';
  format.DecimalSeparator = ',';
  dlg->BuildReport();
  format = saved;
  std::string grouped = N(slack);
  std::replace(grouped.begin(), grouped.end(), ',', '.');
  EXPECT_EQ(dlg->lblClustWasteVal->Caption(), grouped);
  std::string mb = model::FormatMbText(kNoSerial.size / 2048.0, '.', ',');
  EXPECT_EQ(dlg->lblTPSMBVal->Caption(), "(" + mb + " MB)");
  EXPECT_NE(mb.find(','), std::string::npos);
  dlg->Free();
}

// An NTFS and an HPFS volume, both formatted by the engine: the pages of their kinds, the
// NTFS figures against ntfsinfo and ntfscluster, and the statistics of both walks.
class NtfsHpfsMachine {
 public:
  static constexpr CmdVolume kNtfs{63, 4 * C - 63, nullptr, 0, "7"};
  static constexpr CmdVolume kHpfs{4 * C, 4 * C, nullptr, 0, "7"};
  NtfsHpfsMachine() : m(10, {kNtfs, kHpfs}) {
    m.Stop();
    {
      auto session = kvtest::ImageEngineSession(m.image());
      KVPARTITION* ntfs = kvtest::PartitionRecordAt(0, kNtfs.start);
      KVPARTITION* hpfs = kvtest::PartitionRecordAt(0, kHpfs.start);
      EXPECT_TRUE(ntfs != nullptr && hpfs != nullptr);
      if (ntfs != nullptr) {
        EXPECT_EQ(enFormat(ntfs, FS_NTFS, "WINNT", 0), KV_OK);
      }
      if (hpfs != nullptr) {
        EXPECT_EQ(hpfstest::FormatLocked(hpfs, "OS2"), KV_OK);
      }
    }
    m.Start();
  }
  CommandMachine m;
};

TEST(InfoDialog, NtfsAndHpfsVolumesShowTheirOwnPages) {
  NtfsHpfsMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  kvtest::TempDir tmp;
  const std::string part = tmp / "ntfs.img";
  Tool("dd if=" + Quote(m.image()) + " of=" + Quote(part) + " bs=512 skip=63 count=" +
       std::to_string(NtfsHpfsMachine::kNtfs.size) + " status=none");
  const std::string cluster = Tool("ntfscluster -f --info " + Quote(part));
  const uint64_t spc = Figure(cluster, R"(sectors per cluster\s*:\s*(\d+))");
  const std::string ntfsinfo = Tool("ntfsinfo -f -m " + Quote(part));

  auto* ntfs = NewForm<TdlgInfo>(nullptr, m.Select(NtfsHpfsMachine::kNtfs.start));
  ASSERT_EQ(ntfs->GetErrorCode(), KV_OK);
  EXPECT_EQ(Pages(*ntfs), (std::vector<TTabSheet*>{ntfs->tabDiskUsage, ntfs->tabPartInfo, ntfs->tabNTFSInfo}));
  EXPECT_EQ(ntfs->HelpContext, TdlgInfo::kHelpDiskUsage);
  EXPECT_EQ(ntfs->lblNTFSClustSizeVal->Caption(),
            spc < 2 ? Msg(561, {N(spc * 512), N(spc)}) : Msg(567, {N(spc / 2), N(spc)}));
  EXPECT_EQ(ntfs->lblNTFSVerVal->Caption(),
            std::to_string(Figure(ntfsinfo, R"(Volume Version: (\d+)\.\d+)")) + "." +
                std::to_string(Figure(ntfsinfo, R"(Volume Version: \d+\.(\d+))")));
  EXPECT_EQ(ntfs->lblNTFSFRSVal->Caption(),
            Msg(566, {N(Figure(ntfsinfo, R"(MFT Record Size: (\d+))") / 1024)}));
  EXPECT_EQ(ntfs->lblNTFSBIFValStr->Caption(), "bytes in -- files (-- clusters)");
  EXPECT_EQ(ntfs->tabControl->ActivePage(), ntfs->tabDiskUsage);
  ntfs->tabControl->SetActivePage(ntfs->tabNTFSInfo);
  EXPECT_EQ(ntfs->HelpContext, TdlgInfo::kHelpNtfsInfo);
  EXPECT_EQ(RunDialog(ntfs), mrCancel);
  EXPECT_TRUE(ntfs->Command()->HasStatistics());
  EXPECT_NE(ntfs->lblNTFSBRSVal->Caption(), "--");
  ntfs->Free();

  auto* hpfs = NewForm<TdlgInfo>(nullptr, m.Select(NtfsHpfsMachine::kHpfs.start));
  ASSERT_EQ(hpfs->GetErrorCode(), KV_OK);
  EXPECT_EQ(Pages(*hpfs), (std::vector<TTabSheet*>{hpfs->tabDiskUsage, hpfs->tabPartInfo, hpfs->tabHPFSInfo}));
  const PARTITION_INFO_HPFS& record = hpfs->Command()->GetInfo().hpfs;
  EXPECT_EQ(hpfs->lblHPFSPartStatusValStr->Caption(), TdlgInfo::FormatHpfsStatus(record.flags));
  EXPECT_EQ(hpfs->lblHPFSDBSValStr->Caption(), N(record.dirBandStart) + " - " + N(record.dirBandEnd));
  EXPECT_EQ(hpfs->lblHPFSBIDValStr->Caption(), "bytes in -- directories (-- sectors)");
  hpfs->tabControl->SetActivePage(hpfs->tabHPFSInfo);
  EXPECT_EQ(hpfs->HelpContext, TdlgInfo::kHelpHpfsInfo);
  EXPECT_EQ(RunDialog(hpfs), mrCancel);
  EXPECT_TRUE(hpfs->Command()->HasStatistics());
  EXPECT_NE(hpfs->lblHPFSBRSVal->Caption(), "--");
  hpfs->Free();
}

TEST(InfoDialog, EveryPageHasItsHelpContext) {
  InfoMachine fixture;
  CommandMachine& m = fixture.m;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto* dlg = NewForm<TdlgInfo>(nullptr, m.Select(kFat16.start));
  formstest::ScriptedBoxes boxes;
  const std::pair<TTabSheet*, int> pages[] = {{dlg->tabClusterWaste, 202}, {dlg->tabPartInfo, 203},
                                              {dlg->tabFATInfo, 204}, {dlg->tabDiskUsage, 201}};
  for (const auto& [page, context] : pages) {
    dlg->tabControl->SetActivePage(page);
    EXPECT_EQ(dlg->HelpContext, context) << page->Name();
    dlg->btnHelp->Click();
    EXPECT_EQ(Application->LastHelpContext(), context);
  }
  dlg->Free();
}

TEST(InfoDialog, HpfsStatusWordsJoinedByCommas) {
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "Active"},
      {2 | 8, "Dirty,HotFixes"},
      {1 | 4 | 16, "Active,Corrupt,Not active"},
      {31 | 64, "Active,Dirty,Corrupt,HotFixes,Not active"},
  };
  for (const auto& c : cases) EXPECT_EQ(TdlgInfo::FormatHpfsStatus(c.flags), c.text) << c.flags;
}

}  // namespace

}  // namespace dlg_info_test
