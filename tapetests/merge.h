// The merge test: reads one session of a RAID group back stream by stream, each stream in a
// read session of its own with the tape positioned to the session before it, every stream to
// its first failed read. Asks for the group and the session itself. Main thread only.
#pragma once

#include <cstdint>

// 0 when every stream of the session was read to its end; -1 when a step before or between the
// streams failed (logged, the handle closed). Input that ends at its prompts closes its handle
// and ends the program through the console's end-of-input handling.
int32_t MergeTapeTest();
