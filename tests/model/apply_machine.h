// The machine of the apply tests (tests/engine/batch_machine.h) with the data partition as the
// one logical partition of an extended partition over the rest of the disk, and the disk model
// started on it: edits of the model are applied at once, or through the MS-DOS-mode restart
// and the machine's next start.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/batch_machine.h"
#include "ui/model/vengine.h"
#include "ui/model/vlimits.h"

namespace modeltest {

class ApplyMachine : public batchmachine::BatchMachine {
 protected:
  explicit ApplyMachine(bool dataFile) : BatchMachine(dataFile) {}

  static constexpr uint32_t kData = 2 * C + batchmachine::kSpt;
  static constexpr uint32_t kDataSize = 2 * C - batchmachine::kSpt;

  void SetUp() override {
    BatchMachine::SetUp();
    const std::string table = "start=" + std::to_string(kFirst) + ", size=" + std::to_string(2 * C - kFirst) +
                              ", type=6, bootable\nstart=" + std::to_string(2 * C) + ", size=" +
                              std::to_string(2 * C) + ", type=5\nstart=" + std::to_string(kData) +
                              ", size=" + std::to_string(kDataSize) + ", type=6\n";
    ASSERT_EQ(kvtest::Run("printf '" + table + "' | sfdisk -q --wipe never --wipe-partitions never " +
                          kvtest::Quote(image_) + " >/dev/null 2>&1"), 0);
    Format(kData, kDataSize, "DATA");
  }
  void TearDown() override {
    StopModel();
    BatchMachine::TearDown();
  }

  void StartModel() {
    std::string error;
    ASSERT_TRUE(platform::DiskDriver::Instance().LoadMachineDisks(machine_, error)) << error;
    platform::ResetDriveMap();
    engine_ = std::make_unique<model::VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
  }
  void StopModel() {
    if (engine_ == nullptr) return;
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
  }

  model::VPartition* Partition(uint32_t start) {
    for (model::VPartition* p = engine_->FirstPartition(); p != nullptr; p = engine_->NextPartition(p))
      if (!p->IsFree() && p->GetStart() == start) return p;
    ADD_FAILURE() << "no partition at " << start;
    return nullptr;
  }
  // The data partition D: gets the next letter.
  void MoveDataLetter() {
    model::VFileSystem* fs = Partition(kData)->GetFileSystem();
    std::unique_ptr<model::VLimits> limits;
    ASSERT_EQ(fs->NewLimits(0, 0, &limits), KV_OK);
    uint8_t allowed[26];
    limits->GetAllowedLetters(allowed);
    limits->PickFirstLetter(allowed);
    ASSERT_EQ(limits->GetLetter(), 'E');
    ASSERT_EQ(fs->ChangeDriveLetter(*limits), KV_OK);
  }
  // machine.ini with `extra` lines in its [machine] section, loaded as the current machine.
  void SetMachineIni(const std::string& extra) {
    kvtest::WriteFileText(dir_ / "machine.ini", "[machine]\nwindows = 98\n" + extra +
                                                    "[disk0]\npath = disks/disk0.img\n[drives]\nC = drive_c\n");
    std::string error;
    ASSERT_TRUE(platform::LoadMachine(machineDir_, machine_, error)) << error;
    platform::SetCurrentMachine(machine_);
  }

  std::unique_ptr<model::VEngine> engine_;
};

}  // namespace modeltest
