// Apartments, their call queues, marshalled interface pointers and module threads.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/com.h"

namespace com {
namespace {

// Gives a thread an apartment with a queue of calls and lets other threads reach its objects
// through that queue. Marshalling wraps an interface pointer in a stub carried by a stream;
// unmarshalling gives the object's own interface in the same apartment, or a proxy built over the
// stub in another. Stub::Invoke and Send post to the owner's queue, which runs when its thread
// pumps, waits for a call of its own or leaves. The apartment's mutex guards the queue, the hook
// and the stubs' object pointers, and is not held while a queued call or a hook runs.
struct Stub;

struct Apartment {
  std::mutex mutex;
  // Signalled for a newly queued call and also for the result of a call this apartment's thread is
  // waiting for, so one wait covers both.
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool alive = true;
  DispatcherHook hook = nullptr;
  void* hookContext = nullptr;
  // Weak, because each stub holds its owner strongly; strong references both ways would keep both
  // alive for ever.
  std::vector<std::weak_ptr<Stub>> stubs;
};

// Queues a call; false when the apartment has ended.
bool Post(const std::shared_ptr<Apartment>& apartment, std::function<void()> call) {
  DispatcherHook hook;
  void* context;
  {
    std::lock_guard lock(apartment->mutex);
    if (!apartment->alive) return false;
    apartment->queue.push_back(std::move(call));
    // Copied under the lock and called after it, on the posting thread, so the hook may itself
    // take the apartment's lock.
    hook = apartment->hook;
    context = apartment->hookContext;
    apartment->cv.notify_all();
  }
  if (hook) hook(context);
  return true;
}

// Runs the first queued call without the lock.  The call (and what it holds, perhaps the last
// reference to a stub, whose end takes the lock) is gone before the lock is taken again.
void RunFront(Apartment& apartment, std::unique_lock<std::mutex>& lock) {
  {
    std::function<void()> call = std::move(apartment.queue.front());
    apartment.queue.pop_front();
    lock.unlock();
    call();
  }
  lock.lock();
}

// Runs what is queued now; the lock is held on entry and on return.
size_t RunQueued(Apartment& apartment, std::unique_lock<std::mutex>& lock) {
  // Calls queued by the calls that run are run as well, since the loop ends only on an empty
  // queue.
  size_t ran = 0;
  while (!apartment.queue.empty()) {
    RunFront(apartment, lock);
    ++ran;
  }
  return ran;
}

void EndApartment(const std::shared_ptr<Apartment>& apartment);

struct ThreadState {
  std::shared_ptr<Apartment> apartment;
  // Counts the successful initialisations; the apartment is created when it leaves 0 and ended
  // when it returns there.
  int inits = 0;
  ~ThreadState() {
    // A thread that ends inside its apartment leaves it.
    if (apartment) EndApartment(apartment);
  }
};
thread_local ThreadState t_state;

// One exported object: its interface pointer, reached only on the owner's thread.
struct Stub : ProxyChannel, std::enable_shared_from_this<Stub> {
  // Keeps the apartment's mutex and queue valid for this stub even after the owner's thread has
  // left it.
  std::shared_ptr<Apartment> owner;
  IUnknown* object = nullptr;   // guarded by owner->mutex; null once disconnected
  IID iid{};

  ~Stub() override {
    IUnknown* held = nullptr;
    {
      // The pointer is taken out under the lock, as EndApartment does, so the two cannot both
      // release the same reference.
      std::lock_guard lock(owner->mutex);
      held = object;
      object = nullptr;
    }
    if (!held) return;
    if (t_state.apartment == owner) {
      held->Release();
    } else {
      Post(owner, [held] { held->Release(); });   // an ended apartment released it already
    }
  }

  IUnknown* Object() {
    std::lock_guard lock(owner->mutex);
    return object;
  }

  // Runs the call at once on the owner's thread; from elsewhere it queues the call and blocks
  // until the result is there. A caller with an apartment keeps serving its own queue meanwhile,
  // so two apartments that call each other do not deadlock.
  HRESULT Invoke(const std::function<HRESULT(IUnknown*)>& call) override {
    std::shared_ptr<Apartment> caller = t_state.apartment;
    if (caller == owner) {
      IUnknown* target = Object();
      return target ? call(target) : RPC_E_DISCONNECTED;
    }
    struct Pending {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      HRESULT result = RPC_E_DISCONNECTED;
    };
    auto pending = std::make_shared<Pending>();
    // Holds the stub until the queued call has gone, even if its last outside reference is dropped
    // first.
    auto self = shared_from_this();
    // The caller waits for the result, so `call` outlives the queued call.
    auto finish = [pending, caller](HRESULT result) {
      if (caller) {
        std::lock_guard lock(caller->mutex);
        pending->result = result;
        pending->done = true;
        caller->cv.notify_all();
      } else {
        std::lock_guard lock(pending->mutex);
        pending->result = result;
        pending->done = true;
        pending->cv.notify_all();
      }
    };
    if (!Post(owner, [self, &call, finish] {
          IUnknown* target = self->Object();
          finish(target ? call(target) : RPC_E_DISCONNECTED);
        })) {
      return RPC_E_DISCONNECTED;
    }
    if (caller) {
      // Serve calls into the caller's own apartment while waiting.
      std::unique_lock lock(caller->mutex);
      while (!pending->done) {
        // Sleeps only when nothing ran. Running a call gives up the lock for a while, so `done`
        // has to be read again before any wait.
        if (RunQueued(*caller, lock) == 0 && !pending->done) caller->cv.wait(lock);
      }
      return pending->result;
    }
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->done; });
    return pending->result;
  }

  // Does not wait when called from another thread: S_OK then means only that the call was queued,
  // and its own result is dropped. The queued lambda therefore owns `call`, where Invoke can refer
  // to the caller's.
  HRESULT Send(std::function<HRESULT(IUnknown*)> call) override {
    if (t_state.apartment == owner) {
      IUnknown* target = Object();
      return target ? call(target) : RPC_E_DISCONNECTED;
    }
    auto self = shared_from_this();
    const bool queued = Post(owner, [self, call = std::move(call)] {
      if (IUnknown* target = self->Object()) call(target);
    });
    return queued ? S_OK : RPC_E_DISCONNECTED;
  }
};

// Ends the apartment in three steps: refuse new calls and disconnect the stubs under the lock,
// release the objects without it, then run what is left in the queue. Runs on the apartment's own
// thread.
void EndApartment(const std::shared_ptr<Apartment>& apartment) {
  std::vector<IUnknown*> released;
  // ~Stub takes this same mutex, so dropping a last reference inside the locked block would
  // deadlock.
  std::vector<std::shared_ptr<Stub>> disconnected;   // dropped only after the lock
  {
    std::lock_guard lock(apartment->mutex);
    apartment->alive = false;
    apartment->hook = nullptr;
    for (auto& weak : apartment->stubs) {
      if (auto stub = weak.lock()) {
        if (stub->object) released.push_back(stub->object);
        stub->object = nullptr;
        disconnected.push_back(std::move(stub));
      }
    }
    apartment->stubs.clear();
  }
  disconnected.clear();
  for (IUnknown* object : released) object->Release();
  // Calls that were queued find their objects disconnected.
  std::unique_lock lock(apartment->mutex);
  // The remaining calls must still run: each blocked Invoke is woken by its own queued call, here
  // with RPC_E_DISCONNECTED, and a Release queued by ~Stub is carried out here.
  RunQueued(*apartment, lock);
}

// Carries a stub from the marshalling thread to the unmarshalling one. Its reference is strong
// while the apartment's list is weak, so a stream released without being unmarshalled lets the
// stub go, and with it the object's reference.
class MarshalStream final : public SingleInterfaceObject<IStream> {
 public:
  explicit MarshalStream(std::shared_ptr<Stub> stub)
      : SingleInterfaceObject(IID_IStream), stub_(std::move(stub)) {}
  const std::shared_ptr<Stub>& stub() const { return stub_; }

 private:
  std::shared_ptr<Stub> stub_;
};

struct ProxyTable {
  std::mutex mutex;
  std::vector<std::pair<IID, ProxyFactory>> factories;   // the latest registration wins
};
ProxyTable& Proxies() {
  static ProxyTable* table = new ProxyTable;   // outlives the modules' static destructors
  return *table;
}
// Searches from the newest entry back. With factories A and then B registered for one interface, B
// is found; once B is revoked, A is found again.
ProxyFactory FindProxyFactory(const IID& iid) {
  ProxyTable& table = Proxies();
  std::lock_guard lock(table.mutex);
  for (auto it = table.factories.rbegin(); it != table.factories.rend(); ++it) {
    if (it->first == iid) return it->second;
  }
  return nullptr;
}

// While set, CoStartModuleThread returns false before it allocates anything.
std::atomic<bool> g_threadStartFails{false};
std::mutex g_unmarshalFailureMutex;
// The one interface whose unmarshalling is made to fail; empty means none. An IID has several
// fields, so a mutex guards it rather than an atomic.
std::optional<IID> g_unmarshalFailure;

bool UnmarshalFails(const IID& iid) {
  std::lock_guard lock(g_unmarshalFailureMutex);
  return g_unmarshalFailure && *g_unmarshalFailure == iid;
}
// The longest sleep between two looks at `done` in CoPumpUntil. With a limit of 12 ms and an idle
// queue it looks at about 0, 5, 10 and 12 ms.
constexpr auto kPumpRecheck = std::chrono::milliseconds(5);

struct ModuleThread {
  void (*fn)(void*);
  void* argument;
  // Nothing here adds to this count. One is taken off after `fn` returns and nothing when the
  // start fails, so the caller has to count the thread and undo that on failure.
  std::atomic<LONG>* moduleCount;
};

// Takes over the heap block from CoStartModuleThread, copies it and frees it before running the
// module's function.
void* RunModuleThread(void* raw) {
  ModuleThread thread = *static_cast<ModuleThread*>(raw);
  delete static_cast<ModuleThread*>(raw);
  thread.fn(thread.argument);
  thread.moduleCount->fetch_sub(1);
  return nullptr;
}

}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD flags) {
  // Refused before the count is touched, so a failed call needs no CoUninitialize.
  if (flags != COINIT_APARTMENTTHREADED) return RPC_E_CHANGED_MODE;
  // S_FALSE is a success and counts too: after two initialisations the first CoUninitialize goes
  // from 2 to 1 and keeps the apartment, the second reaches 0 and ends it.
  if (t_state.inits++ > 0) return S_FALSE;
  t_state.apartment = std::make_shared<Apartment>();
  return S_OK;
}

void CoUninitialize() {
  if (t_state.inits == 0) return;
  if (--t_state.inits > 0) return;
  // The apartment stays the thread's own while its objects are released.
  std::shared_ptr<Apartment> apartment = t_state.apartment;
  EndApartment(apartment);
  t_state.apartment.reset();
}

bool CoIsApartmentThread() { return t_state.apartment != nullptr; }

HRESULT CoInstallDispatcherHook(DispatcherHook hook, void* context) {
  if (!t_state.apartment) return CO_E_NOTINITIALIZED;
  bool pending;
  {
    std::lock_guard lock(t_state.apartment->mutex);
    t_state.apartment->hook = hook;
    t_state.apartment->hookContext = context;
    pending = !t_state.apartment->queue.empty();
  }
  // Calls queued before the hook was there signalled nobody through it, so it is told once now.
  if (hook && pending) hook(context);
  return S_OK;
}

// Runs the queued calls without waiting and returns how many ran; 0 also on a thread without an
// apartment.
size_t CoDrainCallQueue() {
  std::shared_ptr<Apartment> apartment = t_state.apartment;
  if (!apartment) return 0;
  std::unique_lock lock(apartment->mutex);
  return RunQueued(*apartment, lock);
}

// The time limits only the wait for a first call; whatever is then queued runs to the end, however
// long it takes.
size_t CoPumpCalls(uint32_t milliseconds) {
  std::shared_ptr<Apartment> apartment = t_state.apartment;
  if (!apartment) return 0;
  std::unique_lock lock(apartment->mutex);
  apartment->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [&] { return !apartment->queue.empty(); });
  return RunQueued(*apartment, lock);
}

// Runs calls until `done` holds or the time is up. A thread without an apartment has nothing to
// pump and gets a single look at `done`.
bool CoPumpUntil(const std::function<bool()>& done, uint32_t milliseconds) {
  std::shared_ptr<Apartment> apartment = t_state.apartment;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (!apartment) return done();
  std::unique_lock lock(apartment->mutex);
  for (;;) {
    while (!apartment->queue.empty()) {
      RunFront(*apartment, lock);
      // `done` is asked without the lock, as it may use the apartment itself, and after each call,
      // so that later calls stay queued once it holds.
      lock.unlock();
      bool holds = done();
      lock.lock();
      if (holds) return true;
    }
    lock.unlock();
    bool holds = done();
    lock.lock();
    if (holds) return true;
    // `done` may turn true without a call (a thread ending): look again now and then.
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + kPumpRecheck);
    apartment->cv.wait_until(lock, slice, [&] { return !apartment->queue.empty(); });
    // Calls still queued at the deadline are run first; only an empty queue ends the wait.
    if (std::chrono::steady_clock::now() >= deadline && apartment->queue.empty()) {
      lock.unlock();
      return done();
    }
  }
}

HRESULT CoMarshalInterThreadInterfaceInStream(const IID& iid, IUnknown* object,
                                              IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  if (!object) return E_INVALIDARG;
  if (!t_state.apartment) return CO_E_NOTINITIALIZED;
  // Checked on the marshalling side already, even though a stream unmarshalled in the same
  // apartment would need no proxy.
  if (!FindProxyFactory(iid)) return REGDB_E_IIDNOTREG;
  void* itf = nullptr;
  // The reference gained here becomes the stub's own, released by ~Stub or EndApartment.
  HRESULT hr = object->QueryInterface(iid, &itf);
  if (FAILED(hr)) return hr;
  auto stub = std::make_shared<Stub>();
  stub->owner = t_state.apartment;
  // Interfaces derive from IUnknown alone, first, so the pointer is the IUnknown too.
  stub->object = static_cast<IUnknown*>(itf);
  stub->iid = iid;
  {
    std::lock_guard lock(stub->owner->mutex);
    auto& stubs = stub->owner->stubs;
    // Stubs do not remove themselves from the list, so dead entries are cleared whenever a new one
    // is added.
    std::erase_if(stubs, [](const std::weak_ptr<Stub>& weak) { return weak.expired(); });
    stubs.push_back(stub);
  }
  *stream = new (std::nothrow) MarshalStream(std::move(stub));
  return *stream ? S_OK : E_OUTOFMEMORY;
}

// Consumes the stream's reference on success and on failure, except when `object` is null, which
// is refused before the stream is touched.
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!stream) return E_INVALIDARG;
  // Only streams made by CoMarshalInterThreadInterfaceInStream carry a stub; any other is refused,
  // yet still released.
  auto* marshalled = dynamic_cast<MarshalStream*>(stream);
  HRESULT hr = S_OK;
  if (!marshalled) {
    hr = E_INVALIDARG;
  } else if (!t_state.apartment) {
    hr = CO_E_NOTINITIALIZED;
  } else if (UnmarshalFails(iid)) {
    hr = RPC_E_DISCONNECTED;
  } else {
    std::shared_ptr<Stub> stub = marshalled->stub();
    IUnknown* target = stub->Object();
    if (!target) {
      hr = RPC_E_DISCONNECTED;
    } else if (stub->owner == t_state.apartment) {
      // On the owner's thread the object can be asked directly, for any interface it has.
      hr = target->QueryInterface(iid, object);
    } else if (!(iid == stub->iid)) {
      // From another apartment only the marshalled interface can be had, since asking the object
      // for a different one would mean calling it on the wrong thread.
      hr = E_NOINTERFACE;
    } else if (ProxyFactory factory = FindProxyFactory(iid)) {
      IUnknown* proxy = factory(stub);
      hr = proxy ? S_OK : E_OUTOFMEMORY;
      *object = proxy;
    } else {
      hr = REGDB_E_IIDNOTREG;
    }
  }
  stream->Release();
  return hr;
}

void CoRegisterProxyFactory(const IID& iid, ProxyFactory factory) {
  ProxyTable& table = Proxies();
  std::lock_guard lock(table.mutex);
  table.factories.emplace_back(iid, factory);
}

// Removes one entry, the oldest that matches both interface and factory; a pair registered twice
// needs two revocations.
void CoRevokeProxyFactory(const IID& iid, ProxyFactory factory) {
  ProxyTable& table = Proxies();
  std::lock_guard lock(table.mutex);
  for (auto it = table.factories.begin(); it != table.factories.end(); ++it) {
    if (it->first == iid && it->second == factory) {
      table.factories.erase(it);
      return;
    }
  }
}

bool CoStartModuleThread(void (*fn)(void*), void* argument, std::atomic<LONG>* moduleCount) {
  if (g_threadStartFails) return false;
  auto* thread = new (std::nothrow) ModuleThread{fn, argument, moduleCount};
  if (!thread) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins the thread, so it is detached and frees its resources when it ends.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int error = pthread_create(&id, &attributes, RunModuleThread, thread);
  pthread_attr_destroy(&attributes);
  // No thread took over the block, so it is still freed here.
  if (error != 0) {
    delete thread;
    return false;
  }
  return true;
}

void CoSetThreadStartFailure(bool fail) { g_threadStartFails = fail; }

void CoSetUnmarshalFailure(const IID* iid) {
  std::lock_guard lock(g_unmarshalFailureMutex);
  if (iid) g_unmarshalFailure = *iid;
  else g_unmarshalFailure.reset();
}

HRESULT DispatchNotImplemented() { return E_NOTIMPL; }

}  // namespace com
