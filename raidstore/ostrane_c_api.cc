// The C interface of libostrane.so: a thin layer over RaidSetup that takes the low 16 bits
// of every number, turns errors into the interface's 16-bit codes and fills the caller's
// records. The store is found from the environment on every call, so no state lives here.
// Failures of the store itself are also told on standard error, with their cause and errno.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "raidsetup/ostrane.h"
#include "raidstore/raid_setup.h"

namespace {

using raidstore::RaidErrc;
using raidstore::RaidError;
using raidstore::RaidSetup;

// Bits above the low 16 are dropped without an error: 0x10001 names number 1.
uint16_t Low16(uint32_t n) { return static_cast<uint16_t>(n & 0xFFFF); }

uint16_t Code(const RaidError& e) {
  switch (e.code) {
    case RaidErrc::kOk:
      return OSTRANE_OK;
    case RaidErrc::kStore:
      return OSTRANE_E_STORE;
    case RaidErrc::kStoreCorrupt:
      return OSTRANE_E_STORE_CORRUPT;
    case RaidErrc::kAccess:
      return OSTRANE_E_ACCESS;
    case RaidErrc::kInvalidArgument:
      return OSTRANE_E_INVALID_ARGUMENT;
    case RaidErrc::kNoSuchIndex:
      return OSTRANE_E_NO_SUCH_INDEX;
    case RaidErrc::kNoSuchDevice:
      return OSTRANE_E_NO_SUCH_DEVICE;
    case RaidErrc::kNoSuchRaid:
      return OSTRANE_E_NO_SUCH_RAID;
    case RaidErrc::kNotRaidCapable:
      return OSTRANE_E_NOT_RAID_CAPABLE;
    case RaidErrc::kInOtherRaid:
      return OSTRANE_E_IN_OTHER_RAID;
    case RaidErrc::kAlreadyMember:
      return OSTRANE_E_ALREADY_MEMBER;
    case RaidErrc::kRaidFull:
      return OSTRANE_E_RAID_FULL;
    case RaidErrc::kNotMember:
      return OSTRANE_E_NOT_MEMBER;
    case RaidErrc::kTooManyRaids:
      return OSTRANE_E_TOO_MANY_RAIDS;
    case RaidErrc::kBadLevel:
      return OSTRANE_E_BAD_LEVEL;
  }
  // A value outside the enumerators is answered as a store failure, so that an unknown error
  // cannot pass for success.
  return OSTRANE_E_STORE;
}

// The tools print only the code; a person needs the cause of a store failure too (which
// file, which line, which errno). Refusals are the caller's to report.
uint16_t Report(const char* operation, const RaidError& e) {
  uint16_t code = Code(e);
  if (e.code == RaidErrc::kStore || e.code == RaidErrc::kStoreCorrupt ||
      e.code == RaidErrc::kAccess) {
    // The code is shown in decimal and hex, as in "260 (0x0104)" for a corrupt store.
    std::fprintf(stderr, "libostrane: %s failed with %u (0x%04x): %s\n", operation, code, code,
                 e.message.c_str());
  }
  return code;
}

// Report prints nothing for kInvalidArgument, so a null pointer shows only in the returned code,
// 0x0103.
uint16_t InvalidPointer(const char* operation) {
  return Report(operation, {RaidErrc::kInvalidArgument, "null pointer"});
}

// Runs `body` with the RaidSetup of the engine home, or reports why there is none.
template <typename F>
uint16_t WithSetup(const char* operation, F body) {
  // The setup is looked up anew for each operation, so a changed TAPEENGINE_HOME takes effect at
  // the next call. When the lookup fails, the body does not run and the caller's output stays
  // untouched.
  auto setup = RaidSetup::ForEngineHome();
  if (!setup.ok()) return Report(operation, setup.error());
  return Report(operation, body(*setup));
}

}  // namespace

extern "C" {

uint16_t OstraneInitialize(void) {
  return WithSetup("OstraneInitialize", [](const RaidSetup& s) { return s.Initialize(); });
}

uint16_t OstraneGetDeviceCount(uint16_t* count) {
  // The pointer is checked before the store is looked up, so null is answered with 0x0103 even
  // when the store cannot be used.
  if (count == nullptr) return InvalidPointer("OstraneGetDeviceCount");
  return WithSetup("OstraneGetDeviceCount", [&](const RaidSetup& s) -> RaidError {
    // The count is the size of the device list, so a store whose devices cannot be read gives an
    // error instead of a number.
    auto devices = s.Devices();
    if (!devices.ok()) return devices.error();
    *count = static_cast<uint16_t>(devices->size());
    return {};
  });
}

uint16_t OstraneGetDeviceInfo(uint32_t index, OstraneDeviceInfo* info) {
  if (info == nullptr) return InvalidPointer("OstraneGetDeviceInfo");
  return WithSetup("OstraneGetDeviceInfo", [&](const RaidSetup& s) -> RaidError {
    // The index is a position in the device list, not a device number: with devices 0 to 4 and 9,
    // index 5 gives device 9.
    auto device = s.DeviceAt(Low16(index));
    if (!device.ok()) return device.error();
    // The record is built locally and copied out at the end, so a failed call leaves the caller's
    // bytes as they were. Clearing it first zeroes the reserved bytes and the unused tail of the
    // inquiry text.
    OstraneDeviceInfo record;
    std::memset(&record, 0, sizeof record);
    record.DeviceNo = device->device_no;
    record.Board = device->board;
    record.Bus = device->bus;
    record.ScsiID = device->scsi_id;
    record.LUN = device->lun;
    record.DeviceType = device->device_type;
    // At most 93 characters are copied into the 94-byte field. The last byte stays zero from the
    // memset and ends the text, so a 200-character inquiry is cut to its first 93.
    size_t n = std::min(device->inquiry.size(), sizeof record.InquiryData - 1);
    std::memcpy(record.InquiryData, device->inquiry.data(), n);
    // Exactly the 108 bytes of the record: morvane passes more, pellicor exactly these.
    std::memcpy(info, &record, sizeof record);
    return {};
  });
}

uint16_t OstraneGetRaidCount(uint16_t* count) {
  if (count == nullptr) return InvalidPointer("OstraneGetRaidCount");
  return WithSetup("OstraneGetRaidCount", [&](const RaidSetup& s) -> RaidError {
    // The caller's count is written only after this succeeds.
    auto n = s.RaidCount();
    if (!n.ok()) return n.error();
    *count = *n;
    return {};
  });
}

uint16_t OstraneGetRaidInfo(uint32_t raid, OstraneRaidInfo* info) {
  if (info == nullptr) return InvalidPointer("OstraneGetRaidInfo");
  return WithSetup("OstraneGetRaidInfo", [&](const RaidSetup& s) -> RaidError {
    auto config = s.Raid(Low16(raid));
    if (!config.ok()) return config.error();
    OstraneRaidInfo record;
    // Clearing makes the Devices slots past the last member read 0, whatever the caller's buffer
    // held.
    std::memset(&record, 0, sizeof record);
    record.RaidNo = config->raid_no;
    record.DeviceCount = static_cast<uint16_t>(config->members.size());
    // DeviceCount above is the full member count, while this loop stops at the 32 slots of the
    // record. A caller walking Devices must therefore bound its index by 32 as well.
    for (size_t i = 0; i < config->members.size() && i < OSTRANE_MAX_MEMBERS; ++i) {
      record.Devices[i] = config->members[i];
    }
    record.StripeSize = config->stripe_size;
    record.Level = config->level;
    record.LinkPosition = config->link_position;
    record.TapeSize = config->tape_size;
    // The whole 160 bytes are overwritten, so the caller need not clear them.
    std::memcpy(info, &record, sizeof record);
    return {};
  });
}

uint16_t OstraneAssignDevice(uint32_t raid, uint32_t device, uint32_t check) {
  // Only the low 16 bits decide: 0x10000 forces the assignment, and a nonzero low half such as 1
  // or 2 asks for the careful one.
  auto mode = Low16(check) != 0 ? raidstore::AssignCheck::kCareful : raidstore::AssignCheck::kForce;
  return WithSetup("OstraneAssignDevice", [&](const RaidSetup& s) {
    return s.AssignDevice(Low16(raid), Low16(device), mode);
  });
}

uint16_t OstraneRemoveDevice(uint32_t raid, uint32_t device) {
  return WithSetup("OstraneRemoveDevice",
                   [&](const RaidSetup& s) { return s.RemoveDevice(Low16(raid), Low16(device)); });
}

uint16_t OstraneCreateRaid(uint32_t level, uint32_t linkPosition, uint16_t* raid) {
  if (raid == nullptr) return InvalidPointer("OstraneCreateRaid");
  return WithSetup("OstraneCreateRaid", [&](const RaidSetup& s) -> RaidError {
    // Level and link position are passed on as 16-bit numbers although the record holds them in
    // one byte. A level of 256 thus arrives as 256 and is refused, where a cut to 8 bits would
    // turn it into level 0.
    auto created = s.CreateRaid(Low16(level), Low16(linkPosition));
    if (!created.ok()) return created.error();
    *raid = *created;
    return {};
  });
}

uint16_t OstraneRemoveRaid(uint32_t raid) {
  return WithSetup("OstraneRemoveRaid",
                   [&](const RaidSetup& s) { return s.RemoveRaid(Low16(raid)); });
}

uint16_t OstraneSetRaidLevel(uint32_t raid, uint32_t level) {
  // As in OstraneCreateRaid, the level stays 16 bits wide so that RaidSetup can refuse values
  // above 255.
  return WithSetup("OstraneSetRaidLevel",
                   [&](const RaidSetup& s) { return s.SetLevel(Low16(raid), Low16(level)); });
}

uint16_t OstraneSetLinkPosition(uint32_t raid, uint32_t linkPosition) {
  return WithSetup("OstraneSetLinkPosition", [&](const RaidSetup& s) {
    return s.SetLinkPosition(Low16(raid), Low16(linkPosition));
  });
}

}  // extern "C"
