// The disk driver stand-in: BIOS disks 0x80, 0x81, ... over disk back-ends, with geometry,
// fault hooks, a request log and a write log.
//
// The engine reaches it only through KvVxdDeviceIoControl with the driver's request
// records (see kvvxd.h); tests reach the disks directly to set faults and read logs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_backend.h"
#include "platform/disk_faults.h"
#include "platform/machine.h"

namespace platform {

constexpr uint32_t kMaxSectorsPerRequest = 10000;

struct DiskRequest {
  enum class Op { Read, Write } op;
  uint64_t lba;
  uint32_t count;
  bool ok;
};

// One written sector, in the order the disk received it.
struct WrittenSector {
  uint64_t lba;
  std::vector<uint8_t> data;   // kSectorSize bytes
};

class Disk {
 public:
  Disk(std::unique_ptr<DiskBackend> backend, DiskGeometry geometry);

  uint64_t SectorCount() const;
  // Apparent (BIOS) geometry; cylinders derived from the size when not given,
  // limited to what a 32-bit geometry field holds.
  const DiskGeometry& Geometry() const { return geometry_; }
  const DiskBackend& Backend() const { return *backend_; }

  // A request of at most kMaxSectorsPerRequest sectors; more, or a range outside the
  // disk, fails with kErrorSectorNotFound (a count of 0 succeeds and moves nothing).
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error);
  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error);
  // Every sector written so far reaches stable storage before any later write (a barrier);
  // false with the Windows error when the back-end cannot promise it.
  bool Flush(uint32_t& error);

  FaultPlan& Faults() { return faults_; }
  // Whether writes can reach the disk (it is not read-only, nor its backend).
  bool Writable() const;
  const std::vector<DiskRequest>& RequestLog() const { return requests_; }
  // Every sector that reached the back-end, in order (dropped sectors are not in it).
  const std::vector<WrittenSector>& WriteLog() const { return writes_; }
  // The barriers among the writes: for each successful flush, how many entries the write log
  // held then.  A power loss may reorder the writes between two barriers, never across one.
  const std::vector<uint64_t>& FlushLog() const { return flushes_; }
  // Empties the logs and the counts of written sectors and flushes, from which a power-loss
  // limit and a flush failure count.
  void ClearLogs();
  // Whether the write log keeps sector contents (on by default; large copies may turn it off).
  void KeepWriteData(bool keep) { keepWriteData_ = keep; }
  // Whether requests and writes are logged at all (on by default, for tests; a program that
  // runs on a machine's disks turns it off, since the logs grow with every request).
  void SetLogging(bool on) { logging_ = on; }
  uint64_t SectorsWritten() const { return sectorsWritten_; }

 private:
  std::unique_ptr<DiskBackend> backend_;
  DiskGeometry geometry_;
  FaultPlan faults_;
  std::vector<DiskRequest> requests_;
  std::vector<WrittenSector> writes_;
  std::vector<uint64_t> flushes_;
  uint32_t flushesDone_ = 0;
  bool keepWriteData_ = true;
  bool logging_ = true;
  uint64_t sectorsWritten_ = 0;
};

// Writes the first `sectors` entries of a write log onto a back-end (a copy of the image
// as it was when the log began): the disk as it stood after that many written sectors.
bool ReplayWriteLog(const std::vector<WrittenSector>& log, uint64_t sectors,
                    DiskBackend& target, std::string& error);

// The machine's BIOS disks, in unit order.
class DiskDriver {
 public:
  static DiskDriver& Instance();

  // Replaces every disk.  Each of these is a new start of the machine (the drive letters are
  // taken again: platform/drive_map.h).
  void SetDisks(std::vector<std::unique_ptr<Disk>> disks);
  void AddDisk(std::unique_ptr<Disk> disk);
  void Clear();
  size_t DiskCount() const { return disks_.size(); }
  // How many times the disks were set, added or cleared.
  uint64_t DiskChanges() const { return changes_; }
  Disk* Unit(uint32_t index);   // index 0 = BIOS unit 0x80; null beyond the last

  // Opens every disk of a machine (images, block devices) with its faults, and applies the
  // machine's refused volume locks.  On failure the message names the disk and its path and
  // the driver keeps the disks it had.
  bool LoadMachineDisks(const Machine& machine, std::string& error);

 private:
  std::vector<std::unique_ptr<Disk>> disks_;
  uint64_t changes_ = 0;
};

}  // namespace platform
