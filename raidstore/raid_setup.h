// The operations of the RAID setup library over the key store of one engine home: read the
// device inventory and the RAID devices, create and remove RAID devices, assign and remove
// members, set level and link position. Errors are values; nothing is cached, so each call
// sees every change made before it, by this process or another. Safe from several threads
// and processes at once: every change is one locked read-modify-write of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"

namespace raidstore {

enum class AssignCheck {
  kForce,    // only what cannot be stored is refused
  kCareful,  // also refuse what a careful administrator would refuse
};

class RaidSetup {
 public:
  // Works on the store in `home`, which must exist.
  explicit RaidSetup(const std::string& home) : file_(home) {}
  // The engine home from the environment, created when missing.
  static RaidResult<RaidSetup> ForEngineHome();

  // Loads the store, making it with the default library when missing, and checks that every
  // device and RAID key in it can be used.
  RaidError Initialize() const;

  RaidResult<std::vector<DeviceConfig>> Devices() const;
  // kNoSuchIndex when `index` is past the last device.
  RaidResult<DeviceConfig> DeviceAt(uint16_t index) const;
  RaidResult<uint16_t> RaidCount() const;
  RaidResult<RaidConfig> Raid(uint16_t raid_no) const;

  // Takes the lowest free RAID number. kBadLevel, kInvalidArgument (link position above
  // 255), kTooManyRaids; kStoreCorrupt when a device or RAID key of the store cannot be used
  // or the engine would not start on a setting it holds (engine_settings.h).
  RaidResult<uint16_t> CreateRaid(uint16_t level, uint16_t link_position) const;
  RaidError RemoveRaid(uint16_t raid_no) const;

  // Appends `device` to the members. Always refused: kNoSuchRaid, kAlreadyMember, kRaidFull,
  // kStoreCorrupt (a device or RAID key of the store that cannot be used, or a setting the
  // engine would not start on).
  // With kCareful also kNoSuchDevice, kNotRaidCapable (not a tape drive or changer) and
  // kInOtherRaid. A forced device stays a member of any other RAID device it is in.
  RaidError AssignDevice(uint16_t raid_no, uint16_t device, AssignCheck check) const;
  RaidError RemoveDevice(uint16_t raid_no, uint16_t device) const;
  RaidError SetLevel(uint16_t raid_no, uint16_t level) const;
  RaidError SetLinkPosition(uint16_t raid_no, uint16_t link_position) const;

  const platform::KeyStoreFile& file() const { return file_; }

 private:
  RaidResult<platform::KeyStore> Read() const;
  // Runs `change` on the RAID device `raid_no` under the writers' lock and stores the result.
  RaidError ChangeRaid(
      uint16_t raid_no,
      const std::function<RaidError(const platform::KeyStore&, RaidConfig&)>& change) const;
  // Runs `change` on the whole store under the writers' lock, with the default library added
  // first when the inventory is missing.
  RaidError Change(const std::function<RaidError(platform::KeyStore&)>& change) const;

  platform::KeyStoreFile file_;
};

}  // namespace raidstore
