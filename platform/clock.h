// Calendar time, its standard text form, and a millisecond tick for measuring durations.
// All functions are thread safe.
#pragma once

#include <cstdint>

namespace platform {

// Seconds since the epoch, as time() gives them.
int64_t CalendarSeconds();

// The local time now in the asctime layout without its line feed: 24 characters and a NUL,
// e.g. "Mon Mar  6 14:05:09 2000". An empty text if the time cannot be shown that way.
void AscTimeText(char out[26]);

// Milliseconds of a monotonic clock with an arbitrary start; for differences only.
uint64_t MonotonicMillis();

}  // namespace platform
