// The RAID setup operations: each reads the store or changes it in one locked update.
#include "raidstore/raid_setup.h"

#include <algorithm>

#include "platform/engine_home.h"
#include "raidstore/engine_settings.h"

namespace raidstore {
namespace {

using platform::KeyStore;
using platform::Status;

// Turns each RAID setup call into a fresh load of the key store or into one update of it, and
// hands failures back as RaidError values. Changes go through Change, which runs a callback inside
// the store file's Update; ChangeRaid builds on it for calls that edit one existing RaidConfig.
// Level and link position need no store and are checked before the update begins. Checks that
// depend on the store run inside it, so they judge the same contents that are then written.
RaidError Refuse(RaidErrc code, std::string message) { return {code, std::move(message)}; }

// Must pass before a level is narrowed to uint8_t: unchecked, 261 would be stored as 5, a level
// that looks valid.
RaidError CheckLevel(uint16_t level) {
  if (IsSupportedLevel(level)) return {};
  return Refuse(RaidErrc::kBadLevel, "RAID level " + std::to_string(level) +
                                         " is not one the engine runs (0, 1, 5 or 6)");
}

// Callers narrow the position to uint8_t after this check; without it 256 would be stored as 0.
RaidError CheckLinkPosition(uint16_t link_position) {
  if (link_position <= 0xFF) return {};
  return Refuse(RaidErrc::kInvalidArgument,
                "link position " + std::to_string(link_position) + " is above 255");
}

// Every device and RAID key of `store` can be used, and the engine would start on its
// settings: a store that cannot is not changed further (its own error, kStoreCorrupt, names
// the key and value), so no RAID device is made that no engine runs.
RaidError CheckStore(const KeyStore& store) {
  auto devices = ReadDevices(store);
  if (!devices.ok()) return devices.error();
  // The first RAID key that cannot be read ends the check, so one error is reported even when
  // several keys are bad.
  for (uint16_t n : RaidNumbers(store)) {
    auto raid = ReadRaid(store, n);
    if (!raid.ok()) return raid.error();
  }
  return CheckSettings(store);
}

bool Contains(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

RaidResult<RaidSetup> RaidSetup::ForEngineHome() {
  auto home = platform::EnsureEngineHome();
  if (!home.ok()) return FromStoreStatus(home.error());
  return RaidSetup(*home);
}

RaidResult<KeyStore> RaidSetup::Read() const { return LoadStoreWithDefaults(file_); }

RaidError RaidSetup::Initialize() const {
  auto store = Read();
  if (!store.ok()) return store.error();
  return CheckStore(*store);
}

RaidResult<std::vector<DeviceConfig>> RaidSetup::Devices() const {
  auto store = Read();
  if (!store.ok()) return store.error();
  return ReadDevices(*store);
}

RaidResult<DeviceConfig> RaidSetup::DeviceAt(uint16_t index) const {
  auto devices = Devices();
  if (!devices.ok()) return devices.error();
  // The index is a place in the list, not a device_no: with 3 devices, 0 to 2 pass and 3 is
  // refused.
  if (index >= devices->size()) {
    return Refuse(RaidErrc::kNoSuchIndex, "device index " + std::to_string(index) +
                                              " is past the last device (" +
                                              std::to_string(devices->size()) + " devices)");
  }
  return std::move((*devices)[index]);
}

RaidResult<uint16_t> RaidSetup::RaidCount() const {
  auto store = Read();
  if (!store.ok()) return store.error();
  // Counts the numbers without running ReadRaid, so the count does not tell whether each RAID
  // device can be read; CheckStore does that.
  return static_cast<uint16_t>(RaidNumbers(*store).size());
}

RaidResult<RaidConfig> RaidSetup::Raid(uint16_t raid_no) const {
  auto store = Read();
  if (!store.ok()) return store.error();
  return ReadRaid(*store, raid_no);
}

RaidError RaidSetup::Change(const std::function<RaidError(KeyStore&)>& change) const {
  // Kept outside the lambda because Update passes on only a Status, while callers need the
  // RaidErrc and message that `change` gave.
  RaidError refusal;
  Status s = file_.Update([&](KeyStore& store) {
    // Runs before `change`, so the callback finds an inventory even in a new store. If it fails,
    // `refusal` is still empty and the status itself is reported at the end.
    if (Status d = AddDefaultLibraryIfMissing(store); !d.ok()) return d;
    refusal = change(store);
    // Any status stops the write; its text is not used, the refusal is returned instead.
    return refusal.ok() ? Status() : Status(platform::ErrorCode::kInvalidArgument, "refused");
  });
  // The refusal has to be looked at first, since the status then holds only the placeholder text.
  // With no refusal, the status tells how the update itself went.
  if (!refusal.ok()) return refusal;
  return FromStoreStatus(s);
}

// Reads the RAID device, lets `change` edit that copy, and writes it back only when `change`
// returns no error. The store is passed as const, so a callback can check other keys but can alter
// only its own RaidConfig.
RaidError RaidSetup::ChangeRaid(
    uint16_t raid_no, const std::function<RaidError(const KeyStore&, RaidConfig&)>& change) const {
  return Change([&](KeyStore& store) -> RaidError {
    auto raid = ReadRaid(store, raid_no);
    if (!raid.ok()) return raid.error();
    if (RaidError e = change(store, *raid); !e.ok()) return e;
    return FromStoreStatus(WriteRaid(store, *raid));
  });
}

RaidResult<uint16_t> RaidSetup::CreateRaid(uint16_t level, uint16_t link_position) const {
  if (RaidError e = CheckLevel(level); !e.ok()) return e;
  if (RaidError e = CheckLinkPosition(link_position); !e.ok()) return e;
  uint16_t created = 0;
  RaidError e = Change([&](KeyStore& store) -> RaidError {
    if (RaidError bad = CheckStore(store); !bad.ok()) return bad;
    std::vector<uint16_t> taken = RaidNumbers(store);
    // Counts up to the first gap: with 0, 1 and 3 taken, n stops at 2. If it reaches
    // kMaxRaidDevices, no number is free.
    uint16_t n = 0;
    while (n < kMaxRaidDevices && Contains(taken, n)) ++n;
    if (n == kMaxRaidDevices) {
      return Refuse(RaidErrc::kTooManyRaids, "every RAID number from 0 to " +
                                                 std::to_string(kMaxRaidDevices - 1) + " is taken");
    }
    RaidConfig raid;
    raid.raid_no = n;
    raid.level = static_cast<uint8_t>(level);
    raid.link_position = static_cast<uint8_t>(link_position);
    // Set before the write is known to succeed, which does no harm: it is returned only when
    // Change reports no error.
    created = n;
    return FromStoreStatus(WriteRaid(store, raid));
  });
  if (!e.ok()) return e;
  return created;
}

// Uses Change rather than ChangeRaid, so the key is deleted without being read first, and a RAID
// device whose settings ReadRaid refuses can still be removed.
RaidError RaidSetup::RemoveRaid(uint16_t raid_no) const {
  return Change([&](KeyStore& store) -> RaidError {
    if (!store.DeleteKey(RaidKeyPath(raid_no))) {
      return Refuse(RaidErrc::kNoSuchRaid, "no RAID device " + std::to_string(raid_no));
    }
    return {};
  });
}

RaidError RaidSetup::AssignDevice(uint16_t raid_no, uint16_t device, AssignCheck check) const {
  return ChangeRaid(raid_no, [&](const KeyStore& store, RaidConfig& raid) -> RaidError {
    if (RaidError bad = CheckStore(store); !bad.ok()) return bad;
    const std::string which =
        "device " + std::to_string(device) + " to RAID device " + std::to_string(raid_no);
    // Tested before the size, so a device already in a full RAID device gets kAlreadyMember, not
    // kRaidFull.
    if (Contains(raid.members, device)) {
      return Refuse(RaidErrc::kAlreadyMember, "assign " + which + ": it is a member already");
    }
    if (raid.members.size() >= kMaxMembers) {
      return Refuse(RaidErrc::kRaidFull, "assign " + which + ": it has " +
                                             std::to_string(kMaxMembers) + " members already");
    }
    if (check == AssignCheck::kCareful) {
      auto devices = ReadDevices(store);
      if (!devices.ok()) return devices.error();
      // Looks for the device number, unlike DeviceAt, which takes a place in the list.
      auto found = std::find_if(devices->begin(), devices->end(),
                                [&](const DeviceConfig& d) { return d.device_no == device; });
      if (found == devices->end()) {
        return Refuse(RaidErrc::kNoSuchDevice, "assign " + which + ": no such device");
      }
      if (found->device_type != kDeviceTypeTape && found->device_type != kDeviceTypeChanger) {
        return Refuse(RaidErrc::kNotRaidCapable, "assign " + which + ": device type " +
                                                     std::to_string(found->device_type) +
                                                     " is neither a tape drive nor a changer");
      }
      for (uint16_t other : RaidNumbers(store)) {
        // Membership in this RAID device was ruled out above; only the others are left to search.
        if (other == raid_no) continue;
        auto other_raid = ReadRaid(store, other);
        if (!other_raid.ok()) return other_raid.error();
        if (Contains(other_raid->members, device)) {
          return Refuse(RaidErrc::kInOtherRaid, "assign " + which +
                                                    ": it is a member of RAID "
                                                    "device " +
                                                    std::to_string(other));
        }
      }
    }
    // Changes only the copy in memory; ChangeRaid writes it to the store after this callback
    // returns without error.
    raid.members.push_back(device);
    return {};
  });
}

// Reads only the RAID device named; CheckStore is not run here, unlike in AssignDevice.
RaidError RaidSetup::RemoveDevice(uint16_t raid_no, uint16_t device) const {
  return ChangeRaid(raid_no, [&](const KeyStore&, RaidConfig& raid) -> RaidError {
    auto it = std::find(raid.members.begin(), raid.members.end(), device);
    if (it == raid.members.end()) {
      return Refuse(RaidErrc::kNotMember, "remove device " + std::to_string(device) +
                                              " from RAID device " + std::to_string(raid_no) +
                                              ": it is no member");
    }
    // Later members move up one place: taking 4 out of {2, 4, 7} leaves {2, 7}.
    raid.members.erase(it);
    return {};
  });
}

RaidError RaidSetup::SetLevel(uint16_t raid_no, uint16_t level) const {
  // Comes before the store is opened, so a bad level gives kBadLevel even when `raid_no` does not
  // exist.
  if (RaidError e = CheckLevel(level); !e.ok()) return e;
  return ChangeRaid(raid_no, [&](const KeyStore&, RaidConfig& raid) -> RaidError {
    raid.level = static_cast<uint8_t>(level);
    return {};
  });
}

RaidError RaidSetup::SetLinkPosition(uint16_t raid_no, uint16_t link_position) const {
  if (RaidError e = CheckLinkPosition(link_position); !e.ok()) return e;
  return ChangeRaid(raid_no, [&](const KeyStore&, RaidConfig& raid) -> RaidError {
    raid.link_position = static_cast<uint8_t>(link_position);
    return {};
  });
}

}  // namespace raidstore
