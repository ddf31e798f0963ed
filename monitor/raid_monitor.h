// The RAID monitor (-m, -ml): waits for a RAID daemon to publish its counters object, then
// shows its counts live until the daemon stops or Esc is pressed. Reads the object only,
// never creates or writes it. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Offsets in the daemon's counters object, which the monitor reads through a view of
// kMonitorViewBytes bytes.
inline constexpr size_t kMonitorViewBytes = 8204;
inline constexpr size_t kStateOffset = 0;
inline constexpr size_t kProcessCountOffset = 4120;
inline constexpr size_t kFreeCountOffset = 4816;  // + 56 per process
inline constexpr size_t kProcessStride = 56;
inline constexpr size_t kFullCountOffset = 4876;
inline constexpr size_t kDriveValueOffset = 5072;  // + 52 per drive, 4 drives
inline constexpr size_t kDriveStride = 52;
inline constexpr size_t kPendingOffset = 6752;
// Process records whose free count lies inside the view; a larger count is bounded to them.
inline constexpr uint32_t kMaxMonitorProcesses =
    (kMonitorViewBytes - kFreeCountOffset - 4) / kProcessStride + 1;
static_assert(kFreeCountOffset + (kMaxMonitorProcesses - 1) * kProcessStride + 4 <=
              kMonitorViewBytes);
static_assert(kFreeCountOffset + kMaxMonitorProcesses * kProcessStride + 4 > kMonitorViewBytes);

// Runs the monitor: multi-line display when `multi_line`, else one line rewritten in place.
void RunRaidMonitor(bool multi_line);

// RunRaidMonitor with testConfig.monitorMultiLine.
void RaidMonitor();
