// kvutil as a module: registration in a machine, activation by ProgID, the action list and the
// argument checks of the database's methods.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kvutil/kvutil.h"
#include "kvutil_fixture.h"
#include "platform/registry.h"

// This file's names stay its own when test files are compiled together.
namespace module_test {

namespace {

using namespace kvutil;
using com::E_INVALIDARG;
using com::E_UNEXPECTED;
using com::S_OK;

// Tests the built module from outside, the way a client reaches it: through its registry entries,
// class activation and interface calls. Before each test the fixture installs and registers the
// module on a fresh machine and initializes COM on the test's thread; afterwards it unloads the
// module and closes COM. In between, tests get their objects from Create and must release them
// before the teardown. They compare the registry with a stored export, walk and edit an action
// list directly and from a second thread, and check which calls the database refuses.
class KvutilModule : public ::testing::Test {
 protected:
  // The copy has to be in place first, because the registration tool is handed the path of the
  // installed module. COM is initialized last, and only if registration worked.
  void SetUp() override {
    kvtest::InstallModule(machine_);
    std::string output;
    ASSERT_EQ(kvtest::RunRegistrationTool(machine_, false, &output), 0) << output;
    ASSERT_EQ(com::CoInitialize(nullptr), S_OK);
  }
  // Unused modules are freed while COM is still initialized. The machine is a member and so
  // outlives this step.
  void TearDown() override {
    com::CoFreeUnusedLibraries();
    com::CoUninitialize();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the pointer may be null, and otherwise the caller owns one reference.
  template <class T>
  T* Create(const char* progId, const com::IID& iid) {
    com::CLSID clsid{};
    EXPECT_EQ(com::CLSIDFromProgID(progId, &clsid), S_OK) << progId;
    T* object = nullptr;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, iid,
                                    reinterpret_cast<void**>(&object)),
              S_OK);
    return object;
  }

  kvtest::TestMachine machine_;
};

TEST_F(KvutilModule, RegistrationWritesTheGoldenKeysAndUnregisteringKeepsClsid) {
  std::string text;
  ASSERT_EQ(platform::ExportRegistry(text), 0u);
  EXPECT_EQ(text, kvtest::ReadFileText(std::string(KV_SOURCE_DIR) + "/tests/kvutil/registered.reg"));
  // Registering again changes nothing.
  std::string output;
  // The second run works on a registry that already holds the entries, so it must overwrite them
  // without adding or duplicating any.
  ASSERT_EQ(kvtest::RunRegistrationTool(machine_, false, &output), 0) << output;
  std::string again;
  platform::ExportRegistry(again);
  EXPECT_EQ(again, text);
  ASSERT_EQ(kvtest::RunRegistrationTool(machine_, true, &output), 0) << output;
  platform::ExportRegistry(text);
  // Unregistering removes the module's own entries but leaves the three shared parent keys, now
  // empty.
  EXPECT_EQ(text,
            "REGEDIT4\r\n\r\n[HKEY_CLASSES_ROOT\\CLSID]\r\n\r\n"
            "[HKEY_CLASSES_ROOT\\Interface]\r\n\r\n[HKEY_CLASSES_ROOT\\TypeLib]\r\n\r\n");
  com::CLSID clsid{};
  // Lookup by name and activation by class id are tried separately, since each depends on registry
  // entries of its own.
  EXPECT_EQ(com::CLSIDFromProgID("Orvanta.FileDataBase", &clsid), com::CO_E_CLASSSTRING);
  void* object = nullptr;
  EXPECT_EQ(com::CoCreateInstance(CLSID_KVFileDataBase, nullptr, com::CLSCTX_INPROC_SERVER,
                                  IID_IKVFileDataBase, &object),
            com::REGDB_E_CLASSNOTREG);
}

TEST_F(KvutilModule, ActionListKeepsNewestFirst) {
  auto* list = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  ASSERT_NE(list, nullptr);
  // The counters start at 9 so that an expected 0 must have been written by the call.
  ULONG count = 9, position = 9;
  ASSERT_EQ(list->GetNumActions(&count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(list->GetFirstActionPosition(&position), S_OK);
  EXPECT_EQ(position, 0u);
  _tagAction record[3];
  // Clears padding and the unused tail of the path as well, because a record is later compared
  // byte by byte with memcmp.
  std::memset(record, 0, sizeof record);
  for (uint32_t i = 0; i < 3; ++i) {
    record[i].dwAction = i + 1;
    std::snprintf(record[i].szToPath, sizeof record[i].szToPath, "\\R%u", i + 1);
    ASSERT_EQ(list->AddAction(&record[i], &position), S_OK);
  }
  std::vector<uint32_t> order;
  // Position 0 means that there is no entry. It is what an empty list gives as its first position,
  // and it ends this walk.
  _tagAction read{};
  for (list->GetFirstActionPosition(&position); position;
       list->GetNextActionPosition(&position)) {
    ASSERT_EQ(list->GetAction(position, &read), S_OK);
    order.push_back(read.dwAction);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 1}));
  // Last means oldest, so this reads back the record that was added first.
  ASSERT_EQ(list->GetLastActionPosition(&position), S_OK);
  ASSERT_EQ(list->GetAction(position, &read), S_OK);
  EXPECT_EQ(std::memcmp(&read, &record[0], sizeof read), 0);
  ULONG oldest = position;
  // Going back from the oldest entry leads to a newer one, here the second record. It is modified
  // and stays, while the position kept in oldest goes stale with the deletion and serves the
  // checks below.
  ASSERT_EQ(list->GetPrevActionPosition(&position), S_OK);
  read.dwAction = 7;
  ASSERT_EQ(list->ModifyAction(position, &read), S_OK);
  ASSERT_EQ(list->DeleteAction(oldest), S_OK);
  ASSERT_EQ(list->GetNumActions(&count), S_OK);
  EXPECT_EQ(count, 2u);
  // Argument checks, and positions that name no entry.
  struct Case {
    const char* what;
    // The calls run while the table is being initialized, in the order written; the loop
    // afterwards only compares. Position 0 and null pointers give E_INVALIDARG, whereas a nonzero
    // position without an entry gives E_FAIL.
    com::HRESULT got;
    com::HRESULT expected;
  } cases[] = {
      {"AddAction null record", list->AddAction(nullptr, &position), E_INVALIDARG},
      {"AddAction null position", list->AddAction(&read, nullptr), E_INVALIDARG},
      {"GetAction position 0", list->GetAction(0, &read), E_INVALIDARG},
      {"GetAction null record", list->GetAction(position, nullptr), E_INVALIDARG},
      {"ModifyAction position 0", list->ModifyAction(0, &read), E_INVALIDARG},
      {"DeleteAction position 0", list->DeleteAction(0), E_INVALIDARG},
      {"GetNumActions null", list->GetNumActions(nullptr), E_INVALIDARG},
      {"GetAction deleted", list->GetAction(oldest, &read), com::E_FAIL},
      {"DeleteAction deleted", list->DeleteAction(oldest), com::E_FAIL},
      {"GetAction never given", list->GetAction(0x7FFF, &read), com::E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  list->Release();
}

TEST_F(KvutilModule, ActionListProxyCarriesEveryMethodToItsApartment) {
  auto* list = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  com::IStream* stream = nullptr;
  ASSERT_EQ(com::CoMarshalInterThreadInterfaceInStream(IID_IKVActionList, list, &stream), S_OK);
  // Only this flag is read while the worker runs, so only it is atomic. The results, count and
  // record are read after the join.
  std::atomic<bool> finished{false};
  std::vector<com::HRESULT> results;
  ULONG count = 0;
  _tagAction read{};
  std::thread worker([&] {
    com::CoInitialize(nullptr);
    IKVActionList* proxy = nullptr;
    // This call also releases the stream, so the test does not.
    results.push_back(com::CoGetInterfaceAndReleaseStream(stream, IID_IKVActionList,
                                                          reinterpret_cast<void**>(&proxy)));
    if (proxy) {
      _tagAction action{};
      ULONG position = 0, first = 0, last = 0;
      action.dwAction = 1;
      results.push_back(proxy->AddAction(&action, &position));
      action.dwAction = 2;
      results.push_back(proxy->AddAction(&action, &position));
      results.push_back(proxy->GetFirstActionPosition(&first));
      results.push_back(proxy->GetLastActionPosition(&last));
      results.push_back(proxy->GetNextActionPosition(&first));   // now the oldest
      results.push_back(proxy->GetPrevActionPosition(&last));    // now the newest
      // The walk above has swapped the two positions: first now names the entry added with action
      // 1, and last the one added with 2. Modifying first and deleting last leaves one entry, and
      // reading 2 from it proves that the change arrived.
      results.push_back(proxy->ModifyAction(first, &action));
      results.push_back(proxy->DeleteAction(last));
      results.push_back(proxy->GetAction(first, &read));
      results.push_back(proxy->GetNumActions(&count));
      proxy->Release();
    }
    com::CoUninitialize();
    finished = true;
  });
  // The list lives in this thread's apartment, so the proxy's calls are served only while this
  // thread pumps. Joining straight away would leave both threads waiting for each other.
  EXPECT_TRUE(com::CoPumpUntil([&] { return finished.load(); }, 60000));
  worker.join();
  // One unmarshalling and ten proxy calls make 11 results. Without a proxy there would be just
  // one, and the comparison would fail.
  EXPECT_EQ(results, std::vector<com::HRESULT>(11, S_OK));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(read.dwAction, 2u);
  list->Release();
}

TEST_F(KvutilModule, DatabaseChecksItsArgumentsBeforeAnyWorker) {
  // The names with the .1 suffix are used here and those without it in the list tests, so both
  // registered forms are resolved.
  auto* database = Create<IKVFileDataBase>("Orvanta.FileDataBase.1", IID_IKVFileDataBase);
  ASSERT_NE(database, nullptr);
  kvtest::RecordingSite site;
  auto* list = Create<IKVActionList>("Orvanta.ActionList.1", IID_IKVActionList);
  char path[] = "C:\\APP\\APP.EXE";
  char* paths[] = {path};
  // The arguments are filled in as for a real call; what is lacking is InitNew, hence
  // E_UNEXPECTED. A second InitNew gives the same code.
  EXPECT_EQ(database->Update(0, &site), E_UNEXPECTED);
  EXPECT_EQ(database->ScanForMove(0, &site, paths, 1, list), E_UNEXPECTED);
  EXPECT_EQ(database->PerformMoveActions(0, &site, 1, nullptr, list, list), E_UNEXPECTED);
  ASSERT_EQ(database->InitNew(), S_OK);
  EXPECT_EQ(database->InitNew(), E_UNEXPECTED);
  // From here each call spoils one argument, a null pointer or a path count of 0, to show which
  // check answers.
  EXPECT_EQ(database->ScanForMove(0, nullptr, paths, 1, list), E_INVALIDARG);
  EXPECT_EQ(database->ScanForMove(0, &site, nullptr, 1, list), E_INVALIDARG);
  EXPECT_EQ(database->ScanForMove(0, &site, paths, 0, list), E_INVALIDARG);
  EXPECT_EQ(database->ScanForMove(0, &site, paths, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(database->PerformMoveActions(0, nullptr, 1, nullptr, list, list), E_INVALIDARG);
  EXPECT_EQ(database->PerformMoveActions(0, &site, 1, nullptr, nullptr, list), E_INVALIDARG);
  EXPECT_EQ(database->PerformMoveActions(0, &site, 1, nullptr, list, nullptr), E_INVALIDARG);
  // The site notes the thread of every callback, so an empty set proves that none of the refused
  // calls reached it.
  EXPECT_TRUE(site.threads.empty());

  com::ISupportErrorInfo* errors = nullptr;
  ASSERT_EQ(database->QueryInterface(com::IID_ISupportErrorInfo,
                                     reinterpret_cast<void**>(&errors)),
            S_OK);
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IKVFileDataBase), S_OK);
  // Error information is offered for the database's own interface only; S_FALSE is the regular
  // answer for another one.
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IKVActionList), com::S_FALSE);
  errors->Release();
  uint32_t count = 0;
  EXPECT_EQ(database->GetTypeInfoCount(&count), com::E_NOTIMPL);
  void* aggregate = nullptr;
  // The list serves merely as a non-null outer object, which is enough for the class to refuse
  // aggregation.
  EXPECT_EQ(com::CoCreateInstance(CLSID_KVActionList, reinterpret_cast<com::IUnknown*>(list),
                                  com::CLSCTX_INPROC_SERVER, IID_IKVActionList, &aggregate),
            com::CLASS_E_NOAGGREGATION);
  list->Release();
  database->Release();
}

}  // namespace

}  // namespace module_test
