// The tape engine's settings as the key store holds them (the key Settings below the engine's
// key) and as the engine's command line gives them: which settings there are and what each may
// hold, in one table, so that the engine's start and the RAID setup library judge a stored
// value alike. Free functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_store.h"
#include "raidstore/raid_config.h"

namespace raidstore {

// What a setting's text holds.
enum class SettingForm {
  kCount,          // a decimal number from `least` to `most`; stored as a dword
  kOnOff,          // "on" or "off"; stored as a dword 1 or 0
  kDeviceList,     // device numbers joined by ',' ("1,3"); stored as an sz, "" for none
  kCorruptBlocks,  // raid:session:stream:block entries joined by ','; stored as an sz
};

struct EngineSetting {
  std::string_view valueName;  // in the Settings key
  std::string_view option;     // the engine's command-line setting, without its "--"
  SettingForm form;
  uint64_t least = 0, most = 0;  // of a kCount
};

inline constexpr EngineSetting kEngineSettings[] = {
    {"CartridgeCapacityMiB", "capacity-mib", SettingForm::kCount, 1, uint64_t{1} << 30},
    {"CartridgesPerMagazine", "cartridges", SettingForm::kCount, 1, 1000},
    {"Compression", "compression", SettingForm::kOnOff},
    {"DriveMBps", "drive-mbps", SettingForm::kCount, 0, 100000},
    {"EmptyMagazines", "empty-magazines", SettingForm::kDeviceList},
    {"FailedDrives", "fail-drives", SettingForm::kDeviceList},
    {"CorruptBlocks", "corrupt-blocks", SettingForm::kCorruptBlocks},
};

std::string SettingsKeyPath();  // kEngineKey\Settings

// The setting of command-line name `option`; null for none.
const EngineSetting* FindSetting(std::string_view option);

// Whether `text` is a value `setting` may take, in the command line's form.
bool SettingFits(const EngineSetting& setting, std::string_view text);

// The value of `setting` in the Settings key of `store`, in the command line's form; none when
// it is not stored or is an empty list. kStoreCorrupt, naming the value, when it is of the
// wrong type or does not fit.
RaidResult<std::optional<std::string>> StoredSetting(const platform::KeyStore& store,
                                                     const EngineSetting& setting);

// Every setting stored in `store` fits: the engine would start on them. Else kStoreCorrupt
// naming the first that does not.
RaidError CheckSettings(const platform::KeyStore& store);

// The text forms. Each is false for text that does not fit, leaving *out unspecified.
bool ParseDecimal(std::string_view text, uint64_t most, uint64_t* out);
bool ParseDeviceList(std::string_view text, std::vector<uint16_t>* out);
struct CorruptBlockEntry {
  uint16_t raid = 0, session = 0, stream = 0;
  uint32_t block = 0;
};
bool ParseCorruptBlockList(std::string_view text, std::vector<CorruptBlockEntry>* out);

}  // namespace raidstore
