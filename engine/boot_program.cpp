// The boot program written into the boot sectors of the volumes the engine makes.
#include "engine/boot_program.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

constexpr uint8_t kShortJump = 0xEB;
constexpr uint8_t kNop = 0x90;
constexpr uint32_t kJumpBytes = 2;            // EB xx: xx counts from the byte after it
constexpr uint32_t kSignatureOffset = BOOT_SECTOR_IMAGE_BYTES - 2;
constexpr uint8_t kSignature[2] = {0x55, 0xAA};
// The two message addresses (u16, as loaded at 0x7C00) inside the program.
constexpr uint32_t kAddressFields[] = {0x4B, 0x51};

}  // namespace

void WriteBootProgram(uint8_t* sector, uint32_t target) {
  if (sector == nullptr || target < BOOT_PROGRAM_START || target >= kSignatureOffset) return;
  uint8_t image[BOOT_SECTOR_IMAGE_BYTES];
  std::memcpy(image, BOOT_SECTOR_IMAGE, sizeof image);
  const uint32_t shift = target - BOOT_PROGRAM_START;
  for (uint32_t field : kAddressFields) PutLe16(image + field, GetLe16(image + field) + shift);
  std::memcpy(sector + target, image + BOOT_PROGRAM_START, kSignatureOffset - target);
  sector[0] = kShortJump;
  sector[1] = static_cast<uint8_t>(target - kJumpBytes);
  sector[2] = kNop;
  std::memcpy(sector + kSignatureOffset, kSignature, sizeof kSignature);
}
