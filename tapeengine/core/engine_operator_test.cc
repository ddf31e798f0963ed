// The operator's side of the engine: drives failed and repaired, blank cartridges loaded and
// found again after a restart, the magazine list, plain groups, and the compression switch
// kept through the configuration's hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/home_dir.h"
#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A home (dir/home, mode 0700) held by its descriptor, and the storage over it; a victim's
// directory beside it (dir/victim) holding drive2-4.cart and file, each "victim".
class HomeOnItsDescriptor {
 public:
  HomeOnItsDescriptor() {
    EXPECT_EQ(::mkdir(home().c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(victim().c_str(), 0700), 0);
    for (const char* name : {"drive2-4.cart", "file"}) {
      std::ofstream(victim() + "/" + name) << "victim";
    }
    auto h = platform::HomeDir::Open(home(), "tape engine home");
    EXPECT_TRUE(h.ok()) << h.error().message();
    home_ = std::make_unique<platform::HomeDir>(std::move(*h));
    storage_ = NewHomeStorage(*home_);
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string victim() const { return dir_.path() + "/victim"; }
  Storage* storage() { return storage_.get(); }

  // The victim's directory holds its two files, unchanged, and nothing else.
  void ExpectVictimUntouched() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"drive2-4.cart", "file"}));
    for (const auto& n : names) EXPECT_EQ(ReadText(victim() + "/" + n), "victim") << n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<platform::HomeDir> home_;
  std::unique_ptr<Storage> storage_;
};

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

// A drive in no RAID device is a group of its own, TAPE<n>: its tape set is that one drive's
// cartridges, written and read as any tape set, and no RAID listing, count or operation sees
// it. A drive named by a RAID device, usable or not, is no plain group.
TEST(EngineOperatorTest, DrivesInNoRaidDeviceArePlainGroupsWithTapeSetsOfTheirOwn) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  config.raids.push_back({1, 7, 64, {4}});  // a level without a layout: set aside
  auto engine = OpenEngine(config);
  ASSERT_EQ(engine->Unusable().size(), 1u);
  const struct {
    const char* group;
    int32_t result;
    uint16_t type;
  } kCases[] = {{"RGROUP0", OXL_OK, OXL_GROUP_RAID}, {"TAPE3", OXL_OK, OXL_GROUP_PLAIN},
                {"TAPE4", OXL_E_NO_SUCH_GROUP, 0},   {"TAPE2", OXL_E_NO_SUCH_GROUP, 0},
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
  EXPECT_EQ(engine->FindHandle(id)->SelectGroup("TAPE2", OXL_ACCESS_READ).code(),
            OXL_E_NO_SUCH_GROUP);
  EXPECT_EQ(engine->FindHandle(id)->SelectGroup("TAPE4", OXL_ACCESS_READ).code(),
            OXL_E_NO_SUCH_GROUP);
  ASSERT_TRUE(engine->CloseHandle(id).ok());

  // A session on TAPE3 goes to drive 3's cartridge alone, and reads back.
  auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE, "TAPE3");
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(w->StartSession(static_cast<uint16_t>(session), 2, &first).code(), OXL_OK);
  for (uint32_t b = 0; b < 5; ++b) {
    for (uint16_t s = 0; s < 2; ++s) ASSERT_EQ(WritePattern(*w, session, s, b), OXL_OK);
  }
  ASSERT_EQ(w->EndSession().code(), OXL_OK);
  ASSERT_TRUE(engine->CloseHandle(w->id()).ok());
  uint64_t bytes = 0;
  ASSERT_TRUE(engine->LoadedCartridge(3, nullptr, &bytes));
  EXPECT_GT(bytes, 10u * OXL_BLOCK_SIZE);
  for (uint16_t drive : {1, 2, 4}) {
    ASSERT_TRUE(engine->LoadedCartridge(drive, nullptr, &bytes));
    EXPECT_EQ(bytes, 0u) << "drive " << drive;
  }
  auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ, "TAPE3");
  ASSERT_EQ(r->GotoSession(static_cast<uint16_t>(session)).code(), OXL_OK);
  const uint16_t table[] = {0, 1};
  uint16_t total = 0;
  ASSERT_EQ(r->StartReadSession(static_cast<uint16_t>(session), 1, 2, table, &total).code(),
            OXL_OK);
  for (uint16_t s = 0; s < 2; ++s) {
    for (uint32_t b = 0; b < 5; ++b) ASSERT_EQ(ReadPattern(*r, session, s, b), OXL_OK);
    void* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(r->ReadBlock(&buf, &len, s).code(), OXL_E_END_OF_STREAM);
  }
  ASSERT_TRUE(engine->CloseHandle(r->id()).ok());
  // The RAID devices are what they were.
  uint16_t count = 0, maximum = 0;
  ASSERT_TRUE(engine->RaidCount(&count, &maximum).ok());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(engine->RaidInfo(Engine::kPlainGroupNumbers + 3, nullptr).code(), OXL_E_NO_SUCH_RAID);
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

// A save of magazines.state writes its temporary, syncs it and only then renames it over the
// old one; a sync that fails leaves the old file in place and is the save's error.
TEST(EngineOperatorTest, TheMagazinesStateTakesItsNameOnlyOnceItIsOnTheDisk) {
  TempDir dir;
  FaultStorage storage(PosixStorage());
  EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  config.storage = &storage;
  auto engine = OpenEngine(config);
  const std::string state = dir.path() + "/magazines.state";
  const std::string before = ReadText(state);
  storage.ClearCalls();
  std::string added;
  ASSERT_EQ(engine->LoadBlank(2, &added).code(), OXL_OK);
  std::vector<std::string> save;
  for (const std::string& call : storage.Calls()) {
    if (call.find("magazines.state") != std::string::npos) save.push_back(call.substr(0, 8));
  }
  EXPECT_EQ(save, (std::vector<std::string>{"open mag", "write ma", "sync mag", "rename m"}));
  const std::string saved = ReadText(state);
  EXPECT_NE(saved, before);

  storage.FailCall(StorageCall::kSync, 1, EIO, "magazines.state.new");
  Status s = engine->LoadBlank(2, &added);
  EXPECT_EQ(s.code(), OXL_E_IO) << s.ToString();
  EXPECT_EQ(ReadText(state), saved);
}

// A crashed save leaves magazines.state.new behind, or another user plants a link there: the
// next save removes the name (never what a link points at) and creates it anew, on the storage
// by path and on the one over the home's descriptor alike.
TEST(EngineOperatorTest, AStaleMagazinesStateTemporaryDoesNotStopTheNextSave) {
  struct Case {
    const char* name;
    bool onDescriptor;
    bool link;
  };
  const Case cases[] = {
      {"by path, a crashed save's file", false, false},
      {"by path, a link to a victim's file", false, true},
      {"on the descriptor, a crashed save's file", true, false},
      {"on the descriptor, a link to a victim's file", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeOnItsDescriptor h;
    EngineConfig config = SmallLibrary(h.home(), 1, {1, 2});
    if (c.onDescriptor) config.storage = h.storage();
    auto engine = OpenEngine(config);
    const std::string temp = h.home() + "/magazines.state.new";
    if (c.link) {
      fs::create_symlink(h.victim() + "/file", temp);
    } else {
      std::ofstream(temp) << "drive 2 0";
    }
    std::string added;
    ASSERT_EQ(engine->LoadBlank(2, &added).code(), OXL_OK);
    EXPECT_NE(ReadText(h.home() + "/magazines.state").find("drive 2 4 "), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    h.ExpectVictimUntouched();
  }
}

// On the storage over the home's descriptor, a link put in place of the cartridge directory
// while the engine runs is never followed: the new cartridge is refused, and the victim's
// file of the same name is not emptied. A path outside the home is refused outright.
TEST(EngineOperatorTest, ALinkAtTheCartridgeDirectoryIsNeverFollowed) {
  HomeOnItsDescriptor h;
  EngineConfig config = SmallLibrary(h.home(), 1, {1, 2});
  config.storage = h.storage();
  auto engine = OpenEngine(config);
  fs::rename(h.home() + "/cartridges", h.home() + "/cartridges.old");
  fs::create_directory_symlink(h.victim(), h.home() + "/cartridges");
  std::string added;
  EXPECT_EQ(engine->LoadBlank(2, &added).code(), OXL_E_IO);
  h.ExpectVictimUntouched();

  std::unique_ptr<StorageFile> file;
  EXPECT_EQ(h.storage()->Open(h.victim() + "/file", Storage::OpenMode::kRead, &file).code(),
            OXL_E_INVALID_ARGUMENT);
  bool exists = false;
  EXPECT_EQ(h.storage()->Exists(h.home() + "/cartridges/drive2-4.cart", &exists).code(), OXL_E_IO);
}

// What was checked is what is used: once the home is open, renaming its path (and putting
// another directory there) does not move the engine's files.
TEST(EngineOperatorTest, TheHomesStorageKeepsToTheHomeItOpenedAfterARename) {
  HomeOnItsDescriptor h;
  EngineConfig config = SmallLibrary(h.home(), 1, {1, 2});
  config.storage = h.storage();
  auto engine = OpenEngine(config);
  const std::string moved = h.home() + ".moved";
  fs::rename(h.home(), moved);
  ASSERT_EQ(::mkdir(h.home().c_str(), 0777), 0);
  std::string added;
  ASSERT_EQ(engine->LoadBlank(2, &added).code(), OXL_OK);
  EXPECT_TRUE(fs::is_regular_file(moved + "/cartridges/drive2-4.cart"));
  EXPECT_NE(ReadText(moved + "/magazines.state").find("drive 2 4 "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(h.home()));
}

}  // namespace tapeengine
