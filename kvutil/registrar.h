// Registration scripts: a tree of keys under HKEY_CLASSES_ROOT written to and removed from the
// registry.
//
//   HKCR
//   {
//     Orvanta.Thing.1 = s 'Thing Class'          a key with its default value
//     {
//       CLSID = s '%CLSID%'
//     }
//     NoRemove CLSID                             kept when the script is unregistered
//     {
//       ForceRemove %CLSID% = s 'Thing Class'    removed with all below before it is written
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Both'        a named value
//         }
//       }
//     }
//   }
//
// Names and texts may be quoted with single quotes ('' stands for one quote); %NAME% is
// replaced from the substitution table before the script is read.
#pragma once
#include <map>
#include <string>

#include "platform/com/com.h"

namespace kvutil {

// Writes (register) or removes (unregister) what a script describes; S_OK, E_FAIL for a
// script that does not read, or SELFREG_E_CLASS when the registry refuses a change.
com::HRESULT RunRegistrationScript(const std::string& script,
                                   const std::map<std::string, std::string>& substitutions,
                                   bool registering);

}  // namespace kvutil
