// The engine settings' table and text forms, and the check of the stored ones.
#include "raidstore/engine_settings.h"

namespace raidstore {
namespace {

// Empty parts are kept: "1,,3" gives "1", "" and "3", and an empty text gives one empty part.
// ParseDecimal refuses an empty part, so a doubled or trailing separator makes a whole list fail.
// The parts are views into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

RaidError Refuse(const EngineSetting& setting, const std::string& what) {
  return {RaidErrc::kStoreCorrupt, "key " + std::string(platform::kKeyStoreRoot) + "\\" +
                                       SettingsKeyPath() + ": value " +
                                       std::string(setting.valueName) + " " + what +
                                       ", which the tape engine does not start on"};
}

}  // namespace

std::string SettingsKeyPath() { return std::string(kEngineKey) + "\\Settings"; }

const EngineSetting* FindSetting(std::string_view option) {
  for (const EngineSetting& s : kEngineSettings) {
    if (s.option == option) return &s;
  }
  return nullptr;
}

bool ParseDecimal(std::string_view text, uint64_t most, uint64_t* out) {
  // Twenty digits is the length of the largest uint64_t; leading zeros count towards it.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v at or below the limit before the next multiplication, so
    // it cannot wrap with the limits used in this file, at most 0xFFFFFFFF. With 0xFFFF, "70000"
    // fails on its last digit.
    if (v > most) return false;
  }
  *out = v;
  return true;
}

bool ParseDeviceList(std::string_view text, std::vector<uint16_t>* out) {
  // A refused text leaves the numbers before the bad part behind: "1,x" returns false with 1 in
  // the list.
  out->clear();
  for (std::string_view p : Split(text, ',')) {
    uint64_t v;
    if (!ParseDecimal(p, 0xFFFF, &v)) return false;
    out->push_back(static_cast<uint16_t>(v));
  }
  return true;
}

bool ParseCorruptBlockList(std::string_view text, std::vector<CorruptBlockEntry>* out) {
  out->clear();
  for (std::string_view entry : Split(text, ',')) {
    const std::vector<std::string_view> f = Split(entry, ':');
    uint64_t v[4];
    if (f.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      // The first three fields are 16-bit and the block is 32-bit: "1:2:3:70000" fits,
      // "70000:2:3:1" does not.
      if (!ParseDecimal(f[i], i == 3 ? 0xFFFFFFFFu : 0xFFFFu, &v[i])) return false;
    }
    out->push_back({static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]),
                    static_cast<uint16_t>(v[2]), static_cast<uint32_t>(v[3])});
  }
  return true;
}

bool SettingFits(const EngineSetting& setting, std::string_view text) {
  uint64_t v = 0;
  std::vector<uint16_t> devices;
  std::vector<CorruptBlockEntry> blocks;
  switch (setting.form) {
    case SettingForm::kCount:
      // ParseDecimal checks only the upper limit. For "cartridges", "0" parses but falls below the
      // least value, 1.
      return ParseDecimal(text, setting.most, &v) && v >= setting.least;
    case SettingForm::kOnOff:
      return text == "on" || text == "off";
    case SettingForm::kDeviceList:
      return ParseDeviceList(text, &devices);
    case SettingForm::kCorruptBlocks:
      return ParseCorruptBlockList(text, &blocks);
  }
  return false;
}

RaidResult<std::optional<std::string>> StoredSetting(const platform::KeyStore& store,
                                                     const EngineSetting& setting) {
  const platform::KeyValue* v = store.GetValue(SettingsKeyPath(), setting.valueName);
  if (v == nullptr) return std::optional<std::string>();
  std::string text;
  if (setting.form == SettingForm::kCount || setting.form == SettingForm::kOnOff) {
    const uint32_t* n = std::get_if<uint32_t>(v);
    if (n == nullptr) return Refuse(setting, "is not a dword");
    text = std::to_string(*n);
    // A dword above 1 keeps its decimal text, which SettingFits then refuses, so the error can
    // quote the stored number, such as "2".
    if (setting.form == SettingForm::kOnOff && *n <= 1) text = *n == 1 ? "on" : "off";
  } else {
    const std::string* sz = std::get_if<std::string>(v);
    if (sz == nullptr) return Refuse(setting, "is not an sz");
    if (sz->empty()) return std::optional<std::string>();  // an empty list names nothing
    text = *sz;
  }
  // The stored value is judged in its command-line form, so both sources share one set of limits.
  if (!SettingFits(setting, text)) return Refuse(setting, "holds \"" + text + "\"");
  return std::optional<std::string>(std::move(text));
}

RaidError CheckSettings(const platform::KeyStore& store) {
  for (const EngineSetting& s : kEngineSettings) {
    auto stored = StoredSetting(store, s);
    if (!stored.ok()) return stored.error();
  }
  return {};
}

}  // namespace raidstore
