// Key store and command line into an EngineConfig.
#include "tapeengine/daemon/daemon_config.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>

#include "platform/key_store_file.h"
#include "raidstore/engine_settings.h"
#include "raidstore/raid_config.h"

namespace tapeengine {
namespace {

// The value under a RAID device's key that keeps its compression switch (dword 0 or 1).
constexpr char kCompression[] = "Compression";

Status Bad(const std::string& what, const std::string& value) {
  return Error(OXL_E_INVALID_ARGUMENT, "setting " + what + " \"" + value + "\" cannot be used");
}

}  // namespace

std::string SettingsKeyPath() { return raidstore::SettingsKeyPath(); }

bool ParseNumberList(const std::string& text, std::vector<uint16_t>* out) {
  return raidstore::ParseDeviceList(text, out);
}

bool ParseCorruptBlocks(const std::string& text, std::vector<CorruptBlockFault>* out) {
  std::vector<raidstore::CorruptBlockEntry> entries;
  if (!raidstore::ParseCorruptBlockList(text, &entries)) return false;
  out->clear();
  for (const auto& e : entries) out->push_back({e.raid, e.session, e.stream, e.block});
  return true;
}

bool ParseSetting(const std::string& name, const std::string& value, SettingOverrides* out,
                  std::string* error) {
  if (name == "client-group") {
    // Command line only, never in the key store. A group name as the group database has
    // them: no separators, no spaces.
    const bool ok =
        !value.empty() && value.size() <= 32 && value.find_first_of(": ,\t\n") == std::string::npos;
    if (ok) {
      out->clientGroup = value;
    } else {
      *error = "setting --" + name + " cannot take \"" + value + "\": it takes the name of a group";
    }
    return ok;
  }
  const raidstore::EngineSetting* setting = raidstore::FindSetting(name);
  if (setting == nullptr) {
    *error = "unknown setting --" + name;
    return false;
  }
  if (!raidstore::SettingFits(*setting, value)) {
    std::string takes;
    switch (setting->form) {
      case raidstore::SettingForm::kCount:
        takes = name == "capacity-mib" ? "a number of MiB from "
                : name == "drive-mbps" ? "a number of MB/s from "
                                       : "a number from ";
        takes += std::to_string(setting->least) + " to " + std::to_string(setting->most);
        break;
      case raidstore::SettingForm::kOnOff:
        takes = "on or off";
        break;
      case raidstore::SettingForm::kDeviceList:
        takes = "drive numbers joined by ','";
        break;
      case raidstore::SettingForm::kCorruptBlocks:
        takes = "R:S:T:B entries of numbers joined by ','";
        break;
    }
    *error = "setting --" + name + " cannot take \"" + value + "\": it takes " + takes;
    return false;
  }
  uint64_t v = 0;
  if (setting->form == raidstore::SettingForm::kCount) {
    (void)raidstore::ParseDecimal(value, setting->most, &v);  // it fits, as checked
  }
  if (name == "capacity-mib") {
    out->capacityMiB = v;
  } else if (name == "cartridges") {
    out->cartridgesPerMagazine = static_cast<uint32_t>(v);
  } else if (name == "compression") {
    out->compression = value == "on";
  } else if (name == "drive-mbps") {
    out->driveMBps = static_cast<uint32_t>(v);
  } else if (name == "empty-magazines") {
    out->emptyMagazines = value;
  } else if (name == "fail-drives") {
    out->failedDrives = value;
  } else if (name == "corrupt-blocks") {
    out->corruptBlocks = value;
  }
  return true;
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
    // Each value of the key store passes the check of its command-line setting (the one the
    // RAID setup library makes before it changes the store); a value of the wrong type or out
    // of range stops the start with its name, as a bad option would. A setting the command
    // line gives is not read here: its option wins whatever is stored.
    const std::map<std::string_view, bool> given = {
        {"capacity-mib", o.capacityMiB.has_value()},
        {"cartridges", o.cartridgesPerMagazine.has_value()},
        {"compression", o.compression.has_value()},
        {"drive-mbps", o.driveMBps.has_value()},
        {"empty-magazines", o.emptyMagazines.has_value()},
        {"fail-drives", o.failedDrives.has_value()},
        {"corrupt-blocks", o.corruptBlocks.has_value()}};
    for (const raidstore::EngineSetting& setting : raidstore::kEngineSettings) {
      if (given.at(setting.option)) continue;
      auto stored = raidstore::StoredSetting(*store, setting);
      if (!stored.ok()) return Error(OXL_E_INVALID_ARGUMENT, stored.error().message);
      if (!stored->has_value()) continue;
      std::string error;
      if (!ParseSetting(std::string(setting.option), **stored, &s, &error)) {
        return Bad(std::string(setting.valueName), **stored);
      }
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
