// The monitor's waiting loop over objects 0 to 9, then the display loop over the first
// object that opened.
#include "monitor/raid_monitor.h"

#include <time.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "platform/console.h"
#include "platform/shared_memory.h"
#include "toolbase/run_config.h"

namespace {

constexpr int kEsc = 27;
constexpr int kObjects = 10;
constexpr uintptr_t kPreferredBase = 0x30000000;
constexpr uintptr_t kBaseStep = 0x100000;
constexpr int kMapAttempts = 101;
constexpr long kPassMillis = 50;

void Pause() {
  struct timespec t = {0, kPassMillis * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Object n when its daemon is active; prints why it is not otherwise.
std::optional<platform::SharedMemoryView> OpenDaemonObject(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "ZEP_RAID_DATA_%d", n);
  platform::Result<platform::UniqueFd> fd = platform::OpenSharedMemoryReadOnly(name);
  if (!fd.ok()) {
    std::printf("Object %s doesn't exist, Error %d\n", name, fd.error().sys_errno());
    return std::nullopt;
  }
  platform::Result<platform::SharedMemoryView> view = platform::MapSharedMemoryReadOnly(
      *fd, kMonitorViewBytes, kPreferredBase, kMapAttempts, kBaseStep);
  if (!view.ok()) return std::nullopt;
  if (view->Load32(kStateOffset) != 1) {
    std::printf("%s NOT Active\n", name);
    return std::nullopt;
  }
  return std::move(*view);
}

int32_t Field(const platform::SharedMemoryView& v, size_t offset) {
  return static_cast<int32_t>(v.Load32(offset));
}

// One pass of the display: a line per process, each with the pool values.
void ShowCounts(const platform::SharedMemoryView& v, bool multi_line) {
  for (uint32_t i = 0;; ++i) {
    uint32_t processes = v.Load32(kProcessCountOffset);
    if (processes > kMaxMonitorProcesses) processes = kMaxMonitorProcesses;
    if (i >= processes) break;
    std::printf("Process %d Free %d, FULL %d  ",
                multi_line ? static_cast<int>(i) : static_cast<int>(processes),
                Field(v, kFreeCountOffset + kProcessStride * i), Field(v, kFullCountOffset));
    std::printf("PL- %d  ", Field(v, kPendingOffset));
    for (int j = 0; j < 4; ++j) {
      std::printf("TD%d-%d  ", j, Field(v, kDriveValueOffset + kDriveStride * j));
    }
    std::fputs(multi_line ? "\n" : "\r", stdout);
  }
}

}  // namespace

void RunRaidMonitor(bool multi_line) {
  std::optional<platform::SharedMemoryView> view;
  // Waiting: a pass over all objects, then a pause so the loop neither burns a CPU nor floods
  // the console.
  for (;;) {
    std::printf("No RAID Daemon running..Waiting..");
    for (int n = 0; n < kObjects && !view; ++n) {
      view = OpenDaemonObject(n);
      if (view) std::printf("Daemon Active for %d\n", n);
    }
    if (view) break;
    if (platform::PollKey() == kEsc) {
      std::fflush(stdout);
      return;
    }
    std::fflush(stdout);
    Pause();
  }

  std::printf("Daemon RUNNING...\n");
  while (view->Load32(kStateOffset) == 1) {
    if (platform::PollKey() == kEsc) break;  // any other key is dropped
    ShowCounts(*view, multi_line);
    std::fflush(stdout);
    Pause();
    if (multi_line) std::printf("----------------------------------------------------\n");
  }
  if (view->Load32(kStateOffset) != 1) std::printf("\nDaemon terminated..\n");
  std::fflush(stdout);
}

void RaidMonitor() { RunRaidMonitor(testConfig.monitorMultiLine); }
