// The engine's public face: the API (engine/enapi.h, its operations and records) and the
// members of the API that live in headers of their own: start, stop and the switches
// (engine/kvengine.h), restart and the MS-DOS-mode hand-off (engine/kvreboot.h), preferences
// (engine/kvpref.h), the type names (engine/kvpart.h) and the reports of moves finished or
// undone at the start (engine/move_resume.h).  The windows and the other
// programs include this, never the engine's inside.
#pragma once

#include "engine/enapi.h"
#include "engine/kvengine.h"
#include "engine/kvpart.h"
#include "engine/kvpref.h"
#include "engine/kvreboot.h"
#include "engine/move_resume.h"
