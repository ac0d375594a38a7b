// A machine with a file database filled from its drives, for the scan and the move: files,
// shortcuts, the system folders in the registry, and the action lists read back as text.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kvutil/file_database.h"
#include "kvutil/move_work.h"
#include "kvutil_fixture.h"
#include "machine_writers.h"
#include "platform/registry.h"
#include "platform/shortcut.h"

namespace kvtest {

class MoveMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com::CoInitialize(nullptr), com::S_OK);
    SetText(platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion",
            "ProgramFilesDir", "C:\\Program Files");
    SetText(platform::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup",
            "BootDir", "C:\\");
  }
  void TearDown() override {
    if (database_) database_->Release();
    com::CoUninitialize();
  }

  static void SetText(platform::HKEY root, const char* key, const char* name, const char* value) {
    SetRegistryText(root, key, name, value);
  }
  void Put(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(machine_.Host(relative)).parent_path());
    WriteFileText(machine_.Host(relative), text);
  }
  void Link(const char* path, const char* target, const char* arguments = nullptr,
            const char* icon = nullptr, const char* workingDir = nullptr) {
    WriteLink(path, target, arguments, icon, workingDir);
  }
  // A new database filled from the drives.
  void Fill() {
    if (database_) database_->Release();
    void* object = nullptr;
    ASSERT_EQ(kvutil::CreateFileDataBase(kvutil::IID_IKVFileDataBase, &object), com::S_OK);
    database_ = static_cast<kvutil::KVFileDataBase*>(static_cast<kvutil::IKVFileDataBase*>(object));
    ASSERT_EQ(database_->InitNew(), com::S_OK);
    ASSERT_EQ(database_->Atoms()->Add("C:\\PROGRAM FILES\\KELVANE", &database_->moduleFolder),
              com::S_OK);
    RecordingSite site;
    ASSERT_EQ(database_->Walk(0, &site), kvutil::kResultSuccess);
    ASSERT_EQ(database_->ResolveShortcuts(0, &site, false), kvutil::kResultSuccess);
  }
  static kvutil::IKVActionList* NewList() {
    void* object = nullptr;
    EXPECT_EQ(kvutil::CreateActionList(kvutil::IID_IKVActionList, &object), com::S_OK);
    return static_cast<kvutil::IKVActionList*>(object);
  }
  // The actions of a list from its first position: "CODE PATH|FROM|TO".
  static std::vector<std::string> Lines(kvutil::IKVActionList* list) {
    std::vector<std::string> lines;
    com::ULONG position = 0;
    list->GetFirstActionPosition(&position);
    while (position) {
      kvutil::_tagAction action{};
      EXPECT_EQ(list->GetAction(position, &action), com::S_OK);
      lines.push_back(std::to_string(action.dwAction) + " " + action.szPath + "|" +
                      action.szFromPath + "|" + action.szToPath);
      if (list->GetNextActionPosition(&position) != com::S_OK) break;
    }
    return lines;
  }
  // Scans for the given paths into `list`.
  com::LONG Scan(std::vector<const char*> paths, kvutil::IKVActionList* list,
                 RecordingSite* site = nullptr) {
    RecordingSite own;
    return kvutil::RunScanForMove(*database_, 0, site ? site : &own, paths, list);
  }
  // Every file below a host folder of the machine: relative path -> content (the attribute
  // stores left out).
  std::map<std::string, std::string> Tree(const std::string& relative) {
    std::map<std::string, std::string> files;
    const std::filesystem::path root = machine_.Host(relative);
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().filename().string().find(':') == std::string::npos) {
        files[std::filesystem::relative(entry.path(), root).string()] = ReadFileText(entry.path());
      }
    }
    return files;
  }

  TestMachine machine_;
  kvutil::KVFileDataBase* database_ = nullptr;
};

}  // namespace kvtest
