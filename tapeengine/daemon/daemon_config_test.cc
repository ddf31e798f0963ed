// The daemon's configuration: settings from the command line and from the key store's Settings
// key, the command line winning, and the library read from the key store.
#include "tapeengine/daemon/daemon_config.h"

#include <gtest/gtest.h>

#include "platform/key_store_file.h"
#include "raidstore/raid_setup.h"
#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

TEST(DaemonConfigTest, CommandLineSettingsAreCheckedOneByOne) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"capacity-mib", "64", true},
      {"capacity-mib", "0", false},
      {"capacity-mib", "12x", false},
      {"cartridges", "3", true},
      {"cartridges", "0", false},
      {"compression", "on", true},
      {"compression", "yes", false},
      {"drive-mbps", "0", true},
      {"drive-mbps", "400", true},
      {"drive-mbps", "100001", false},
      {"drive-mbps", "-1", false},
      {"empty-magazines", "1,3", true},
      {"empty-magazines", "1,,3", false},
      {"fail-drives", "70000", false},
      {"corrupt-blocks", "0:0:1:5", true},
      {"corrupt-blocks", "0:0:1", false},
      {"corrupt-blocks", "0:0:1:5,1:2:3:4", true},
      {"no-such-setting", "1", false},
  };
  for (const Case& c : cases) {
    SettingOverrides o;
    std::string error;
    EXPECT_EQ(ParseSetting(c.name, c.value, &o, &error), c.ok) << c.name << "=" << c.value;
    if (!c.ok) {
      EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
  }
}

TEST(DaemonConfigTest, KeyStoreSettingsWithCommandLineOverThem) {
  testing::TempDir home;
  platform::KeyStoreFile store(home.path());
  ASSERT_TRUE(
      store
          .Update([](platform::KeyStore& s) {
            EXPECT_TRUE(s.CreateKey(SettingsKeyPath()).ok());
            EXPECT_TRUE(s.SetValue(SettingsKeyPath(), "CartridgeCapacityMiB", 3u).ok());
            EXPECT_TRUE(s.SetValue(SettingsKeyPath(), "CartridgesPerMagazine", 2u).ok());
            EXPECT_TRUE(s.SetValue(SettingsKeyPath(), "DriveMBps", 160u).ok());
            EXPECT_TRUE(s.SetValue(SettingsKeyPath(), "EmptyMagazines", std::string("2")).ok());
            EXPECT_TRUE(
                s.SetValue(SettingsKeyPath(), "CorruptBlocks", std::string("0:1:2:3")).ok());
            return platform::Status();
          })
          .ok());
  SettingOverrides o;
  o.capacityMiB = 5;
  EngineConfig c;
  Status s = LoadEngineConfig(home.path(), o, &c);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(c.settings.cartridgeCapacity, 5ull << 20);  // the command line wins
  EXPECT_EQ(c.settings.cartridgesPerMagazine, 2u);
  EXPECT_EQ(c.settings.driveBytesPerSecond, 160'000'000u);
  EXPECT_EQ(c.settings.emptyMagazines, std::vector<uint16_t>{2});
  ASSERT_EQ(c.settings.corruptBlocks.size(), 1u);
  EXPECT_EQ(c.settings.corruptBlocks[0].stream, 2);
  EXPECT_EQ(c.settings.corruptBlocks[0].block, 3u);
  // The library the key store got by default: a changer and four drives, RAID 0 on 1 and 2.
  ASSERT_EQ(c.devices.size(), 5u);
  EXPECT_EQ(c.devices[0].deviceClass, uint32_t{OXL_CLASS_CHANGER});
  ASSERT_EQ(c.raids.size(), 1u);
  EXPECT_EQ(c.raids[0].members, (std::vector<uint16_t>{1, 2}));

  // A value that cannot be used stops the start and names itself.
  ASSERT_TRUE(store
                  .Update([](platform::KeyStore& s) {
                    return s.SetValue(SettingsKeyPath(), "FailedDrives", std::string("one"));
                  })
                  .ok());
  s = LoadEngineConfig(home.path(), {}, &c);
  EXPECT_EQ(s.code(), OXL_E_INVALID_ARGUMENT);
  EXPECT_NE(s.context().find("FailedDrives"), std::string::npos) << s.ToString();
}

// Each value of the Settings key passes the range check of its command-line setting, and one
// of the wrong type is refused by name rather than passed over; the command line's own value
// of a setting wins over whatever is stored for it. The RAID setup library refuses to create
// or assign on exactly the stores the engine would not start on.
TEST(DaemonConfigTest, KeyStoreSettingsAreCheckedAsTheCommandLineIs) {
  struct Case {
    const char* name;
    const char* value;
    platform::KeyValue stored;
    SettingOverrides given;
    bool ok;
  };
  SettingOverrides capacityGiven;
  capacityGiven.capacityMiB = 5;
  const Case kCases[] = {
      {"capacity in range", "CartridgeCapacityMiB", uint32_t{1u << 30}, {}, true},
      {"capacity zero", "CartridgeCapacityMiB", uint32_t{0}, {}, false},
      {"capacity above the command line's largest",
       "CartridgeCapacityMiB",
       uint32_t{(1u << 30) + 1},
       {},
       false},
      {"capacity as text", "CartridgeCapacityMiB", std::string("64"), {}, false},
      {"capacity zero under the command line's", "CartridgeCapacityMiB", uint32_t{0}, capacityGiven,
       true},
      {"cartridges above 1000", "CartridgesPerMagazine", uint32_t{1001}, {}, false},
      {"compression 1", "Compression", uint32_t{1}, {}, true},
      {"compression 2", "Compression", uint32_t{2}, {}, false},
      {"compression as text", "Compression", std::string("on"), {}, false},
      {"drive rate in range", "DriveMBps", uint32_t{300}, {}, true},
      {"drive rate above the command line's largest", "DriveMBps", uint32_t{100001}, {}, false},
      {"drive rate as text", "DriveMBps", std::string("300"), {}, false},
      {"empty magazines as a number", "EmptyMagazines", uint32_t{1}, {}, false},
      {"empty magazines none", "EmptyMagazines", std::string(""), {}, true},
      {"corrupt blocks cut short", "CorruptBlocks", std::string("0:1"), {}, false},
  };
  for (const Case& c : kCases) {
    testing::TempDir home;
    ASSERT_TRUE(platform::KeyStoreFile(home.path())
                    .Update([&](platform::KeyStore& s) {
                      EXPECT_TRUE(s.CreateKey(SettingsKeyPath()).ok());
                      return s.SetValue(SettingsKeyPath(), c.value, c.stored);
                    })
                    .ok());
    EngineConfig config;
    Status s = LoadEngineConfig(home.path(), c.given, &config);
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.ToString();
    if (!c.ok) {
      EXPECT_EQ(s.code(), OXL_E_INVALID_ARGUMENT) << c.name;
      EXPECT_NE(s.context().find(c.value), std::string::npos) << c.name << ": " << s.ToString();
    }
    if (c.given.capacityMiB) continue;  // the setup library knows no command line
    const raidstore::RaidSetup setup(home.path());
    auto created = setup.CreateRaid(1, 0);
    EXPECT_EQ(created.ok(), c.ok) << c.name;
    const raidstore::RaidError assigned = setup.AssignDevice(0, 3, raidstore::AssignCheck::kForce);
    EXPECT_EQ(assigned.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(assigned.code, raidstore::RaidErrc::kStoreCorrupt) << c.name;
      EXPECT_NE(assigned.message.find(c.value), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace tapeengine
