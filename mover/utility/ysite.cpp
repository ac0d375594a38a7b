/*
 * Routes the file database's calls to the wizard objects that started the operations. Each
 * database call goes through Find, which compares its cookie with the registered callbacks and
 * does not dereference the cookie itself, so a late call for an unregistered callback reaches
 * nobody. A callback must be unregistered before it is destroyed, because Find reads the entries
 * one after another until one matches.
 */
#include "mover/utility/ysite.h"

namespace utility {

com::HRESULT YWizardSite::QueryInterface(const com::IID& iid, void** object) {
  if (!object) return com::E_POINTER;
  *object = nullptr;
  if (!(iid == com::IID_IUnknown) && !(iid == kvutil::IID_IKVFileDataBaseSite)) return com::E_NOINTERFACE;
  *object = static_cast<kvutil::IKVFileDataBaseSite*>(this);
  AddRef();
  return com::S_OK;
}

com::ULONG YWizardSite::Release() {
  // The new count is kept in a local because refs_ is gone once the object has deleted itself.
  const com::ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

YDatabaseCallback* YWizardSite::Find(com::Cookie cookie) const {
  for (YDatabaseCallback* callback : callbacks_) {
    if (callback->CookieOf() == cookie) return callback;
  }
  return nullptr;
}

com::HRESULT YWizardSite::Progress(com::Cookie cookie, com::LONG current, com::LONG total) {
  if (YDatabaseCallback* callback = Find(cookie)) callback->Progress(current, total);
  return com::S_OK;
}

com::HRESULT YWizardSite::QueryContinue(com::Cookie cookie) {
  YDatabaseCallback* callback = Find(cookie);
  return callback && !callback->IsCancelled() ? 1 : 0;
}

com::HRESULT YWizardSite::Status(com::Cookie cookie, short code, const char* text) {
  // A null text becomes an empty string, since building a std::string from null is undefined.
  if (YDatabaseCallback* callback = Find(cookie)) callback->Status(code, text ? text : "");
  return com::S_OK;
}

com::HRESULT YWizardSite::Query(com::Cookie cookie, short code, const char* text, com::LONG value) {
  YDatabaseCallback* callback = Find(cookie);
  return callback ? static_cast<com::HRESULT>(callback->Query(code, text ? text : "", value)) : com::S_FALSE;
}

com::HRESULT YWizardSite::BeforeAction(com::Cookie cookie, kvutil::_tagAction* action) {
  if (YDatabaseCallback* callback = Find(cookie); callback && action) callback->BeforeAction(*action);
  return com::S_OK;
}

com::HRESULT YWizardSite::Done(com::Cookie cookie, com::LONG result) {
  if (YDatabaseCallback* callback = Find(cookie)) callback->Done(result);
  return com::S_OK;
}

}  // namespace utility
