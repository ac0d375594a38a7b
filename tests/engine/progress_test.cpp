// Nested progress: windows, sub-bars, the shared record and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace progress_test {

namespace {

using kvtest::BridgeCall;
using kvtest::ScriptBridge;
using Lines = std::vector<std::string>;

std::string Sent(int percent, const char* bars, const char* captions, int flags = 3,
                 int result = 0) {
  return "progress " + std::to_string(percent) + " bars [" + bars + "] captions [" + captions +
         "] flags " + std::to_string(flags) + " -> " + std::to_string(result);
}

class ProgressTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(PROGRESS::Top(), nullptr) << "a level was left behind"; }

  ScriptBridge bridge;
  ScopedUiBridge install{&bridge};
};

TEST_F(ProgressTest, UpdatesMapIntoTheWindow) {
  struct Case {
    const char* name;
    uint32_t start, end;
    uint32_t done, total;
    uint32_t expected;
  };
  const Case cases[] = {
      {"the first update of (0, 0) stores 0", 0, 100, 0, 0, 0},
      {"50 of 200 in [10, 30]", 10, 30, 50, 200, 15},
      {"50 million of 100 million", 0, 100, 50000000, 100000000, 50},
      {"totals of any u32 size", 0, 100, 0xFFFFFFFEu, 0xFFFFFFFFu, 99},
      {"a percent above 100 is stored as 100", 0, 100, 150, 0, 100},
      {"past the window's end, capped at 100", 0, 50, 250, 0, 100},
      {"done above the total", 0, 100, 3, 1, 100},
      {"the largest done over a total of 1", 0, 100, 0xFFFFFFFFu, 1, 100},
      {"the largest done as a percent", 30, 90, 0xFFFFFFFFu, 0, 100},
      {"an empty window stays at its start", 20, 20, 100, 0, 20},
      {"half of [40, 60]", 40, 60, 50, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.ClearEvents();
    {
      PROGRESS outer(PROGRESS_CAN_CANCEL);
      PROGRESS inner(PROGRESS_CAN_CANCEL);
      EXPECT_GT(inner.Percent(), 100u);
      inner.SetRange(c.start, c.end);
      EXPECT_EQ(inner.Update(c.done, c.total), KV_OK);
      EXPECT_EQ(inner.Percent(), c.expected);
      EXPECT_EQ(outer.Percent(), c.expected);
      EXPECT_EQ(PROGRESS::Record().percent, c.expected);
    }
    // The opening record, then one send for the update.
    EXPECT_EQ(bridge.Count(BridgeCall::Progress), 2u);
  }
}

TEST_F(ProgressTest, BarsNeverGoBackAndOnlyTheEndIsToldAgain) {
  struct Step {
    uint32_t done;
    int sent;   // the overall percent sent, -1 for nothing sent
  };
  const Step steps[] = {{40, 40}, {30, -1}, {40, -1}, {41, 41}, {100, 100},
                        {100, 100}, {99, -1}, {250, 100}};
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    bridge.ClearEvents();
    EXPECT_EQ(outer.Update(step.done, 0), KV_OK);
    if (step.sent < 0) {
      EXPECT_EQ(bridge.Count(BridgeCall::Progress), 0u);
    } else {
      ASSERT_EQ(bridge.Count(BridgeCall::Progress), 1u);
      EXPECT_EQ(bridge.Events()[0].record.percent, step.sent);
    }
  }
  // An inner level's first update reaches the finished outer level, which tells the end again:
  // still one send.  The inner level asked again sends nothing.
  PROGRESS inner(PROGRESS_CAN_CANCEL);
  inner.SetSubBar(3);
  bridge.ClearEvents();
  EXPECT_EQ(inner.Update(100, 0), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(100, "100 0 0 0", "3 0 0 0")});
  bridge.ClearEvents();
  EXPECT_EQ(inner.Update(100, 0), KV_OK);
  EXPECT_EQ(bridge.Count(BridgeCall::Progress), 0u);
}

TEST_F(ProgressTest, NestedWindowsMoveEveryBarAboveAndFinishRaisesTheParent) {
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(0, "0 0 0 0", "0 0 0 0")});
  outer.SetSubBar(77);   // the outermost level never gets a sub-bar
  EXPECT_EQ(outer.SubBar(), 0);
  outer.SetRange(20, 60);
  {
    PROGRESS child(PROGRESS_CAN_CANCEL);
    child.SetSubBar(501);
    child.SetRange(0, 50);
    {
      PROGRESS grandchild(PROGRESS_CAN_CANCEL);
      grandchild.SetSubBar(502);
      EXPECT_EQ(PROGRESS::SubBarsInUse(), 2);
      bridge.ClearEvents();
      // 50 % of the grandchild is 25 % of the child, which is 30 on [20, 60]: one send.
      EXPECT_EQ(grandchild.Update(1, 2), KV_OK);
      EXPECT_EQ(bridge.Lines(), Lines{Sent(30, "25 50 0 0", "501 502 0 0")});
      bridge.ClearEvents();
      EXPECT_EQ(grandchild.Finish(), KV_OK);
      EXPECT_EQ(bridge.Lines(), Lines{Sent(40, "50 100 0 0", "501 502 0 0")});
      EXPECT_EQ(grandchild.SubBar(), 0);
      EXPECT_EQ(PROGRESS::SubBarsInUse(), 1);
      EXPECT_EQ(PROGRESS::Record().subPercent[1], 0);
    }
    bridge.ClearEvents();
    child.SetRange(50, 100);
    EXPECT_EQ(child.Update(50, 0), KV_OK);
    EXPECT_EQ(bridge.Lines(), Lines{Sent(50, "75 0 0 0", "501 0 0 0")});
    bridge.ClearEvents();
    EXPECT_EQ(child.Finish(), KV_OK);
    EXPECT_EQ(bridge.Lines(), Lines{Sent(60, "100 0 0 0", "501 0 0 0")});
    EXPECT_EQ(outer.Percent(), 60u);
  }
  EXPECT_EQ(PROGRESS::SubBarsInUse(), 0);
  bridge.ClearEvents();
  EXPECT_EQ(outer.Finish(), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(100, "0 0 0 0", "0 0 0 0")});
}

TEST_F(ProgressTest, CaptionedLevelsShareAtMostThreeSubBars) {
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  std::vector<std::unique_ptr<PROGRESS>> levels;
  const int32_t captions[] = {11, 12, 13, 14, 15};
  const int32_t bars[] = {1, 2, 3, 3, 3};
  for (size_t i = 0; i < std::size(captions); ++i) {
    levels.push_back(std::make_unique<PROGRESS>(PROGRESS_CAN_CANCEL));
    levels.back()->SetSubBar(captions[i]);
    EXPECT_EQ(levels.back()->SubBar(), bars[i]) << "level " << i + 1;
  }
  EXPECT_EQ(PROGRESS::SubBarsInUse(), 5);

  // Only the first nonzero caption takes a bar; later calls change the caption only.
  levels[0]->SetSubBar(21);
  levels[1]->SetSubBar(0);
  EXPECT_EQ(levels[0]->SubBar(), 1);
  EXPECT_EQ(levels[1]->SubBar(), 2);
  EXPECT_EQ(levels[1]->Caption(), 0);
  EXPECT_EQ(PROGRESS::SubBarsInUse(), 5);

  // The levels sharing bar 3: a deeper level shows there as long as the one above it holds
  // its value (here: an empty window).
  levels[3]->SetRange(10, 10);
  ASSERT_EQ(levels[3]->Update(0, 0), KV_OK);
  bridge.ClearEvents();
  ASSERT_EQ(levels[4]->Update(50, 0), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(10, "10 10 50 0", "21 0 15 0")});
  // An inner level reaching 100 is not the end of the operation: the other bars stay.
  bridge.ClearEvents();
  ASSERT_EQ(levels[4]->Update(100, 0), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(10, "10 10 100 0", "21 0 15 0")});

  // The end of the whole operation clears every sub-bar before it is sent.
  bridge.ClearEvents();
  ASSERT_EQ(outer.Update(100, 0), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(100, "0 0 0 0", "0 0 0 0")});

  // Destruction releases the bars without sending anything.
  bridge.ClearEvents();
  while (!levels.empty()) levels.pop_back();
  EXPECT_EQ(PROGRESS::SubBarsInUse(), 0);
  EXPECT_EQ(bridge.Count(BridgeCall::Progress), 0u);
  PROGRESS again(PROGRESS_CAN_CANCEL);
  again.SetSubBar(31);
  EXPECT_EQ(again.SubBar(), 1);
}

TEST_F(ProgressTest, ANewOutermostLevelStartsFromAnEmptyRecord) {
  {
    PROGRESS outer(PROGRESS_CAN_CANCEL);
    PROGRESS inner(PROGRESS_CAN_CANCEL);
    inner.SetSubBar(40);
    ASSERT_EQ(inner.Update(70, 0), KV_OK);
    EXPECT_EQ(PROGRESS::Record().subCaption[0], 40);
  }
  // The inner level released its bar; the outer one leaves its percent behind.
  EXPECT_EQ(PROGRESS::Record().percent, 70);
  EXPECT_EQ(PROGRESS::Record().subCaption[0], 0);
  bridge.ClearEvents();
  PROGRESS next(PROGRESS_NO_CANCEL);
  EXPECT_EQ(PROGRESS::Top(), &next);
  EXPECT_EQ(next.Parent(), nullptr);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(0, "0 0 0 0", "0 0 0 0", 2)});
}

TEST_F(ProgressTest, CancelModeIsTheConjunctionOverTheStack) {
  struct Case {
    const char* name;
    std::vector<uint32_t> kinds;   // outermost first
  };
  const Case cases[] = {
      {"one cancellable level", {3}},
      {"one level without cancel", {2}},
      {"all cancellable", {3, 3, 3}},
      {"innermost forbids", {3, 3, 2}},
      {"outermost forbids", {2, 3, 3}},
      {"middle forbids", {3, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<PROGRESS>> stack;
    for (uint32_t kind : c.kinds) stack.push_back(std::make_unique<PROGRESS>(kind));
    // Popping from the top: the mode always follows the levels still on the stack.
    while (!stack.empty()) {
      bool forbidden = false;
      for (size_t i = 0; i < stack.size(); ++i) forbidden |= c.kinds[i] == PROGRESS_NO_CANCEL;
      const uint32_t mode = forbidden ? PROGRESS_NO_CANCEL : PROGRESS_CAN_CANCEL;
      EXPECT_EQ(PROGRESS::CancelMode(), mode) << stack.size() << " levels";
      bridge.ClearEvents();
      PROGRESS& top = *stack.back();
      ASSERT_EQ(top.Update(top.Percent() > 100 ? 0 : top.Percent() + 1, 0), KV_OK);
      ASSERT_EQ(bridge.Count(BridgeCall::Progress), 1u);
      EXPECT_EQ(bridge.Events()[0].flags, mode);
      stack.pop_back();
    }
  }
}

TEST_F(ProgressTest, TheBridgeCancelsOnlyWhereTheStackAllowsIt) {
  struct Case {
    const char* name;
    std::vector<uint32_t> kinds;   // outermost first
    uint32_t cancelAt;             // the k-th cancellable Progress call cancels
    int cancelledUpdate;           // the innermost update (1-10) that returns 7, 0 for none
  };
  const Case cases[] = {
      // Call 1 is the outermost level's opening record; update n is call n + 1.
      {"the 4th cancellable call is the 3rd update", {3, 3}, 4, 3},
      {"the cancel of a deep update comes up through every level", {3, 3, 3}, 11, 10},
      {"an inner level without cancel", {3, 2}, 2, 0},
      {"an outer level without cancel", {2, 3, 3}, 2, 0},
      {"no cancel scripted", {3, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.ClearEvents();
    bridge.CancelAtCancellableCall(c.cancelAt);
    std::vector<std::unique_ptr<PROGRESS>> stack;
    for (uint32_t kind : c.kinds) stack.push_back(std::make_unique<PROGRESS>(kind));
    int cancelled = 0;
    for (int n = 1; n <= 10 && cancelled == 0; ++n) {
      KVRET ret = stack.back()->Update(static_cast<uint32_t>(n), 10);
      if (ret != KV_OK) {
        EXPECT_EQ(ret, ERR_CANCELLED);
        cancelled = n;
      }
    }
    EXPECT_EQ(cancelled, c.cancelledUpdate);
    // One Progress call per update, each carrying the stack's mode.
    const bool forbidden =
        std::find(c.kinds.begin(), c.kinds.end(), PROGRESS_NO_CANCEL) != c.kinds.end();
    const auto sent = bridge.EventsOf(BridgeCall::Progress);
    ASSERT_EQ(sent.size(), static_cast<size_t>(1 + (cancelled != 0 ? cancelled : 10)));
    // The opening record carries the mode of the outermost level alone.
    EXPECT_EQ(sent[0].flags, c.kinds[0]);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].flags, forbidden ? 2u : 3u);
    // The user's cancel was answered once; the operation would now end, but the display
    // goes on answering 0.
    if (cancelled != 0) {
      EXPECT_EQ(stack.back()->Update(100, 0), KV_OK);
    }
    while (!stack.empty()) stack.pop_back();
  }
}

TEST_F(ProgressTest, EnableAndDisableCancelSendTheRecordWithTheNewMode) {
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  PROGRESS inner(PROGRESS_NO_CANCEL);
  ASSERT_EQ(inner.Update(10, 0), KV_OK);
  bridge.ClearEvents();
  bridge.CancelAtCancellableCall(1);
  // Switching the forbidding level opens the display to a cancel at once.
  EXPECT_EQ(inner.EnableCancel(), ERR_CANCELLED);
  EXPECT_EQ(inner.Kind(), PROGRESS_CAN_CANCEL);
  EXPECT_EQ(inner.DisableCancel(), KV_OK);
  // A level below the top that forbids cancelling forbids it for the top too.
  EXPECT_EQ(inner.EnableCancel(), KV_OK);
  EXPECT_EQ(outer.DisableCancel(), KV_OK);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_NO_CANCEL);
  EXPECT_EQ(outer.EnableCancel(), KV_OK);
  // Enabling a lower level does not lift the top's own ban.
  EXPECT_EQ(inner.DisableCancel(), KV_OK);
  EXPECT_EQ(outer.EnableCancel(), KV_OK);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_NO_CANCEL);
  EXPECT_EQ(bridge.Lines(), (Lines{Sent(10, "0 0 0 0", "0 0 0 0", 3, 7),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 2),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 3),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 2),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 3),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 2),
                                   Sent(10, "0 0 0 0", "0 0 0 0", 2)}));
}

TEST(ProgressWithoutBridge, UpdatesSucceedSilentlyAndStillFillTheRecord) {
  ASSERT_EQ(kvInstalledUiBridge(), nullptr);
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  PROGRESS inner(PROGRESS_NO_CANCEL);
  inner.SetSubBar(9);
  EXPECT_EQ(inner.Update(50, 0), KV_OK);
  EXPECT_EQ(PROGRESS::Record().percent, 50);
  EXPECT_EQ(PROGRESS::Record().subPercent[0], 50);
  EXPECT_EQ(PROGRESS::Flush(), KV_OK);
  EXPECT_EQ(inner.EnableCancel(), KV_OK);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_CAN_CANCEL);
  EXPECT_EQ(inner.DisableCancel(), KV_OK);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_NO_CANCEL);
  EXPECT_EQ(inner.Finish(), KV_OK);
  EXPECT_EQ(outer.Finish(), KV_OK);
  EXPECT_EQ(PROGRESS::Record().percent, 100);

  // The record that was never sent goes out with the first flush once a bridge is there.
  ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(PROGRESS::Flush(), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(100, "0 0 0 0", "0 0 0 0", 2)});
  EXPECT_EQ(PROGRESS::Flush(), KV_OK);
  EXPECT_EQ(bridge.Lines().size(), 1u);
}

TEST_F(ProgressTest, ALevelDestroyedOutOfOrderLeavesAWorkingChain) {
  kvtest::DebugCapture log;
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  outer.SetRange(0, 50);
  auto middle = std::make_unique<PROGRESS>(PROGRESS_NO_CANCEL);
  middle->SetSubBar(5);
  auto inner = std::make_unique<PROGRESS>(PROGRESS_CAN_CANCEL);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_NO_CANCEL);

  middle.reset();
  EXPECT_NE(log.text().find("PROGRESS::~PROGRESS: level destroyed out of order"),
            std::string::npos);
  EXPECT_EQ(PROGRESS::Top(), inner.get());
  EXPECT_EQ(inner->Parent(), &outer);
  EXPECT_EQ(PROGRESS::CancelMode(), PROGRESS_CAN_CANCEL);
  EXPECT_EQ(PROGRESS::SubBarsInUse(), 0);

  bridge.ClearEvents();
  EXPECT_EQ(inner->Update(50, 0), KV_OK);
  EXPECT_EQ(bridge.Lines(), Lines{Sent(25, "0 0 0 0", "0 0 0 0")});
  inner.reset();
  EXPECT_EQ(PROGRESS::Top(), &outer);
}

}  // namespace

}  // namespace progress_test
