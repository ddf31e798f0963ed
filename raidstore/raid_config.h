// The tape library's configuration as the key store holds it: the device inventory and the
// RAID devices. The tape engine reads it at start with LoadLibraryConfig; libostrane changes
// it (raid_setup.h). Free functions over values; no state is kept between calls.
//
// Keys, under SOFTWARE\Halvering\PendrakeIT\CurrentVersion\TapeEngine (kEngineKey):
//   Devices\Device<DeviceNo>  Board, Bus, ScsiID, LUN, DeviceType (dword), Inquiry (sz)
//   RAID<n>                   Level, LinkPosition, StripeSize, TapeSize (dword, 0-255),
//                             Members (sz: device numbers joined by ',', "" for none)
// The key RAID<n> exists exactly while RAID device n exists. Values not named here are
// left alone by every change, so the engine may keep settings of its own in these keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_store.h"
#include "platform/key_store_file.h"
#include "platform/posix_error.h"

namespace raidstore {

inline constexpr std::string_view kEngineKey =
    "SOFTWARE\\Halvering\\PendrakeIT\\CurrentVersion\\TapeEngine";

inline constexpr uint16_t kDeviceTypeTape = 5;
inline constexpr uint16_t kDeviceTypeChanger = 17;
inline constexpr size_t kMaxMembers = 32;  // room of the interface's RAID record
// RAID numbers run from 0 to kMaxRaidDevices - 1.
inline constexpr uint16_t kMaxRaidDevices = 64;
// Levels the engine runs: 0 stripes blocks across the members, 1 mirrors them, 5 and 6 keep
// one or two parity units per stripe row.
inline constexpr bool IsSupportedLevel(uint32_t level) {
  return level == 0 || level == 1 || level == 5 || level == 6;
}
// Values a new RAID device gets: stripes of one 64 KiB block per member, and tape size 0,
// meaning each cartridge's own capacity counts.
inline constexpr uint8_t kDefaultStripeSize = 1;
inline constexpr uint8_t kDefaultTapeSize = 0;

struct DeviceConfig {
  uint16_t device_no = 0;
  uint16_t board = 0;
  uint16_t bus = 0;
  uint16_t scsi_id = 0;
  uint16_t lun = 0;
  uint16_t device_type = 0;  // 2 disk, 5 tape, 17 changer, 258 CD-ROM
  std::string inquiry;       // vendor, product and revision, as a SCSI inquiry shows them
  bool operator==(const DeviceConfig&) const = default;
};

struct RaidConfig {
  uint16_t raid_no = 0;
  uint8_t level = 0;
  uint8_t link_position = 0;
  uint8_t stripe_size = kDefaultStripeSize;
  uint8_t tape_size = kDefaultTapeSize;
  std::vector<uint16_t> members;  // device numbers, in the order they were assigned
  bool operator==(const RaidConfig&) const = default;
};

struct LibraryConfig {
  std::vector<DeviceConfig> devices;  // ascending device number
  std::vector<RaidConfig> raids;      // ascending RAID number
};

// What stops reading or changing the configuration. The C interface turns each kind into
// its own 16-bit code.
enum class RaidErrc {
  kOk,
  kStore,            // the store cannot be read or replaced
  kStoreCorrupt,     // the store's text or one of the values named above cannot be used
  kAccess,           // the caller may not write the store
  kInvalidArgument,  // a value out of range
  kNoSuchIndex,      // a device index past the last device
  kNoSuchDevice,     // a device number that names no device
  kNoSuchRaid,       // a RAID number that names no RAID device
  kNotRaidCapable,   // the device is neither a tape drive nor a changer
  kInOtherRaid,      // the device is a member of another RAID device
  kAlreadyMember,    // the device is a member of this RAID device already
  kRaidFull,         // the RAID device has kMaxMembers members
  kNotMember,        // the device is no member of this RAID device
  kTooManyRaids,     // every RAID number is taken
  kBadLevel,         // a level the engine does not run
};

struct RaidError {
  RaidErrc code = RaidErrc::kOk;
  std::string message;  // what failed, with the number involved
  bool ok() const { return code == RaidErrc::kOk; }
};

template <typename T>
using RaidResult = platform::Result<T, RaidError>;

// Maps a key store error: permission to kAccess, unparsable text to kStoreCorrupt, the rest
// to kStore.
RaidError FromStoreStatus(const platform::Status& status);

std::string RaidKeyPath(uint16_t raid_no);      // kEngineKey\RAID<n>
std::string DevicesKeyPath();                   // kEngineKey\Devices
std::string DeviceKeyPath(uint16_t device_no);  // kEngineKey\Devices\Device<n>

// One changer and four tape drives on board 0, bus 0 (SCSI ids 0-4, device numbers 0-4), and
// RAID device 0 of level 0 with drives 1 and 2.
LibraryConfig DefaultLibrary();

// The device inventory, ascending device number. kStoreCorrupt names the bad key and value.
RaidResult<std::vector<DeviceConfig>> ReadDevices(const platform::KeyStore& store);
// RAID device `raid_no`; kNoSuchRaid when its key does not exist.
RaidResult<RaidConfig> ReadRaid(const platform::KeyStore& store, uint16_t raid_no);
// Numbers of the RAID devices whose keys exist, ascending.
std::vector<uint16_t> RaidNumbers(const platform::KeyStore& store);

// Create or replace the values named above; other values of the keys stay.
platform::Status WriteDevice(platform::KeyStore& store, const DeviceConfig& device);
platform::Status WriteRaid(platform::KeyStore& store, const RaidConfig& raid);

// Adds the default library when the store has no device inventory: its devices, and RAID
// device 0 when no RAID device exists. Leaves a store with an inventory as it is.
platform::Status AddDefaultLibraryIfMissing(platform::KeyStore& store);

// The store of `home` with its device inventory, made first (with the default library, under
// the writers' lock) when the store file or its inventory is missing. A store that has its
// inventory is only read, without the lock.
RaidResult<platform::KeyStore> LoadStoreWithDefaults(const platform::KeyStoreFile& file);

// The whole configuration of the engine home `home` (a directory that exists), made with
// the default library first when it is missing. Fails on any key it cannot use.
RaidResult<LibraryConfig> LoadLibraryConfig(const std::string& home);

}  // namespace raidstore
