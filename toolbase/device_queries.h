// The small queries of the tape service: its device list, its version lines and the debug
// level prompt. Main thread only.
#pragma once

#include <cstdint>

#include "toolbase/device_table.h"

// Console table of the tape service's devices. 0, or -1 when no handle could be opened.
int32_t ListServiceDevices();
// Logs the tape service's version lines. 0, or -1 when no handle could be opened.
int32_t ShowVersionInfo();
// Asks for a debug level from 0 to 10 until one is given, and sets it.
void AskDebugLevel();
