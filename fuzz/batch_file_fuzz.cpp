// Fuzz target of the batch file reader: the input is a whole batch file, parsed with the
// snapshot comparison off (there are no disks).  Whatever the bytes, parsing ends with 0 or
// a code of the batch range: no crash, no hang, no leak.  A file that parses writes its
// records back, and those lines parse again to the same code.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/batch/kvbatch_exec.h"
#include "fuzz_target.h"

namespace {

const std::string kCommon =
    "Drv:0, OParClas:1, OStrt:63, OEnd:20480, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, "
    "OLabSiz:5, OLab:A,B:C";

void WriteSeeds(const std::string& folder) {
  const std::string seeds[] = {
      "KelvaneBatch Version:4.0    FileCreated: 12/12/26 08:03:18\r\n\r\n"
      "DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:20417, OParTyp:6, OFSTyp:1\r\n\r\n"
      "DELETE " + kCommon + "\r\n\r\nTESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:3\r\n",
      "CREATE " + kCommon + ", NStrt:2048, NEnd:6144, NParClas:4, NParTyp:6, NFSTyp:1, "
      "DrvLetter:F, NLabTyp:0, NLabSiz:3, NLab:X,Y\r\n",
      "ADJUST_FAT " + kCommon + ", NStrt:63, NEnd:40063, FATClSiz:4096, FATTyp:3, FATRootCap:0",
      "FORMAT " + kCommon + ", NFSTyp:13, NLabTyp:0, NLabSiz:3, NLab:BIG, DrvLetter:D\r\n"
      "COPY " + kCommon + ", DstDrv:1, DstStrt:2048, DstEnd:22528, DrvLetter:E\r\n",
      "BATCH_FILE_PROCESSED \r\nLABEL " + kCommon + ", NLabTyp:0, NLabSiz:1, NLab:Q\r\n",
  };
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

bool InBatchRange(KVRET code) { return code == 0 || (code >= 600 && code <= 634); }

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  KVBatchMgrExec exec;
  exec.SetSnapshotCheck(false);
  const KVRET ret = exec.ParseBuffer(data, size);
  if (!InBatchRange(ret)) std::abort();
  if (ret != 0) return 0;
  // What was read writes lines that read again.
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (out == nullptr) return 0;
  for (const KVBatchOperation* op = exec.FirstOperation(); op != nullptr; op = op->next)
    op->Write(out, 1);
  std::fclose(out);
  KVBatchMgrExec again;
  again.SetSnapshotCheck(false);
  if (again.ParseBuffer(reinterpret_cast<const uint8_t*>(buffer), length) != 0) std::abort();
  std::free(buffer);
  return 0;
}
