// The translation library's exceptions.  Each is a form-library error with a message only, so
// whatever shows the form library's errors shows these too.
#pragma once
#include <stdexcept>
#include <string>

#include "platform/forms/types.h"

namespace ui {

class EIvError : public platform::forms::EFormError {
 public:
  using EFormError::EFormError;
};

#define KV_IV_EXCEPTION(Name) \
  class Name : public EIvError { \
   public: \
    using EIvError::EIvError; \
  };

KV_IV_EXCEPTION(EIvDictionaryClosed)
KV_IV_EXCEPTION(EIvTranslation)
KV_IV_EXCEPTION(EIvTableNotFound)
KV_IV_EXCEPTION(EIvDictionarySupport)
KV_IV_EXCEPTION(EIvSystemSupport)
KV_IV_EXCEPTION(EIvCodePageSupport)
KV_IV_EXCEPTION(EIvNoDictionary)
KV_IV_EXCEPTION(EIvNoTargets)
KV_IV_EXCEPTION(EIvTranslationRowIncomplete)
KV_IV_EXCEPTION(EIvNullNativeString)
KV_IV_EXCEPTION(EIvNotUnicodeFile)
KV_IV_EXCEPTION(EIvNotImplemented)
KV_IV_EXCEPTION(EIvInvalidParameter)
// An index outside its range (the library's range error).
KV_IV_EXCEPTION(EIvRangeError)
// A file that cannot be opened (the library's input/output error).
KV_IV_EXCEPTION(EIvInOutError)

#undef KV_IV_EXCEPTION

}  // namespace ui
