// Fuzz target of the NTFS check: the input is the start of a small NTFS partition (zeros after
// it), checked with every fix offer declined, so that the check may only read.
// Whatever the bytes: no crash, no hang, no leak, no write.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed into DIR and ends: the first
// 128 KiB of a small populated volume made and converted by the tests' fixture script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/uibridge.h"
#include "fuzz_disk.h"
#include "fuzz_target.h"

namespace {

constexpr kvfuzz::PartitionDisk kDisk{16, 63, 6, 0x07, 63, 5 * 16 * 63 - 63};
constexpr size_t kRoom = size_t{kDisk.sectors} * 512;
constexpr size_t kSeedBytes = 128 * 1024;
constexpr uint32_t kErrorList = 100;
constexpr uint32_t kErrorCount = 30;

// Shows nothing and declines every fix.
class DecliningBridge : public UIBRIDGE {
 public:
  int32_t AskFix(KVRET, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, uint32_t,
                 uint32_t*) override {
    return KVFIX_NONE;
  }
};

void WriteSeeds(const std::string& folder) {
  const std::string image = folder + "/volume.tmp";
  const std::string command = "python3 " KV_SOURCE_DIR "/tests/fixtures/ntfs/ntfs_fixture.py make '" +
                              image + "' 2 512 --sectors " + std::to_string(kDisk.sectors) +
                              " --dir D --file D/a=3000:1 --file b=700:2 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return;
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(image.c_str());
  if (bytes.size() > kSeedBytes) bytes.resize(kSeedBytes);
  kvfuzz::WriteSeed(folder, "ntfs-check", bytes);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  kvfuzz::OnPartition(kDisk, data, size, kRoom, "the NTFS check wrote to the disk",
                      [](KVPARTITION* p) {
                        p->fsClass = FS_NTFS;
                        DecliningBridge bridge;
                        ScopedUiBridge install(&bridge);
                        if (kvErrorMgr != nullptr)
                          kvErrorMgr->Reset(kErrorList, kErrorCount, SEVERITY_ERROR);
                        FS_CHECK_INFO info{};
                        ntfsCheckFs(p, &info, 0);
                      });
  return 0;
}
