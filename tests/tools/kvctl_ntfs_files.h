// kvctl's file commands on NTFS partitions, through the engine's NTFS code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "tests/tools/kvctl_json.h"

// Serves file command `command` ("ls", "cat", "get", "put", "rm", "mv", "cp", "mkdir",
// "label") when DISK START (the first two arguments) name an NTFS partition: true, with the
// engine code in `*ret`.  False for any other partition (the FAT commands go on).
bool ServeNtfsFileCommand(const std::string& command, JsonWriter& json,
                          const std::vector<std::string>& args, std::string& error, KVRET* ret);

// A command-line path (UTF-8, "/" or "\\" separators) as UTF-16, "\\"-separated, from the root.
std::u16string KvctlVolumePath(const std::string& path);
// Bytes as lower-case hexadecimal digits.
std::string KvctlHex(const uint8_t* data, size_t size);
// The bytes of a host file to be written in (less than 4 GiB); false with `error` set when it
// cannot be read or is too large.
bool KvctlReadHostFile(const std::string& path, std::vector<uint8_t>* bytes, std::string& error);
