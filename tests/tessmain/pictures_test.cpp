// The mapper's windows for a person to look at: every page of the wizard with what a search
// for D: found, the confirmation list and the batch progress window, each rendered into
// $KV_SHOT_DIR (else a temporary folder) and checked to be a PNG of the window's size.  Run
// under Xvfb by tessmain_xvfb.sh, offscreen otherwise.
#include <gtest/gtest.h>

#include <string>

#include "tests/main/form_shot.h"
#include "mapper_fixture.h"
#include "mapper_pages.h"
#include "platform/winfile.h"
#include "tessmain/batch_forms.h"
#include "tessmain/batch_mode.h"
#include "tessmain/frm_main.h"
#include "tessmain/mapper_state.h"

// This file's names stay its own when test files are compiled together.
namespace pictures_test {

namespace {

using namespace mappertest;
namespace pf = platform::forms;
using namespace tessmain;

class MapperPictures : public MapperMachine {
 protected:
  void TearDown() override { Mapper() = MapperState{}; }
};

TEST_F(MapperPictures, EveryPageOfTheWizard) {
  File("drive_c/AUTOEXEC.BAT", "PATH C:\\DOS;D:\\UTILS\r\n");
  File("drive_c/WINDOWS/LOCKED.INI", "dir=D:\\LOCKED\r\n");
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\WINDOWS\\LOCKED.INI", platform::kFileAttributeReadOnly));
  File("drive_d/A_RATHER_LONG_FOLDER_NAME/ANOTHER_LONG_FOLDER_NAME/SETUP.INI", "src=D:\\SETUP\r\n");
  kvtest::WriteFileText(m.Host("registry.reg"),
                        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\App]\r\n\"Dir\"=\"D:\\\\APP\"\r\n\r\n");
  auto* w = pf::NewForm<TfrmMain>(pf::Application);
  ShowEveryPage(w, [&](int tag) { kvtest::ExpectFormShot(w, "tessmain-page-" + std::to_string(tag) + ".png"); });
  w->Free();
}

TEST_F(MapperPictures, TheConfirmationListAndTheBatchProgressWindow) {
  auto* confirm = pf::NewForm<TConfirmMappingsForm>(pf::Application);
  int number = 1;
  struct Line {
    char from, to;
    uint16_t type;
  };
  for (const Line& l : {Line{'E', 'F', kMappingLocal}, Line{'D', 'E', kMappingLocal}, Line{'G', 'R', kMappingRemovable},
                        Line{'H', 'S', kMappingCdRom}})
    confirm->lbxMappings->Items.Add(MappingLine(number++, KVBatchTessmapr(l.from, l.to, l.type)));
  confirm->Show();
  pf::Application->ProcessMessages();
  kvtest::ExpectFormShot(confirm, "tessmain-confirm.png");
  confirm->Free();

  auto* window = pf::NewForm<TfrmCommandLineProgress>(pf::Application);
  Mapper().batchRun = true;
  Mapper().commandLineProgress = window;
  Mapper().oldLetter = 'D';
  Mapper().newLetter = 'E';
  window->Show();
  PROGRESS_INFO info{};
  info.percent = 45;
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseFiles), KV_OK);
  kvtest::ExpectFormShot(window, "tessmain-batch-progress.png");
  window->Free();
}

}  // namespace

}  // namespace pictures_test
