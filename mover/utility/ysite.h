// The wizard's side of the file database's callbacks.
//
// Each database operation is started with a cookie: the address of a YDatabaseCallback that
// hears that operation's calls.  YWizardSite is the wizard's IKVFileDataBaseSite: it takes
// every call (on the thread of the apartment it lives in: the workers reach it through
// marshalling) and hands it to the callback the cookie names, when that callback is
// registered with it; calls for any other cookie are answered without effect
// (QueryContinue: stop; Query: no).
#pragma once
#include <atomic>
#include <set>
#include <string>

#include "kvutil/kvutil.h"

namespace utility {

class YDatabaseCallback {
 public:
  virtual ~YDatabaseCallback() = default;
  virtual void Progress(long current, long total) = 0;
  virtual void Done(long result) = 0;
  virtual bool IsCancelled() = 0;
  virtual void Status(short code, const std::string& text) { (void)code; (void)text; }
  // The answer of IKVFileDataBaseSite::Query: 0 yes, anything else no.
  virtual long Query(short code, const std::string& text, long value) {
    (void)code;
    (void)text;
    (void)value;
    return 1;
  }
  virtual void BeforeAction(const kvutil::_tagAction& action) = 0;

  com::Cookie CookieOf() { return reinterpret_cast<com::Cookie>(this); }
};

class YWizardSite final : public kvutil::IKVFileDataBaseSite {
 public:
  // Made with one reference.
  YWizardSite() = default;

  void Register(YDatabaseCallback* callback) { callbacks_.insert(callback); }
  void Unregister(YDatabaseCallback* callback) { callbacks_.erase(callback); }
  // Forgets every callback (the wizard is going).
  void Detach() { callbacks_.clear(); }

  com::HRESULT QueryInterface(const com::IID& iid, void** object) override;
  com::ULONG AddRef() override { return ++refs_; }
  com::ULONG Release() override;

  com::HRESULT Progress(com::Cookie cookie, com::LONG current, com::LONG total) override;
  com::HRESULT QueryContinue(com::Cookie cookie) override;
  com::HRESULT Status(com::Cookie cookie, short code, const char* text) override;
  com::HRESULT Query(com::Cookie cookie, short code, const char* text, com::LONG value) override;
  com::HRESULT BeforeAction(com::Cookie cookie, kvutil::_tagAction* action) override;
  com::HRESULT Done(com::Cookie cookie, com::LONG result) override;

 private:
  ~YWizardSite() = default;
  YDatabaseCallback* Find(com::Cookie cookie) const;
  std::atomic<com::ULONG> refs_{1};
  std::set<YDatabaseCallback*> callbacks_;
};

}  // namespace utility
