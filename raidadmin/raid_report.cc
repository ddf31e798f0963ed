// RAID configuration report over the key store of the engine home and the RAID setup library.
#include "raidadmin/raid_report.h"

#include <cstdio>
#include <cstring>

#include "platform/engine_home.h"
#include "platform/key_store_file.h"
#include "raidsetup/ostrane.h"

namespace {

// RAID numbers are 16-bit, so no key past this one can name a RAID device.
constexpr int kLastRaidNumber = 0xFFFF;

void PrintRaid(const OstraneRaidInfo& info) {
  std::printf("Raid%d:\n", info.RaidNo);
  std::printf("Devices:");
  // A count beyond the record's room is shown as the members the record can hold.
  int members = info.DeviceCount < OSTRANE_MAX_MEMBERS ? info.DeviceCount : OSTRANE_MAX_MEMBERS;
  for (int m = 0; m < members; ++m) std::printf("%d ", info.Devices[m]);
  std::printf("\nLevel:%d\n", info.Level);
  std::printf("StripeSize:%d\n", info.StripeSize);
  std::printf("Link Position:%d\n", info.LinkPosition);
  std::printf("Tape Size:%d\n", info.TapeSize);
  std::printf("\n\n");
}

}  // namespace

void DisplayRaidDevices() {
  // No engine home means no key store, hence no RAID device to report.
  auto home = platform::EngineHomePath();
  if (!home.ok()) return;
  const platform::KeyStoreFile store(*home);
  for (int i = 0; i <= kLastRaidNumber; ++i) {
    char path[sizeof kTapeEngineKey + 16];
    std::snprintf(path, sizeof path, "%s\\RAID%d", kTapeEngineKey, i);
    // The opened key holds no resource: it is closed when it goes out of scope.
    auto key = store.OpenKey(path, platform::KeyAccess::kFullAccess);
    if (!key.ok()) break;
    OstraneRaidInfo info;
    std::memset(&info, 0, sizeof info);
    uint16_t result = OstraneGetRaidInfo(static_cast<uint32_t>(i), &info);
    if (result != 0) {
      std::printf("problem with getting raid:%d device info:%d\n", i, result);
      continue;
    }
    PrintRaid(info);
  }
  std::fflush(stdout);
}
