// Shared pieces of kvutil's tests: a machine with the module installed in its Program Files
// folder, and a recording site.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvutil/kvutil.h"
#include "tests/support/test_machine.h"
#include "tests/support/test_support.h"

namespace kvtest {

// Where the module lies on the machine, as the registry names it.
constexpr char kModuleWindowsPath[] = "C:\\PROGRA~1\\KELVANE\\KVUTIL.DLL";

// Copies the built module onto a test machine's drive C:.
inline void InstallModule(TestMachine& machine) {
  std::filesystem::create_directories(machine.Host("drive_c/PROGRA~1/KELVANE"));
  std::filesystem::copy_file(KVUTIL_MODULE, machine.Host("drive_c/PROGRA~1/KELVANE/KVUTIL.DLL"),
                             std::filesystem::copy_options::overwrite_existing);
}

// Runs the registration tool on a machine.
inline int RunRegistrationTool(TestMachine& machine, bool unregister, std::string* output) {
  std::string command = "KV_MACHINE=" + Quote(machine.folder()) + " " + Quote(KVREGSVR_PATH) +
                        (unregister ? " -u " : " ") + Quote(kModuleWindowsPath) + " 2>&1";
  return Run(command, output);
}

// An object of the module made through its class's programmatic name.
template <class T>
T* CreateByProgId(const char* progId, const com::IID& iid) {
  com::CLSID clsid{};
  EXPECT_EQ(com::CLSIDFromProgID(progId, &clsid), com::S_OK);
  T* object = nullptr;
  EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, iid,
                                  reinterpret_cast<void**>(&object)),
            com::S_OK);
  return object;
}

// A site that records every call with the thread it ran on.
class RecordingSite final : public kvutil::IKVFileDataBaseSite {
 public:
  using HRESULT = com::HRESULT;
  using LONG = com::LONG;

  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    *object = nullptr;
    if (!(iid == com::IID_IUnknown) && !(iid == kvutil::IID_IKVFileDataBaseSite)) {
      return com::E_NOINTERFACE;
    }
    *object = static_cast<IKVFileDataBaseSite*>(this);
    AddRef();
    return com::S_OK;
  }
  com::ULONG AddRef() override { return ++refs; }
  com::ULONG Release() override { return --refs; }   // lives on the test's stack

  HRESULT Progress(com::Cookie cookie, LONG current, LONG total) override {
    Note(cookie);
    progress.emplace_back(current, total);
    return com::S_OK;
  }
  HRESULT QueryContinue(com::Cookie cookie) override {
    Note(cookie);
    ++continueQuestions;
    return continueUntil >= 0 && continueQuestions > continueUntil ? 0 : 1;
  }
  HRESULT Status(com::Cookie cookie, short code, const char* text) override {
    Note(cookie);
    statuses.push_back(std::to_string(code) + (text && *text ? " " + std::string(text) : ""));
    return com::S_OK;
  }
  HRESULT Query(com::Cookie cookie, short code, const char* text, LONG value) override {
    Note(cookie);
    queries.push_back(std::to_string(code) + " " + text + " " + std::to_string(value));
    return refusedDrives.count(text) ? com::S_FALSE : com::S_OK;
  }
  HRESULT BeforeAction(com::Cookie cookie, kvutil::_tagAction*) override {
    Note(cookie);
    return com::S_OK;
  }
  HRESULT Done(com::Cookie cookie, LONG result) override {
    Note(cookie);
    results.push_back(result);
    return com::S_OK;
  }

  void Note(com::Cookie cookie) {
    threads.insert(std::this_thread::get_id());
    if (cookie != expectedCookie) ++wrongCookies;
  }

  std::atomic<com::ULONG> refs{1};
  com::Cookie expectedCookie = 0;
  int wrongCookies = 0;
  int continueUntil = -1;        // answer 0 from this question on (-1: never)
  int continueQuestions = 0;
  std::set<std::string> refusedDrives;   // "D:\"
  std::vector<std::pair<LONG, LONG>> progress;
  std::vector<std::string> statuses;
  std::vector<std::string> queries;
  std::vector<LONG> results;
  std::set<std::thread::id> threads;
};

}  // namespace kvtest
