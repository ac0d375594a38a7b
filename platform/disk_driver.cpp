// The disk driver stand-in: requests checked and logged, faults applied, then passed to
// the back-end.
#include "platform/disk_driver.h"

#include <algorithm>
#include <csignal>
#include <limits>

#include "platform/lock_refusals.h"
#include "platform/winerror.h"

namespace platform {

namespace {

constexpr uint64_t kMaxCylinders = std::numeric_limits<uint32_t>::max();
constexpr char kFirstLetter = 'A';
constexpr char kLastLetter = 'Z';

// Fills in what the geometry leaves open: a head or sector count of 0 would give no
// cylinders at all, so it takes the default; cylinders come from the size when not given.
DiskGeometry CompleteGeometry(DiskGeometry geometry, uint64_t sectors) {
  const DiskGeometry defaults;
  if (geometry.heads == 0) geometry.heads = defaults.heads;
  if (geometry.sectorsPerTrack == 0) geometry.sectorsPerTrack = defaults.sectorsPerTrack;
  if (geometry.cylinders == 0) {
    const uint64_t perCylinder = uint64_t{geometry.heads} * geometry.sectorsPerTrack;
    geometry.cylinders = static_cast<uint32_t>(std::min(sectors / perCylinder, kMaxCylinders));
  }
  return geometry;
}

// The first entry of a per-sector map that falls in [lba, lba + count); count >= 1 and the
// range lies on the disk, so the end does not wrap.
template <typename Map>
typename Map::iterator FirstIn(Map& map, uint64_t lba, uint32_t count) {
  auto it = map.lower_bound(lba);
  return it != map.end() && it->first - lba < count ? it : map.end();
}

}  // namespace

Disk::Disk(std::unique_ptr<DiskBackend> backend, DiskGeometry geometry)
    // Without a back-end the disk has no sectors, so every request fails as out of range.
    : backend_(backend ? std::move(backend) : MakeMemoryDisk(uint64_t{0})),
      geometry_(CompleteGeometry(geometry, backend_->SectorCount())) {}

uint64_t Disk::SectorCount() const { return backend_->SectorCount(); }

bool CheckTransfer(uint64_t lba, uint32_t count, const void* buffer, uint64_t sectors,
                   uint32_t& error) {
  if (!SectorRangeFits(lba, count, sectors)) {
    error = kErrorSectorNotFound;
    return false;
  }
  if (count != 0 && buffer == nullptr) {
    error = kErrorInvalidParameter;
    return false;
  }
  return true;
}

bool Disk::Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) {
  auto read = [&]() {
    if (count == 0) return true;  // nothing to move, wherever it would start
    if (count > kMaxSectorsPerRequest) {
      error = kErrorSectorNotFound;
      return false;
    }
    if (!CheckTransfer(lba, count, buffer, SectorCount(), error)) return false;
    // Every request that touches a transient sector uses up one of its failures, even
    // when a bad sector fails the request first.
    uint32_t transientError = kErrorSuccess;
    for (auto it = FirstIn(faults_.transient, lba, count);
         it != faults_.transient.end() && it->first - lba < count; ++it) {
      if (it->second.failures == 0) continue;
      --it->second.failures;
      if (transientError == kErrorSuccess) transientError = it->second.error;
    }
    if (auto bad = FirstIn(faults_.badRead, lba, count); bad != faults_.badRead.end()) {
      error = bad->second;
      return false;
    }
    if (transientError != kErrorSuccess) {
      error = transientError;
      return false;
    }
    return backend_->Read(lba, count, buffer, error);
  };
  const bool ok = read();
  if (logging_) requests_.push_back({DiskRequest::Op::Read, lba, count, ok});
  return ok;
}

bool Disk::Writable() const { return !faults_.readOnly && backend_->Writable(); }

// A write fails as a whole: when one of its sectors is bad, none of them is written.
// Under a power-loss limit the sectors past the limit are dropped silently and the
// request still succeeds; a request that crosses the limit is torn.
bool Disk::Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) {
  auto write = [&]() {
    if (count == 0) return true;  // nothing to move, wherever it would start
    if (count > kMaxSectorsPerRequest) {
      error = kErrorSectorNotFound;
      return false;
    }
    if (!CheckTransfer(lba, count, buffer, SectorCount(), error)) return false;
    if (faults_.readOnly || !backend_->Writable()) {
      error = kErrorWriteProtect;
      return false;
    }
    if (auto bad = FirstIn(faults_.badWrite, lba, count); bad != faults_.badWrite.end()) {
      error = bad->second;
      return false;
    }
    uint64_t reaching = count;
    if (faults_.powerLossAfterSectors) {
      const uint64_t limit = *faults_.powerLossAfterSectors;
      reaching = std::min(reaching, limit > sectorsWritten_ ? limit - sectorsWritten_ : 0);
    }
    if (reaching == 0) return true;
    if (!backend_->Write(lba, static_cast<uint32_t>(reaching), buffer, error)) return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; logging_ && i < reaching; ++i) {
      WrittenSector sector{lba + i, {}};
      if (keepWriteData_)
        sector.data.assign(bytes + i * kSectorSize, bytes + (i + 1) * kSectorSize);
      writes_.push_back(std::move(sector));
    }
    sectorsWritten_ += reaching;
    return true;
  };
  const bool ok = write();
  if (logging_) requests_.push_back({DiskRequest::Op::Write, lba, count, ok});
  // The signals whose count the write reached, in order.
  for (auto it = faults_.signals.begin(); it != faults_.signals.end();) {
    if (sectorsWritten_ < it->sectors) {
      ++it;
      continue;
    }
    const int signal = it->signal;
    it = faults_.signals.erase(it);
    std::raise(signal);
  }
  return ok;
}

bool Disk::Flush(uint32_t& error) {
  if (faults_.flushError && flushesDone_ >= faults_.flushesBeforeFailure) {
    error = *faults_.flushError;
    return false;
  }
  if (!backend_->Flush(error)) return false;
  ++flushesDone_;
  if (logging_) flushes_.push_back(writes_.size());
  return true;
}

void Disk::ClearLogs() {
  requests_.clear();
  writes_.clear();
  flushes_.clear();
  flushesDone_ = 0;
  sectorsWritten_ = 0;
}

bool ReplayWriteLog(const std::vector<WrittenSector>& log, uint64_t sectors, DiskBackend& target,
                    std::string& error) {
  if (sectors > log.size()) {
    error = "the write log holds " + std::to_string(log.size()) + " sectors, not " +
            std::to_string(sectors);
    return false;
  }
  for (uint64_t i = 0; i < sectors; ++i) {
    const WrittenSector& sector = log[i];
    if (sector.data.size() != kSectorSize) {
      error = "write log entry " + std::to_string(i) + " (sector " + std::to_string(sector.lba) +
              ") holds no sector contents";
      return false;
    }
    uint32_t code = kErrorSuccess;
    if (!target.Write(sector.lba, 1, sector.data.data(), code)) {
      error = "replaying write log entry " + std::to_string(i) + ": writing sector " +
              std::to_string(sector.lba) + " of " + target.Describe() + " failed with error " +
              std::to_string(code);
      return false;
    }
  }
  return true;
}

DiskDriver& DiskDriver::Instance() {
  static DiskDriver driver;
  return driver;
}

void DiskDriver::SetDisks(std::vector<std::unique_ptr<Disk>> disks) {
  ++changes_;
  disks_.clear();
  for (auto& disk : disks)
    if (disk) disks_.push_back(std::move(disk));
}

void DiskDriver::AddDisk(std::unique_ptr<Disk> disk) {
  ++changes_;
  if (disk) disks_.push_back(std::move(disk));
}

void DiskDriver::Clear() {
  ++changes_;
  disks_.clear();
}

Disk* DiskDriver::Unit(uint32_t index) {
  return index < disks_.size() ? disks_[index].get() : nullptr;
}

bool DiskDriver::LoadMachineDisks(const Machine& machine, std::string& error) {
  std::vector<std::unique_ptr<Disk>> disks;
  for (size_t i = 0; i < machine.disks.size(); ++i) {
    const MachineDisk& entry = machine.disks[i];
    std::string why;
    std::unique_ptr<DiskBackend> backend = OpenDiskPath(entry.path, entry.readOnly, why);
    if (!backend) {
      error = "[disk" + std::to_string(i) + "] " + why;
      return false;
    }
    auto disk = std::make_unique<Disk>(std::move(backend), entry.geometry.value_or(DiskGeometry{}));
    disk->Faults() = entry.faults;
    disks.push_back(std::move(disk));
  }
  SetDisks(std::move(disks));
  for (char letter = kFirstLetter; letter <= kLastLetter; ++letter)
    SetLockRefused(letter, machine.refusedLockLetters.find(letter) != std::string::npos);
  return true;
}

}  // namespace platform
