// Tests of the library configuration in the key store, as the tape engine reads it.
#include "raidstore/raid_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "raidstore/raid_setup.h"
#include "raidstore/test_home.h"

namespace raidstore {
namespace {

using platform::KeyStore;
using platform::KeyStoreFile;
using platform::Status;

// These tests run the load path against real store files, each in a TestHome of its own. They
// cover a missing store, one without an inventory, single damaged values and text that does not
// parse. Stores are prepared through KeyStoreFile::Update or by writing the file directly, then
// read back with LoadLibraryConfig. Failures are checked by error code and by a piece of the
// message, since many faults share kStoreCorrupt.
TEST(RaidConfigTest, MissingStoreGetsTheDefaultLibraryOnce) {
  TestHome home;
  auto config = LoadLibraryConfig(home.path());
  ASSERT_TRUE(config.ok()) << config.error().message;

  ASSERT_EQ(config->devices.size(), 5u);
  EXPECT_EQ(config->devices[0].device_type, kDeviceTypeChanger);
  std::set<uint16_t> scsi_ids;
  for (size_t i = 0; i < config->devices.size(); ++i) {
    const DeviceConfig& d = config->devices[i];
    EXPECT_EQ(d.device_no, i);
    EXPECT_EQ(d.board, 0);
    EXPECT_EQ(d.bus, 0);
    if (i > 0) {
      EXPECT_EQ(d.device_type, kDeviceTypeTape) << i;
    }
    EXPECT_FALSE(d.inquiry.empty()) << i;
    scsi_ids.insert(d.scsi_id);
  }
  EXPECT_EQ(scsi_ids.size(), 5u);
  ASSERT_EQ(config->raids.size(), 1u);
  EXPECT_EQ(config->raids[0], (RaidConfig{0, 0, 0, kDefaultStripeSize, kDefaultTapeSize, {1, 2}}));

  // The same key the configuration report opens.
  auto key = KeyStoreFile(home.path()).OpenKey(RaidKeyPath(0), platform::KeyAccess::kFullAccess);
  EXPECT_TRUE(key.ok()) << key.error().message();

  struct stat first {};
  ASSERT_EQ(::stat(home.store_path().c_str(), &first), 0);
  ASSERT_TRUE(LoadLibraryConfig(home.path()).ok());
  struct stat second {};
  ASSERT_EQ(::stat(home.store_path().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // a store with its inventory is only read
}

// The engine may create the store first, with settings of its own and RAID devices.
TEST(RaidConfigTest, StoreWithoutInventoryGetsDevicesAndKeepsWhatItHas) {
  TestHome home;
  KeyStoreFile file(home.path());
  // Stands in for an engine that wrote first: the engine key and a RAID device exist, but no
  // Devices key, and that is what triggers the defaults.
  ASSERT_TRUE(file.Update([](KeyStore& s) {
                    const std::string engine(kEngineKey);
                    if (Status e = s.CreateKey(engine); !e.ok()) return e;
                    if (Status e = s.SetValue(engine, "Capacity", uint32_t{4096}); !e.ok())
                      return e;
                    // In field order this is RAID 3, level 1, link position 2, stripe size 4, tape
                    // size 8 and member 4. The numbers differ from the defaults, so an overwrite
                    // would show in the comparison below.
                    return WriteRaid(s, RaidConfig{3, 1, 2, 4, 8, {4}});
                  })
                  .ok());
  auto config = LoadLibraryConfig(home.path());
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->devices.size(), 5u);
  ASSERT_EQ(config->raids.size(), 1u);  // no RAID device 0 added beside RAID device 3
  EXPECT_EQ(config->raids[0], (RaidConfig{3, 1, 2, 4, 8, {4}}));

  // Changes through the setup library leave values they do not own alone.
  ASSERT_TRUE(
      file.Update([](KeyStore& s) { return s.SetValue(RaidKeyPath(3), "GroupType", uint32_t{1}); })
          .ok());
  // Moves the level from 1 to 0, a real change, so the RAID key does get written. GroupType has no
  // field in RaidConfig and could not survive if the key were rebuilt from the struct alone.
  ASSERT_TRUE(RaidSetup(home.path()).SetLevel(3, 0).ok());
  // Loaded afresh, because the change went to the file through another object. The value pointers
  // below point into this store, so it has to outlive them.
  auto store = file.Load();
  ASSERT_TRUE(store.ok());
  const platform::KeyValue* group_type = store->GetValue(RaidKeyPath(3), "GroupType");
  ASSERT_NE(group_type, nullptr);
  EXPECT_EQ(std::get<uint32_t>(*group_type), 1u);
  const platform::KeyValue* capacity = store->GetValue(kEngineKey, "Capacity");
  ASSERT_NE(capacity, nullptr);
  EXPECT_EQ(std::get<uint32_t>(*capacity), 4096u);
}

// Each row damages one value of a good default store. The range rows sit above the limits: 300
// against 255 for a level, 70000 against 65535 for a device type, and 65536 as the first number
// too big for a member.
TEST(RaidConfigTest, UnusableValuesNameTheKeyAndValue) {
  struct Case {
    const char* name;
    std::string key;
    const char* value;
    platform::KeyValue set;  // a dword 0xFFFFFFFF means: delete the value
    const char* want;
  };
  const Case kCases[] = {
      {"level above 255", RaidKeyPath(0), "Level", uint32_t{300}, "RAID0: value Level is 300"},
      {"level missing", RaidKeyPath(0), "Level", uint32_t{0xFFFFFFFF}, "Level is missing"},
      {"level as text", RaidKeyPath(0), "Level", std::string("1"), "Level is not a dword"},
      {"members not numbers", RaidKeyPath(0), "Members", std::string("1,x"), "\"x\""},
      {"members empty item", RaidKeyPath(0), "Members", std::string("1,,2"), "\"\""},
      {"members trailing comma", RaidKeyPath(0), "Members", std::string("1,"), "ends with ','"},
      {"member twice", RaidKeyPath(0), "Members", std::string("2,2"), "device 2 twice"},
      {"member too big", RaidKeyPath(0), "Members", std::string("65536"), "\"65536\""},
      {"device type too big", DeviceKeyPath(1), "DeviceType", uint32_t{70000}, "Device1: value"},
      {"inquiry as dword", DeviceKeyPath(1), "Inquiry", uint32_t{1}, "Inquiry is not an sz"},
      {"stray device key", DevicesKeyPath() + "\\Spare", "X", uint32_t{1}, "Spare: not a device"},
  };
  for (const Case& c : kCases) {
    // A new home for each row, so one row's damage cannot cause the error another row expects.
    TestHome home;
    // This first load creates the default keys that the row then damages.
    ASSERT_TRUE(LoadLibraryConfig(home.path()).ok()) << c.name;
    KeyStoreFile file(home.path());
    ASSERT_TRUE(file.Update([&](KeyStore& s) {
                      // get_if gives null for a text value, so only a dword row can ask for
                      // deletion. The marker also means that 0xFFFFFFFF itself cannot be tested as
                      // a stored value.
                      if (const uint32_t* d = std::get_if<uint32_t>(&c.set);
                          d && *d == 0xFFFFFFFF) {
                        s.DeleteValue(c.key, c.value);
                        return Status();
                      }
                      // Needed for the Spare row, whose key does not exist yet; the other rows
                      // name keys the defaults made.
                      if (Status e = s.CreateKey(c.key); !e.ok()) return e;
                      return s.SetValue(c.key, c.value, c.set);
                    })
                    .ok())
        << c.name;
    auto config = LoadLibraryConfig(home.path());
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(config.error().code, RaidErrc::kStoreCorrupt) << c.name;
    // The code is the same for every row, so the text is what shows that the intended check
    // failed.
    EXPECT_NE(config.error().message.find(c.want), std::string::npos)
        << c.name << ": " << config.error().message;
  }
}

TEST(RaidConfigTest, UnparsableStoreIsReportedWithFileAndLine) {
  TestHome home;
  std::ofstream(home.store_path()) << "[HKEY_LOCAL_MACHINE\\SOFTWARE]\nbroken line\n";
  auto config = LoadLibraryConfig(home.path());
  ASSERT_FALSE(config.ok());
  // The corrupt status ends LoadStoreWithDefaults before its update, so no default library is
  // written in place of the broken text.
  EXPECT_EQ(config.error().code, RaidErrc::kStoreCorrupt);
  EXPECT_NE(config.error().message.find(home.store_path() + ":2: "), std::string::npos)
      << config.error().message;
}

}  // namespace
}  // namespace raidstore
