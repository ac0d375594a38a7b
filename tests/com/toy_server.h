// A toy in-process server for the runtime's tests: one class whose object starts a worker
// thread that calls back the client's site through the site's proxy.
#pragma once
#include "platform/com/com.h"

namespace toy {

using com::HRESULT;
using com::LONG;

inline const com::CLSID CLSID_Toy = {0x6E2A1C01, 0x5D3B, 0x4A7E,
                                     {0x9B, 0x10, 0x4B, 0x45, 0x4C, 0x56, 0x00, 0x01}};
inline const com::IID IID_IToy = {0x6E2A1C02, 0x5D3B, 0x4A7E,
                                  {0x9B, 0x10, 0x4B, 0x45, 0x4C, 0x56, 0x00, 0x01}};
inline const com::IID IID_IToySite = {0x6E2A1C03, 0x5D3B, 0x4A7E,
                                      {0x9B, 0x10, 0x4B, 0x45, 0x4C, 0x56, 0x00, 0x01}};
constexpr char kProgId[] = "Kelvane.Toy.1";

class IToySite : public com::IUnknown {
 public:
  // The worker calls it `count` times with 1..count, then once with 0 as it ends.
  virtual HRESULT Ping(LONG value) = 0;
};

class IToy : public com::IUnknown {
 public:
  virtual HRESULT StartWorker(IToySite* site, LONG count) = 0;
};

}  // namespace toy
