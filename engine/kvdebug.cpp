// The debug print: every engine operation traces its entry, its findings and its result.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/debug_output.h"

namespace {

FILE* gLogFile = nullptr;
std::string gLogPath;

void WriteToLog(const char* text, size_t length) {
  if (gLogFile == nullptr) return;
  size_t written = fwrite(text, 1, length, gLogFile);
  if (written != length || fflush(gLogFile) != 0) {
    fputs("\nDPRINTF: kvFileWrite error writing debug output to file.", stdout);
  }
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
  if (gLogFile != nullptr) {
    fclose(gLogFile);
    gLogFile = nullptr;
  }
  gLogPath = equals + 1;
  // The log is emptied when it exists; writing then continues at its end.
  gLogFile = fopen(gLogPath.c_str(), "wb");
  if (gLogFile == nullptr) {
    DPRINTF("\nkvEnableDebugMessages: Error open file %s", gLogPath.c_str());
    gLogPath.clear();
  }
}

void kvDisableDebugMessages() {
  kvLibFlags &= ~LIB_DEBUG_ECHO;
  if (gLogFile != nullptr) fclose(gLogFile);
  gLogFile = nullptr;
  gLogPath.clear();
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
