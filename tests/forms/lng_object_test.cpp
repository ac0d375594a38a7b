// The translation library's value objects: equality, copies and the change notification of
// target properties and restrictions, target lists kept in a profile file of the machine (and
// read back by Python's configparser), and the optional operations that raise.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_machine.h"
#include "ui/controls/ivexcept.h"
#include "ui/controls/ivobject.h"
#include "ui/controls/ivtranslator.h"

// This file's names stay its own when test files are compiled together.
namespace lng_object_test {

namespace {

using ui::TIvIniFile;
using ui::TIvSerializeDirection;
using ui::TIvTargetProperties;

// The three entries cover an empty class, an empty property and both filled. The profile tests
// below depend on this order and on the count of 3.
TIvTargetProperties Sample() {
  TIvTargetProperties t;
  t.push_back({"", "Caption"});
  t.push_back({"TLabel", ""});
  t.push_back({"TListView", "Items"});
  return t;
}

TEST(IvObject, ListsCompareCopyAndNotify) {
  TIvTargetProperties a = Sample();
  int changes = 0;
  TIvTargetProperties b;
  // This handler is gone once Assign has run, because a has none to copy, so the count is still 0
  // afterwards.
  b.OnChange = [&](ui::TIvObject*) { ++changes; };
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.IsEqual(a));
  b.Assign(a);
  EXPECT_TRUE(b.IsEqual(a));
  EXPECT_EQ(changes, 0) << "Assign copies the source's notification (none)";
  auto clone = a.Clone();
  EXPECT_TRUE(clone->IsEqual(a));
  TIvTargetProperties c = Sample();
  // The handler is attached after Sample() has filled the list, so those three additions go
  // uncounted. The push_back and the Clear that follow notify once each, which makes the 2
  // expected below.
  c.OnChange = [&](ui::TIvObject*) { ++changes; };
  c.push_back({"", "Hint"});
  EXPECT_FALSE(c.IsEqual(a)) << "counts differ";
  c.Clear();
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(c.IsEmpty());
  ui::TIvTargetProperty p("TLabel", "caption");
  EXPECT_FALSE(p.IsEqual(ui::TIvTargetProperty("TLabel", "Caption"))) << "exact comparison";
  // Objects of different classes are unequal even when they hold the same class name text.
  EXPECT_FALSE(p.IsEqual(ui::TIvRestriction("TLabel", 0)));
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  ui::TIvRestrictions r;
  r.push_back({"lblTitle", ui::ivroNoMirroring});
  EXPECT_TRUE(r.Clone()->IsEqual(r));
}

TEST(IvObject, OptionalOperationsRaiseNamingTheClass) {
  ui::TIvRestriction r;
  TIvIniFile ini("C:\\NONE.INI");
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The lambdas hold r and ini by reference, so both must stay in scope until the loop has made
  // its calls. The serializing cases differ in object and method, so the message has to name both
  // correctly.
  const Case cases[] = {
      {[&] { r.Edit(); }, "Edit method not implemented for the class TIvRestriction"},
      {[&] { r.Serialize(ini, "x", TIvSerializeDirection::sdRead); },
       "Serialize method not implemented for the class TIvRestriction"},
      {[&] { Sample().RegistrySerialize(platform::HKEY_CURRENT_USER, "Software", TIvSerializeDirection::sdWrite); },
       "RegistrySerialize method not implemented for the class TIvTargetProperties"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const ui::EIvNotImplemented& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

class TargetsInAProfile : public testing::Test {
 protected:
  // The host's path of the same file that ini_ opens as C:\LNG.INI; the two names must be changed
  // together.
  std::string Host() const { return machine_.Host("drive_c/LNG.INI"); }
  // Declared before ini_, so the machine is set up first and torn down last.
  kvtest::TestMachine machine_;
  TIvIniFile ini_{"C:\\LNG.INI"};
};

TEST_F(TargetsInAProfile, WriteAndReadBackAlsoByConfigParser) {
  Sample().Serialize(ini_, "Translator", TIvSerializeDirection::sdWrite);
  TIvTargetProperties read;
  // An entry already in the list shows that reading replaces the contents: if it appended, the
  // list would hold four entries and differ from Sample().
  read.push_back({"stale", "entry"});
  read.Serialize(ini_, "Translator", TIvSerializeDirection::sdRead);
  EXPECT_TRUE(read.IsEqual(Sample()));

  // Python's reader sees the same keys and values (its key names are folded to lower case).
  std::string command = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                        "c.read(sys.argv[1]); s=c['Translator']; "
                        "print(s['count'], *[s['targetclass%d' % i] + '/' + s['targetproperty%d' % i] "
                        "for i in range(1, int(s['count']) + 1)])\" '" + Host() + "'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // fgets returns null when the command prints nothing; out is then empty and the comparison below
  // fails with a readable message.
  std::string out = fgets(line, sizeof line, p) ? line : "";
  // A missing section or key ends Python with a nonzero status, which pclose hands back here.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "3 /Caption TLabel/ TListView/Items\n");
}

TEST_F(TargetsInAProfile, MissingKeysReadEmptyAndABadCountChangesNothing) {
  // The text is written directly, so it can hold what Serialize would not produce: entry 1 lacks
  // its property, entry 2 lacks its class, one count is no number and one is far too large.
  kvtest::WriteFileText(Host(), "[T]\r\nCount=2\r\nTargetClass1=TLabel\r\nTargetProperty2=Hint\r\n"
                                "[Bad]\r\nCount=many\r\n[Huge]\r\nCount=99999999\r\n");
  TIvTargetProperties read;
  read.Serialize(ini_, "T", TIvSerializeDirection::sdRead);
  // ASSERT stops the test here on a wrong count, since the next lines index entries 0 and 1.
  ASSERT_EQ(read.Count(), 2);
  EXPECT_TRUE(read[0].IsEqual(ui::TIvTargetProperty("TLabel", "")));
  EXPECT_TRUE(read[1].IsEqual(ui::TIvTargetProperty("", "Hint")));
  read.Serialize(ini_, "Absent", TIvSerializeDirection::sdRead);
  EXPECT_TRUE(read.IsEmpty()) << "no section: count 0";
  // The list is refilled because the absent section has just emptied it; only a filled list can
  // show that a refused count leaves the entries alone.
  read = Sample();
  for (const char* section : {"Bad", "Huge"}) {
    EXPECT_THROW(read.Serialize(ini_, section, TIvSerializeDirection::sdRead), ui::EIvInvalidParameter);
    EXPECT_TRUE(read.IsEqual(Sample())) << section;
  }
}

}  // namespace

}  // namespace lng_object_test
