// References to drive D: as the tests of the drive-letter changer and of the mapper find and
// rewrite them: a shortcut and a program group naming D:, their word sum, and a registry
// (REGEDIT4) holding references of every kind of value, with what it becomes when D: is E:.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/shortcut.h"

namespace kvtest::letters {

inline platform::Shortcut GameShortcut() {
  platform::Shortcut s;
  s.idListPath = "D:\\GAMES\\DOOM.EXE";
  s.localBasePath = "D:\\GAMES\\DOOM.EXE";
  s.volumeLabel = "GAMES";
  s.workingDir = "D:\\GAMES";
  s.relativePath = "..\\GAMES\\DOOM.EXE";
  s.iconLocation = "d:\\games\\doom.ico";
  s.description = "Doom";
  return s;
}

inline std::vector<uint8_t> ShortcutBytes(const platform::Shortcut& s) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(platform::FormatShortcut(s, bytes), 0u);
  return bytes;
}

inline platform::ProgramGroup GamesGroup() {
  platform::ProgramGroup g;
  g.name = "Games";
  platform::ProgramGroupItem doom;
  doom.name = "Doom";
  doom.command = "D:\\GAMES\\DOOM.EXE -warp 1";
  doom.iconPath = "d:\\games\\doom.ico";
  doom.workingDir = "D:\\GAMES";
  platform::ProgramGroupItem solitaire;
  solitaire.name = "Solitaire";
  solitaire.command = "C:\\WINDOWS\\SOL.EXE";
  g.items = {doom, solitaire};
  return g;
}

inline std::vector<uint8_t> GroupBytes(const platform::ProgramGroup& g) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(platform::FormatProgramGroup(g, bytes), 0u);
  return bytes;
}

inline uint16_t WordSum(const std::vector<uint8_t>& b) {
  uint16_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    sum = static_cast<uint16_t>(sum + (b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
  return sum;
}

// A registry with references to D: of every kind, and the texts that are none.
inline constexpr const char* kRegistryFixture =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Kelvane]\r\n"
    "\"InstallDir\"=\"D:\\\\KELVANE\"\r\n"
    "\"Cdrom\"=\"d:\"\r\n"
    "\"Other\"=\"C:\\\\X;XD:;D:x\"\r\n"
    "\"Count\"=dword:0000003a\r\n"
    "\"Bytes\"=hex:44,3a,5c,00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Multi]\r\n"
    "\"List\"=hex(7):61,00,44,3a,5c,78,00,64,3a,5c,79,00,00,44,3a,5c,00\r\n\r\n"
    "[HKEY_USERS\\.Default\\Env]\r\n"
    "\"Path\"=hex(2):43,3a,5c,44,4f,53,3b,64,3a,5c,42,69,6e,00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\App]\r\n"
    "\"LastDir\"=\"D: rest\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\txtfile\\shell\\open\\command]\r\n"
    "@=\"D:\\\\EDIT.COM %1\"\r\n\r\n";

inline constexpr const char* kRegistryAfter =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Kelvane]\r\n"
    "\"InstallDir\"=\"E:\\\\KELVANE\"\r\n"
    "\"Cdrom\"=\"e:\"\r\n"
    "\"Other\"=\"C:\\\\X;XD:;D:x\"\r\n"
    "\"Count\"=dword:0000003a\r\n"
    "\"Bytes\"=hex:44,3a,5c,00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Multi]\r\n"
    "\"List\"=hex(7):61,00,45,3a,5c,78,00,65,3a,5c,79,00,00,44,3a,5c,00\r\n\r\n"
    "[HKEY_USERS\\.Default]\r\n\r\n"
    "[HKEY_USERS\\.Default\\Env]\r\n"
    "\"Path\"=hex(2):43,3a,5c,44,4f,53,3b,65,3a,5c,42,69,6e,00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software]\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\App]\r\n"
    "\"LastDir\"=\"E: rest\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\txtfile]\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\txtfile\\shell]\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\txtfile\\shell\\open]\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\txtfile\\shell\\open\\command]\r\n"
    "@=\"E:\\\\EDIT.COM %1\"\r\n\r\n";

}  // namespace kvtest::letters
