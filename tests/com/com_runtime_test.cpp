// The component runtime with a toy in-process server: registration and activation, calls of a
// worker thread carried to the client's thread, disconnection when an apartment ends, module
// unloading, and the shell's link object.
#include "platform/com/com.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "com/toy_server.h"
#include "platform/com/shell_link.h"
#include "platform/winfile.h"
#include "support/test_machine.h"

// This file's names stay its own when test files are compiled together.
namespace com_runtime_test {

namespace {

using namespace com;
using toy::IToy;
using toy::IToySite;

// Each wait in the tests ends as soon as its condition holds, so this bound costs time only when a
// test is about to fail.
constexpr uint32_t kPatience = 20000;   // ms before a pump gives up (a hang, not a timing)

// The client's site: records each ping and the thread it ran on.
class RecordingSite final : public IToySite {
 public:
  // The out pointer is cleared before the check, so a refused interface leaves null. A granted one
  // carries a new reference that the caller must release.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == toy::IID_IToySite)) return E_NOINTERFACE;
    *object = static_cast<IToySite*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }   // lives on the test's stack
  HRESULT Ping(LONG value) override {
    pings.push_back(value);
    threads.push_back(std::this_thread::get_id());
    // The pump's predicate reads this flag on the same thread that serves the pings, so a plain
    // bool is enough.
    if (value == 0) ended = true;
    return S_OK;
  }
  // Starts at 1 for the test's own reference, so a count back at 1 means that the runtime holds
  // nothing more. It is atomic because another apartment's thread also adds and drops references.
  std::atomic<ULONG> refs{1};
  std::vector<LONG> pings;
  std::vector<std::thread::id> threads;
  bool ended = false;
};

// Puts the test's thread in an apartment and registers the toy before each test, through the
// module's own exported function. The members are built before SetUp and destroyed after TearDown,
// so the site is still there when the apartment closes.
class ComRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* function = nullptr;
    ASSERT_EQ(CoLoadModuleExport(TOY_MODULE, "DllRegisterServer", &function), S_OK);
    ASSERT_EQ(reinterpret_cast<DllRegisterServerFn>(function)(), S_OK);
  }
  void TearDown() override {
    // Idle modules are dropped while the apartment still exists, so this comes before
    // CoUninitialize.
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  // Goes from the ProgID to the class id and then to the object, so both registry entries are
  // used. It checks with EXPECT because ASSERT cannot return from a non-void function. The caller
  // owns the reference and gets null when activation fails.
  IToy* CreateToy() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(toy::kProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, toy::CLSID_Toy);
    IToy* created = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, toy::IID_IToy,
                               reinterpret_cast<void**>(&created)),
              S_OK);
    return created;
  }
  static HRESULT ToyCanUnloadNow() {
    // RTLD_NOLOAD finds the module only if it is already loaded, so asking never loads it. A
    // successful dlopen still takes a reference, which the dlclose below gives back.
    void* handle = dlopen(TOY_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return E_UNEXPECTED;
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    HRESULT hr = canUnload();
    dlclose(handle);
    return hr;
  }

  // Waits for the toy's workers to end, then serves what they left queued (the release of
  // the site's stub, queued before a worker's end).
  static bool WaitForToyWorkers() {
    // The toy answers S_OK only when its objects, proxies and workers are all gone, so a test must
    // release its IToy first or this waits out the full kPatience. An unloaded module answers
    // E_UNEXPECTED, which does not end the wait either.
    bool ended = CoPumpUntil([] { return ToyCanUnloadNow() == S_OK; }, kPatience);
    CoDrainCallQueue();
    return ended;
  }

  kvtest::TestMachine machine_;
  RecordingSite site;   // outlives the apartment, which may still release it
};

TEST(Guid, TextRoundTripsAndBadTextIsRefused) {
  GUID guid{};
  // Lower-case digits are accepted, while the text written back is all upper case.
  ASSERT_TRUE(GuidFromString("{7bab0958-AA95-11D0-BF5B-444553540000}", guid));
  EXPECT_EQ(GuidToString(guid), "{7BAB0958-AA95-11D0-BF5B-444553540000}");
  // The texts are empty, one digit short, holding a non-hex digit, and lacking braces. The last is
  // padded with XY to the proper 38 characters, so a check of the length alone would let it
  // through.
  for (const char* bad : {"", "{7BAB0958-AA95-11D0-BF5B-44455354000}",
                          "{7BAB0958-AA95-11D0-BF5B-44455354000G}",
                          "7BAB0958-AA95-11D0-BF5B-444553540000XY"}) {
    EXPECT_FALSE(GuidFromString(bad, guid)) << bad;
  }
}

TEST_F(ComRuntime, WorkerCallbacksThroughTheProxyRunOnTheClientThread) {
  IToy* object = CreateToy();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->StartWorker(&site, 3), S_OK);
  // The worker's pings are served only while this thread pumps. The final Ping(0) sets the flag
  // that ends the pump.
  ASSERT_TRUE(CoPumpUntil([&] { return site.ended; }, kPatience));
  EXPECT_EQ(site.pings, (std::vector<LONG>{1, 2, 3, 0}));
  for (std::thread::id id : site.threads) EXPECT_EQ(id, std::this_thread::get_id());
  object->Release();
  ASSERT_TRUE(WaitForToyWorkers());
  // The stream's and the proxy's references must both have been returned, which leaves the test's
  // own.
  EXPECT_EQ(site.refs, 1u);
}

TEST_F(ComRuntime, ModuleStaysLoadedWhileItsWorkerRuns) {
  IToy* object = CreateToy();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->StartWorker(&site, 1), S_OK);
  // From here the toy's count is held up by the worker's side alone, no longer by the object.
  object->Release();
  // The worker waits for this thread to serve its first call.
  EXPECT_EQ(ToyCanUnloadNow(), S_FALSE);
  // A module that answers S_FALSE has to survive this call, because the worker is still running
  // its code.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(CoIsModuleLoaded(TOY_MODULE));
  ASSERT_TRUE(CoPumpUntil([&] { return site.ended; }, kPatience));
  ASSERT_TRUE(WaitForToyWorkers());
  // With the worker finished the count is zero, so the same call now unloads the module.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(CoIsModuleLoaded(TOY_MODULE));
}

TEST_F(ComRuntime, GuiThreadServesCallsFromItsDispatcherHook) {
  // The event loop of a GUI: the hook posts an event, the loop drains the call queue.
  struct EventLoop {
    std::mutex mutex;
    std::condition_variable cv;
    int events = 0;
  } loop;
  // Without captures the lambda converts to a plain function pointer, so the loop reaches it
  // through the context argument. The mutex lets it run on a thread other than the waiting one.
  auto hook = [](void* context) {
    auto* l = static_cast<EventLoop*>(context);
    std::lock_guard lock(l->mutex);
    ++l->events;
    l->cv.notify_all();
  };
  ASSERT_EQ(CoInstallDispatcherHook(hook, &loop), S_OK);
  IToy* object = CreateToy();
  ASSERT_EQ(object->StartWorker(&site, 2), S_OK);
  while (!site.ended) {
    {
      std::unique_lock lock(loop.mutex);
      ASSERT_TRUE(loop.cv.wait_for(lock, std::chrono::milliseconds(kPatience),
                                   [&] { return loop.events > 0; }));
      // Cleared before the queue is drained: a call that arrives during the drain raises it again
      // and the next wait returns at once. Clearing it afterwards could lose that wake-up.
      loop.events = 0;
    }
    // Drained outside the lock, since the hook takes the same mutex and must be able to run
    // meanwhile.
    CoDrainCallQueue();
  }
  EXPECT_EQ(site.pings, (std::vector<LONG>{1, 2, 0}));
  object->Release();
  // The hook's context is a local of this test, so it is removed before the loop goes out of
  // scope.
  CoInstallDispatcherHook(nullptr, nullptr);
  ASSERT_TRUE(WaitForToyWorkers());
  EXPECT_EQ(site.refs, 1u);
}

TEST_F(ComRuntime, ProxyOfAnEndedApartmentIsDisconnected) {
  IToy* object = CreateToy();   // loads the module, which brings the site's proxy
  // The first promise hands the streams to this thread. The second keeps the owner's apartment
  // open until the checks that need it alive are done.
  std::promise<std::pair<IStream*, IStream*>> streams;
  std::promise<void> release;
  // Marshalling on this thread ties the site to its apartment, so the main thread gets a proxy and
  // not the site's own pointer.
  std::thread owner([&] {
    CoInitialize(nullptr);
    IStream* first = nullptr;
    IStream* second = nullptr;
    CoMarshalInterThreadInterfaceInStream(toy::IID_IToySite, &site, &first);
    CoMarshalInterThreadInterfaceInStream(toy::IID_IToySite, &site, &second);
    streams.set_value({first, second});
    release.get_future().wait();
    CoUninitialize();
  });
  auto [first, second] = streams.get_future().get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  IToySite* proxy = nullptr;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(first, toy::IID_IToySite,
                                           reinterpret_cast<void**>(&proxy)),
            S_OK);
  // One reference is the test's own and one belongs to each marshalled stream, 1 + 2 = 3.
  // Unmarshalling the first stream has not lowered the count.
  EXPECT_EQ(site.refs, 3u);
  release.set_value();
  // The join guarantees that CoUninitialize has finished before the count is read.
  owner.join();
  // The ended apartment released what it held for both streams.
  EXPECT_EQ(site.refs, 1u);
  // The call fails in the proxy and never reaches the site, which is why no ping is recorded.
  EXPECT_EQ(proxy->Ping(7), RPC_E_DISCONNECTED);
  EXPECT_TRUE(site.pings.empty());
  void* late = nullptr;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(second, toy::IID_IToySite, &late),
            RPC_E_DISCONNECTED);
  EXPECT_EQ(late, nullptr);
  // A disconnected proxy still counts as a live object of the module, so its holder has to release
  // it.
  proxy->Release();
  object->Release();
}

TEST_F(ComRuntime, UnusedStreamReleasesItsReferenceAndOwnApartmentGetsThePointer) {
  CreateToy()->Release();
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(toy::IID_IToySite, &site, &stream), S_OK);
  EXPECT_EQ(site.refs, 2u);
  // A stream that nobody unmarshalled gives back the reference it held, taking the count from 2 to
  // 1.
  stream->Release();
  EXPECT_EQ(site.refs, 1u);
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(toy::IID_IToySite, &site, &stream), S_OK);
  void* same = nullptr;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, toy::IID_IToySite, &same), S_OK);
  // Unmarshalled in the apartment that marshalled it, the interface comes back as the site itself,
  // with one reference to release.
  EXPECT_EQ(same, static_cast<IToySite*>(&site));
  static_cast<IToySite*>(same)->Release();
  EXPECT_EQ(site.refs, 1u);
}

TEST_F(ComRuntime, UnregisteredClassIsNotFound) {
  void* function = nullptr;
  ASSERT_EQ(CoLoadModuleExport(TOY_MODULE, "DllUnregisterServer", &function), S_OK);
  // DllUnregisterServer has the same signature as DllRegisterServer, so the same function type
  // serves for both.
  ASSERT_EQ(reinterpret_cast<DllRegisterServerFn>(function)(), S_OK);
  void* object = nullptr;
  // Class id and ProgID are looked up under separate keys, so each must fail with its own error.
  EXPECT_EQ(CoCreateInstance(toy::CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, toy::IID_IToy,
                             &object),
            REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(toy::kProgId, &clsid), CO_E_CLASSSTRING);
}

TEST_F(ComRuntime, ActivationNeedsAnApartmentAndAnInProcessContext) {
  void* object = nullptr;
  // The class is registered, but this context does not ask for an in-process server, so activation
  // finds nothing.
  EXPECT_EQ(CoCreateInstance(toy::CLSID_Toy, nullptr, 0x4, toy::IID_IToy, &object),
            REGDB_E_CLASSNOTREG);
  HRESULT outside = S_OK;
  // This thread never calls CoInitialize. Joining it at once makes its result ready to read.
  std::thread([&] {
    void* o = nullptr;
    outside = CoCreateInstance(toy::CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, toy::IID_IToy, &o);
  }).join();
  EXPECT_EQ(outside, CO_E_NOTINITIALIZED);
  // Only a non-null pointer is needed here. It leads to no real object, so aggregation must be
  // refused without calling through it.
  com::IUnknown* outer = reinterpret_cast<com::IUnknown*>(&object);
  EXPECT_EQ(CoCreateInstance(toy::CLSID_Toy, outer, CLSCTX_INPROC_SERVER, toy::IID_IToy,
                             &object),
            CLASS_E_NOAGGREGATION);
}

// ---- The shell's link object ---------------------------------------------------------------

template <class T>
T* Query(com::IUnknown* object, const IID& iid) {
  // The result stays null if the query fails. On success the caller owns a reference, and T must
  // be the interface that iid names, because the cast from void* checks nothing.
  void* result = nullptr;
  EXPECT_EQ(object->QueryInterface(iid, &result), S_OK);
  return static_cast<T*>(result);
}

TEST_F(ComRuntime, ShellLinkSavesLoadsAndResolvesWithoutUi) {
  kvtest::WriteFileText(machine_.Host("drive_c/notepad.exe"), "MZ");
  IShellLinkA* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  link->SetPath("C:\\notepad.exe");
  link->SetArguments("C:\\README.TXT");
  link->SetWorkingDirectory("C:\\");
  link->SetDescription("Editor");
  IPersistFile* file = Query<IPersistFile>(link, IID_IPersistFile);
  ASSERT_EQ(file->Save(u"C:\\Editor.lnk", 1), S_OK);
  file->Release();
  link->Release();

  // A fresh object is used so that the values read below come from the saved file and not from the
  // first object's memory.
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  file = Query<IPersistFile>(link, IID_IPersistFile);
  // The file was saved as Editor.lnk, so this also shows that the lookup ignores case.
  ASSERT_EQ(file->Load(u"C:\\EDITOR.LNK", STGM_READ), S_OK);
  char text[260];
  WIN32_FIND_DATAA data{};
  ASSERT_EQ(link->GetPath(text, sizeof text, &data, 0), S_OK);
  EXPECT_STREQ(text, "C:\\notepad.exe");
  EXPECT_STREQ(data.fileName, "notepad.exe");
  // The target was written above with the two bytes "MZ".
  EXPECT_EQ(data.sizeLow, 2u);
  ASSERT_EQ(link->GetArguments(text, sizeof text), S_OK);
  EXPECT_STREQ(text, "C:\\README.TXT");
  ASSERT_EQ(link->GetWorkingDirectory(text, sizeof text), S_OK);
  EXPECT_STREQ(text, "C:\\");
  // Five bytes hold four characters and the terminator, so "Editor" is cut to "Edit" and the call
  // still succeeds.
  ASSERT_EQ(link->GetDescription(text, 5), S_OK);
  EXPECT_STREQ(text, "Edit");
  EXPECT_EQ(link->Resolve(nullptr, 0xA0001), S_OK);
  platform::DeleteFileA("C:\\notepad.exe");
  // S_FALSE is a success code, so a caller must compare with S_OK to notice that the target is
  // gone.
  EXPECT_EQ(link->Resolve(nullptr, 0xA0001), S_FALSE);
  EXPECT_EQ(file->Load(u"C:\\MISSING.LNK", STGM_READ), E_FAIL);
  file->Release();
  link->Release();
}

}  // namespace

}  // namespace com_runtime_test
