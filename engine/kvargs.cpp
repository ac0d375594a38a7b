// The command line: split into arguments once, then read switch by switch.
#include <cstring>
#include <strings.h>

#include "engine/kvargs.h"
#include "engine/kvmem.h"

KVARGS kvArgs = {};

namespace {

constexpr char kQuote = '"';
constexpr char kSpace = ' ';

// One scan serves both counting and splitting, so the count always equals the number of
// entries written.  `emit` receives each token as (start, length).
template <typename Emit>
int32_t ScanArgs(const char* line, Emit emit) {
  int32_t count = 0;
  bool inQuotes = false;
  bool afterSeparator = false;
  const char* start = line;
  for (const char* p = line;; ++p) {
    char c = *p;
    if (c == kQuote) {
      if (!inQuotes) {
        inQuotes = true;
        start = p + 1;              // text before an opening quote is discarded
      } else {
        inQuotes = false;
        emit(count++, start, static_cast<size_t>(p - start));
        afterSeparator = true;
        start = p + 1;
      }
      continue;
    }
    if (c == kSpace && !inQuotes) {
      if (afterSeparator) {
        start = p + 1;
      } else {
        emit(count++, start, static_cast<size_t>(p - start));
        afterSeparator = true;
        start = p + 1;
      }
      continue;
    }
    if (c == '\0') {
      if (!afterSeparator) emit(count++, start, static_cast<size_t>(p - start));
      break;
    }
    afterSeparator = false;
  }
  return count;
}

}  // namespace

int32_t kvCountArgs(const char* commandLine) {
  if (commandLine == nullptr) return 0;
  return ScanArgs(commandLine, [](int32_t, const char*, size_t) {});
}

void kvSplitArgs(const char* commandLine, char** table) {
  if (commandLine == nullptr || table == nullptr) return;
  ScanArgs(commandLine, [table](int32_t index, const char* start, size_t length) {
    char* text = nullptr;
    if (kvGetMemory(static_cast<int32_t>(length + 1), &text) == KV_OK) {
      std::memcpy(text, start, length);
      text[length] = '\0';
    }
    table[index] = text;
  });
}

KVRET kvFindSwitch(const char* name, char** result, bool takesValue) {
  if (result == nullptr || name == nullptr) return ERR_BAD_ARGUMENT;
  *result = nullptr;
  if (!(kvArgs.mode & ARGS_SPLIT_DONE) || kvArgs.table == nullptr) {
    return (kvArgs.mode & ARGS_SPLIT_REQUESTED) ? 1 : KV_OK;
  }
  size_t nameLength = std::strlen(name);
  KVRET ret = KV_OK;
  for (int32_t i = 1; i < kvArgs.count; ++i) {
    const char* arg = kvArgs.table[i];
    if (arg == nullptr || (arg[0] != '/' && arg[0] != '-')) continue;
    if (strncasecmp(arg + 1, name, nameLength) != 0) continue;
    if (!takesValue) {
      *result = kvArgs.table[i];
    } else if (i + 1 < kvArgs.count) {
      *result = kvArgs.table[i + 1];
      ret = KV_OK;
    } else {
      ret = ERR_BAD_ARGUMENT;       // a value switch at the very end: ignored
    }
  }
  return ret;
}

const char* kvProgramPath() {
  return (kvArgs.table != nullptr && kvArgs.count > 0) ? kvArgs.table[0] : nullptr;
}

std::string kvJoinArgs(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    // The splitter has no escape for a quote, so quotes inside an argument are dropped.
    std::string clean;
    for (char c : arg)
      if (c != kQuote) clean += c;
    if (clean.empty() || clean.find(kSpace) != std::string::npos) {
      line += kQuote + clean + kQuote;
    } else {
      line += clean;
    }
  }
  return line;
}
