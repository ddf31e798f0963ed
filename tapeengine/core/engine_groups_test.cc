// What the engine makes of the RAID devices of a configuration (the usable ones run, the
// others are set aside with their reason, a changer member serves its device), and who may
// select a group that a handle of a gone client still holds, or one being closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

// Drives 1 to 4 and changer 9; RAID device 0 mirrors drives 1 and 2, RAID device 1 is the
// case's.
EngineConfig LibraryWith(const std::string& home, uint8_t level, std::vector<uint16_t> members) {
  EngineConfig c = SmallLibrary(home, 1, {1, 2});
  c.devices.push_back({9, 0, 0, 9, 0, OXL_CLASS_CHANGER, "TEST CHANGER"});
  c.devices.push_back({7, 0, 0, 7, 0, 2, "TEST DISK"});
  c.raids.push_back({1, level, 64, std::move(members)});
  return c;
}

uint32_t NewHandle(Engine& e) {
  uint32_t id = 0;
  EXPECT_EQ(e.CreateHandle(OXL_OPEN_SESSION, "TEST", &id).code(), OXL_OK);
  return id;
}

// Writes and reads back one session of one stream on `group`.
void ExpectBackupAndRestore(Engine& e, const char* group) {
  uint16_t session = 0;
  {
    auto w = Connect(&e, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE, group);
    int32_t s = 0;
    uint16_t first = 0;
    ASSERT_EQ(w->GotoNewSession(&s).code(), OXL_OK) << group;
    session = static_cast<uint16_t>(s);
    ASSERT_EQ(w->StartSession(session, 1, &first).code(), OXL_OK) << group;
    for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(WritePattern(*w, session, 0, b), OXL_OK) << group;
    ASSERT_EQ(w->EndSession().code(), OXL_OK) << group;
    ASSERT_EQ(e.CloseHandle(w->id()).code(), OXL_OK);
  }
  auto r = Connect(&e, OXL_ACCESS_READ, OXL_CONNECT_READ, group);
  ASSERT_EQ(r->GotoSession(session).code(), OXL_OK) << group;
  uint16_t stream = 0, total = 0;
  ASSERT_EQ(r->StartReadSession(session, 1, 1, &stream, &total).code(), OXL_OK) << group;
  for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(ReadPattern(*r, session, 0, b), OXL_OK) << group;
  EXPECT_EQ(ReadPattern(*r, session, 0, 3), OXL_E_END_OF_STREAM) << group;
  ASSERT_EQ(e.CloseHandle(r->id()).code(), OXL_OK);
}

TEST(EngineGroupsTest, UnusableRaidDevicesAreSetAsideAndTheOthersRun) {
  struct Case {
    const char* name;
    uint8_t level;
    std::vector<uint16_t> members;
    const char* why;  // part of the reason; null: the device is usable
  };
  const Case kCases[] = {
      {"no members", 1, {}, "0 tape drives"},
      {"only a changer", 1, {9}, "0 tape drives"},
      {"a number naming no device", 1, {3, 12}, "device 12, which is no device"},
      {"a disk among the members", 0, {3, 7}, "device 7, which is neither a tape drive"},
      {"a level without a layout", 7, {3, 4}, "level 7"},
      {"a changer beside the drives", 1, {9, 3, 4}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = OpenEngine(LibraryWith(dir.path(), c.level, c.members));
    ASSERT_NE(engine, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectBackupAndRestore(*engine, "RGROUP0"));
    uint16_t type = 0xFFFF;
    EXPECT_EQ(engine->GetGroupType("RGROUP1", &type).code(), OXL_OK);
    EXPECT_EQ(type, OXL_GROUP_RAID);
    OXLRAIDInfo info{};
    if (c.why == nullptr) {
      EXPECT_TRUE(engine->Unusable().empty());
      ASSERT_NO_FATAL_FAILURE(ExpectBackupAndRestore(*engine, "RGROUP1"));
      // The changer serves the device; the tape set is the drives.
      ASSERT_EQ(engine->RaidInfo(1, &info).code(), OXL_OK);
      EXPECT_EQ(info.deviceCount, 2);
      EXPECT_EQ(info.devices[0], 3);
      EXPECT_EQ(info.devices[1], 4);
      continue;
    }
    ASSERT_EQ(engine->Unusable().size(), 1u);
    EXPECT_EQ(engine->Unusable()[0].number, 1);
    EXPECT_NE(engine->Unusable()[0].why.context().find(c.why), std::string::npos)
        << engine->Unusable()[0].why.context();
    std::shared_ptr<Handle> h = engine->FindHandle(NewHandle(*engine));
    Status s = h->SelectGroup("RGROUP1", OXL_ACCESS_BACKUP);
    EXPECT_EQ(s.code(), OXL_E_RAID_UNUSABLE);
    EXPECT_NE(s.context().find(c.why), std::string::npos) << s.context();
    EXPECT_EQ(engine->RaidInfo(1, &info).code(), OXL_E_RAID_UNUSABLE);
    EXPECT_EQ(engine->Erase(1, nullptr).code(), OXL_E_RAID_UNUSABLE);
    // A number that names no RAID device at all stays that.
    EXPECT_EQ(engine->RaidInfo(2, &info).code(), OXL_E_NO_SUCH_RAID);
    EXPECT_EQ(h->SelectGroup("RGROUP2", OXL_ACCESS_BACKUP).code(), OXL_E_NO_SUCH_GROUP);
  }
}

// A drive belongs to one tape set: a configuration (a hand-edited key store) that names a drive
// twice in one device, or in two devices, has those devices set aside with the reason, never
// driven (two devices would interleave their logs on one cartridge); the others run.
TEST(EngineGroupsTest, ADriveInTwoPlacesSetsItsDevicesAside) {
  struct Case {
    const char* name;
    std::vector<uint16_t> members;  // of device 1; device 0 mirrors drives 1 and 2
    std::vector<uint16_t> unusable;
    const char* why;
  };
  const Case kCases[] = {
      {"a drive twice in one device", {3, 4, 3}, {1}, "names drive 3 twice"},
      {"a drive in two devices", {2, 3}, {0, 1}, "drive 2 with RAID device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = OpenEngine(LibraryWith(dir.path(), 1, c.members));
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Unusable().size(), c.unusable.size());
    for (size_t i = 0; i < c.unusable.size(); ++i) {
      EXPECT_EQ(engine->Unusable()[i].number, c.unusable[i]);
      EXPECT_NE(engine->Unusable()[i].why.context().find(c.why), std::string::npos)
          << engine->Unusable()[i].why.context();
      std::shared_ptr<Handle> h = engine->FindHandle(NewHandle(*engine));
      const std::string group = "RGROUP" + std::to_string(c.unusable[i]);
      EXPECT_EQ(h->SelectGroup(group, OXL_ACCESS_BACKUP).code(), OXL_E_RAID_UNUSABLE) << group;
    }
    if (c.unusable.size() == 1) {
      ASSERT_NO_FATAL_FAILURE(ExpectBackupAndRestore(*engine, "RGROUP0"));
    }
  }
}

// A group held by handles whose clients are gone is freed for the next selection; a group
// held by a live client stays busy. The closed writer's session ended as at any close.
TEST(EngineGroupsTest, ASelectionTakesTheGroupFromHandlesOfGoneClients) {
  struct Case {
    const char* name;
    std::vector<uint32_t> holding;  // accesses of the handles that hold the group first
    std::vector<bool> gone;         // whose clients are gone
    int32_t want;                   // of a backup selection after them
  };
  const Case kCases[] = {
      {"writer alive", {OXL_ACCESS_BACKUP}, {false}, OXL_E_GROUP_BUSY},
      {"writer gone", {OXL_ACCESS_BACKUP}, {true}, OXL_OK},
      {"readers gone", {OXL_ACCESS_READ, OXL_ACCESS_READ}, {true, true}, OXL_OK},
      {"one reader alive", {OXL_ACCESS_READ, OXL_ACCESS_READ}, {true, false}, OXL_E_GROUP_BUSY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::set<uint32_t> gone;
    std::vector<uint32_t> asked;
    EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
    config.clientGone = [&](uint32_t handle) {
      asked.push_back(handle);
      return gone.count(handle) > 0;
    };
    auto engine = OpenEngine(std::move(config));
    std::vector<uint32_t> holders;
    for (size_t i = 0; i < c.holding.size(); ++i) {
      uint32_t id = NewHandle(*engine);
      ASSERT_EQ(engine->FindHandle(id)->SelectGroup("RGROUP0", c.holding[i]).code(), OXL_OK);
      if (c.holding[i] == OXL_ACCESS_BACKUP) {
        auto h = engine->FindHandle(id);
        ASSERT_EQ(h->EnumTape().code(), OXL_OK);
        ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code(), OXL_OK);
      }
      holders.push_back(id);
      if (c.gone[i]) gone.insert(id);
    }
    EXPECT_TRUE(asked.empty()) << "no selection found the group busy yet";
    std::shared_ptr<Handle> next = engine->FindHandle(NewHandle(*engine));
    EXPECT_EQ(next->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), c.want);
    // Handles of gone clients that held the group are closed; the others stay.
    for (size_t i = 0; i < holders.size(); ++i) {
      EXPECT_EQ(engine->FindHandle(holders[i]) == nullptr, c.gone[i]) << "holder " << i;
    }
    if (c.want != OXL_OK) continue;
    ASSERT_EQ(engine->CloseHandle(next->id()).code(), OXL_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectBackupAndRestore(*engine, "RGROUP0"));
  }
}

// The daemon closes the handle of a client that hung up; meanwhile (here its session's end
// waits for a sync) the handle holds its group, and the daemon no longer knows it as a
// connected client's. A selection of the group then waits for the close and gets the group,
// instead of answering that it is busy; and the writer's session ends as failed.
TEST(EngineGroupsTest, ASelectionWaitsForAHandleBeingClosed) {
  TempDir dir;
  FaultStorage storage(PosixStorage());
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  config.storage = &storage;
  config.clientGone = [](uint32_t) { return false; };
  auto engine = OpenEngine(std::move(config));
  std::shared_ptr<Handle> writer = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(writer->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(writer->StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
  ASSERT_EQ(WritePattern(*writer, static_cast<uint32_t>(session), 0, 0), OXL_OK);
  const uint32_t id = writer->id();
  writer.reset();

  storage.PauseAt(StorageCall::kSync, 1, ".cart");
  std::thread closer([&] { EXPECT_EQ(engine->CloseHandle(id).code(), OXL_OK); });
  storage.WaitPaused();
  std::shared_ptr<Handle> next = engine->FindHandle(NewHandle(*engine));
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  int32_t selected = -1;
  std::thread selector([&] {
    const int32_t code = next->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code();
    std::lock_guard lock(mu);
    selected = code;
    answered = true;
    cv.notify_all();
  });
  {
    // A selection that does not wait answers at once; one that waits answers only once the
    // close goes on.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return answered; });
    EXPECT_FALSE(answered) << "the selection answered " << selected << " during the close";
  }
  storage.Resume();
  closer.join();
  selector.join();
  EXPECT_EQ(selected, OXL_OK);
  EXPECT_EQ(engine->FindHandle(id), nullptr);
  uint16_t last = 0;
  std::string state;
  ASSERT_TRUE(engine->LastSession(0, &last, &state));
  EXPECT_EQ(last, session);
  EXPECT_EQ(state, "failed");
  ASSERT_EQ(engine->CloseHandle(next->id()).code(), OXL_OK);
}

}  // namespace
}  // namespace tapeengine
