// Engine errors, the error manager and the UI bridge's error reports and fix offers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kverror.h"
#include "engine/uibridge.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace kverror_test {

namespace {

using kvtest::BridgeCall;
using kvtest::ScriptBridge;
using Lines = std::vector<std::string>;

// A code used where the kind of error does not matter; it shows up as 2005 in the expected bridge
// lines.
constexpr KVRET kSomeFinding = 2005;
constexpr KVRET kBadSequence = 1612;   // "Bad system file sequence number, File %lu seq. %lu"

// How a recording error's fix ends.
enum class FixOutcome { Works, Fails, ClaimsSuccessUnfixed };

// An error whose fix only records what it was given.
class RecordingFixError : public KVERROR {
 public:
  RecordingFixError(KVRET c, uint32_t sev, uint32_t fixClass, FixOutcome outcome)
      : KVERROR(c, sev, 0, fixClass, 0, KVLIST_NO_LIMIT), outcome_(outcome) {}
  // Success is signalled in two places, the returned code and the error's fixed field.
  // ClaimsSuccessUnfixed returns KV_OK with fixed left at 0, so a test can see which of them the
  // manager believes.
  KVRET Fix(KVERRFIX* fix) override {
    ++fixRuns;
    chosen = fix->chosen;
    fixParams.clear();
    for (uint32_t i = 0; i < fix->params.Count(); ++i) {
      // An item without a number would be recorded as 0.
      uint32_t value = 0;
      kvListItemValue(fix->params.GetAt(i), &value);
      fixParams.push_back(value);
    }
    fixed = outcome_ == FixOutcome::Works ? 1 : 0;
    return outcome_ == FixOutcome::Fails ? 1 : KV_OK;
  }
  // Cross-linked files: one text item per file, as the NTFS check builds them.
  void AddFile(uint32_t value, const char16_t* name) {
    auto* item = new KVLISTSTRZULONG();
    ASSERT_EQ(item->Set(value, name), KV_OK);
    ASSERT_EQ(params.Insert(item), KV_OK);
  }

  // Compared with the script later: one run if the offer was accepted, none if it was declined or
  // not made.
  int fixRuns = 0;
  int32_t chosen = -1;
  std::vector<uint32_t> fixParams;

 private:
  FixOutcome outcome_;
};

// The global manager between library open and close, with the scripted bridge installed.
class ErrorManagerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so mgr() is not reached with a null
  // global.
  void SetUp() override { ASSERT_EQ(kvCreateErrorManager(), KV_OK); }
  void TearDown() override { kvDestroyErrorManager(); }

  KVERRORMGR& mgr() { return *kvErrorMgr; }

  // The bridge must be declared before the object that installs it. Members are destroyed in
  // reverse order, so the bridge is uninstalled while it still exists. TearDown runs before both,
  // so the manager is destroyed with the bridge still installed.
  ScriptBridge bridge;
  ScopedUiBridge install{&bridge};
};

// Shown errors: every ShowError and AskFix, the 990 report of a failed fix excepted.
size_t Shown(const ScriptBridge& bridge) {
  // An offered error arrives as AskFix without a ShowError of its own, so adding both kinds counts
  // it once. The 990 report follows an offer already counted and would count the same error twice.
  size_t shown = 0;
  for (const auto& e : bridge.Events()) {
    if ((e.call == BridgeCall::ShowError && e.code != ERR_CANNOT_FIX) ||
        e.call == BridgeCall::AskFix) {
      ++shown;
    }
  }
  return shown;
}

TEST_F(ErrorManagerTest, LimitsStopTheOperationWith983And7) {
  // One run of additions: `repeat` errors of one kind, each expected to give `result`.
  struct Add {
    // Logged errors cannot be fixed. The other two are offered for fixing, with the user's answer
    // queued beforehand.
    enum Kind { Logged, FixedByUser, Declined } kind;
    uint32_t severity;
    int repeat;
    KVRET result;
  };
  struct Case {
    const char* name;
    // listMax bounds the errors held, whatever their severity; maxCount bounds the unfixed ones
    // whose severity reaches threshold.
    uint32_t listMax, maxCount, threshold;
    std::vector<Add> adds;
    size_t shown;       // errors that reached the bridge
    uint32_t listed;    // errors the manager holds afterwards
    uint32_t counted;   // unfixed errors at or above the threshold
  };
  // Two checks are at work. Before listing, an error is refused unshown if the list is full, or if
  // the count has reached its maximum and this error would count too. After listing and showing,
  // an unfixed Critical gives 7; otherwise a full list or a reached count gives 983. With 100, 1,
  // 96: an Error (96) is shown, raises the count to 1 and gives 983; a Warning (64) after it does
  // not count, so it is listed and shown, and still gives 983.
  const Case cases[] = {
      {"partition limits: the first unfixed Error is shown and stops", 100, 1, 96,
       {{Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS}}, 1, 1, 1},
      {"partition limits: an unfixed Warning is shown and goes on", 100, 1, 96,
       {{Add::Logged, 64, 1, KV_OK}}, 1, 1, 0},
      {"partition limits: a second Error is deleted unshown", 100, 1, 96,
       {{Add::Logged, 96, 2, ERR_TOO_MANY_ERRORS}}, 1, 1, 1},
      {"partition limits: a Warning after the limit is shown and still stops", 100, 1, 96,
       {{Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS}, {Add::Logged, 64, 1, ERR_TOO_MANY_ERRORS}},
       2, 2, 1},
      {"an unfixed Critical gives 7 even where the count gives 983", 100, 1, 96,
       {{Add::Logged, 128, 1, ERR_CANCELLED}}, 1, 1, 1},
      {"an unfixed Critical below the threshold gives 7 and is not counted", 100, 1, 200,
       {{Add::Logged, 128, 1, ERR_CANCELLED}}, 1, 1, 0},
      {"a Critical refused for the count is not listed: 983, not 7", 100, 1, 96,
       {{Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS}, {Add::Logged, 128, 1, ERR_TOO_MANY_ERRORS}},
       1, 1, 1},
      {"a fixed Error does not count", 100, 1, 96,
       {{Add::FixedByUser, 96, 3, KV_OK}, {Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS}}, 4, 4, 1},
      {"a fixed Critical goes on", 100, 1, 96, {{Add::FixedByUser, 128, 1, KV_OK}}, 1, 1, 0},
      {"a declined fix of a Critical gives 7", 100, 30, 96,
       {{Add::Declined, 128, 1, ERR_CANCELLED}}, 1, 1, 1},
      {"a declined fix of an Error counts", 100, 2, 96,
       {{Add::Declined, 96, 1, KV_OK}, {Add::Declined, 96, 1, ERR_TOO_MANY_ERRORS}}, 2, 2, 2},
      {"check limits: the 30th unfixed Error is shown and stops", 100, 30, 96,
       {{Add::Logged, 96, 29, KV_OK}, {Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS},
        {Add::Logged, 96, 1, ERR_TOO_MANY_ERRORS}},
       30, 30, 30},
      {"check limits: the 100th error fills the list, the 101st is not shown", 100, 30, 96,
       {{Add::Logged, 32, 99, KV_OK}, {Add::Logged, 64, 1, ERR_TOO_MANY_ERRORS},
        {Add::Logged, 128, 1, ERR_TOO_MANY_ERRORS}},
       100, 100, 0},
      {"no limits: 500 Errors go on", KVLIST_NO_LIMIT, 0xFFFFFFFFu, 96,
       {{Add::Logged, 96, 500, KV_OK}}, 500, 500, 500},
      {"a list of size 0 refuses everything unshown", 0, 30, 96,
       {{Add::Logged, 128, 2, ERR_TOO_MANY_ERRORS}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset also empties the list, so the counts of one case do not reach the next.
    ASSERT_EQ(mgr().Reset(c.listMax, c.maxCount, c.threshold), KV_OK);
    bridge.ClearEvents();
    // Numbers the additions across the runs of a case, so that a failure message names the exact
    // one.
    int n = 0;
    for (const Add& add : c.adds) {
      for (int i = 0; i < add.repeat; ++i, ++n) {
        KVERROR* error = nullptr;
        if (add.kind == Add::Logged) {
          error = new KVLOGERROR(kSomeFinding, add.severity, static_cast<uint32_t>(n));
        } else {
          error = new ENGINE_FIX_ERROR(1, kSomeFinding, add.severity);
          // The answer must be queued before AddError, which asks the bridge during the call.
          bridge.Answer(add.kind == Add::FixedByUser ? KVFIX_APPLY : KVFIX_NONE);
        }
        KVERRHANDLE handle = KVERRHANDLE_NONE;
        ASSERT_EQ(mgr().AddError(&error, &handle), add.result) << "addition " << n;
        // The pointer is cleared on refusal as well: the manager has then deleted the error, and
        // the caller must not touch it again.
        EXPECT_EQ(error, nullptr) << "addition " << n;
      }
    }
    EXPECT_EQ(Shown(bridge), c.shown);
    EXPECT_EQ(mgr().Count(), c.listed);
    EXPECT_EQ(mgr().CountedErrors(), c.counted);
    // A leftover answer would be used up by the next case, so it is reported here and the queue is
    // then drained.
    EXPECT_EQ(bridge.QueuedAnswers(), 0u) << "a fix offer was expected but not made";
    while (bridge.QueuedAnswers() > 0) bridge.AskFix(0, 0, 0, 0, 0, nullptr, 0, nullptr);
  }
}

TEST_F(ErrorManagerTest, ParametersAreShownInOrderAndAtMostTwo) {
  struct Case {
    const char* name;
    std::function<KVRET(KVERRORMGR&)> report;
    Lines lines;
  };
  // The manager still has its initial limits, under which Warnings (64) do not count. The cases
  // can therefore share one growing list and expect KV_OK throughout.
  const Case cases[] = {
      {"no parameter",
       [](KVERRORMGR& m) { return m.LogError(kSomeFinding, 64, nullptr); },
       {"error 2005 sev 64 n=0 p1=0 p2=0"}},
      {"one parameter",
       [](KVERRORMGR& m) { return m.LogError1(kSomeFinding, 64, 77, nullptr); },
       {"error 2005 sev 64 n=1 p1=77 p2=0"}},
      {"two parameters: the file number comes first",
       [](KVERRORMGR& m) { return m.LogError2(kBadSequence, 64, 4711, 3, nullptr); },
       {"error 1612 sev 64 n=2 p1=4711 p2=3"}},
      {"three parameters: the first two are shown",
       [](KVERRORMGR& m) {
         // n stops at 2 although the error holds three numbers.
         KVERROR* error = new KVLOGERROR(kSomeFinding, 64, 1, 2);
         error->AddParam(3);
         return m.AddError(&error, nullptr);
       },
       {"error 2005 sev 64 n=2 p1=1 p2=2"}},
      {"texts after the numbers are no printf parameters",
       [](KVERRORMGR& m) {
         // The texts are items of the same list as the number, but n stays 1.
         KVERROR* error = new KVLOGERROR(kSomeFinding, 64, 5);
         error->AddText(1, "\\DATA\\BIG.BIN");
         error->AddText(0, "\\SUB");
         return m.AddError(&error, nullptr);
       },
       {"error 2005 sev 64 n=1 p1=5 p2=0"}},
      {"an offered fix gets the parameters too",
       [](KVERRORMGR& m) {
         // No answer is queued and no default set, so the script bridge falls back on the base
         // answer, which accepts the fix.
         return m.ReportFixable2(1, KVERR_SELECT_ENGINE_FIX, kSomeFinding, 64, 9, 8, nullptr);
       },
       {"askfix 2005 sev 64 n=2 p1=9 p2=8 -> 1", "fixresult 2005 fixed=1"}},
      {"the bridge's own reports",
       [](KVERRORMGR&) {
         // These calls go straight to the installed bridge; the manager neither lists nor counts
         // them.
         UIBRIDGE& b = kvUiBridge();
         b.ReportError(11, 96);
         b.ReportError1(12, 64, 5);
         return b.ReportError2(13, 32, 6, 7);
       },
       {"error 11 sev 96 n=0 p1=0 p2=0", "error 12 sev 64 n=1 p1=5 p2=0",
        "error 13 sev 32 n=2 p1=6 p2=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.ClearEvents();
    EXPECT_EQ(c.report(mgr()), KV_OK);
    EXPECT_EQ(bridge.Lines(), c.lines);
  }
  // The parameters are list items in order, index 0 first.
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  ASSERT_EQ(mgr().LogError2(kBadSequence, 64, 4711, 3, &handle), KV_OK);
  KVERROR* error = KVERRORHANDLER(handle).GetError();
  ASSERT_NE(error, nullptr);
  ASSERT_EQ(error->params.Count(), 2u);
  uint32_t first = 0, second = 0;
  // kvListItemValue also tells whether the item holds a number, so the item is checked before its
  // value is trusted.
  ASSERT_TRUE(kvListItemValue(error->params.GetAt(0), &first));
  ASSERT_TRUE(kvListItemValue(error->params.GetAt(1), &second));
  EXPECT_EQ(first, 4711u);
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(error->code, kBadSequence);
  EXPECT_EQ(error->origin, 0u);
  EXPECT_EQ(error->reserved, 0u);
  // Texts come back in ANSI, in order, with their values; numbers are no texts.
  KVLOGERROR texts(kSomeFinding, 64, 5);
  texts.AddText(1, "\\CAF\xC9.TXT");
  texts.AddText(0, "");
  // The number 5 is left out, so the positions in this vector are not those in the error's
  // parameter list.
  const std::vector<KVERROR_TEXT> back = kvErrorTexts(&texts);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].value, 1u);
  // \xC9 is É in the Western ANSI code page. The dot ends the escape; a hexadecimal digit there
  // would be read as part of it.
  EXPECT_EQ(back[0].text, "\\CAF\xC9.TXT");
  // An empty text with value 0 is still an entry and must not be dropped.
  EXPECT_EQ(back[1].value, 0u);
  EXPECT_EQ(back[1].text, "");
  EXPECT_TRUE(kvErrorTexts(nullptr).empty());
}

TEST_F(ErrorManagerTest, FixOffersGoThroughTheBridgeAndDecideTheResult) {
  struct Case {
    const char* name;
    // Answers to queue before the report; an empty script stands for a case in which no offer is
    // expected.
    std::vector<kvtest::ScriptAnswer> script;
    std::function<KVRET(KVERRORMGR&, RecordingFixError**)> report;
    KVRET result;
    Lines lines;
    uint32_t fixed;
    std::vector<uint32_t> fixParams;   // what the error's Fix received (recording errors)
  };
  // ReportFixable1 returns 7 for an error left unfixed, whatever the counts say. AddError under
  // the same limits would let a single unfixed Error (96) pass with KV_OK.
  const auto fixable = [](uint32_t fixClass, uint32_t selector) {
    return [=](KVERRORMGR& m, RecordingFixError**) {
      KVERRHANDLE handle = KVERRHANDLE_NONE;
      KVRET ret = m.ReportFixable1(fixClass, selector, kSomeFinding, 96, 21, &handle);
      EXPECT_NE(KVERRORHANDLER(handle).GetError(), nullptr);
      return ret;
    };
  };
  // These errors go through AddError itself, so an unfixed one of severity 64 gives KV_OK and one
  // of 128 gives 7.
  const auto recording = [](FixOutcome outcome, bool crossLinked, uint32_t severity = 64) {
    return [=](KVERRORMGR& m, RecordingFixError** made) {
      auto* error = new RecordingFixError(crossLinked ? ERR_CROSS_LINKED : kSomeFinding,
                                          severity, 1, outcome);
      if (crossLinked) {
        error->AddFile(3, u"\\A.TXT");
        error->AddFile(9, u"\\B.TXT");
        error->AddFile(12, u"\\C.TXT");
      } else {
        error->AddParam(5);
      }
      *made = error;
      // AddError clears the pointer it is given. A separate variable leaves the address in made,
      // which stays usable because the manager keeps the error listed.
      KVERROR* adding = error;
      return m.AddError(&adding, nullptr);
    };
  };
  // In the cross-linked rows the three files are offered as items 3, 9 and 12, with n=0 because
  // texts are no printf values. Answer 4 picks an item, so picking 9 hands Fix the single
  // parameter 9. Answer 1 applies the fix as a whole: the 9 queued with it is dropped and Fix gets
  // an empty list.
  const Case cases[] = {
      {"class 1 accepted by the user is fixed", {{KVFIX_APPLY, {}}},
       fixable(1, KVERR_SELECT_ENGINE_FIX), KV_OK,
       {"askfix 2005 sev 96 n=1 p1=21 p2=0 -> 1", "fixresult 2005 fixed=1"}, 1, {}},
      {"class 1 declined stays unfixed: 7", {{KVFIX_NONE, {}}},
       fixable(1, KVERR_SELECT_ENGINE_FIX), ERR_CANCELLED,
       {"askfix 2005 sev 96 n=1 p1=21 p2=0 -> 0", "fixresult 2005 fixed=0"}, 0, {}},
      {"another fix class is shown, not offered: 7", {}, fixable(2, KVERR_SELECT_ENGINE_FIX),
       ERR_CANCELLED, {"error 2005 sev 96 n=1 p1=21 p2=0"}, 0, {}},
      {"another selector builds an error that is only reported: 7", {}, fixable(1, 3),
       ERR_CANCELLED, {"error 2005 sev 96 n=1 p1=21 p2=0"}, 0, {}},
      {"a fix that fails reports not fixed, then 990 with the code", {{KVFIX_APPLY, {}}},
       recording(FixOutcome::Fails, false), KV_OK,
       {"askfix 2005 sev 64 n=1 p1=5 p2=0 -> 1", "fixresult 2005 fixed=0",
        "error 990 sev 96 n=1 p1=2005 p2=0"},
       0, {}},
      {"a fix that returns 0 but leaves the error unfixed has failed", {{KVFIX_APPLY, {}}},
       recording(FixOutcome::ClaimsSuccessUnfixed, false), KV_OK,
       {"askfix 2005 sev 64 n=1 p1=5 p2=0 -> 1", "fixresult 2005 fixed=0",
        "error 990 sev 96 n=1 p1=2005 p2=0"},
       0, {}},
      {"a failed fix of a Critical gives 7", {{KVFIX_APPLY, {}}},
       recording(FixOutcome::Fails, false, 128), ERR_CANCELLED,
       {"askfix 2005 sev 128 n=1 p1=5 p2=0 -> 1", "fixresult 2005 fixed=0",
        "error 990 sev 96 n=1 p1=2005 p2=0"},
       0, {}},
      {"cross-linked files are offered as items without printf values", {{4, 9u}},
       recording(FixOutcome::Works, true), KV_OK,
       {"askfix 501 sev 64 n=0 p1=0 p2=0 items [3 9 12] -> 4 pick 9",
        "fixresult 501 fixed=1"},
       1, {9}},
      {"cross-linked files fixed with fix 1 get no parameter", {{KVFIX_APPLY, 9u}},
       recording(FixOutcome::Works, true), KV_OK,
       {"askfix 501 sev 64 n=0 p1=0 p2=0 items [3 9 12] -> 1 pick 9",
        "fixresult 501 fixed=1"},
       1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mgr().Reset(100, 30, 96), KV_OK);
    bridge.ClearEvents();
    for (const auto& answer : c.script) {
      // The value is optional, and 0 is a valid pick, so its presence is tested and not its
      // number.
      if (answer.value) {
        bridge.AnswerFix(answer.code, *answer.value);
      } else {
        bridge.Answer(answer.code);
      }
    }
    RecordingFixError* made = nullptr;
    EXPECT_EQ(c.report(mgr(), &made), c.result);
    EXPECT_EQ(bridge.ErrorLines(), c.lines);
    KVERROR* listed = nullptr;
    // The newest error is the last in the list. Finding the original there after a failed fix
    // shows that the 990 report went to the bridge without being listed.
    ASSERT_EQ(mgr().Retrieve(&listed, mgr().Count() - 1), KV_OK);
    EXPECT_EQ(listed->fixed, c.fixed);
    // The 990 report has severity 96 but does not count either: after a failed fix of a 64 the
    // count stays 0.
    EXPECT_EQ(mgr().CountedErrors(), (c.fixed == 0 && listed->severity >= 96) ? 1u : 0u);
    // The ReportFixable cases build their error inside the manager and leave made null.
    if (made != nullptr) {
      EXPECT_EQ(made, listed);
      EXPECT_EQ(made->fixRuns, c.script.empty() || c.script[0].code == 0 ? 0 : 1);
      EXPECT_EQ(made->fixParams, c.fixParams);
    }
  }
}

TEST(ErrorClasses, FixesFollowTheirClass) {
  struct Case {
    const char* name;
    std::function<KVERROR*()> make;
    uint32_t fixable;
    KVRET result;
    uint32_t fixed;
    int32_t chosenAfter;
  };
  // Among the engine fixes class 1 alone succeeds and sets fixed; classes 0 and 2 return 1 and
  // leave the choice as it was. A logged error resets the choice to KVFIX_NONE, which says that no
  // fix was carried out.
  const Case cases[] = {
      {"a logged error cannot be fixed and clears the choice",
       [] { return new KVLOGERROR(kSomeFinding, 96, 1, 2); }, 0, 1, 0, KVFIX_NONE},
      {"engine fix of class 1", [] { return new ENGINE_FIX_ERROR(1, kSomeFinding, 96, 1); }, 1,
       KV_OK, 1, KVFIX_APPLY},
      {"engine fix of class 2", [] { return new ENGINE_FIX_ERROR(2, kSomeFinding, 96); }, 2, 1,
       0, KVFIX_APPLY},
      {"engine fix of class 0", [] { return new ENGINE_FIX_ERROR(0, kSomeFinding, 96, 1, 2); },
       0, 1, 0, KVFIX_APPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No manager takes these errors, so the test owns them, and they have neither owner nor
    // handle.
    std::unique_ptr<KVERROR> error(c.make());
    EXPECT_EQ(error->fixable, c.fixable);
    EXPECT_EQ(error->Owner(), nullptr);
    EXPECT_EQ(error->Handle(), KVERRHANDLE_NONE);
    KVERRFIX fix(KVFIX_APPLY);
    EXPECT_EQ(error->Fix(&fix), c.result);
    EXPECT_EQ(error->fixed, c.fixed);
    EXPECT_EQ(fix.chosen, c.chosenAfter);
  }
}

TEST_F(ErrorManagerTest, HandlesNameOnlyListedErrors) {
  KVERRHANDLE first = KVERRHANDLE_NONE, second = KVERRHANDLE_NONE, removed = KVERRHANDLE_NONE;
  ASSERT_EQ(mgr().LogError1(kSomeFinding, 32, 1, &first), KV_OK);
  ASSERT_EQ(mgr().LogError1(kSomeFinding, 32, 2, &second), KV_OK);
  ASSERT_EQ(mgr().LogError1(kSomeFinding, 32, 3, &removed), KV_OK);
  EXPECT_NE(first, second);

  // An error removed from the manager is the caller's again: its handle no longer resolves.
  KVERROR* taken = nullptr;
  // The current error here is the one added last: afterwards the first two handles still resolve
  // and the third does not.
  ASSERT_EQ(mgr().RemoveCurrent(&taken), KV_OK);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Owner(), nullptr);
  EXPECT_EQ(taken->Handle(), KVERRHANDLE_NONE);
  // Removal hands ownership back, so the manager will not delete this error any more.
  delete taken;

  // A second manager's handles are its own and resolve just the same.
  auto other = std::make_unique<KVERRORMGR>(10, 10, 96);
  KVERRHANDLE elsewhere = KVERRHANDLE_NONE;
  ASSERT_EQ(other->LogError(kSomeFinding, 32, &elsewhere), KV_OK);

  struct Case {
    const char* name;
    KVERRHANDLE handle;
    bool resolves;
    uint32_t param;
  };
  // A param of 0 skips the checks on value and owner below. The other manager's error needs this,
  // since its owner is not mgr(); it is compared separately after the loop.
  const Case live[] = {
      {"first error", first, true, 1},
      {"second error", second, true, 2},
      {"removed error", removed, false, 0},
      {"no handle", KVERRHANDLE_NONE, false, 0},
      {"never handed out", 0xFFFFFFF0u, false, 0},
      {"the other manager's error", elsewhere, true, 0},
  };
  for (const Case& c : live) {
    SCOPED_TRACE(c.name);
    KVERROR* error = KVERRORHANDLER(c.handle).GetError();
    EXPECT_EQ(error != nullptr, c.resolves);
    if (error != nullptr && c.param != 0) {
      uint32_t value = 0;
      EXPECT_TRUE(kvListItemValue(error->params.GetAt(0), &value));
      EXPECT_EQ(value, c.param);
      EXPECT_EQ(error->Owner(), &mgr());
      EXPECT_EQ(error->Handle(), c.handle);
    }
  }
  EXPECT_EQ(KVERRORHANDLER(elsewhere).GetError()->Owner(), other.get());

  // Stale handles: after a reset, after the other manager goes, after the global one goes.
  ASSERT_EQ(mgr().Reset(100, 30, 96), KV_OK);
  // Destroying a manager takes its errors along, so the handle it gave out must go stale as well.
  other.reset();
  kvtest::DebugCapture log;
  for (KVERRHANDLE stale : {first, second, elsewhere}) {
    EXPECT_EQ(KVERRORHANDLER(stale).GetError(), nullptr);
    bridge.ClearEvents();
    // A stale handle shows the user nothing; the bridge returns an error and leaves a line in the
    // debug log.
    EXPECT_EQ(kvUiBridge().ReportErrorId(stale), ERR_BAD_ARGUMENT);
    EXPECT_TRUE(bridge.Events().empty());
  }
  EXPECT_NE(log.text().find("UIBRIDGE::ReportErrorId: no error for handle"), std::string::npos);

  // New errors never get an old handle back.
  KVERRHANDLE fresh = KVERRHANDLE_NONE;
  // The new handle must differ even from one given out by the destroyed manager, so numbering may
  // not restart with a reset or run separately for each manager.
  ASSERT_EQ(mgr().LogError(kSomeFinding, 32, &fresh), KV_OK);
  for (KVERRHANDLE old : {first, second, removed, elsewhere}) EXPECT_NE(fresh, old);
}

TEST_F(ErrorManagerTest, AddErrorAlwaysTakesTheErrorOrRefusesANullOne) {
  // Both forms of null are refused: no address for the pointer, and an address holding a null
  // pointer.
  EXPECT_EQ(mgr().AddError(nullptr, nullptr), ERR_BAD_POINTER);
  KVERROR* none = nullptr;
  EXPECT_EQ(mgr().AddError(&none, nullptr), ERR_BAD_POINTER);

  // An error listed already is not taken twice (it would be deleted twice).
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  ASSERT_EQ(mgr().LogError(kSomeFinding, 32, &handle), KV_OK);
  KVERROR* again = KVERRORHANDLER(handle).GetError();
  kvtest::DebugCapture log;
  bridge.ClearEvents();
  // The caller's pointer is cleared here too, but the error stays listed and its handle keeps
  // working, because the object already belongs to the manager.
  EXPECT_EQ(mgr().AddError(&again, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(mgr().Count(), 1u);
  EXPECT_TRUE(bridge.Events().empty());
  EXPECT_NE(KVERRORHANDLER(handle).GetError(), nullptr);
}

TEST_F(ErrorManagerTest, LimitsChangeOnlyWhileNoErrorIsListed) {
  ASSERT_EQ(mgr().Reset(100, 1, 96), KV_OK);
  // The error is listed although the call returns 983: it brings the count to the maximum of 1.
  // That is why SetLimits is refused next and must leave both old limits in place.
  EXPECT_EQ(mgr().LogError(kSomeFinding, 96, nullptr), ERR_TOO_MANY_ERRORS);
  EXPECT_EQ(mgr().SetLimits(32, 50), ERR_ERRORS_LISTED);
  EXPECT_EQ(mgr().Threshold(), 96u);
  EXPECT_EQ(mgr().MaxCount(), 1u);
  EXPECT_EQ(mgr().CountedErrors(), 1u);
  EXPECT_EQ(mgr().Count(), 1u);

  // Reset empties the list first, so its limits take.
  EXPECT_EQ(mgr().Reset(5, 30, 64), KV_OK);
  EXPECT_EQ(mgr().Count(), 0u);
  EXPECT_EQ(mgr().CountedErrors(), 0u);
  EXPECT_EQ(mgr().MaxSize(), 5u);
  EXPECT_EQ(mgr().Threshold(), 64u);
  EXPECT_EQ(mgr().MaxCount(), 30u);
  EXPECT_EQ(mgr().SetLimits(128, 2), KV_OK);
  EXPECT_EQ(mgr().Threshold(), 128u);
  EXPECT_EQ(mgr().MaxCount(), 2u);
}

TEST(ErrorManagerLife, CreatedWithoutLimitsAndDestroyedWithItsErrors) {
  // This test has no fixture because it checks creation and destruction themselves. It relies on
  // earlier tests having destroyed the global manager.
  ASSERT_EQ(kvErrorMgr, nullptr);
  ASSERT_EQ(kvCreateErrorManager(), KV_OK);
  ASSERT_NE(kvErrorMgr, nullptr);
  EXPECT_EQ(kvErrorMgr->MaxSize(), KVLIST_NO_LIMIT);
  EXPECT_EQ(kvErrorMgr->MaxCount(), 0xFFFFFFFFu);
  EXPECT_EQ(kvErrorMgr->Threshold(), SEVERITY_CRITICAL);

  // With no bridge installed the engine runs as if no user were there: nothing is shown and
  // fix offers are accepted.
  ASSERT_EQ(kvInstalledUiBridge(), nullptr);
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  EXPECT_EQ(kvErrorMgr->ReportFixable(1, KVERR_SELECT_ENGINE_FIX, kSomeFinding, 128, &handle),
            KV_OK);
  // Class 2 is not offered for fixing, so the error stays unfixed and the report returns 7, even
  // for a Warning.
  EXPECT_EQ(kvErrorMgr->ReportFixable(2, KVERR_SELECT_ENGINE_FIX, kSomeFinding, 64, nullptr),
            ERR_CANCELLED);
  EXPECT_EQ(kvErrorMgr->LogError(kSomeFinding, 128, nullptr), ERR_CANCELLED);
  EXPECT_EQ(kvErrorMgr->Count(), 3u);
  // Of the three listed errors the fixed Critical does not count and the 64 lies below the
  // threshold of 128; the logged Critical remains.
  EXPECT_EQ(kvErrorMgr->CountedErrors(), 1u);

  // A second creation (a library reopened without a close) starts again from the initial
  // limits.
  ASSERT_EQ(kvErrorMgr->Reset(10, 1, 32), KV_OK);
  // Severity equal to the threshold counts, so this one error reaches the maximum of 1.
  ASSERT_EQ(kvErrorMgr->LogError(kSomeFinding, 32, &handle), ERR_TOO_MANY_ERRORS);
  KVERRORMGR* before = kvErrorMgr;
  ASSERT_EQ(kvCreateErrorManager(), KV_OK);
  // The existing object is reused: pointers to the manager stay valid, while its errors are
  // deleted and their handles go stale.
  EXPECT_EQ(kvErrorMgr, before);
  EXPECT_EQ(kvErrorMgr->Count(), 0u);
  EXPECT_EQ(kvErrorMgr->MaxSize(), KVLIST_NO_LIMIT);
  EXPECT_EQ(kvErrorMgr->Threshold(), SEVERITY_CRITICAL);
  EXPECT_EQ(KVERRORHANDLER(handle).GetError(), nullptr);

  // One error is left listed on purpose, so that destruction has something to delete and a handle
  // to invalidate.
  ASSERT_EQ(kvErrorMgr->LogError(kSomeFinding, 32, &handle), KV_OK);
  kvDestroyErrorManager();
  EXPECT_EQ(kvErrorMgr, nullptr);
  EXPECT_EQ(KVERRORHANDLER(handle).GetError(), nullptr);
  kvDestroyErrorManager();   // a second close does nothing
}

TEST(UiBridge, TheBaseBridgeAnswersLikeNoUserIsThere) {
  UIBRIDGE base;
  PROGRESS_INFO record{};
  EXPECT_EQ(base.Progress(&record, PROGRESS_FLAG_CAN_CANCEL | PROGRESS_FLAG_GAUGES), KV_OK);
  // With no user there, an OK/Cancel question is agreed to, while a yes/no question returns the
  // default passed by the caller, as the next two checks show.
  EXPECT_EQ(base.ConfirmOkCancel(1, 2, UI_MESSAGE_QUESTION), UI_ANSWER_YES);
  EXPECT_EQ(base.ConfirmYesNo(1, 2, UI_ANSWER_NO, UI_MESSAGE_QUESTION), UI_ANSWER_NO);
  EXPECT_EQ(base.ConfirmYesNo(1, 2, UI_ANSWER_YES, UI_MESSAGE_QUESTION), UI_ANSWER_YES);
  EXPECT_EQ(base.AskFix(kSomeFinding, 96, 0, 0, 0, nullptr, 0, nullptr), KVFIX_APPLY);
  EXPECT_EQ(base.MessageBox(1, 2, UI_MESSAGE_WARNING), KV_OK);
  EXPECT_EQ(base.RunCommand(nullptr), KV_OK);

  // Installing and putting back.
  ASSERT_EQ(kvInstalledUiBridge(), nullptr);
  // kvUiBridge() can be used with no bridge installed: it then answers like the base class, while
  // kvInstalledUiBridge() returns null.
  EXPECT_EQ(kvUiBridge().ConfirmYesNo(1, 2, UI_ANSWER_NO, UI_MESSAGE_QUESTION), UI_ANSWER_NO);
  {
    ScriptBridge outer;
    // The previous bridge is put back when the scope ends, so installations must nest: the inner
    // one ends first and uncovers outer again.
    ScopedUiBridge installOuter(&outer);
    {
      ScriptBridge inner;
      ScopedUiBridge installInner(&inner);
      EXPECT_EQ(kvInstalledUiBridge(), &inner);
      EXPECT_EQ(&kvUiBridge(), &inner);
    }
    EXPECT_EQ(kvInstalledUiBridge(), &outer);
  }
  EXPECT_EQ(kvInstalledUiBridge(), nullptr);
}

TEST(ScriptBridgeTest, AnswersQuestionsInOrderThenTheDefault) {
  ScriptBridge bridge;
  // One queue serves the different kinds of question, so the answers must be given in the order in
  // which the questions will come.
  bridge.Answer(UI_ANSWER_NO);
  bridge.AnswerFix(KVFIX_PICK_ITEM, 0);
  bridge.Answer(UI_ANSWER_NO);
  EXPECT_EQ(bridge.ConfirmOkCancel(10, 11, UI_MESSAGE_PLAIN), UI_ANSWER_NO);
  // Starts at 55 so that a picked value of 0 can be told from a variable left untouched.
  uint32_t picked = 55;
  EXPECT_EQ(bridge.AskFix(501, 96, 0, 0, 0, nullptr, 0, &picked), KVFIX_PICK_ITEM);
  EXPECT_EQ(picked, 0u);
  EXPECT_EQ(bridge.ConfirmYesNo(12, 13, UI_ANSWER_YES, UI_MESSAGE_QUESTION), UI_ANSWER_NO);
  // Queue empty, no default: the base answers.
  EXPECT_EQ(bridge.ConfirmYesNo(12, 13, UI_ANSWER_NO, UI_MESSAGE_QUESTION), UI_ANSWER_NO);
  EXPECT_EQ(bridge.ConfirmOkCancel(10, 11, UI_MESSAGE_PLAIN), UI_ANSWER_YES);
  EXPECT_EQ(bridge.AskFix(kSomeFinding, 96, 0, 0, 0, nullptr, 0, &picked), KVFIX_APPLY);
  // With a default.
  bridge.SetDefaultAnswer(UI_ANSWER_NO);
  // A default replaces the base answer once the queue is empty: the same question gave YES a few
  // lines above.
  EXPECT_EQ(bridge.ConfirmOkCancel(10, 11, UI_MESSAGE_PLAIN), UI_ANSWER_NO);
  // A message box asks nothing, so its line in the record has no answer.
  bridge.MessageBox(20, 21, UI_MESSAGE_INFORMATION);
  // The record holds the answers as numbers, 7 for NO and 0 for YES, and notes a pick only where
  // one was made.
  EXPECT_EQ(bridge.Lines(),
            (Lines{"okcancel title 10 text 11 type 0 -> 7",
                   "askfix 501 sev 96 n=0 p1=0 p2=0 -> 4 pick 0",
                   "yesno title 12 text 13 default 0 type 3 -> 7",
                   "yesno title 12 text 13 default 7 type 3 -> 7",
                   "okcancel title 10 text 11 type 0 -> 0",
                   "askfix 2005 sev 96 n=0 p1=0 p2=0 -> 1",
                   "okcancel title 10 text 11 type 0 -> 7", "message title 20 text 21 type 1"}));
  EXPECT_EQ(bridge.Count(BridgeCall::ConfirmOkCancel), 3u);
}

}  // namespace

}  // namespace kverror_test
