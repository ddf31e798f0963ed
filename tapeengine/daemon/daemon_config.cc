// Key store and command line into an EngineConfig.
#include "tapeengine/daemon/daemon_config.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"

namespace tapeengine {
namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// The fastest drive rate a setting may ask for, in MB/s.
constexpr uint64_t kMostDriveMBps = 100000;

// The value under a RAID device's key that keeps its compression switch (dword 0 or 1).
constexpr char kCompression[] = "Compression";

Status Bad(const std::string& what, const std::string& value) {
  return Error(OXL_E_INVALID_ARGUMENT, "setting " + what + " \"" + value + "\" cannot be used");
}

Status WrongType(const std::string& what, const char* type) {
  return Error(OXL_E_INVALID_ARGUMENT,
               "setting " + what + " of the key store is not a " + std::string(type) + " value");
}

// The values of the Settings key and the command-line setting each stands for.
struct StoredSetting {
  const char* valueName;
  const char* option;
  bool dword;  // else sz
  bool onOff;  // a dword 0 or 1 for the option's off or on
};
constexpr StoredSetting kStoredSettings[] = {
    {"CartridgeCapacityMiB", "capacity-mib", true, false},
    {"CartridgesPerMagazine", "cartridges", true, false},
    {"Compression", "compression", true, true},
    {"DriveMBps", "drive-mbps", true, false},
    {"EmptyMagazines", "empty-magazines", false, false},
    {"FailedDrives", "fail-drives", false, false},
    {"CorruptBlocks", "corrupt-blocks", false, false},
};

}  // namespace

std::string SettingsKeyPath() { return std::string(raidstore::kEngineKey) + "\\Settings"; }

bool ParseNumberList(const std::string& text, std::vector<uint16_t>* out) {
  out->clear();
  for (const std::string& p : Split(text, ',')) {
    uint64_t v;
    if (!ParseUnsigned(p, 0xFFFF, &v)) return false;
    out->push_back(static_cast<uint16_t>(v));
  }
  return true;
}

bool ParseCorruptBlocks(const std::string& text, std::vector<CorruptBlockFault>* out) {
  out->clear();
  for (const std::string& entry : Split(text, ',')) {
    std::vector<std::string> f = Split(entry, ':');
    uint64_t v[4];
    if (f.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (!ParseUnsigned(f[static_cast<size_t>(i)], i == 3 ? 0xFFFFFFFFu : 0xFFFFu, &v[i])) {
        return false;
      }
    }
    out->push_back({static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]),
                    static_cast<uint16_t>(v[2]), static_cast<uint32_t>(v[3])});
  }
  return true;
}

bool ParseSetting(const std::string& name, const std::string& value, SettingOverrides* out,
                  std::string* error) {
  uint64_t v = 0;
  std::vector<uint16_t> list;
  std::vector<CorruptBlockFault> faults;
  bool ok = true;
  std::string takes;  // what the setting takes, for the error
  if (name == "capacity-mib") {
    ok = ParseUnsigned(value, 1u << 30, &v) && v > 0;
    takes = "a number of MiB from 1 to " + std::to_string(1u << 30);
    if (ok) out->capacityMiB = v;
  } else if (name == "cartridges") {
    ok = ParseUnsigned(value, 1000, &v) && v > 0;
    takes = "a number from 1 to 1000";
    if (ok) out->cartridgesPerMagazine = static_cast<uint32_t>(v);
  } else if (name == "compression") {
    ok = value == "on" || value == "off";
    takes = "on or off";
    if (ok) out->compression = value == "on";
  } else if (name == "drive-mbps") {
    ok = ParseUnsigned(value, kMostDriveMBps, &v);
    takes = "a number of MB/s from 0 to " + std::to_string(kMostDriveMBps);
    if (ok) out->driveMBps = static_cast<uint32_t>(v);
  } else if (name == "empty-magazines") {
    ok = ParseNumberList(value, &list);
    takes = "drive numbers joined by ','";
    if (ok) out->emptyMagazines = value;
  } else if (name == "fail-drives") {
    ok = ParseNumberList(value, &list);
    takes = "drive numbers joined by ','";
    if (ok) out->failedDrives = value;
  } else if (name == "corrupt-blocks") {
    ok = ParseCorruptBlocks(value, &faults);
    takes = "R:S:T:B entries of numbers joined by ','";
    if (ok) out->corruptBlocks = value;
  } else if (name == "client-group") {
    // A group name as the group database has them: no separators, no spaces.
    ok =
        !value.empty() && value.size() <= 32 && value.find_first_of(": ,\t\n") == std::string::npos;
    takes = "the name of a group";
    if (ok) out->clientGroup = value;
  } else {
    *error = "unknown setting --" + name;
    return false;
  }
  if (!ok) *error = "setting --" + name + " cannot take \"" + value + "\": it takes " + takes;
  return ok;
}

Status LoadEngineConfig(const std::string& home, const SettingOverrides& o, EngineConfig* out) {
  auto library = raidstore::LoadLibraryConfig(home);
  if (!library.ok()) {
    return Error(OXL_E_IO, "read the library of " + home + ": " + library.error().message);
  }
  EngineConfig c;
  c.home = home;
  for (const raidstore::DeviceConfig& d : library->devices) {
    DeviceConfig e;
    e.number = d.device_no;
    e.board = d.board;
    e.bus = static_cast<uint8_t>(d.bus);
    e.scsiId = static_cast<uint8_t>(d.scsi_id);
    e.lun = static_cast<uint8_t>(d.lun);
    e.deviceClass = d.device_type;
    e.inquiry = d.inquiry;
    c.devices.push_back(std::move(e));
  }
  for (const raidstore::RaidConfig& r : library->raids) {
    RaidConfig e;
    e.number = r.raid_no;
    e.level = r.level;
    // The store counts the stripe in 64 KiB blocks, the engine in KiB.
    e.stripeSize = static_cast<uint16_t>(std::clamp(r.stripe_size * 64, 64, 192));
    e.members = r.members;
    c.raids.push_back(std::move(e));
  }

  // Settings of the key store, then of the command line.
  SettingOverrides s;
  platform::KeyStoreFile file(home);
  auto store = file.Load();
  if (store.ok()) {
    const std::string key = SettingsKeyPath();
    // Each value of the key store passes the check of its command-line setting; a value of
    // the wrong type or out of range stops the start with its name, as a bad option would.
    // A setting the command line gives is not read here: its option wins whatever is stored.
    const std::map<std::string, bool> given = {{"capacity-mib", o.capacityMiB.has_value()},
                                               {"cartridges", o.cartridgesPerMagazine.has_value()},
                                               {"compression", o.compression.has_value()},
                                               {"drive-mbps", o.driveMBps.has_value()},
                                               {"empty-magazines", o.emptyMagazines.has_value()},
                                               {"fail-drives", o.failedDrives.has_value()},
                                               {"corrupt-blocks", o.corruptBlocks.has_value()}};
    for (const StoredSetting& setting : kStoredSettings) {
      const platform::KeyValue* v = store->GetValue(key, setting.valueName);
      if (v == nullptr || given.at(setting.option)) continue;
      std::string text;
      if (setting.dword) {
        const uint32_t* n = std::get_if<uint32_t>(v);
        if (n == nullptr) return WrongType(setting.valueName, "dword");
        text = setting.onOff ? (*n == 0   ? "off"
                                : *n == 1 ? "on"
                                          : std::to_string(*n))
                             : std::to_string(*n);
      } else {
        const std::string* sz = std::get_if<std::string>(v);
        if (sz == nullptr) return WrongType(setting.valueName, "sz");
        text = *sz;
        if (text.empty()) continue;  // an empty list names no drive
      }
      std::string error;
      if (!ParseSetting(setting.option, text, &s, &error)) return Bad(setting.valueName, text);
    }
    // Each RAID device's switch as last set, unless the command line sets every device's.
    for (const RaidConfig& r : c.raids) {
      const platform::KeyValue* v = store->GetValue(raidstore::RaidKeyPath(r.number), kCompression);
      if (!o.compression && v != nullptr && std::holds_alternative<uint32_t>(*v)) {
        c.keptCompression[r.number] = std::get<uint32_t>(*v) != 0;
      }
    }
  }
  if (o.capacityMiB) s.capacityMiB = o.capacityMiB;
  if (o.cartridgesPerMagazine) s.cartridgesPerMagazine = o.cartridgesPerMagazine;
  if (o.compression) s.compression = o.compression;
  if (o.driveMBps) s.driveMBps = o.driveMBps;
  if (o.emptyMagazines) s.emptyMagazines = o.emptyMagazines;
  if (o.failedDrives) s.failedDrives = o.failedDrives;
  if (o.corruptBlocks) s.corruptBlocks = o.corruptBlocks;

  EngineSettings& e = c.settings;
  if (s.capacityMiB) {
    if (*s.capacityMiB == 0) return Bad("CartridgeCapacityMiB", "0");
    e.cartridgeCapacity = *s.capacityMiB << 20;
  }
  if (s.cartridgesPerMagazine) {
    if (*s.cartridgesPerMagazine == 0) return Bad("CartridgesPerMagazine", "0");
    e.cartridgesPerMagazine = *s.cartridgesPerMagazine;
  }
  if (s.compression) e.compressionDefault = *s.compression;
  if (s.driveMBps) e.driveBytesPerSecond = uint64_t{*s.driveMBps} * 1000 * 1000;
  if (s.emptyMagazines && !s.emptyMagazines->empty() &&
      !ParseNumberList(*s.emptyMagazines, &e.emptyMagazines)) {
    return Bad("EmptyMagazines", *s.emptyMagazines);
  }
  if (s.failedDrives && !s.failedDrives->empty() &&
      !ParseNumberList(*s.failedDrives, &e.failedDrives)) {
    return Bad("FailedDrives", *s.failedDrives);
  }
  if (s.corruptBlocks && !s.corruptBlocks->empty() &&
      !ParseCorruptBlocks(*s.corruptBlocks, &e.corruptBlocks)) {
    return Bad("CorruptBlocks", *s.corruptBlocks);
  }
  c.keepCompression = [home](uint16_t raid, bool on) -> Status {
    platform::Status s = platform::KeyStoreFile(home).Update([&](platform::KeyStore& store) {
      return store.SetValue(raidstore::RaidKeyPath(raid), kCompression, uint32_t{on ? 1u : 0u});
    });
    if (s.ok()) return Status();
    return Error(OXL_E_IO, "keep the compression of RAID device " + std::to_string(raid) +
                               " in the key store of " + home + ": " + s.message());
  };
  *out = std::move(c);
  return Status();
}

}  // namespace tapeengine
