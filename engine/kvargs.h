// The command-line switches every engine part reads: the engine's argument state and the
// switch finder (engine/kvargs.cpp).
#pragma once
#include <cstdint>
#include <string>

#include "engine/kvcodes.h"

constexpr uint32_t ARGS_SPLIT_REQUESTED = 0x01;
constexpr uint32_t ARGS_SPLIT_DONE = 0x02;

// The engine's argument state.
struct KVARGS {
  uint32_t mode;
  const char* commandLine;
  int32_t count;
  char** table;
  bool owned;
};
extern KVARGS kvArgs;
// Finds the last argument that matches "/name" or "-name" (prefix, case-insensitive).
// With takesValue the argument after it is the result; 4 when there is none.
KVRET kvFindSwitch(const char* name, char** result, bool takesValue);
int32_t kvCountArgs(const char* commandLine);
void kvSplitArgs(const char* commandLine, char** table);

// The program's own path (argument 0), or null.
const char* kvProgramPath();

// Builds one command line from argv, quoting the arguments that hold blanks, so that the
// engine's own splitter gives back the same arguments.
std::string kvJoinArgs(int argc, const char* const* argv);
