// The proxies of the two marshalled interfaces: every call goes to the apartment of the object
// that implements it.  Registered with the runtime while the module is loaded.
#include <optional>
#include <string>

#include "kvutil/storage.h"

namespace kvutil {
namespace {

// Each live proxy counts in the module's count, so the module stays while one exists.
template <class Itf>
class CountedProxy : public com::ProxyBase<Itf> {
 public:
  CountedProxy(std::shared_ptr<com::ProxyChannel> channel, const com::IID& iid)
      : com::ProxyBase<Itf>(std::move(channel), iid) {
    ModuleCount().fetch_add(1);
  }
  ~CountedProxy() override { ModuleCount().fetch_sub(1); }
};

class SiteProxy final : public CountedProxy<IKVFileDataBaseSite> {
 public:
  explicit SiteProxy(std::shared_ptr<com::ProxyChannel> channel)
      : CountedProxy(std::move(channel), IID_IKVFileDataBaseSite) {}
  HRESULT Progress(Cookie cookie, LONG current, LONG total) override {
    return Call([&](IKVFileDataBaseSite* s) { return s->Progress(cookie, current, total); });
  }
  HRESULT QueryContinue(Cookie cookie) override {
    return Call([&](IKVFileDataBaseSite* s) { return s->QueryContinue(cookie); });
  }
  // A report of how far the work is, which the worker does not wait for (its answer is not
  // used): the client sees it before the worker's next call.
  HRESULT Status(Cookie cookie, short code, const char* text) override {
    std::optional<std::string> copy;
    if (text) copy.emplace(text);
    return Send([cookie, code, copy = std::move(copy)](IKVFileDataBaseSite* s) {
      return s->Status(cookie, code, copy ? copy->c_str() : nullptr);
    });
  }
  HRESULT Query(Cookie cookie, short code, const char* text, LONG value) override {
    return Call([&](IKVFileDataBaseSite* s) { return s->Query(cookie, code, text, value); });
  }
  HRESULT BeforeAction(Cookie cookie, _tagAction* action) override {
    return Call([&](IKVFileDataBaseSite* s) { return s->BeforeAction(cookie, action); });
  }
  HRESULT Done(Cookie cookie, LONG result) override {
    return Call([&](IKVFileDataBaseSite* s) { return s->Done(cookie, result); });
  }
};

class ActionListProxy final : public CountedProxy<IKVActionList> {
 public:
  explicit ActionListProxy(std::shared_ptr<com::ProxyChannel> channel)
      : CountedProxy(std::move(channel), IID_IKVActionList) {}
  HRESULT GetFirstActionPosition(ULONG* p) override {
    return Call([&](IKVActionList* l) { return l->GetFirstActionPosition(p); });
  }
  HRESULT GetLastActionPosition(ULONG* p) override {
    return Call([&](IKVActionList* l) { return l->GetLastActionPosition(p); });
  }
  HRESULT GetNextActionPosition(ULONG* p) override {
    return Call([&](IKVActionList* l) { return l->GetNextActionPosition(p); });
  }
  HRESULT GetPrevActionPosition(ULONG* p) override {
    return Call([&](IKVActionList* l) { return l->GetPrevActionPosition(p); });
  }
  HRESULT GetAction(ULONG position, _tagAction* action) override {
    return Call([&](IKVActionList* l) { return l->GetAction(position, action); });
  }
  HRESULT ModifyAction(ULONG position, _tagAction* action) override {
    return Call([&](IKVActionList* l) { return l->ModifyAction(position, action); });
  }
  HRESULT AddAction(_tagAction* action, ULONG* position) override {
    return Call([&](IKVActionList* l) { return l->AddAction(action, position); });
  }
  HRESULT DeleteAction(ULONG position) override {
    return Call([&](IKVActionList* l) { return l->DeleteAction(position); });
  }
  HRESULT GetNumActions(ULONG* count) override {
    return Call([&](IKVActionList* l) { return l->GetNumActions(count); });
  }
};

template <class Proxy>
com::IUnknown* MakeProxy(std::shared_ptr<com::ProxyChannel> channel) {
  return new (std::nothrow) Proxy(std::move(channel));
}

struct ProxyRegistration {
  ProxyRegistration() {
    com::CoRegisterProxyFactory(IID_IKVFileDataBaseSite, MakeProxy<SiteProxy>);
    com::CoRegisterProxyFactory(IID_IKVActionList, MakeProxy<ActionListProxy>);
  }
  ~ProxyRegistration() {
    com::CoRevokeProxyFactory(IID_IKVFileDataBaseSite, MakeProxy<SiteProxy>);
    com::CoRevokeProxyFactory(IID_IKVActionList, MakeProxy<ActionListProxy>);
  }
} g_proxyRegistration;

}  // namespace
}  // namespace kvutil
