// The engine's linked list: cursor moves, inserts and removals, limits, ownership.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvlist.h"
#include "support/engine_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace kvlist_test {

namespace {

// An item that knows its id and tells when it is destroyed.
class Tagged : public KVLISTITEM {
 public:
  Tagged(int tag, int* deaths) : id(tag), deaths_(deaths) {}
  ~Tagged() override { ++*deaths_; }
  int id;

 private:
  int* deaths_;
};

int IdOf(const KVLISTITEM* item) {
  return item != nullptr ? static_cast<const Tagged*>(item)->id : 0;
}

// The ids in link order, after checking that the links agree with the count, the head and
// the cursor.
std::vector<int> Walk(const KVLIST& list) {
  std::vector<int> ids;
  const KVLISTITEM* previous = nullptr;
  const KVLISTITEM* cursor = nullptr;
  uint32_t i = 0;
  for (const KVLISTITEM* at = list.First(); at != nullptr; at = at->next, ++i) {
    EXPECT_EQ(at->prev, previous) << "item " << i << " links back wrongly";
    if (i == list.CurrentIndex()) cursor = at;
    ids.push_back(IdOf(at));
    previous = at;
  }
  EXPECT_EQ(ids.size(), list.Count());
  EXPECT_EQ(cursor, list.Current()) << "the cursor is not the item at its index";
  if (list.Count() == 0) {
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(list.CurrentIndex(), 0u);
  }
  return ids;
}

// Runs a script of list operations, separated by blanks:
//   aN  insert item N after the cursor        bN  insert item N before the cursor
//   n   insert a null item                    rI  retrieve index I
//   x   remove the cursor item (and check it comes back unlinked)
//   d   delete the cursor item
// Each step may end in "=code" for the code it must give (0 when absent).  Items the list
// refuses stay the caller's and are deleted here.
void RunScript(KVLIST& list, const std::string& script, int* deaths) {
  std::istringstream steps(script);
  std::string step;
  while (steps >> step) {
    KVRET expected = KV_OK;
    size_t equals = step.find('=');
    if (equals != std::string::npos) {
      expected = static_cast<KVRET>(std::stoul(step.substr(equals + 1)));
      step.resize(equals);
    }
    const char op = step[0];
    const unsigned long arg = step.size() > 1 ? std::stoul(step.substr(1)) : 0;
    KVRET got = 0;
    switch (op) {
      case 'a':
      case 'b': {
        auto* item = new Tagged(static_cast<int>(arg), deaths);
        got = list.Insert(item, op == 'b');
        if (got != KV_OK) delete item;
        break;
      }
      case 'n':
        got = list.Insert(nullptr);
        break;
      case 'r': {
        KVLISTITEM* item = reinterpret_cast<KVLISTITEM*>(0x1);
        got = list.Retrieve(&item, static_cast<uint32_t>(arg));
        if (got == KV_OK) {
          EXPECT_EQ(item, list.Current()) << step;
        } else {
          EXPECT_EQ(item, nullptr) << step;
        }
        break;
      }
      case 'x': {
        KVLISTITEM* item = reinterpret_cast<KVLISTITEM*>(0x1);
        KVLISTITEM* expectedItem = list.Current();
        got = list.RemoveCurrent(&item);
        EXPECT_EQ(item, expectedItem) << step;
        if (item != nullptr) {
          EXPECT_EQ(item->next, nullptr);
          EXPECT_EQ(item->prev, nullptr);
          delete item;
        }
        break;
      }
      case 'd':
        got = list.DeleteCurrent();
        break;
      default:
        FAIL() << "unknown step " << step;
    }
    EXPECT_EQ(got, expected) << "step " << step;
  }
}

TEST(KvList, OperationsMoveTheCursorAndKeepTheLinks) {
  struct Case {
    const char* name;
    uint32_t maxSize;
    const char* script;
    std::vector<int> order;
    uint32_t index;
    int current;   // id of the cursor item, 0 for none
  };
  const Case cases[] = {
      {"inserts after the cursor append in call order", KVLIST_NO_LIMIT, "a1 a2 a3", {1, 2, 3},
       2, 3},
      {"insert after a middle cursor", KVLIST_NO_LIMIT, "a1 a2 a3 r0 a4", {1, 4, 2, 3}, 1, 4},
      {"before-flag at the first item makes it first and keeps the index", KVLIST_NO_LIMIT,
       "a1 a2 r0 b3", {3, 1, 2}, 0, 3},
      {"before-flag in the middle takes the cursor's position", KVLIST_NO_LIMIT,
       "a1 a2 a3 r2 b4", {1, 2, 4, 3}, 2, 4},
      {"before-flag on an empty list", KVLIST_NO_LIMIT, "b1", {1}, 0, 1},
      {"a null item gives 0 and changes nothing", KVLIST_NO_LIMIT, "a1 a2 r0 n", {1, 2}, 0, 1},
      {"retrieve walks forwards and backwards", KVLIST_NO_LIMIT, "a1 a2 a3 a4 r0 r3 r1",
       {1, 2, 3, 4}, 1, 2},
      {"retrieve at the count gives 741 and leaves the cursor", KVLIST_NO_LIMIT,
       "a1 a2 a3 r1 r3=741 r4000000000=741", {1, 2, 3}, 1, 2},
      {"retrieve on an empty list gives 735", KVLIST_NO_LIMIT, "r0=735", {}, 0, 0},
      {"removing a middle item moves the cursor to its follower", KVLIST_NO_LIMIT,
       "a1 a2 a3 r1 x", {1, 3}, 1, 3},
      {"removing the first item makes its follower first", KVLIST_NO_LIMIT, "a1 a2 a3 r0 x",
       {2, 3}, 0, 2},
      {"removing the last of three moves the cursor to the first item", KVLIST_NO_LIMIT,
       "a1 a2 a3 x", {1, 2}, 0, 1},
      {"removing the only item leaves an empty list", KVLIST_NO_LIMIT, "a1 x", {}, 0, 0},
      {"removing from an empty list gives 735", KVLIST_NO_LIMIT, "x=735 d=735", {}, 0, 0},
      {"delete takes the cursor item", KVLIST_NO_LIMIT, "a1 a2 a3 r1 d d", {1}, 0, 1},
      {"maximum size 0 refuses every insert", 0, "a1=736 b2=736 n", {}, 0, 0},
      {"a full list refuses and stays unchanged", 2, "a1 a2 r0 a3=736 b4=736", {1, 2}, 0, 1},
      {"a removal makes room again", 2, "a1 a2 x a3", {1, 3}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int deaths = 0;
    {
      KVLIST list(c.maxSize);
      RunScript(list, c.script, &deaths);
      EXPECT_EQ(Walk(list), c.order);
      EXPECT_EQ(list.CurrentIndex(), c.index);
      EXPECT_EQ(IdOf(list.Current()), c.current);
    }
    // Every item made was deleted exactly once: by the script or by the list's destructor.
    int made = 0;
    for (char ch : std::string(c.script)) made += (ch == 'a' || ch == 'b');
    EXPECT_EQ(deaths, made);
  }
}

TEST(KvList, RetrieveWalksFromTheCursorAndReportsAShortChain) {
  kvtest::DebugCapture log;
  int deaths = 0;
  KVLIST list;
  std::vector<Tagged*> items;
  for (int id = 1; id <= 4; ++id) {
    items.push_back(new Tagged(id, &deaths));
    ASSERT_EQ(list.Insert(items.back()), KV_OK);
  }
  ASSERT_EQ(IdOf(list.GetAt(2)), 3);

  // Cut the chain behind the cursor: a walk from the head could not reach index 3 any more,
  // a walk from the cursor can; walking back across the cut gives 737.
  items[1]->prev = nullptr;
  items[0]->next = nullptr;
  KVLISTITEM* got = nullptr;
  EXPECT_EQ(list.Retrieve(&got, 3), KV_OK);
  EXPECT_EQ(IdOf(got), 4);
  EXPECT_EQ(log.text(), "");
  got = items[0];
  EXPECT_EQ(list.Retrieve(&got, 0), ERR_LIST_SHORT);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(list.CurrentIndex(), 3u);
  EXPECT_EQ(list.Current(), items[3]);
  EXPECT_EQ(log.text(), "KVLIST::Retrieve()\r\n  list smaller than indicated size\r\n");
  EXPECT_EQ(list.GetAt(0), nullptr);
  items[0]->next = items[1];
  items[1]->prev = items[0];

  // A chain shorter than the count going forwards.
  ASSERT_EQ(IdOf(list.GetAt(0)), 1);
  items[2]->next = nullptr;
  log.clear();
  EXPECT_EQ(list.Retrieve(&got, 3), ERR_LIST_SHORT);
  EXPECT_EQ(list.CurrentIndex(), 0u);
  EXPECT_NE(log.text().find("list smaller than indicated size"), std::string::npos);
  items[2]->next = items[3];
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3, 4}));
}

TEST(KvList, SetMaxSizeNeverGoesBelowTheCount) {
  struct Case {
    const char* name;
    int items;
    uint32_t requested;
    uint32_t expectedMax;
    bool logged;
    bool fullAfter;
  };
  const Case cases[] = {
      {"below the count is raised to the count", 3, 1, 3, true, true},
      {"zero below the count", 2, 0, 2, true, true},
      {"equal to the count", 3, 3, 3, false, true},
      {"above the count", 3, 5, 5, false, false},
      {"zero on an empty list", 0, 0, 0, false, true},
      {"back to no limit", 3, KVLIST_NO_LIMIT, KVLIST_NO_LIMIT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::DebugCapture log;
    int deaths = 0;
    KVLIST list;
    for (int i = 0; i < c.items; ++i) ASSERT_EQ(list.Insert(new Tagged(i + 1, &deaths)), KV_OK);
    EXPECT_EQ(list.SetMaxSize(c.requested), KV_OK);
    EXPECT_EQ(list.MaxSize(), c.expectedMax);
    EXPECT_EQ(list.IsFull(), c.fullAfter);
    const char* expectedLog =
        c.logged ? "KVLIST::SetMaxSize()\r\n  requested max size < current size\r\n" : "";
    EXPECT_EQ(log.text(), expectedLog);
    auto* extra = new Tagged(99, &deaths);
    EXPECT_EQ(list.Insert(extra), c.fullAfter ? ERR_LIST_FULL : KV_OK);
    if (c.fullAfter) delete extra;
  }
}

TEST(KvList, ClearAndTheDestructorDeleteEveryItemThroughItsDestructor) {
  int deaths = 0;
  KVLIST empty;
  EXPECT_EQ(empty.Clear(), KV_OK);

  KVLIST list;
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(list.Insert(new Tagged(id, &deaths)), KV_OK);
  list.GetAt(2);
  EXPECT_EQ(list.Clear(), KV_OK);
  EXPECT_EQ(deaths, 5);
  EXPECT_EQ(Walk(list), std::vector<int>{});
  EXPECT_EQ(list.Clear(), KV_OK);

  // A list is itself an item: the outer list's destructor deletes the inner list, which
  // deletes its own items.
  deaths = 0;
  {
    auto outer = std::make_unique<KVLIST>();
    auto* inner = new KVLIST(2);
    ASSERT_EQ(inner->Insert(new Tagged(10, &deaths)), KV_OK);
    ASSERT_EQ(inner->Insert(new Tagged(11, &deaths)), KV_OK);
    ASSERT_EQ(outer->Insert(new Tagged(1, &deaths)), KV_OK);
    ASSERT_EQ(outer->Insert(inner), KV_OK);
    ASSERT_EQ(outer->Insert(new Tagged(2, &deaths)), KV_OK);
    EXPECT_EQ(outer->GetAt(1), inner);
  }
  EXPECT_EQ(deaths, 4);
}

TEST(KvList, ValueItemsKeepTheirValueAndAnOwnedTextCopy) {
  KVLIST list;
  auto* number = new KVLISTULONG(0xFFFFFFFFu);
  auto* named = new KVLISTSTRZULONG();
  EXPECT_EQ(named->value, 0u);
  EXPECT_EQ(named->Text(), nullptr);

  std::u16string text = u"\\WINDOWS\\WIN.COM";
  ASSERT_EQ(named->Set(42, text.c_str()), KV_OK);
  text[1] = u'X';   // the item keeps its own copy
  EXPECT_EQ(std::u16string(named->Text()), u"\\WINDOWS\\WIN.COM");
  EXPECT_EQ(named->value, 42u);
  ASSERT_EQ(named->Set(7, u""), KV_OK);   // replaces (and frees) the earlier copy
  EXPECT_EQ(std::u16string(named->Text()), u"");
  ASSERT_EQ(named->Set(8, nullptr), KV_OK);
  EXPECT_EQ(named->Text(), nullptr);
  ASSERT_EQ(named->Set(9, u"PAGEFILE.SYS"), KV_OK);

  ASSERT_EQ(list.Insert(number), KV_OK);
  ASSERT_EQ(list.Insert(named), KV_OK);

  struct Case {
    const char* name;
    const KVLISTITEM* item;
    bool known;
    uint32_t value;
  };
  KVLIST notAValue;
  const Case cases[] = {
      {"u32 item", list.GetAt(0), true, 0xFFFFFFFFu},
      {"text item", list.GetAt(1), true, 9},
      {"another kind of item", &notAValue, false, 0},
      {"no item", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 12345;
    EXPECT_EQ(kvListItemValue(c.item, &value), c.known);
    EXPECT_EQ(value, c.known ? c.value : 12345u);
  }
}

}  // namespace

}  // namespace kvlist_test
