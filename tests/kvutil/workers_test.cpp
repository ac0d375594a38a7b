// kvutil's workers through the module: every site and list call of a worker reaches the
// client's thread, each worker sends exactly one Done, one operation runs at a time, the
// worker keeps its database and the module alive, and a thread that cannot start fails the call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "kvutil/kvutil.h"
#include "platform/debug_output.h"
#include "kvutil_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace workers_test {

namespace {

using namespace kvutil;
using com::E_UNEXPECTED;
using com::S_OK;

constexpr uint32_t kPatience = 60000;   // ms before a pump gives up (a hang, not a timing)
constexpr com::Cookie kCookie = 0x5EED1234;

class KvutilWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::InstallModule(machine_);
    ModulePath() = machine_.Host("drive_c/PROGRA~1/KELVANE/KVUTIL.DLL");
    std::string output;
    ASSERT_EQ(kvtest::RunRegistrationTool(machine_, false, &output), 0) << output;
    kvtest::WriteFileText(machine_.Host("drive_c/AUTOEXEC.BAT"), "@ECHO OFF\r\n");
    std::filesystem::create_directories(machine_.Host("drive_d/GAMES"));
    kvtest::WriteFileText(machine_.Host("drive_d/GAMES/DOOM.EXE"), "MZ");
    ASSERT_EQ(com::CoInitialize(nullptr), S_OK);
    database_ = Create<IKVFileDataBase>("Orvanta.FileDataBase", IID_IKVFileDataBase);
    ASSERT_NE(database_, nullptr);
    ASSERT_EQ(database_->InitNew(), S_OK);
    site_.expectedCookie = kCookie;
  }
  void TearDown() override {
    if (database_) database_->Release();
    // Let every worker end before the apartment goes.
    EXPECT_TRUE(com::CoPumpUntil([] { return ModuleCanUnload() == S_OK; }, kPatience));
    com::CoFreeUnusedLibraries();
    com::CoUninitialize();
    EXPECT_EQ(site_.wrongCookies, 0);
    EXPECT_EQ(site_.threads.size(), site_.threads.empty() ? 0u : 1u);
    if (!site_.threads.empty()) {
      EXPECT_EQ(*site_.threads.begin(), std::this_thread::get_id());
    }
  }
  template <class T>
  T* Create(const char* progId, const com::IID& iid) {
    return kvtest::CreateByProgId<T>(progId, iid);
  }
  static com::HRESULT ModuleCanUnload() {
    void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return S_OK;   // not loaded at all
    auto canUnload = reinterpret_cast<com::DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    com::HRESULT hr = canUnload();
    dlclose(handle);
    return hr;
  }
  static std::string& ModulePath() {
    static std::string path;
    return path;
  }
  bool PumpUntilDone(size_t count = 1) {
    return com::CoPumpUntil([&] { return site_.results.size() >= count; }, kPatience);
  }

  kvtest::TestMachine machine_;
  IKVFileDataBase* database_ = nullptr;
  kvtest::RecordingSite site_;
};

TEST_F(KvutilWorkers, UpdateReportsOnTheClientThreadAndEndsWithOneDone) {
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  ASSERT_TRUE(PumpUntilDone());
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultSuccess}));
  EXPECT_EQ(site_.statuses,
            (std::vector<std::string>{
                "3 C:", "1 C:", "1 C:\\PROGRA~1", "1 C:\\PROGRA~1\\KELVANE", "1 C:\\PROGRA~1",
                "1 C:", "3 D:", "1 D:", "1 D:\\GAMES", "1 D:", "5", "6", "4"}));
  // A second update on the same database runs as well, after the first one's Done.
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  ASSERT_TRUE(PumpUntilDone(2));
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultSuccess, kResultSuccess}));
  // Nothing more arrives.
  database_->Release();
  database_ = nullptr;
  EXPECT_TRUE(com::CoPumpUntil([] { return ModuleCanUnload() == S_OK; }, kPatience));
  EXPECT_EQ(site_.results.size(), 2u);
}

// A worker's status report does not wait for the client: the worker goes on while the client
// is busy elsewhere, and the client hears the reports in order, before the worker's next
// waited-for call, and on its own thread.
TEST_F(KvutilWorkers, StatusReportsDoNotWaitForTheClientAndArriveInOrder) {
  com::IStream* stream = nullptr;
  ASSERT_EQ(com::CoMarshalInterThreadInterfaceInStream(IID_IKVFileDataBaseSite, &site_, &stream),
            S_OK);
  std::promise<void> reported;
  std::promise<com::HRESULT> asked;
  std::thread worker([&] {
    com::CoInitialize(nullptr);
    IKVFileDataBaseSite* site = nullptr;
    if (com::CoGetInterfaceAndReleaseStream(stream, IID_IKVFileDataBaseSite,
                                            reinterpret_cast<void**>(&site)) == S_OK) {
      std::string text = "C:\\FIRST";
      site->Status(kCookie, kStatusDirectory, text.c_str());
      text = "C:\\SECOND";   // the report keeps the text it was given
      site->Status(kCookie, kStatusDirectory, text.c_str());
      reported.set_value();
      asked.set_value(site->QueryContinue(kCookie));
      site->Release();
    } else {
      reported.set_value();
      asked.set_value(E_UNEXPECTED);
    }
    com::CoUninitialize();
  });
  // The client does not serve calls until the worker has made both reports.
  std::future<void> reports = reported.get_future();
  const bool madeWithoutTheClient =
      reports.wait_for(std::chrono::milliseconds(kPatience)) == std::future_status::ready;
  EXPECT_TRUE(madeWithoutTheClient) << "the worker waits for the client to hear its reports";
  std::future<com::HRESULT> answer = asked.get_future();
  EXPECT_TRUE(com::CoPumpUntil(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      kPatience));
  worker.join();
  EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(site_.statuses, (std::vector<std::string>{"1 C:\\FIRST", "1 C:\\SECOND"}));
  EXPECT_EQ(site_.continueQuestions, 1);
}

TEST_F(KvutilWorkers, OneOperationAtATimeAndTheWorkerKeepsItsDatabaseAndModule) {
  auto* list = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  char path[] = "C:\\AUTOEXEC.BAT";
  char* paths[] = {path};
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  // The worker waits for this thread to serve its first call: it is surely running.
  EXPECT_EQ(database_->Update(kCookie, &site_), E_UNEXPECTED);
  EXPECT_EQ(database_->ScanForMove(kCookie, &site_, paths, 1, list), E_UNEXPECTED);
  EXPECT_EQ(database_->PerformMoveActions(kCookie, &site_, 0, nullptr, list, list),
            E_UNEXPECTED);
  list->Release();
  database_->Release();   // the last client reference: the worker holds its own
  database_ = nullptr;
  EXPECT_EQ(ModuleCanUnload(), com::S_FALSE);
  com::CoFreeUnusedLibraries();
  EXPECT_TRUE(com::CoIsModuleLoaded(kvtest::kModuleWindowsPath));
  ASSERT_TRUE(PumpUntilDone());
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultSuccess}));
}

TEST_F(KvutilWorkers, CancelledUpdateEndsWithDone3) {
  site_.continueUntil = 2;
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  ASSERT_TRUE(PumpUntilDone());
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultCancelled}));
  EXPECT_EQ(site_.statuses.back(), "4");
}

TEST_F(KvutilWorkers, AThreadThatCannotStartFailsTheCall) {
  com::CoSetThreadStartFailure(true);
  EXPECT_EQ(database_->Update(kCookie, &site_), com::E_OUTOFMEMORY);
  com::CoSetThreadStartFailure(false);
  EXPECT_EQ(ModuleCanUnload(), com::S_FALSE);   // the database object itself
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  ASSERT_TRUE(PumpUntilDone());
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultSuccess}));
}

TEST_F(KvutilWorkers, ScanAndPerformWorkersEachSendOneDone) {
  auto* actions = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  auto* results = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  {
    // The caller's paths may go as soon as the call returns.
    std::string path = "C:\\AUTOEXEC.BAT";
    char* paths[] = {path.data()};
    ASSERT_EQ(database_->ScanForMove(kCookie, &site_, paths, 1, actions), S_OK);
    path.assign(path.size(), '#');
  }
  ASSERT_TRUE(PumpUntilDone(1));
  std::string base(259, 'B');
  ASSERT_EQ(database_->PerformMoveActions(kCookie, &site_, 0, base.data(), actions, results),
            S_OK);
  base.clear();
  ASSERT_TRUE(PumpUntilDone(2));
  EXPECT_EQ(site_.results.size(), 2u);
  actions->Release();
  results->Release();
}

TEST_F(KvutilWorkers, UnmarshallingFailuresAreLoggedAndAReachedSiteHearsTheEnd) {
  std::vector<std::string> log;
  std::mutex logMutex;
  platform::DebugSink previous = platform::SetDebugOutputSink([&](std::string_view text) {
    std::lock_guard lock(logMutex);
    log.emplace_back(text);
  });
  auto* list = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  char path[] = "C:\\AUTOEXEC.BAT";
  char* paths[] = {path};
  // The list does not reach the worker, the site does: Done (5).
  com::CoSetUnmarshalFailure(&IID_IKVActionList);
  ASSERT_EQ(database_->ScanForMove(kCookie, &site_, paths, 1, list), S_OK);
  ASSERT_TRUE(PumpUntilDone());
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultStorage}));
  // The site does not reach the worker: nothing is called, and the next call runs.
  com::CoSetUnmarshalFailure(&IID_IKVFileDataBaseSite);
  ASSERT_EQ(database_->Update(kCookie, &site_), S_OK);
  ASSERT_TRUE(com::CoPumpUntil(
      [&] {
        std::lock_guard lock(logMutex);
        return log.size() >= 2;
      },
      kPatience));
  com::CoSetUnmarshalFailure(nullptr);
  com::HRESULT next;
  ASSERT_TRUE(com::CoPumpUntil(
      [&] { return (next = database_->Update(kCookie, &site_)) != E_UNEXPECTED; }, kPatience));
  EXPECT_EQ(next, S_OK);
  ASSERT_TRUE(PumpUntilDone(2));
  EXPECT_EQ(site_.results, (std::vector<LONG>{kResultStorage, kResultSuccess}));
  platform::SetDebugOutputSink(previous);
  EXPECT_EQ(log, (std::vector<std::string>(2, "kvutil: CoGetInterfaceAndReleaseStream failed\n")));
  list->Release();
}

}  // namespace

}  // namespace workers_test
