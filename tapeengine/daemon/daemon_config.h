// The daemon's engine configuration: the library (devices, RAID devices) from the key store of
// its home, the engine settings from the key store's Settings key, then the command line's
// settings over both. Free functions; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tapeengine/core/engine_config.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

// Key of the engine settings, below the engine's key of the key store. Values:
//   CartridgeCapacityMiB (dword)  log bytes per cartridge, in MiB
//   CartridgesPerMagazine (dword)
//   Compression (dword)           compression of every RAID device at start, 0 or 1
//   DriveMBps (dword)             the rate each drive streams at, in MB/s (0: the disk's)
//   EmptyMagazines (sz)           drive numbers whose magazine is empty, "1,3"
//   FailedDrives (sz)             drive numbers that fail from the start
//   CorruptBlocks (sz)            raid:session:stream:block entries joined by ','
// Below each RAID device's key (RAID<n>), the value Compression (dword 0 or 1) keeps the switch
// last set through the tape service; it wins over the Settings default, the command line's
// --compression over both. The configuration's keepCompression writes it.
std::string SettingsKeyPath();

// Settings given on the command line; each set one wins over the key store's.
struct SettingOverrides {
  std::optional<uint64_t> capacityMiB;
  std::optional<uint32_t> cartridgesPerMagazine;
  std::optional<bool> compression;
  std::optional<uint32_t> driveMBps;
  std::optional<std::string> emptyMagazines;  // same text forms as the key store values
  std::optional<std::string> failedDrives;
  std::optional<std::string> corruptBlocks;
  // The daemon's, not the engine's: the group whose members may connect as clients. Given on
  // the command line only (the system service's unit gives it).
  std::optional<std::string> clientGroup;
};

// Parses "--name=value" or "--name value" settings; false with *error set for a bad one.
bool ParseSetting(const std::string& name, const std::string& value, SettingOverrides* out,
                  std::string* error);

// The whole configuration of the engine in `home` (which exists); a missing key store gets
// the default library first.
Status LoadEngineConfig(const std::string& home, const SettingOverrides& overrides,
                        EngineConfig* out);

// Text forms of the list values.
bool ParseNumberList(const std::string& text, std::vector<uint16_t>* out);
bool ParseCorruptBlocks(const std::string& text, std::vector<CorruptBlockFault>* out);

}  // namespace tapeengine
