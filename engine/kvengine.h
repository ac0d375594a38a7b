// Engine start and stop, and the command-line switches every engine part reads.
#pragma once
#include <cstdint>
#include <string>

#include "engine/kvargs.h"
#include "engine/kvcodes.h"
#include "engine/kvpref.h"

KVRET enStartEngine(uint32_t mode, const char* commandLine, int32_t argc, char** argv,
                    uint32_t* status);
KVRET enStopEngine();
KVRET enInitializeEngine();
