// The debug print: every engine operation traces its entry, its findings and its result.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/kvfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/debug_output.h"

namespace {

constexpr const char kLogWriteError[] =
    "\nDPRINTF: kvFileWrite error writing debug output to file.";

// The log file and its path; the mutex keeps a line from being written while the file is
// being taken away.
std::mutex gLogMutex;
FILE_BASE* gLogFile = nullptr;
std::string gLogPath;
// Set while this thread writes to the log: a line printed meanwhile by the file code itself
// reaches standard output and the debugger, never the log it would be written into.
thread_local bool tWritingLog = false;

void WriteToLog(const char* text, size_t length) {
  if (tWritingLog) return;
  tWritingLog = true;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogFile != nullptr) {
      uint32_t written = 0;
      const uint32_t wanted = static_cast<uint32_t>(length);
      if (kvFileWrite(gLogFile, text, wanted, &written) != KV_OK || written != wanted) {
        fputs(kLogWriteError, stdout);
        fflush(stdout);
      }
    }
  }
  tWritingLog = false;
}

// Takes the log file away (its path goes too) and closes it.
void CloseLog() {
  FILE_BASE* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    file = gLogFile;
    gLogFile = nullptr;
    gLogPath.clear();
  }
  if (file == nullptr) return;
  const bool writing = tWritingLog;
  tWritingLog = true;
  kvFileClose(file);
  delete file;
  tWritingLog = writing;
}

}  // namespace

int DPRINTF(const char* format, ...) {
  char line[KV_DEBUG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  int wanted = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (wanted < 0) return 0;
  // A line longer than the buffer is cut, never overflowed.
  size_t length = static_cast<size_t>(wanted) < sizeof line ? static_cast<size_t>(wanted)
                                                            : sizeof line - 1;
  if (kvLibFlags & LIB_DEBUG_ECHO) {
    fwrite(line, 1, length, stdout);
    fflush(stdout);
  }
  platform::OutputDebugStringA(line);
  WriteToLog(line, length);
  return static_cast<int>(length);
}

void kvEnableDebugMessages(const char* dbgArgument) {
  kvLibFlags |= LIB_DEBUG_ECHO;
  if (dbgArgument == nullptr) return;
  const char* equals = std::strchr(dbgArgument, '=');
  if (equals == nullptr) return;
  CloseLog();
  const std::string path = equals + 1;
  // A text file, emptied when it exists; writing then continues at its end.
  FILE_BASE* file = kvFileOpen(path.c_str(), FILE_CREATE | FILE_TEXT, nullptr);
  if (file == nullptr) {
    DPRINTF("\nkvEnableDebugMessages: Error open file %s", path.c_str());
    return;
  }
  kvFileSeek(file, 0, 0, FILE_SEEK_END);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogFile = file;
  gLogPath = path;
}

void kvDisableDebugMessages() {
  kvLibFlags &= ~LIB_DEBUG_ECHO;
  CloseLog();
}

const char* kvDebugLogPath() { return gLogFile != nullptr ? gLogPath.c_str() : nullptr; }

const char* kvDescribePartition(const KVPARTITION* partition) {
  static char text[KV_LABEL_SIZE + 16];
  if (partition == nullptr) {
    snprintf(text, sizeof text, "partition (none)");
  } else if (partition->letter != NO_LETTER || partition->label[0] != '\0') {
    snprintf(text, sizeof text, "%c:%.*s", partition->letter, KV_LABEL_SIZE - 1, partition->label);
  } else {
    snprintf(text, sizeof text, "partition at %lu",
             static_cast<unsigned long>(partition->firstSector));
  }
  return text;
}
