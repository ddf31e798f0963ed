// The operator's side of the engine: drives failed and repaired, blank cartridges loaded and
// found again after a restart, the magazine list, plain groups, and the compression switch
// kept through the configuration's hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

TEST(EngineOperatorTest, ABlankCartridgeTakesANewSlotAndStaysAfterARestart) {
  TempDir dir;
  const EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  std::string added;
  {
    auto engine = OpenEngine(config);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t session = 0;
    ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
    // Refused while the RAID device with the drive is connected.
    EXPECT_EQ(engine->LoadBlank(2, &added).code(), OXL_E_GROUP_BUSY);
    ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
    ASSERT_TRUE(engine->CloseHandle(w->id()).ok());
    ASSERT_EQ(engine->LoadBlank(2, &added).code(), OXL_OK);
    EXPECT_EQ(added, dir.path() + "/cartridges/drive2-4.cart");
    EXPECT_EQ(engine->LoadBlank(9, &added).code(), OXL_E_NO_SUCH_DEVICE);
    const std::string list = engine->MagazineText();
    EXPECT_NE(list.find("drive 2 slot 0: \"BLANK\""), std::string::npos) << list;
    EXPECT_NE(list.find("drive 2 slot 4 [in drive]: \"BLANK\""), std::string::npos) << list;
  }
  // The next start finds the fifth slot and which cartridge the drive holds.
  auto engine = OpenEngine(config);
  std::string path;
  ASSERT_TRUE(engine->LoadedCartridge(2, &path, nullptr));
  EXPECT_EQ(path, dir.path() + "/cartridges/drive2-4.cart");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/cartridges/drive2-0.cart"));
  // A drive whose magazine the settings leave empty takes none.
  EngineConfig empty = SmallLibrary(dir.path() + "/other", 1, {1, 2});
  empty.settings.emptyMagazines = {3};
  auto other = OpenEngine(empty);
  EXPECT_EQ(other->LoadBlank(3, &path).code(), OXL_E_NO_TAPE);
  EXPECT_NE(other->MagazineText().find("drive 3: magazine empty\n"), std::string::npos);
}

TEST(EngineOperatorTest, FailAndRepairOnlyTapeDrives) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 0, {1, 2}));
  EXPECT_EQ(engine->SetDriveState(7, true).code(), OXL_E_NO_SUCH_DEVICE);
  ASSERT_EQ(engine->SetDriveState(2, true).code(), OXL_OK);
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  auto h = engine->FindHandle(id);
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_E_DRIVE_FAILED);
  ASSERT_EQ(engine->SetDriveState(2, false).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_OK);
}

TEST(EngineOperatorTest, DrivesInNoRaidDeviceArePlainGroups) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 0, {1, 2}));
  const struct {
    const char* group;
    int32_t result;
    uint16_t type;
  } kCases[] = {{"RGROUP0", OXL_OK, OXL_GROUP_RAID}, {"TAPE3", OXL_OK, OXL_GROUP_PLAIN},
                {"TAPE4", OXL_OK, OXL_GROUP_PLAIN},  {"TAPE2", OXL_E_NO_SUCH_GROUP, 0},
                {"TAPE5", OXL_E_NO_SUCH_GROUP, 0},   {"TAPE", OXL_E_NO_SUCH_GROUP, 0},
                {"TAPE3x", OXL_E_NO_SUCH_GROUP, 0}};
  for (const auto& c : kCases) {
    uint16_t type = 0xFFFF;
    EXPECT_EQ(engine->GetGroupType(c.group, &type).code(), c.result) << c.group;
    if (c.result == OXL_OK) {
      EXPECT_EQ(type, c.type) << c.group;
    }
  }
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  EXPECT_EQ(engine->FindHandle(id)->SelectGroup("TAPE3", OXL_ACCESS_READ).code(),
            OXL_E_NOT_RAID_GROUP);
  EXPECT_EQ(engine->FindHandle(id)->SelectGroup("TAPE2", OXL_ACCESS_READ).code(),
            OXL_E_NO_SUCH_GROUP);
}

TEST(EngineOperatorTest, CompressionSwitchIsKeptBeforeItTakesEffect) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  config.keptCompression[0] = true;  // as a previous run left it
  std::vector<std::pair<uint16_t, bool>> kept;
  int32_t failWith = OXL_OK;
  config.keepCompression = [&](uint16_t raid, bool on) {
    if (failWith != OXL_OK) return Error(failWith, "the store refuses");
    kept.emplace_back(raid, on);
    return Status();
  };
  auto engine = OpenEngine(config);
  OXLRAIDInfo info{};
  ASSERT_EQ(engine->RaidInfo(0, &info).code(), OXL_OK);
  EXPECT_EQ(info.capFlag, 1u);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->SetCompression(0, false, results).code(), OXL_OK);
  EXPECT_EQ(kept, (std::vector<std::pair<uint16_t, bool>>{{0, false}}));
  failWith = OXL_E_IO;
  EXPECT_EQ(engine->SetCompression(0, true, results).code(), OXL_E_IO);
  ASSERT_EQ(engine->RaidInfo(0, &info).code(), OXL_OK);
  EXPECT_EQ(info.capFlag, 0u);  // not switched: it could not be kept
}

}  // namespace
// Which cartridge each drive holds is kept in magazines.state; a link planted at that name is
// not followed, so what it points at never moves a drive to another cartridge.
TEST(EngineOperatorTest, TheMagazinesStateIsReadOnlyFromTheHomesOwnFile) {
  struct Case {
    const char* name;
    bool link;
    const char* loaded;  // cartridge of drive 1 after the start
  } cases[] = {
      {"a file of the home is read", false, "drive1-2.cart"},
      {"a link is not followed", true, "drive1-0.cart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
    OpenEngine(config).reset();  // makes the home and its cartridges
    const std::string state = dir.path() + "/magazines.state";
    const std::string elsewhere = dir.path() + "/elsewhere.state";
    std::filesystem::remove(state);
    { std::ofstream(c.link ? elsewhere : state) << "drive 1 2 3\ndrive 2 0 1\n"; }
    if (c.link) std::filesystem::create_symlink(elsewhere, state);
    auto engine = OpenEngine(config);
    std::string path;
    ASSERT_TRUE(engine->LoadedCartridge(1, &path, nullptr));
    EXPECT_EQ(path, dir.path() + "/cartridges/" + c.loaded);
  }
}

}  // namespace tapeengine
