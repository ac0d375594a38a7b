#include "engine/kvpref.h"

uint32_t kvPreferenceOverrides = 0;
