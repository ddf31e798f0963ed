// Calendar time, asctime text and the monotonic millisecond tick on POSIX.
#include <time.h>

#include "platform/clock.h"

namespace platform {

int64_t CalendarSeconds() { return static_cast<int64_t>(time(nullptr)); }

void AscTimeText(char out[26]) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, out) == nullptr) {
    out[0] = '\0';
    return;
  }
  out[24] = '\0';  // drops the line feed
}

uint64_t MonotonicMillis() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace platform
