// The GUI bridges against a fake dialog port: message boxes and questions, the batch under its
// progress dialog (gauges, operation lines, the end line, Cancel reaching the engine as 7),
// the freed-space line across a rebuilt model, the check rows and fix answers, and a damaged
// FAT volume checked through the check bridge, compared with fsck.fat -n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_format.h"
#include "engine/batch/kvbatch_ops.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/kvmove.h"
#include "engine/progress.h"
#include "tests/engine/fat_images.h"
#include "tests/engine/ntfs_fixture.h"
#include "tests/model/fat16_image.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"
#include "ui/model/bridge_text.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/cibase.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace bridge_ui_test {

namespace {

using namespace model;

// A command whose Execute is a test's script.
class ScriptCommand : public CIBASE {
 public:
  // The type picks the way RunCommand takes: the tests see batches drawn in the progress dialog
  // and checks in the check dialog. A null selection means the command has no partition.
  ScriptCommand(uint8_t type, CI_SELECTION* selection, std::function<KVRET()> run)
      : CIBASE(type, selection), run_(std::move(run)) {}
  KVRET Execute() override { return run_(); }

 private:
  std::function<KVRET()> run_;
};

// The user presses Cancel at the `cancelAtPump`-th time messages run (0: never).
struct UserCancel {
  int pumps = 0;
  int cancelAtPump = 0;
  bool cancelled = false;
  void Pump() {
    // The counter rises before the comparison, so 1 means the very first pump and 0 never matches.
    // Once set, cancelled stays set, like a pressed button that nobody resets.
    if (++pumps == cancelAtPump) cancelled = true;
  }
};

// Stands for the progress dialog and keeps the last state drawn, so a test can look at it in the
// middle of a command as well as after it.
struct FakeProgress : ProgressView {
  UserCancel user;
  bool okEnabled = false, cancelEnabled = false;
  int total = 0;
  int stepPercent[4] = {}, stepCaption[4] = {};
  std::string header, memo, resultLine;
  std::vector<int> cancelStates;  // Cancel's state at every change

  // The pump is the one moment when the scripted user can act, so a bridge that never lets
  // messages run would never see the Cancel.
  void ProcessMessages() override { user.Pump(); }
  bool CancelRequested() const override { return user.cancelled; }
  void EnableOk(bool e) override { okEnabled = e; }
  void EnableCancel(bool e) override {
    cancelEnabled = e;
    cancelStates.push_back(e ? 1 : 0);
  }
  // The total never goes back, and reaching 100 swaps the buttons: OK on, Cancel off. Tests of a
  // finished batch read these button states, so they depend on this rule as well as on the
  // bridge's own calls.
  void SetTotal(int percent) override {
    if (percent > total) total = percent;
    if (total == 100) okEnabled = true, cancelEnabled = false;
  }
  // Rows count from 1 while the arrays count from 0, so row 1 is stepPercent[0]; rows outside 1 to
  // 4 would write past the arrays.
  void SetStep(int row, int percent, int32_t caption) override {
    stepPercent[row - 1] = percent;
    stepCaption[row - 1] = caption;
  }
  void ShowResultLine(const std::string& line) override { resultLine = line; }
  void ShowOperation(const std::string& h, const std::string& d) override {
    header = h;
    memo = d;
  }
};

// One fake for both gauge views: the check dialog in FakePort and the info view in the last test.
// Rows are kept as raw text with their bars, so the columns can be counted.
struct FakeGauge : CheckView {
  UserCancel user;
  bool cancelEnabled = false, barVisible = true, statusVisible = true;
  int bar = 0;
  std::string cancelCaption = "&Cancel";
  std::vector<std::string> rows;
  std::vector<int32_t> values;
  // Index of the row whose fix is being decided, -1 when there is none. SetFixRow sets it and
  // MarkFixed uses it up.
  int fixRow = -1;
  std::deque<int> fixAnswers;  // WaitForFix: 1 Fix, 0 Cancel (empty: Cancel)

  void ProcessMessages() override { user.Pump(); }
  bool CancelRequested() const override { return user.cancelled; }
  void EnableCancel(bool e) override { cancelEnabled = e; }
  void SetCancelCaption(const std::string& c) override { cancelCaption = c; }
  void SetBar(int percent) override { bar = percent; }
  void ShowBar(bool v) override { barVisible = v; }
  void ShowStatus(bool v) override { statusVisible = v; }
  // Returns the new row's index from 0, the same numbering that SetFixRow and MarkFixed use.
  int AddRow(const std::string& text, int32_t value) override {
    rows.push_back(text);
    values.push_back(value);
    return static_cast<int>(rows.size()) - 1;
  }
  void SetFixRow(int row) override { fixRow = row; }
  // Answers at once where the real dialog would wait for the user. An empty script means Cancel,
  // so a test that sets no answers declines every fix.
  int WaitForFix() override {
    if (fixAnswers.empty()) return 0;
    const int answer = fixAnswers.front();
    fixAnswers.pop_front();
    return answer;
  }
  // As the dialog does: the word goes right after the first '|'.
  void MarkFixed(uint32_t fixed) override {
    // Without a pending row there is nothing to mark, and a negative index must not reach the
    // vector.
    if (fixRow < 0) return;
    std::string& row = rows[static_cast<size_t>(fixRow)];
    // "Warning||2005|m" becomes "Warning|Yes|2005|m": the word fills the empty second column and
    // the number of bars stays three.
    row.insert(row.find('|') + 1, fixed != 0 ? "Yes" : "No");
    // Forgetting the row keeps a second call from adding another word to the same column.
    fixRow = -1;
  }
};

struct Box {
  std::string caption, text;
  BoxIcon icon;
  BoxButtons buttons;
};

// The port: records the boxes and answers them by script; its dialogs run the command as the
// real ones do when they first activate.
class FakePort : public BridgePort {
 public:
  BoxAnswer ShowBox(const std::string& caption, const std::string& text, BoxIcon icon,
                    BoxButtons buttons) override {
    // The box is recorded before the answer is picked, so it counts even when no answer was
    // scripted.
    boxes.push_back({caption, text, icon, buttons});
    // With the script used up the user agrees: Yes to a yes/no question, OK otherwise. A test that
    // wants a refusal has to queue it.
    if (answers.empty()) return buttons == BoxButtons::kYesNo ? BoxAnswer::kYes : BoxAnswer::kOk;
    const BoxAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  DialogEnd RunProgressDialog(CIBASE* command, ProgressView** view) override {
    *view = &progress;
    // The view is handed over before the command runs, because the bridge draws through it during
    // Execute, and is taken back afterwards so that later reports find no dialog.
    const KVRET result = command->Execute();
    DialogEnd end = DialogEnd::kOk;
    // A failure is shown through the installed bridge and so ends up in ShowBox. A cancel is no
    // failure and stays silent, though the dialog still ends as cancelled if the button was
    // pressed.
    if (result != KV_OK && result != ERR_CANCELLED) {
      kvUiBridge().ShowError(result, SEVERITY_ERROR, 0, 0, 0);
      end = DialogEnd::kCancel;
    } else if (progress.CancelRequested()) {
      end = DialogEnd::kCancel;
    }
    *view = nullptr;
    return end;
  }
  // Runs like the progress dialog, but the way it ends says nothing about the outcome, so the
  // command's result is kept in checkResult for the tests that want to know it.
  DialogEnd RunCheckDialog(CIBASE* command, CheckView** view) override {
    *view = &check;
    const KVRET result = command->Execute();
    if (result != KV_OK && result != ERR_CANCELLED)
      kvUiBridge().ShowError(result, SEVERITY_ERROR, 0, 0, 0);
    checkResult = result;
    *view = nullptr;
    return DialogEnd::kCancel;  // the check dialog closes with Close
  }
  LostClustersAnswer AskLostClusters() override {
    // Counting the questions lets a test tell an answer of Ignore from a question that was never
    // asked.
    ++lostAsked;
    return lost;
  }
  CrossLinkAnswer AskCrossLinked(const std::vector<CrossLinkRow>& rows) override {
    crossRows = rows;
    return cross;
  }

  std::vector<Box> boxes;
  std::deque<BoxAnswer> answers;
  FakeProgress progress;
  FakeGauge check;
  KVRET checkResult = KV_OK;
  LostClustersAnswer lost = LostClustersAnswer::kIgnore;
  int lostAsked = 0;
  CrossLinkAnswer cross;
  std::vector<CrossLinkRow> crossRows;
};

// A bridge of each kind over its own port, installed for the test.
class Bridges : public ::testing::Test {
 protected:
  // The order of these three matters: the bridge keeps a pointer to the port and the scope one to
  // the bridge. Members are destroyed in reverse, so the installation ends before the bridge and
  // the port go.
  FakePort port;
  QJCPPB_UIBRIDGE main{nullptr, &port};
  ScopedUiBridge install{&main};
};

// ---- Boxes and questions ----------------------------------------------------------------------

TEST_F(Bridges, MessageBoxesTakeTheirIconByTypeAndAnswerZeroOrSeven) {
  struct Case {
    uint32_t type;
    bool shown;
    BoxIcon icon;
  };
  // Types 0 to 3 have an icon and are shown. Any other type shows no box at all, and a question
  // that was not shown must count as refused.
  const Case cases[] = {{0, true, BoxIcon::kNone},    {1, true, BoxIcon::kInformation},
                        {2, true, BoxIcon::kWarning}, {3, true, BoxIcon::kQuestion},
                        {4, false, BoxIcon::kNone},   {0xFFFFFFFFu, false, BoxIcon::kNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    port.boxes.clear();
    // No answer is queued for this call, so the port's own OK applies; a plain message reports
    // success even when its type keeps it from being shown.
    EXPECT_EQ(main.MessageBox(1094, 1078, c.type), KV_OK);
    port.answers = {BoxAnswer::kOk};
    EXPECT_EQ(main.ConfirmOkCancel(1094, 1078, c.type), c.shown ? KV_OK : ERR_CANCELLED);
    port.answers = {BoxAnswer::kCancel};
    EXPECT_EQ(main.ConfirmOkCancel(1094, 1078, c.type), ERR_CANCELLED);
    port.answers = {BoxAnswer::kYes};
    EXPECT_EQ(main.ConfirmYesNo(1094, 1078, ERR_CANCELLED, c.type), c.shown ? KV_OK : ERR_CANCELLED);
    port.answers = {BoxAnswer::kNo};
    EXPECT_EQ(main.ConfirmYesNo(1094, 1078, KV_OK, c.type), ERR_CANCELLED);  // default unused
    // Types that show nothing leave their last answer in the queue; without this the next round's
    // message box would take it.
    port.answers.clear();
    // Five calls per type: one message, two OK/Cancel questions and two Yes/No questions. The box
    // indexes checked below follow that order, so 1 is the first OK/Cancel and 3 the first Yes/No.
    ASSERT_EQ(port.boxes.size(), c.shown ? 5u : 0u);
    for (const Box& b : port.boxes) {
      EXPECT_EQ(b.caption, "Error");
      EXPECT_EQ(b.text, "All operations completed.");
      EXPECT_EQ(b.icon, c.icon);
    }
    if (c.shown) {
      EXPECT_EQ(port.boxes[0].buttons, BoxButtons::kOk);
      EXPECT_EQ(port.boxes[1].buttons, BoxButtons::kOkCancel);
      EXPECT_EQ(port.boxes[3].buttons, BoxButtons::kYesNo);
    }
  }
}

// A finding of warning (or information) severity is shown as a warning, not as an error.
TEST_F(Bridges, ReportedErrorsShowTheirCodeAndFilledText) {
  EXPECT_EQ(main.ReportError2(1609, SEVERITY_WARNING, 100, 120), KV_OK);
  EXPECT_EQ(main.ReportError1(ERR_CANNOT_FIX, SEVERITY_ERROR, 1609), KV_OK);
  // Code 10005 has no text in the table, so these three boxes show the number line alone and
  // differ only by severity. Critical reads as "Error" and information as "Warning".
  EXPECT_EQ(main.ReportError(10005, SEVERITY_ERROR), KV_OK);
  EXPECT_EQ(main.ReportError(10005, SEVERITY_INFO), KV_OK);
  EXPECT_EQ(main.ReportError(10005, SEVERITY_CRITICAL), KV_OK);
  ASSERT_EQ(port.boxes.size(), 5u);
  EXPECT_EQ(port.boxes[0].caption, "Warning");
  EXPECT_EQ(port.boxes[0].text, "Warning #1609\nLost cluster(s), Clusters 100 - 120");
  EXPECT_EQ(port.boxes[0].icon, BoxIcon::kWarning);
  EXPECT_EQ(port.boxes[0].buttons, BoxButtons::kOk);
  EXPECT_EQ(port.boxes[1].caption, "Error");
  EXPECT_EQ(port.boxes[1].text, "Error #990\nUnable to fix error #1609.\xA0");
  EXPECT_EQ(port.boxes[1].icon, BoxIcon::kError);
  EXPECT_EQ(port.boxes[2].text, "Error #10005\n");
  EXPECT_EQ(port.boxes[3].text, "Warning #10005\n");
  EXPECT_EQ(port.boxes[3].icon, BoxIcon::kWarning);
  EXPECT_EQ(port.boxes[4].text, "Error #10005\n");
  EXPECT_EQ(port.boxes[4].icon, BoxIcon::kError);
}

// A move that lost data reports how many sectors and, in text parameters, the files and
// folders whose data they held: the box names each on a line of its own, for the user to
// restore them.  An error without such texts shows as before.
TEST_F(Bridges, TheBoxOfAMoveThatLostDataNamesTheFiles) {
  // The error travels the engine's way, through the manager to the installed bridge, so the
  // manager must exist before the first error is added.
  ASSERT_EQ(kvCreateErrorManager(), KV_OK);
  auto* lost = new KVLOGERROR(ERR_SECTORS_LOST, SEVERITY_ERROR, 3);
  lost->AddText(LOST_DATA_FILE, "\\DATA\\BIG.BIN");
  lost->AddText(LOST_DATA_FOLDER, "\\SUB");
  // AddError takes the address of a base pointer, and the address of a derived pointer does not
  // convert to that, hence the second variable. The test does not touch the object after handing
  // it over.
  KVERROR* error = lost;
  EXPECT_EQ(kvErrorMgr->AddError(&error, nullptr), KV_OK);
  EXPECT_EQ(kvErrorMgr->LogError1(ERR_SECTORS_LOST, SEVERITY_ERROR, 1, nullptr), KV_OK);
  // The manager goes before the ASSERT below, which leaves the test on failure and would otherwise
  // keep the manager alive for the next one.
  kvDestroyErrorManager();
  ASSERT_EQ(port.boxes.size(), 2u);
  EXPECT_EQ(port.boxes[0].text,
            "Error #127\n3 sectors could not be carried to the new place; their contents are lost"
            "\nLost data: the file \\DATA\\BIG.BIN\n"
            "Lost data: the folder \\SUB (its entries, and with them everything in it)");
  EXPECT_EQ(port.boxes[1].text,
            "Error #127\n1 sectors could not be carried to the new place; their contents are lost");
}

TEST_F(Bridges, FixQuestionsGiveTheChosenFix) {
  using Choice = CrossLinkAnswer::Choice;
  // Each row scripts the answers of all three questions, and the code decides which one is asked:
  // 1609 the lost clusters, 501 the cross-linked files, 2005 the plain yes/no box.
  struct Case {
    const char* name;
    KVRET code;
    BoxAnswer box;
    LostClustersAnswer lost;
    CrossLinkAnswer cross;
    int32_t fix;
    uint32_t value;
  };
  // The records that share clusters. A kept file is chosen by row but returned by record number:
  // row 1 gives fix 4 and value 9. Rows -1 and 2 lie outside these two entries, so they must give
  // no fix and leave the value at 0.
  const uint32_t items[] = {5, 9};
  const Case cases[] = {
      {"Yes", 2005, BoxAnswer::kYes, {}, {}, 1, 0},
      {"No", 2005, BoxAnswer::kNo, {}, {}, 0, 0},
      {"lost clusters saved", 1609, {}, LostClustersAnswer::kSave, {}, 5, 0},
      {"lost clusters deleted", 1609, {}, LostClustersAnswer::kDelete, {}, 6, 0},
      {"lost clusters, no choice", 1609, {}, LostClustersAnswer::kNone, {}, 0, 0},
      {"lost clusters ignored", 1609, {}, LostClustersAnswer::kIgnore, {}, 0, 0},
      {"separate copies", 501, {}, {}, {Choice::kSeparateCopies, 0}, 3, 0},
      {"delete all", 501, {}, {}, {Choice::kDeleteAll, 0}, 2, 0},
      {"keep the second file", 501, {}, {}, {Choice::kKeepSelected, 1}, 4, 9},
      {"keep, no file selected", 501, {}, {}, {Choice::kKeepSelected, -1}, 0, 0},
      {"keep, a row that is not there", 501, {}, {}, {Choice::kKeepSelected, 2}, 0, 0},
      {"cross-links ignored", 501, {}, {}, {Choice::kIgnore, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.boxes.clear();
    port.answers = {c.box};
    port.lost = c.lost;
    port.cross = c.cross;
    uint32_t value = 0;
    EXPECT_EQ(main.AskFix(c.code, SEVERITY_ERROR, 0, 0, 0, c.code == 501 ? items : nullptr,
                          c.code == 501 ? 2 : 0, &value),
              c.fix);
    EXPECT_EQ(value, c.value);
    // Only the yes/no question goes through ShowBox; the other two have dialogs of their own, so a
    // box there would mean the user was asked twice.
    if (c.code == 2005) {
      ASSERT_EQ(port.boxes.size(), 1u);
      EXPECT_EQ(port.boxes[0].caption, "Error");
      EXPECT_EQ(port.boxes[0].text,
                "Error #2005:   One or more lost clusters are present\n"
                "   Would you like to fix this error?\n\n");
      EXPECT_EQ(port.boxes[0].icon, BoxIcon::kError);
      EXPECT_EQ(port.boxes[0].buttons, BoxButtons::kYesNo);
    } else {
      EXPECT_TRUE(port.boxes.empty());
    }
  }
  // Without a command there is no partition to name the files from.
  ASSERT_EQ(port.crossRows.size(), 2u);
  // These rows come from the last cross-link case of the loop; the port keeps what it was given
  // last.
  EXPECT_EQ(port.crossRows[0].text, "FRS #5");
  EXPECT_EQ(port.crossRows[1].text, "FRS #9");
  EXPECT_EQ(port.crossRows[1].value, 9u);
}

// ---- Commands ---------------------------------------------------------------------------------

TEST_F(Bridges, ACommandRunsAndItsErrorIsShownOnce) {
  struct Case {
    KVRET result;
    size_t boxes;
  };
  // The command's own result comes back unchanged, unlike that of a batch, whose failure returns
  // as ERR_CANCELLED. A box appears for the real error only, since a cancel is the user's own
  // choice.
  for (const Case c : {Case{KV_OK, 0}, Case{ERR_CANCELLED, 0}, Case{ERR_NO_MEMORY, 1}}) {
    SCOPED_TRACE(c.result);
    port.boxes.clear();
    int runs = 0;
    // The comma expression counts the run and then returns the result, so a command executed twice
    // shows up in runs.
    ScriptCommand command(CI_TYPE_LABEL, nullptr, [&] { return ++runs, c.result; });
    EXPECT_EQ(main.RunCommand(&command), c.result);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(port.boxes.size(), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(port.boxes[0].text, "Error #3\nNot enough memory\n");
    }
  }
  // A null command is accepted and does nothing. Either way no command may stay current
  // afterwards, because the pointer would outlive the object on the test's stack.
  EXPECT_EQ(main.RunCommand(nullptr), KV_OK);
  EXPECT_EQ(main.GetCurrentCommand(), nullptr);
}

TEST_F(Bridges, ABatchDrawsItsProgressAndEndsWithTheSuccessLine) {
  // The script runs inside the dialog, so its checks see the state in the middle of the batch. It
  // may refer to batch itself, as it is called only after the object is complete.
  ScriptCommand batch(CI_TYPE_BATCH, nullptr, [&] {
    EXPECT_EQ(main.GetCurrentCommand(), &batch);
    PROGRESS outer(3);
    BATCH_OP_DESC op{};
    op.number = 1;
    op.count = 1;
    op.uiType = BATCH_HIDE;
    op.letter = 'D';
    op.fsClass = FS_FAT;
    op.partitionClass = BATCH_CLASS_PRIMARY;
    op.sectors = 20480;
    op.bytesPerSector = 512;
    op.disk = 1;
    // 20480 sectors of 512 bytes make 10.0 MB. The label is empty, so nothing stands between "D:"
    // and the bracket.
    kvUiBridge().DescribeOperation(&op);
    EXPECT_EQ(port.progress.header, "Current operation (1 of 1)");
    EXPECT_EQ(port.progress.memo, "Hiding partition: D: (FAT, Primary volume, 10.0 MB on Disk:1)");
    {
      // The inner level has its own block so that it ends before the outer one finishes. Its 50 of
      // 100 shows in the first step row and, with nothing else reported, as a total of 50.
      PROGRESS inner(3);
      inner.SetSubBar(1030);
      EXPECT_EQ(inner.Update(50, 100), KV_OK);
      EXPECT_EQ(port.progress.stepCaption[0], 1030);
      EXPECT_EQ(port.progress.stepPercent[0], 50);
      EXPECT_EQ(port.progress.total, 50);
      EXPECT_TRUE(port.progress.cancelEnabled);
      EXPECT_FALSE(port.progress.okEnabled);
    }
    // The zeroed descriptor ends the list of operations: the header changes to the closing text
    // and the last operation's line is cleared.
    BATCH_OP_DESC done{};
    kvUiBridge().DescribeOperation(&done);
    EXPECT_EQ(port.progress.header, "All operations completed.");
    EXPECT_EQ(port.progress.memo, "");
    return outer.Finish();
  });
  EXPECT_EQ(main.RunCommand(&batch), KV_OK);
  const FakeProgress& p = port.progress;
  EXPECT_EQ(p.total, 100);
  EXPECT_TRUE(p.okEnabled);
  EXPECT_FALSE(p.cancelEnabled);
  // The step captions are back to 0 at the end, so the 1030 set by the inner level does not linger
  // in a finished dialog.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.stepCaption[i], 0) << i;
  EXPECT_EQ(p.resultLine, "       The operation completed successfully.");
  EXPECT_TRUE(port.boxes.empty());
  EXPECT_EQ(main.GetCurrentCommand(), nullptr);
  // Without the dialog nothing is drawn and nothing cancels.
  PROGRESS_INFO info{};
  // The press is still recorded in the fake, but the view was taken back when the dialog ended, so
  // the report must neither look at it nor draw.
  port.progress.user.cancelled = true;
  EXPECT_EQ(main.Progress(&info, 3), KV_OK);
  BATCH_OP_DESC op{};
  op.uiType = BATCH_HIDE;
  EXPECT_EQ(main.DescribeOperation(&op), KV_OK);
  EXPECT_EQ(port.progress.header, "All operations completed.");
}

TEST_F(Bridges, CancelReachesTheEngineAsSevenAtTheNextCancellableReport) {
  PROGRESS_INFO info{};
  info.percent = 40;
  std::vector<KVRET> answers;
  ScriptCommand batch(CI_TYPE_BATCH, nullptr, [&] {
    // The first report pumps messages and so presses Cancel. The two reports without the
    // can-cancel flag still return KV_OK; the press is kept until the third one allows it.
    port.progress.user.cancelAtPump = 1;  // pressed while the engine does not allow it
    answers.push_back(kvUiBridge().Progress(&info, PROGRESS_FLAG_GAUGES));
    answers.push_back(kvUiBridge().Progress(&info, PROGRESS_FLAG_GAUGES));
    answers.push_back(kvUiBridge().Progress(&info, PROGRESS_FLAG_GAUGES | PROGRESS_FLAG_CAN_CANCEL));
    return answers.back();
  });
  EXPECT_EQ(main.RunCommand(&batch), ERR_CANCELLED);
  EXPECT_EQ(answers, (std::vector<KVRET>{KV_OK, KV_OK, ERR_CANCELLED}));
  EXPECT_TRUE(port.boxes.empty());  // a cancel is no error

  // Through the engine's own progress levels: the next update after the press gives 7.
  FakePort other;
  // A second port is needed because the first one's Cancel stays pressed. The scope below puts
  // this bridge over the fixture's until the test ends.
  QJCPPB_UIBRIDGE bridge(nullptr, &other);
  ScopedUiBridge installOther(&bridge);
  KVRET update = KV_OK;
  int updates = 0;
  ScriptCommand engineBatch(CI_TYPE_BATCH, nullptr, [&] {
    PROGRESS outer(3);
    // Counted from the pumps so far, because creating the progress level may already have let
    // messages run.
    other.progress.user.cancelAtPump = other.progress.user.pumps + 5;
    for (uint32_t done = 1; done <= 100 && update == KV_OK; ++done, ++updates)
      update = outer.Update(done, 100);
    return update;
  });
  EXPECT_EQ(bridge.RunCommand(&engineBatch), ERR_CANCELLED);
  EXPECT_EQ(update, ERR_CANCELLED);
  // The counter also includes the update that was cancelled. Fewer than five updates for a press
  // at the fifth pump means that messages run more than once in some update and that the press is
  // noticed without delay.
  EXPECT_LT(updates, 5);
}

TEST_F(Bridges, ABatchThatFailsAtOnceShowsItsErrorAndEndsCancelled) {
  // The dialog shows the error itself, so RunCommand returns ERR_CANCELLED to keep the caller from
  // reporting it again; the single box below checks that.
  ScriptCommand batch(CI_TYPE_BATCH, nullptr, [] { return ERR_BATCH_NOT_FOUND; });
  EXPECT_EQ(main.RunCommand(&batch), ERR_CANCELLED);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0].text, "Error #602\nBatch file not found");
}

// The batch rebuilds the model: the line at its end is made from what was taken by value when
// it started and from the partition found again in the new model, never from the old object.
TEST(BridgeFreedSpace, TheEndLineCountsTheSpaceFreedAcrossTheRebuiltModel) {
  kvtest::TempDir dir;
  const std::string image = modeltest::MakeFat16Image(dir);
  ASSERT_FALSE(image.empty());
  // The disk driver is shared by the whole process: the image has to be set before the engine
  // starts and cleared at the end, or later tests would find a disk whose file is gone.
  platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image}));
  {
    VEngine engine;
    uint32_t status = 0;
    ASSERT_EQ(engine.StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine.ScanDisks(1), KV_OK);
    CI_SELECTION selection{&engine, 0, 0};
    // The record is written to again after engine.Clear() and a new scan, so it has to outlive the
    // model's partition objects. That makes it the place where the script can fake a change of
    // used space.
    KVPARTITION* record = kvtest::PartitionRecordAt(0, 63);
    ASSERT_NE(record, nullptr);
    // Gives the volume 3000 more used sectors, enough for the batch to free some, and the rescan
    // below brings the figure into the model before the batch starts.
    record->usedSectors += 3000;
    engine.Clear();
    ASSERT_EQ(engine.ScanDisks(1), KV_OK);

    FakePort port;
    QJCPPB_UIBRIDGE bridge(nullptr, &port);
    ScopedUiBridge install(&bridge);
    bridge.SetReportFreedSpace(1);
    ScriptCommand batch(CI_TYPE_BATCH, &selection, [&] {
      PROGRESS outer(3);
      // The batch frees 1000 sectors and the model is made again from the disks: the
      // command's partition object is gone.
      engine.Clear();
      // 1000 sectors less than at the start are 512,000 bytes, the amount in the end line. The
      // change is made between Clear and the scan, so only the new model knows it.
      record->usedSectors -= 1000;
      EXPECT_EQ(engine.ScanDisks(1), KV_OK);
      return outer.Finish();
    });
    ASSERT_NE(batch.GetPartition(), nullptr);
    EXPECT_EQ(bridge.RunCommand(&batch), KV_OK);
    // The separator is asked from the same source as the line uses, so the test holds under any
    // regional setting.
    EXPECT_EQ(port.progress.resultLine,
              "           512" + QJ_GUI::ThousandsSeparator() + "000 bytes of disk space recovered.");

    // Without the flag, or when the partition grew, the plain line.
    port.progress = FakeProgress{};
    ScriptCommand grows(CI_TYPE_BATCH, &selection, [&] {
      PROGRESS outer(3);
      engine.Clear();
      // Ten more used sectors make the difference negative; it must not be printed as a huge
      // unsigned amount of recovered space.
      record->usedSectors += 10;
      EXPECT_EQ(engine.ScanDisks(1), KV_OK);
      return outer.Finish();
    });
    EXPECT_EQ(bridge.RunCommand(&grows), KV_OK);
    EXPECT_EQ(port.progress.resultLine, "       The operation completed successfully.");
  }
  platform::DiskDriver::Instance().Clear();
}

// ---- The check bridge -------------------------------------------------------------------------

// A fixable finding whose fix always fails.
class FailingFix : public KVERROR {
 public:
  FailingFix(KVRET code, uint32_t severity) : KVERROR(code, severity, 0, 1, 0, KVLIST_NO_LIMIT) {}
  // A result other than 0 means that the fix failed. The case below expects "No" in the row and a
  // second row with code 990 naming the code that could not be fixed.
  KVRET Fix(KVERRFIX*) override { return 1; }
};

class CheckBridge : public ::testing::Test {
 protected:
  // Findings reach the check bridge through the error manager, so each test gets a fresh one and
  // removes it afterwards.
  void SetUp() override { ASSERT_EQ(kvCreateErrorManager(), KV_OK); }
  void TearDown() override { kvDestroyErrorManager(); }

  // Runs a check whose engine part is `engine` under the check bridge.
  std::vector<std::string> Check(const std::function<void()>& engine) {
    ScopedUiBridge install(&bridge);
    ScriptCommand command(CI_TYPE_CHECK, nullptr, [&] {
      engine();
      return KV_OK;
    });
    // A check returns ERR_CANCELLED even when it succeeds, because its dialog always ends with
    // Close. The findings are in the rows, not in this result.
    EXPECT_EQ(bridge.RunCommand(&command), ERR_CANCELLED);
    return port.check.rows;
  }

  FakePort port;
  QJCPPB_CHKBRIDGE bridge{nullptr, &port};
};

TEST_F(CheckBridge, FindingsBecomeRowsAndFixAnswersFillTheFixedColumn) {
  // A case is an engine script, the user's presses on Fix or Cancel, the answer about lost
  // clusters, and what must come of them: the finished rows and how often the question was asked.
  struct Case {
    const char* name;
    std::function<void()> engine;
    std::deque<int> waitAnswers;
    LostClustersAnswer lost;
    std::vector<std::string> rows;
    int lostAsked;
  };
  KVERRORMGR*& mgr = kvErrorMgr;
  const Case cases[] = {
      {"nothing found", [] {}, {}, {}, {}, 0},
      {"reported findings of every severity",
       [&] {
         // Logged findings offer no fix, so the second column stays empty and no answer is needed.
         // The severity 0 of the last one has no name and reads "Unknown".
         mgr->LogError2(1609, SEVERITY_WARNING, 100, 120, nullptr);
         mgr->LogError1(1607, SEVERITY_INFO, 4, nullptr);
         mgr->LogError(2001, SEVERITY_ERROR, nullptr);
         mgr->LogError(2002, 0, nullptr);
       },
       {}, {},
       {"Warning||1609|Lost cluster(s), Clusters 100 - 120", "Info||1607|File record marked free, File 4",
        "Error||2001|FAT copies are not identical", "Unknown||2002|There are invalid entries in the FAT"},
       0},
      {"fix pressed", [&] { mgr->ReportFixable(1, 9, 2005, SEVERITY_WARNING, nullptr); }, {1}, {},
       {"Warning|Yes|2005|One or more lost clusters are present"}, 0},
      {"fix declined with Cancel", [&] { mgr->ReportFixable(1, 9, 2005, SEVERITY_WARNING, nullptr); },
       {0}, {}, {"Warning|No|2005|One or more lost clusters are present"}, 0},
      {"a fix of unknown severity keeps its columns",
       [&] { mgr->ReportFixable(1, 9, 2005, 5, nullptr); }, {1}, {},
       {"Unknown|Yes|2005|One or more lost clusters are present"}, 0},
      {"lost clusters: Fix, then the question",
       [&] { mgr->ReportFixable2(1, 9, 1609, SEVERITY_ERROR, 7, 8, nullptr); }, {1},
       LostClustersAnswer::kSave, {"Error|Yes|1609|Lost cluster(s), Clusters 7 - 8"}, 1},
      {"lost clusters: Fix, then Ignore",
       [&] { mgr->ReportFixable2(1, 9, 1609, SEVERITY_ERROR, 7, 8, nullptr); }, {1},
       LostClustersAnswer::kIgnore, {"Error|No|1609|Lost cluster(s), Clusters 7 - 8"}, 1},
      {"a failed fix is reported as a row",
       [&] {
         KVERROR* error = new FailingFix(2005, SEVERITY_CRITICAL);
         mgr->AddError(&error, nullptr);
       },
       {1}, {},
       {"Critical|No|2005|One or more lost clusters are present",
        "Error||990|Unable to fix error #2005.\xA0"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one manager, so it is reset before each. The new gauge below likewise drops
    // the rows and the pending row of the case before.
    ASSERT_EQ(kvErrorMgr->Reset(100, 30, 96), KV_OK);
    port.check = FakeGauge{};
    port.check.fixAnswers = c.waitAnswers;
    port.lost = c.lost;
    port.lostAsked = 0;
    EXPECT_EQ(Check(c.engine), c.rows);
    // The lost-cluster question follows a press on Fix and is asked once. Answering Ignore there
    // turns the row to "No" although Fix was pressed.
    EXPECT_EQ(port.lostAsked, c.lostAsked);
    EXPECT_TRUE(port.boxes.empty());
    for (const std::string& row : port.check.rows) EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 3) << row;
  }
}

TEST_F(CheckBridge, StandsInForTheInstalledBridgeWhileTheCheckRuns) {
  auto* preferences = reinterpret_cast<PREFERENCES*>(&port);  // only compared, never read
  // The real preferences type is not needed here; the bridge just gets a pointer that is not null.
  QJCPPB_UIBRIDGE mainBridge(preferences, &port);
  ScopedUiBridge installMain(&mainBridge);
  UIBRIDGE* during = nullptr;
  ScriptCommand command(CI_TYPE_CHECK, nullptr, [&] {
    // Notes which bridge is installed while the command runs. It must be neither null nor the main
    // one, and after the run the main bridge has to be back.
    during = kvInstalledUiBridge();
    kvUiBridge().ReportError(2001, SEVERITY_ERROR);
    return KV_OK;
  });
  EXPECT_EQ(RunUnderCheckBridge(&command, &port), ERR_CANCELLED);
  ASSERT_NE(during, nullptr);
  EXPECT_NE(during, &mainBridge);
  EXPECT_EQ(kvInstalledUiBridge(), &mainBridge);
  // The report became a row instead of a box, so it went to the check bridge and not to the main
  // one.
  EXPECT_EQ(port.check.rows, std::vector<std::string>{"Error||2001|FAT copies are not identical"});
  EXPECT_TRUE(port.boxes.empty());
}

TEST_F(CheckBridge, TheBarCancelAndCloseFollowTheCheck) {
  ScopedUiBridge install(&bridge);
  PROGRESS_INFO info{};
  std::vector<KVRET> answers;
  ScriptCommand command(CI_TYPE_CHECK, nullptr, [&] {
    info.percent = 30;
    // Flags 3 allow a cancel and flags 2 do not, and the button follows each report: on after this
    // one, off after the next.
    answers.push_back(kvUiBridge().Progress(&info, 3));
    EXPECT_EQ(port.check.bar, 30);
    EXPECT_TRUE(port.check.cancelEnabled);
    answers.push_back(kvUiBridge().Progress(&info, 2));
    EXPECT_FALSE(port.check.cancelEnabled);
    // At 100 percent the button turns into Close and is enabled even though flags 2 allow no
    // cancel; otherwise the user could not leave a finished check. The bar and the status are
    // hidden.
    info.percent = 100;
    answers.push_back(kvUiBridge().Progress(&info, 2));
    EXPECT_EQ(port.check.cancelCaption, "&Close");
    EXPECT_TRUE(port.check.cancelEnabled);
    EXPECT_FALSE(port.check.barVisible);
    EXPECT_FALSE(port.check.statusVisible);
    EXPECT_EQ(port.check.bar, 100);
    // Pressing Close sets the same state as Cancel, so a report with flags 2 still returns KV_OK
    // and one with flags 3 gives ERR_CANCELLED.
    port.check.user.cancelled = true;
    answers.push_back(kvUiBridge().Progress(&info, 2));
    answers.push_back(kvUiBridge().Progress(&info, 3));
    return KV_OK;
  });
  EXPECT_EQ(bridge.RunCommand(&command), ERR_CANCELLED);
  EXPECT_EQ(answers, (std::vector<KVRET>{KV_OK, KV_OK, KV_OK, KV_OK, ERR_CANCELLED}));
  // Outside its dialog the check bridge draws nothing.
  EXPECT_EQ(bridge.Progress(&info, 3), KV_OK);
}

// A FAT16 volume made by mkfs.fat holding THREE.BIN (three clusters) and ONE.BIN (one); then
// the FAT bytes are edited so that THREE.BIN's second cluster links on into ONE.BIN's cluster:
// that cluster is claimed twice and THREE.BIN's third cluster is lost.  The check run through
// the check bridge finds what fsck.fat -n finds, and with every fix declined writes nothing.
TEST(CheckBridgeOnFat, ACrossLinkedChainIsFoundAsFsckFatFindsIt) {
  kvtest::TempDir dir;
  const std::string image = modeltest::MakeFat16Image(dir);
  ASSERT_FALSE(image.empty());
  constexpr uint64_t kOffset = 63 * 512;
  // The volume is ten cylinders of 255 heads and 63 sectors without the first track: 160587
  // sectors, or 82,220,544 bytes.
  const uint64_t bytes = uint64_t{10 * 255 * 63 - 63} * 512;
  // The run on the undamaged volume proves that the later findings come from the edit, and it
  // supplies the cluster size and the FAT layout used below. The 16-bit check matters because the
  // entry offsets count two bytes per entry.
  const fatimages::FsckFigures clean = fatimages::Fsck(image, kOffset, bytes);
  ASSERT_EQ(clean.exitCode, 0) << clean.text;
  ASSERT_EQ(clean.fatBits, 16u);
  // A hundred bytes short of three clusters still takes three, and a hundred bytes take one.
  // THREE.BIN is copied first, so it gets the lower cluster numbers.
  kvtest::WriteFileBytes(dir / "three", std::vector<uint8_t>(3 * clean.clusterBytes - 100, 0x33));
  kvtest::WriteFileBytes(dir / "one", std::vector<uint8_t>(100, 0x11));
  const std::string part = kvtest::Quote(image) + "@@" + std::to_string(kOffset);
  ASSERT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " " + kvtest::Quote(dir / "three") +
                        " ::THREE.BIN && MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " " +
                        kvtest::Quote(dir / "one") + " ::ONE.BIN"), 0);

  // The first files of a fresh FAT16 volume: THREE.BIN in clusters 2-4, ONE.BIN in 5.
  auto fatEntryOffset = [&](uint32_t copy, uint32_t cluster) {
    // Reserved sectors come first, then the FAT copies one after another, two bytes per cluster.
    // Cluster 3 in the first copy lies 6 bytes after the reserved area.
    return kOffset + (uint64_t{clean.reservedSectors} + uint64_t{copy} * clean.sectorsPerFat) *
                         clean.bytesPerSector + 2 * uint64_t{cluster};
  };
  const std::vector<uint8_t> chains = kvtest::ReadFileRange(image, fatEntryOffset(0, 2), 8);
  // Entries 2 to 5, low byte first: 2 leads to 3, 3 to 4, and 4 and 5 end their chains. If the
  // files had been placed elsewhere, the edit below would damage something other than intended.
  ASSERT_EQ(chains, (std::vector<uint8_t>{3, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  {
    FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint8_t toFive[2] = {5, 0};
    // Every copy gets the same change, or the check would also report copies that differ. The
    // chain now runs 2, 3, 5: cluster 5 belongs to two files and 4 to none.
    for (uint32_t copy = 0; copy < clean.fatCount; ++copy) {
      std::fseek(f, static_cast<long>(fatEntryOffset(copy, 3)), SEEK_SET);
      std::fwrite(toFive, 1, 2, f);
    }
    // Closing flushes the buffered writes, so fsck.fat and the hash below see the damaged image.
    std::fclose(f);
  }
  const fatimages::FsckFigures damaged = fatimages::Fsck(image, kOffset, bytes);
  EXPECT_NE(damaged.exitCode, 0);
  // Taken after the damage, because the question is whether the check itself changes anything.
  const std::string hash = kvtest::Sha256(image);

  std::vector<std::string> rows;
  KVRET checkResult = KV_OK;
  {
    // The session and the bridge live in this block alone, so the engine is done with the image
    // before it is hashed again. The rows are copied out because the port goes with the block.
    auto session = kvtest::ImageEngineSession(image);
    KVPARTITION* record = kvtest::PartitionRecordAt(0, 63);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(SetPartitionLetter(record, 'G'), KV_OK);  // not the Windows drive: it locks
    // No fix answers are queued, so each offered fix is declined, which is what the unchanged hash
    // at the end depends on.
    FakePort port;
    QJCPPB_CHKBRIDGE bridge(nullptr, &port);
    ScopedUiBridge install(&bridge);
    ScriptCommand check(CI_TYPE_CHECK, nullptr, [&] { return enCheck(record, 0); });
    EXPECT_EQ(bridge.RunCommand(&check), ERR_CANCELLED);
    rows = port.check.rows;
    checkResult = port.checkResult;
    EXPECT_TRUE(port.boxes.empty());
  }
  std::string shown;
  for (const std::string& row : rows) shown += row + "\n";
  // What fsck.fat names, and the row the check shows for it.
  struct Finding {
    const char* fsck;
    const char* row;
  };
  // Pairs the wording of both tools for the same damage. The rows are searched without their
  // severity and may include others, so the check is free to report more than these two.
  const Finding findings[] = {
      {"share clusters", "|501|Cross-linked files were found"},
      {"Reclaimed 1 unused cluster", "|2005|One or more lost clusters are present"},
  };
  for (const Finding& f : findings) {
    SCOPED_TRACE(f.row);
    EXPECT_NE(damaged.text.find(f.fsck), std::string::npos) << damaged.text;
    EXPECT_NE(shown.find(f.row), std::string::npos) << shown << "result " << checkResult;
  }
  for (const std::string& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 3) << row;
  EXPECT_EQ(kvtest::Sha256(image), hash);
}

// The cross-linked files question names each file from the partition the check runs on; a
// record without a name shows its number alone.
TEST(CheckBridgeOnNtfs, CrossLinkedFilesAreNamedFromTheCheckedPartition) {
  kvtest::TempDir dir;
  ntfstest::NtfsDisk disk(dir, "ntfs", uint64_t{64} << 20, ntfstest::NtfsDisk::FormattedByEngine{});
  platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({disk.image()}));
  {
    VEngine engine;
    uint32_t status = 0;
    ASSERT_EQ(engine.StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine.ScanDisks(1), KV_OK);
    CI_SELECTION selection{&engine, 0, 0};
    const VPartition* ntfs = engine.GetDrive(0)->GetPartition(0);
    ASSERT_TRUE(ntfs != nullptr && ntfs->GetRecord() != nullptr);
    // The names are read from file records, so the test means nothing unless the engine recognised
    // the volume as NTFS.
    ASSERT_EQ(ntfs->GetRecord()->fsClass, FS_NTFS);

    FakePort port;
    port.check.fixAnswers = {1};
    // Keeps row 1 of the three, which is record 5, so the answer must be fix 4 with the value 5.
    port.cross = {CrossLinkAnswer::Choice::kKeepSelected, 1};
    QJCPPB_CHKBRIDGE bridge(nullptr, &port);
    ScopedUiBridge install(&bridge);
    // Record 0 is the file table itself and 5 the root directory, whose name is a dot. Record
    // 4000000 cannot exist here: 64 MiB shared among that many would leave under 17 bytes each.
    const uint32_t items[] = {0, 5, 4000000};
    uint32_t kept = 0;
    // Starts at a value that is not among the answers seen in these tests, so a script that never
    // reached the question would show.
    int32_t fix = -1;
    ScriptCommand check(CI_TYPE_CHECK, &selection, [&] {
      // As while the check runs: the volume locked.
      KVHANDLE handle = 0;
      EXPECT_EQ(kvLogOpen(ntfs->GetRecord(), &handle), KV_OK);
      EXPECT_EQ(kvLogLock(handle), KV_OK);
      // The question comes while the volume is locked, so the names must be readable in that state
      // too. The lock is released before the handle is closed.
      fix = kvUiBridge().AskFix(ERR_CROSS_LINKED, SEVERITY_ERROR, 0, 0, 0, items, 3, &kept);
      kvLogUnlock(handle, 0);
      kvLogClose(handle);
      return KV_OK;
    });
    EXPECT_EQ(bridge.RunCommand(&check), ERR_CANCELLED);
    EXPECT_EQ(fix, 4);
    EXPECT_EQ(kept, 5u);
    ASSERT_EQ(port.crossRows.size(), 3u);
    EXPECT_EQ(port.crossRows[0].text, "File: $MFT, FRS #0");
    EXPECT_EQ(port.crossRows[1].text, "File: ., FRS #5");
    EXPECT_EQ(port.crossRows[2].text, "FRS #4000000");
    // The finding has its row, but the second column is empty: the script asks for the fix and
    // carries none out, so nothing marks the row.
    EXPECT_EQ(port.check.rows, std::vector<std::string>{"Error||501|Cross-linked files were found"});
  }
  platform::DiskDriver::Instance().Clear();
}

TEST(InfoBridge, ShowsItsGaugeAndClosesAtTheEnd) {
  FakePort port;
  QJCPPB_INFBRIDGE bridge(nullptr, &port);
  PROGRESS_INFO info{};
  info.percent = 60;
  EXPECT_EQ(bridge.Progress(&info, 3), KV_OK);  // no dialog yet
  FakeGauge view;
  // Both start hidden, so finding them visible afterwards proves that the first report showed
  // them.
  view.barVisible = view.statusVisible = false;
  bridge.SetInfoView(&view);
  EXPECT_EQ(bridge.Progress(&info, 3), KV_OK);
  EXPECT_TRUE(view.barVisible);
  EXPECT_TRUE(view.statusVisible);
  EXPECT_EQ(view.bar, 60);
  info.percent = 100;
  EXPECT_EQ(bridge.Progress(&info, 3), KV_OK);
  EXPECT_EQ(view.cancelCaption, "&Close");
  EXPECT_EQ(view.bar, 100);
  // As in the check dialog, the press is ignored by a report with flags 2 and takes effect with
  // flags 3.
  view.user.cancelled = true;
  EXPECT_EQ(bridge.Progress(&info, 2), KV_OK);
  EXPECT_EQ(bridge.Progress(&info, 3), ERR_CANCELLED);
  int runs = 0;
  // The command would fail if it ran. KV_OK and a count of 0 show that the info bridge does not
  // execute commands at all.
  ScriptCommand command(CI_TYPE_INFO, nullptr, [&] { return ++runs, ERR_NO_MEMORY; });
  EXPECT_EQ(bridge.RunCommand(&command), KV_OK);
  EXPECT_EQ(runs, 0);
}

}  // namespace

}  // namespace bridge_ui_test
