// Reading and writing the library configuration in the key store.
#include "raidstore/raid_config.h"

#include <algorithm>
#include <charconv>

namespace raidstore {
namespace {

using platform::ErrorCode;
using platform::KeyStore;
using platform::KeyValue;
using platform::Status;

// Converts between the typed configuration structs and the dword and sz values of the key store,
// checking types and ranges on the way in. LoadLibraryConfig gets an in-memory store from
// LoadStoreWithDefaults, then fills the config through ReadDevices, RaidNumbers and ReadRaid; the
// first error ends the load. The write functions change only the KeyStore passed to them, and
// KeyStoreFile::Update carries such changes to the file. The Devices key doubles as the mark that
// an inventory exists, so its presence decides whether defaults are added.
constexpr std::string_view kRaidPrefix = "RAID";
constexpr std::string_view kDevicePrefix = "Device";

RaidError Corrupt(std::string_view key, std::string_view what) {
  return {RaidErrc::kStoreCorrupt, "key " + std::string(platform::kKeyStoreRoot) + "\\" +
                                       std::string(key) + ": " + std::string(what)};
}

// Two names are equal when neither sorts before the other, so "raid7" matches the prefix RAID.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  platform::CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

// "<prefix><decimal number>" with the number at most `max`; false for any other name.
bool NumberedName(std::string_view name, std::string_view prefix, uint32_t max, uint16_t* n) {
  // The <= also refuses a bare prefix, so the digits below are never empty.
  if (name.size() <= prefix.size() || !EqualsIgnoringCase(name.substr(0, prefix.size()), prefix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size());
  // One spelling per number, so RAID01 is not a second name of RAID1.
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint32_t value = 0;
  // from_chars takes no sign or leading space and reports overflow in ec; the end check refuses
  // trailing text such as "1x". Comparing before the cast matters: 70000 would otherwise wrap to
  // 4464 and pass as another number. *n is written only on success.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) return false;
  *n = static_cast<uint16_t>(value);
  return true;
}

// A dword value of `key` no greater than `max`.
RaidResult<uint32_t> ReadNumber(const KeyStore& store, const std::string& key,
                                std::string_view name, uint32_t max) {
  // Points into the store, so it is used only while the store is unchanged.
  const KeyValue* value = store.GetValue(key, name);
  if (value == nullptr) return Corrupt(key, "value " + std::string(name) + " is missing");
  const uint32_t* dword = std::get_if<uint32_t>(value);
  // No conversion is tried: the text "1" is refused where a dword is expected.
  if (dword == nullptr) return Corrupt(key, "value " + std::string(name) + " is not a dword");
  if (*dword > max) {
    return Corrupt(key, "value " + std::string(name) + " is " + std::to_string(*dword) +
                            ", above its largest value " + std::to_string(max));
  }
  return *dword;
}

// Splits at commas and keeps the order of the text. Empty text gives an empty list, which is a
// RAID device without members.
RaidResult<std::vector<uint16_t>> ParseMembers(const std::string& key, std::string_view text) {
  std::vector<uint16_t> members;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes all that is left.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    uint16_t device = 0;
    // The uint16_t target sets the range: 65536 comes back as out of range instead of wrapping to
    // 0. An item of spaces only is empty after trimming and is refused too.
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), device);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
      return Corrupt(key, "Members holds \"" + std::string(item) +
                              "\", which is not a device number from 0 to 65535");
    }
    if (std::find(members.begin(), members.end(), device) != members.end()) {
      return Corrupt(key, "Members names device " + std::to_string(device) + " twice");
    }
    members.push_back(device);
    // Tested after the push, so 32 members pass and the 33rd fails.
    if (members.size() > kMaxMembers) {
      return Corrupt(key, "Members names more than " + std::to_string(kMaxMembers) + " devices");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // For "1," nothing is left after the comma, and the loop would end and accept {1} if this did
    // not stop it.
    if (text.empty()) return Corrupt(key, "Members ends with ','");
  }
  return members;
}

}  // namespace

RaidError FromStoreStatus(const Status& status) {
  switch (status.code()) {
    case ErrorCode::kOk:
      // A default RaidError has code kOk, so its ok() is true.
      return {};
    case ErrorCode::kPermissionDenied:
      return {RaidErrc::kAccess, status.message()};
    case ErrorCode::kCorrupt:
      return {RaidErrc::kStoreCorrupt, status.message()};
    // kNotFound lands here as well, so callers that treat a missing store differently must test
    // the code before mapping it.
    default:
      return {RaidErrc::kStore, status.message()};
  }
}

std::string RaidKeyPath(uint16_t raid_no) {
  return std::string(kEngineKey) + "\\" + std::string(kRaidPrefix) + std::to_string(raid_no);
}

std::string DevicesKeyPath() { return std::string(kEngineKey) + "\\Devices"; }

std::string DeviceKeyPath(uint16_t device_no) {
  return DevicesKeyPath() + "\\" + std::string(kDevicePrefix) + std::to_string(device_no);
}

LibraryConfig DefaultLibrary() {
  LibraryConfig config;
  config.devices.push_back({0, 0, 0, 0, 0, kDeviceTypeChanger, "TAPEENG  VIRTUAL CHANGER  1.00"});
  for (uint16_t n = 1; n <= 4; ++n) {
    // n serves as both device number and SCSI id; the changer above holds 0 for both, so the ids
    // on the bus stay distinct.
    config.devices.push_back({n, 0, 0, n, 0, kDeviceTypeTape, "TAPEENG  VIRTUAL DRIVE    1.00"});
  }
  RaidConfig raid;
  raid.raid_no = 0;
  raid.level = 0;
  // Drives 3 and 4 stay outside any RAID device. Fields not set here keep the defaults of
  // RaidConfig.
  raid.members = {1, 2};
  config.raids.push_back(raid);
  return config;
}

RaidResult<std::vector<DeviceConfig>> ReadDevices(const KeyStore& store) {
  std::vector<DeviceConfig> devices;
  const std::string parent = DevicesKeyPath();
  for (const std::string& name : store.SubKeys(parent)) {
    DeviceConfig device;
    // A foreign name under Devices fails the whole read, unlike in RaidNumbers, which skips it.
    if (!NumberedName(name, kDevicePrefix, 0xFFFF, &device.device_no)) {
      return Corrupt(parent + "\\" + name, "not a device key (Device<number>)");
    }
    const std::string key = parent + "\\" + name;
    // fields and names are matched by index, so a new entry must go at the same place in both.
    uint16_t* fields[] = {&device.board, &device.bus, &device.scsi_id, &device.lun,
                          &device.device_type};
    const char* names[] = {"Board", "Bus", "ScsiID", "LUN", "DeviceType"};
    for (size_t i = 0; i < std::size(fields); ++i) {
      auto n = ReadNumber(store, key, names[i], 0xFFFF);
      if (!n.ok()) return n.error();
      *fields[i] = static_cast<uint16_t>(*n);
    }
    // Inquiry is the one optional value: when missing, the text stays empty, but a wrong type is
    // an error.
    const KeyValue* inquiry = store.GetValue(key, "Inquiry");
    if (inquiry != nullptr) {
      const std::string* text = std::get_if<std::string>(inquiry);
      if (text == nullptr) return Corrupt(key, "value Inquiry is not an sz");
      device.inquiry = *text;
    }
    devices.push_back(std::move(device));
  }
  // Sorted by number, since text order would put Device10 before Device2.
  std::sort(devices.begin(), devices.end(),
            [](const DeviceConfig& a, const DeviceConfig& b) { return a.device_no < b.device_no; });
  return devices;
}

std::vector<uint16_t> RaidNumbers(const KeyStore& store) {
  std::vector<uint16_t> numbers;
  for (const std::string& name : store.SubKeys(kEngineKey)) {
    uint16_t n = 0;
    // Other names are skipped rather than refused, because Devices and any keys of the engine sit
    // beside the RAID keys.
    if (NumberedName(name, kRaidPrefix, 0xFFFF, &n)) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

RaidResult<RaidConfig> ReadRaid(const KeyStore& store, uint16_t raid_no) {
  const std::string key = RaidKeyPath(raid_no);
  // Tested first so that an absent RAID device gives kNoSuchRaid and not the kStoreCorrupt of a
  // missing value.
  if (!store.HasKey(key)) {
    return RaidError{RaidErrc::kNoSuchRaid, "no RAID device " + std::to_string(raid_no)};
  }
  RaidConfig raid;
  raid.raid_no = raid_no;
  uint8_t* fields[] = {&raid.level, &raid.link_position, &raid.stripe_size, &raid.tape_size};
  const char* names[] = {"Level", "LinkPosition", "StripeSize", "TapeSize"};
  for (size_t i = 0; i < std::size(fields); ++i) {
    // The limit of 0xFF makes the cast to uint8_t below lossless.
    auto n = ReadNumber(store, key, names[i], 0xFF);
    if (!n.ok()) return n.error();
    *fields[i] = static_cast<uint8_t>(*n);
  }
  const KeyValue* members = store.GetValue(key, "Members");
  // Members must be present even when the device has none; WriteRaid stores "" for that.
  if (members == nullptr) return Corrupt(key, "value Members is missing");
  const std::string* text = std::get_if<std::string>(members);
  if (text == nullptr) return Corrupt(key, "value Members is not an sz");
  auto list = ParseMembers(key, *text);
  if (!list.ok()) return list.error();
  raid.members = std::move(*list);
  return raid;
}

Status WriteDevice(KeyStore& store, const DeviceConfig& device) {
  const std::string key = DeviceKeyPath(device.device_no);
  // A failure at any step returns at once and leaves the values already set in the store.
  if (Status s = store.CreateKey(key); !s.ok()) return s;
  const std::pair<const char*, uint16_t> numbers[] = {{"Board", device.board},
                                                      {"Bus", device.bus},
                                                      {"ScsiID", device.scsi_id},
                                                      {"LUN", device.lun},
                                                      {"DeviceType", device.device_type}};
  for (const auto& [name, value] : numbers) {
    // Widened to uint32_t so that the value is stored as a dword, the type ReadNumber insists on.
    if (Status s = store.SetValue(key, name, uint32_t{value}); !s.ok()) return s;
  }
  return store.SetValue(key, "Inquiry", device.inquiry);
}

Status WriteRaid(KeyStore& store, const RaidConfig& raid) {
  const std::string key = RaidKeyPath(raid.raid_no);
  if (Status s = store.CreateKey(key); !s.ok()) return s;
  const std::pair<const char*, uint8_t> numbers[] = {{"Level", raid.level},
                                                     {"LinkPosition", raid.link_position},
                                                     {"StripeSize", raid.stripe_size},
                                                     {"TapeSize", raid.tape_size}};
  for (const auto& [name, value] : numbers) {
    if (Status s = store.SetValue(key, name, uint32_t{value}); !s.ok()) return s;
  }
  // Builds the form ParseMembers reads back: {1, 2} becomes "1,2", with no comma at either end.
  std::string members;
  for (uint16_t device : raid.members) {
    if (!members.empty()) members += ',';
    members += std::to_string(device);
  }
  return store.SetValue(key, "Members", std::move(members));
}

Status AddDefaultLibraryIfMissing(KeyStore& store) {
  // Tested again here although LoadStoreWithDefaults has looked already: another process may have
  // added the inventory before this one got the lock.
  if (store.HasKey(DevicesKeyPath())) return Status();
  LibraryConfig defaults = DefaultLibrary();
  if (Status s = store.CreateKey(DevicesKeyPath()); !s.ok()) return s;
  for (const DeviceConfig& device : defaults.devices) {
    if (Status s = WriteDevice(store, device); !s.ok()) return s;
  }
  // Checked after the devices are written; one existing RAID key, such as RAID3, is enough to keep
  // RAID device 0 from being added.
  if (RaidNumbers(store).empty()) {
    for (const RaidConfig& raid : defaults.raids) {
      if (Status s = WriteRaid(store, raid); !s.ok()) return s;
    }
  }
  return Status();
}

RaidResult<KeyStore> LoadStoreWithDefaults(const platform::KeyStoreFile& file) {
  auto store = file.Load();
  if (store.ok() && store->HasKey(DevicesKeyPath())) return std::move(*store);
  // Only a missing store may go on to the update. A corrupt or unreadable one is reported here,
  // before anything tries to write defaults.
  if (!store.ok() && store.error().code() != ErrorCode::kNotFound) {
    return FromStoreStatus(store.error());
  }
  if (Status s = file.Update(AddDefaultLibraryIfMissing); !s.ok()) return FromStoreStatus(s);
  // The first load failed or lacks the inventory, so the store is read again to see what the
  // update left.
  store = file.Load();
  if (!store.ok()) return FromStoreStatus(store.error());
  return std::move(*store);
}

RaidResult<LibraryConfig> LoadLibraryConfig(const std::string& home) {
  platform::KeyStoreFile file(home);
  // Devices and RAID devices are both read from this one loaded store, so a change to the file in
  // between cannot mix two states.
  auto store = LoadStoreWithDefaults(file);
  if (!store.ok()) return store.error();
  LibraryConfig config;
  auto devices = ReadDevices(*store);
  if (!devices.ok()) return devices.error();
  config.devices = std::move(*devices);
  for (uint16_t n : RaidNumbers(*store)) {
    auto raid = ReadRaid(*store, n);
    if (!raid.ok()) return raid.error();
    config.raids.push_back(std::move(*raid));
  }
  return config;
}

}  // namespace raidstore
