// Fuzz target of the boot-reference text rewriters: the input is a BOOT.INI, or an fstab /
// lilo.conf, with a few leading bytes choosing the kind of change, the disk and the partition
// number.  Whatever the bytes, the rewrite ends with 0 or an engine code, never writes past
// its output, and a renumbered device text fits the size the caller was told to provide.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/batch/bootrefs.h"
#include "engine/boot_services.h"
#include "engine/kvmem.h"
#include "fuzz_target.h"

namespace {

constexpr size_t kHeader = 4;   // text or devices, kind, disk, number

void WriteSeeds(const std::string& folder) {
  const std::string seeds[] = {
      std::string("\x00\x04\x00\x02", 4) +
          "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\n"
          "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINNT=\"NT\"\r\n"
          "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"98\"\r\nC:\\=\"DOS\"\r\n",
      std::string("\x00\x03\x00\x01", 4) +
          "multi(0)disk(0)rdisk(0)partition(9)\\A=\"x\"\r\ndefault=multi(0)disk(0)rdisk(0)",
      std::string("\x01\x04\x00\x05", 4) +
          "/dev/hda5 / ext2 defaults 1 1\n/dev/hda10 /home ext2 defaults 1 2\n/dev/hdb6 none\n",
      std::string("\x01\x03\x00\x05", 4) + "boot=/dev/hda\nroot=/dev/hda9\n/dev/hda98/dev/hda",
  };
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  if (size < kHeader) return 0;
  const uint32_t kind = (data[1] & 1) ? BOOTREF_CREATED : BOOTREF_DELETING;
  const uint32_t disk = data[2] % 6;
  const uint32_t number = data[3];
  // The rewriters take NUL-terminated text, as the file readers give it.
  std::string text(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  if (data[0] & 1) {
    std::vector<char> out(RenumberedDevicesSize(text.size()));
    size_t length = 0;
    const KVRET ret =
        RenumberDeviceText(text.c_str(), text.size(), kind, disk, number, out.data(), out.size(), &length);
    if (ret == 0 && length > out.size()) std::abort();
    return 0;
  }
  char* result = nullptr;
  size_t length = 0;
  const KVRET ret = RenumberBootIniText(text.c_str(), text.size(), kind, disk, number, &result,
                                        &length);
  if (ret == 0 && result == nullptr && length != 0) std::abort();
  if (result != nullptr) kvFreeMemory(&result);
  return 0;
}
