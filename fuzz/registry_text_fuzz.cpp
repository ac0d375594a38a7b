// Fuzz target of the registry's text reader: whatever the text, reading ends with 0 or
// kErrorRegistryCorrupt; a text that reads is written again, and what is written reads back
// and is written again the same.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "platform/registry.h"

namespace {

void WriteSeeds(const std::string& folder) {
  const char* seeds[] = {
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Kelvane]\r\n"
      "\"Path\"=\"C:\\\\PROGRA~1\\\\\\\"K\\\"\"\r\n@=\"default\"\r\n\"Count\"=dword:0000001f\r\n"
      "\"Bytes\"=hex:01,02,ff\r\n\"List\"=hex(7):61,00,62,00,00,\\\r\n  00\r\n\r\n",
      "REGEDIT4\n; comment\n[HKEY_USERS\\.Default\\Env]\n\"Path\"=hex(2):43,3a,00\n"
      "[HKEY_CLASSES_ROOT\\txtfile]\n[HKEY_CURRENT_USER]\n\"V\"=hex(0):\n",
  };
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::RegistryTree tree;
  std::string problem;
  const uint32_t result = platform::ParseRegistryText(text, tree, &problem);
  if (result != 0 && (result != platform::kErrorRegistryCorrupt || problem.empty())) std::abort();
  if (result != 0) return 0;
  const std::string written = platform::FormatRegistryText(tree);
  platform::RegistryTree back;
  if (platform::ParseRegistryText(written, back, nullptr) != 0) std::abort();
  if (platform::FormatRegistryText(back) != written) std::abort();
  return 0;
}
