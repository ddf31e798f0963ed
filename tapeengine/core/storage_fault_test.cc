// Disk faults under the engine, as a client meets them: a sync that fails at a session end, a
// disk that fills in the middle of the write queue, a read that fails, a write torn by a crash.
#include <gtest/gtest.h>

#include <cerrno>

#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

constexpr const char* kCart = "drive1-0.cart";  // the cartridge in the tape set's one drive
constexpr uint64_t kHeader = sizeof(RecordHeader);
constexpr uint64_t kBlockRecord = kHeader + OXL_BLOCK_SIZE;
// Where the log ends after ended sessions of one stream with these numbers of blocks.
uint64_t LogEnd(std::initializer_list<uint64_t> sessions) {
  uint64_t end = kLabelSize;
  for (uint64_t blocks : sessions) end += kStartRecord + blocks * kBlockRecord + EndRecord(1, 1);
  return end;
}
// Whether the first write of the queue of a new session started after the ended sessions that
// end at `logEnd` (the blocks that filled the queue: the cartridge's writer thread takes at
// least a batch, and what came meanwhile; the session start was written before them) was
// seen, its record ending in `outcome`.
bool SawFirstQueueWrite(const FaultStorage& storage, uint64_t logEnd, const std::string& outcome) {
  const std::string begins = "write drive1-0.cart " + std::to_string(logEnd + kStartRecord) + "+";
  for (const std::string& c : storage.Calls()) {
    if (c.rfind(begins, 0) != 0 || c.size() < outcome.size() ||
        c.compare(c.size() - outcome.size(), outcome.size(), outcome) != 0) {
      continue;
    }
    const uint64_t bytes = std::stoull(c.substr(begins.size()));
    if (bytes >= (Cartridge::kQueuedRecords - 1) * kBlockRecord && bytes % kBlockRecord == 0) {
      return true;
    }
  }
  return false;
}

// Starts a new session of one stream; returns its number.
uint16_t StartOne(Handle& h) {
  int32_t session = 0;
  EXPECT_EQ(h.GotoNewSession(&session).code(), OXL_OK);
  uint16_t first = 0;
  EXPECT_EQ(h.StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
  return static_cast<uint16_t>(session);
}

uint16_t WriteEndedSession(Handle& h, uint32_t blocks) {
  const uint16_t session = StartOne(h);
  for (uint32_t b = 0; b < blocks; ++b) EXPECT_EQ(WritePattern(h, session, 0, b), OXL_OK);
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return session;
}

// Reads stream 0 of `session` from the start: `blocks` blocks of the pattern, then `end`.
void ReadBack(Handle& h, uint16_t session, uint32_t blocks, int32_t end = OXL_E_END_OF_STREAM) {
  ASSERT_EQ(h.GotoSession(session).code(), OXL_OK) << "session " << session;
  const uint16_t table[1] = {0};
  uint16_t total = 0;
  ASSERT_EQ(h.StartReadSession(session, 1, 1, table, &total).code(), OXL_OK);
  for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(ReadPattern(h, session, 0, b), OXL_OK) << b;
  EXPECT_EQ(ReadPattern(h, session, 0, 0), end) << "session " << session;
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
}

bool Saw(const FaultStorage& storage, const std::string& call) {
  for (const std::string& c : storage.Calls()) {
    if (c == call) return true;
  }
  return false;
}

int FailedCalls(const FaultStorage& storage) {
  int n = 0;
  for (const std::string& c : storage.Calls()) n += c.find(" -> errno ") != std::string::npos;
  return n;
}

// The cartridge file as the checker reads it; what the engine's index holds must be the same.
CartridgeCheck CheckLoaded(Engine& engine) {
  std::string path;
  CartridgeCheck check;
  EXPECT_TRUE(engine.LoadedCartridge(1, &path, nullptr));
  Status s = CheckCartridge(path, &check);
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(check.tornTail, "") << "the torn tail was not cut off the file";
  EXPECT_EQ(check.validEnd, check.fileSize);
  const std::vector<PartSummary> parts = engine.FindDrive(1)->Loaded()->Parts();
  EXPECT_EQ(parts.size(), check.sessions.size());
  for (size_t i = 0; i < std::min(parts.size(), check.sessions.size()); ++i) {
    EXPECT_EQ(parts[i].session, check.sessions[i].session);
    EXPECT_EQ(parts[i].end == PartEnd::kEnded, check.sessions[i].end == "ended");
    uint64_t blocks = 0;
    for (const CheckedStream& st : check.sessions[i].streams) blocks += st.blocks;
    EXPECT_EQ(parts[i].blocks, blocks) << "session " << parts[i].session;
  }
  return check;
}

class StorageFaultTest : public ::testing::Test {
 protected:
  // A tape set of one drive whose files go through the fault storage.
  std::unique_ptr<Engine> Open(uint8_t level = 0, std::vector<uint16_t> members = {1}) {
    EngineConfig config = SmallLibrary(dir_.path(), level, std::move(members));
    config.storage = &faults_;
    return OpenEngine(std::move(config));
  }
  // The same home after the engine is gone, on a storage that only records.
  std::unique_ptr<Engine> Reopen() {
    EngineConfig config = SmallLibrary(dir_.path(), 0, {1});
    config.storage = &after_;
    return OpenEngine(std::move(config));
  }

  TempDir dir_;
  FaultStorage faults_{PosixStorage()};
  FaultStorage after_{PosixStorage()};
};

// The kernel may drop what a failed fdatasync could not write, and a later sync would not say
// so: the session end fails and nothing is appended after it until the next session cuts the
// log back to the last sync that succeeded; after the host's crash the cartridge holds the
// sessions ended before and the new one, whole, and nothing of the failed one.
TEST_F(StorageFaultTest, FailedSyncAtSessionEndIsNeverAcknowledged) {
  {
    auto engine = Open();
    auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    ASSERT_EQ(WriteEndedSession(*w, 5), 1);
    const uint16_t session = StartOne(*w);
    for (uint32_t b = 0; b < 20; ++b) ASSERT_EQ(WritePattern(*w, session, 0, b), OXL_OK);
    faults_.FailCall(StorageCall::kSync, 1, EIO, kCart);
    EXPECT_EQ(w->EndSession().code(), OXL_E_IO);
    EXPECT_TRUE(Saw(faults_, "sync drive1-0.cart -> errno 5"));

    // The next session starts on the log as it was synced last: the failed one is gone.
    EXPECT_EQ(WriteEndedSession(*w, 4), 2);
    EXPECT_TRUE(Saw(faults_, "truncate drive1-0.cart " + std::to_string(LogEnd({5}))));
  }
  ASSERT_TRUE(faults_.DropUnsyncedData(kCart).ok());

  auto engine = Reopen();
  CartridgeCheck check = CheckLoaded(*engine);
  ASSERT_EQ(check.sessions.size(), 2u);
  EXPECT_EQ(check.sessions[0].end, "ended");
  EXPECT_EQ(check.sessions[1].end, "ended");
  auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
  ReadBack(*r, 1, 5);
  ReadBack(*r, 2, 4);
  EXPECT_EQ(r->GotoSession(3).code(), OXL_E_NO_SUCH_SESSION);
}

// The disk fills while the queue is written, part of it landed: every block write from then on
// and the session end answer the error, and the cartridge loads again with the part cut off.
TEST_F(StorageFaultTest, DiskFullInTheWriteQueueRefusesEverythingAfterIt) {
  {
    auto engine = Open();
    auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    ASSERT_EQ(WriteEndedSession(*w, 5), 1);
    const uint16_t session = StartOne(*w);
    faults_.TearWrite(1, kBlockRecord + 5000, ENOSPC, kCart);
    std::vector<int32_t> results;
    for (uint32_t b = 0; b < 3 * Cartridge::kQueuedRecords; ++b) {
      results.push_back(WritePattern(*w, session, 0, b));
    }
    ASSERT_TRUE(
        SawFirstQueueWrite(faults_, LogEnd({5}),
                           " torn after " + std::to_string(kBlockRecord + 5000) + " -> errno 28"))
        << "the queue was not written where expected";
    const auto failed = std::find(results.begin(), results.end(), OXL_E_IO);
    ASSERT_NE(failed, results.end()) << "no block write answered the error";
    EXPECT_GT(failed - results.begin(), 0) << "the queue failed before it was full";
    for (auto it = failed; it != results.end(); ++it) {
      EXPECT_EQ(*it, OXL_E_IO) << "block " << (it - results.begin()) << " after the failure";
    }
    EXPECT_EQ(w->EndSession().code(), OXL_E_IO);
  }

  auto engine = Reopen();
  EXPECT_EQ(after_.Count(StorageCall::kTruncate, kCart), 1) << "the torn tail was not cut";
  CartridgeCheck check = CheckLoaded(*engine);
  ASSERT_EQ(check.sessions.size(), 2u);
  EXPECT_EQ(check.sessions[1].end, "open");
  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  EXPECT_EQ(WriteEndedSession(*w, 3), 3);
  ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
  ReadBack(*r, 1, 5);
  ReadBack(*r, 2, 1, OXL_E_SESSION_FAILED);  // the one whole block of the torn write
  ReadBack(*r, 3, 3);
}

// The disk fills in the middle of a session and stays full for a while. Earlier sessions read
// back meanwhile; a new session is refused with the cause until there is room again, then it
// starts on the same engine: the torn tail is cut, the failed session keeps what it wrote
// (its room is the tape's, as on a real tape) and is marked failed, and erase gives it back.
TEST_F(StorageFaultTest, DiskFullHealsAtTheNextSessionWithoutARestart) {
  std::vector<std::string> told;
  EngineConfig config = SmallLibrary(dir_.path(), 0, {1});
  config.storage = &faults_;
  config.cartridgeFailed = [&told](const Status& s) { told.push_back(s.ToString()); };
  auto engine = OpenEngine(std::move(config));
  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  ASSERT_EQ(WriteEndedSession(*w, 5), 1);
  const uint16_t failed = StartOne(*w);
  faults_.TearWrite(1, kBlockRecord + 5000, ENOSPC, kCart);
  int32_t last = OXL_OK;
  for (uint32_t b = 0; b < 3 * Cartridge::kQueuedRecords; ++b) {
    last = WritePattern(*w, failed, 0, b);
  }
  EXPECT_EQ(last, OXL_E_IO);
  EXPECT_EQ(w->EndSession().code(), OXL_E_IO);
  ASSERT_EQ(told.size(), 1u) << "the failure is told once";
  EXPECT_NE(told[0].find("No space left on device"), std::string::npos) << told[0];

  // Still full: a new session is refused with the cause; reads need no room.
  faults_.FailCall(StorageCall::kWrite, 1, ENOSPC, kCart);
  int32_t next = 0;
  EXPECT_EQ(w->GotoNewSession(&next).code(), OXL_E_IO);
  ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  {
    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ReadBack(*r, 1, 5);
    ASSERT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
  }

  // Room again: the same engine writes the next session.
  w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  EXPECT_EQ(WriteEndedSession(*w, 3), 3);
  ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  CartridgeCheck check = CheckLoaded(*engine);
  ASSERT_EQ(check.sessions.size(), 3u);
  EXPECT_EQ(check.sessions[1].end, "failed");
  EXPECT_EQ(check.sessions[2].end, "ended");
  EXPECT_TRUE(CheckIsClean(check)) << FormatCartridgeCheck(check);
  {
    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ReadBack(*r, 1, 5);
    ReadBack(*r, failed, 1, OXL_E_SESSION_FAILED);  // the one whole block of the torn write
    ReadBack(*r, 3, 3);
    ASSERT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
  }
  // Its start, its one block and the end that marks it failed.
  const uint64_t failedRoom = kStartRecord + kBlockRecord + EndRecord(0, 0);
  EXPECT_EQ(engine->FindDrive(1)->Loaded()->LogBytes(), LogEnd({5, 3}) - kLabelSize + failedRoom);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->Erase(0, results).code(), OXL_OK);
  EXPECT_EQ(engine->FindDrive(1)->Loaded()->LogBytes(), 0u);
}

// A read that fails answers the error and passes the block, as a drive does; once the fault is
// gone the stream reads again, every block whole. A mirror reads the block from the other
// member instead.
TEST_F(StorageFaultTest, FailedReadAnswersTheErrorAndLaterReadsWork) {
  struct Case {
    const char* name;
    uint8_t level;
    std::vector<uint16_t> members;
    int32_t want;  // of the read that meets the fault
  };
  const Case cases[] = {
      {"one drive", 0, {1}, OXL_E_IO},
      {"striped", 0, {1, 2}, OXL_E_IO},
      {"mirrored", 1, {1, 2}, OXL_OK},
      {"RAID 5: rebuilt from its row", 5, {1, 2, 3}, OXL_OK},
      {"RAID 6: rebuilt from its row", 6, {1, 2, 3, 4}, OXL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultStorage storage(PosixStorage());
    EngineConfig config = SmallLibrary(dir.path(), c.level, c.members);
    config.storage = &storage;
    auto engine = OpenEngine(std::move(config));
    auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    ASSERT_EQ(WriteEndedSession(*w, 6), 1);
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ASSERT_EQ(r->GotoSession(1).code(), OXL_OK);
    const uint16_t table[1] = {0};
    uint16_t total = 0;
    ASSERT_EQ(r->StartReadSession(1, 1, 1, table, &total).code(), OXL_OK);
    ASSERT_EQ(ReadPattern(*r, 1, 0, 0), OXL_OK);
    storage.FailCall(StorageCall::kRead, 1, EIO, ".cart");
    EXPECT_EQ(ReadPattern(*r, 1, 0, 1), c.want);
    EXPECT_EQ(FailedCalls(storage), 1) << "the fault did not meet the block read";
    if (c.want != OXL_OK) {
      EXPECT_EQ(ReadPattern(*r, 1, 0, 2), OXL_OK);  // the failed block was passed
    }
    ASSERT_EQ(r->GotoStream(0, 0).code(), OXL_OK);
    for (uint32_t b = 0; b < 6; ++b) ASSERT_EQ(ReadPattern(*r, 1, 0, b), OXL_OK) << b;
    EXPECT_EQ(ReadPattern(*r, 1, 0, 0), OXL_E_END_OF_STREAM);
    EXPECT_EQ(r->EndSession().code(), OXL_OK);
    EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());
  }
}

// The engine dies in the middle of writing its queue: on the next start the torn record is cut
// off, the ended sessions read back whole and what whole records of the open one made it stay.
TEST_F(StorageFaultTest, WriteTornByACrashIsCutOffOnLoad) {
  struct Case {
    const char* name;
    size_t keep;          // bytes of the queue's first write that reach the file
    size_t sessions;      // on the cartridge afterwards
    uint32_t openBlocks;  // blocks of the session being written that survive
    bool cut;
  };
  // The session start was written before the queue.
  const Case cases[] = {
      {"nothing of it", 0, 3, 0, false},
      {"inside a block's header", 10, 3, 0, true},
      {"inside a block's payload", kHeader + 1000, 3, 0, true},
      {"up to a record's end", 2 * kBlockRecord, 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultStorage storage(PosixStorage());
    EngineConfig config = SmallLibrary(dir.path(), 0, {1});
    config.storage = &storage;
    {
      auto engine = OpenEngine(config);
      auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
      ASSERT_EQ(WriteEndedSession(*w, 20), 1);
      ASSERT_EQ(WriteEndedSession(*w, 7), 2);
      const uint16_t session = StartOne(*w);
      storage.TearWrite(1, c.keep, /*err=*/0, kCart);
      for (uint32_t b = 0; b < 2 * Cartridge::kQueuedRecords; ++b) {
        (void)WritePattern(*w, session, 0, b);  // some are refused once the engine "died"
      }
    }
    // The cartridge's writer thread may write the queue after the last block was taken: once
    // the engine is gone, it has.
    EXPECT_TRUE(SawFirstQueueWrite(storage, LogEnd({20, 7}),
                                   " torn after " + std::to_string(c.keep) + " -> crashed"));

    FaultStorage after(PosixStorage());
    config.storage = &after;
    auto engine = OpenEngine(config);
    EXPECT_EQ(after.Count(StorageCall::kTruncate, kCart), c.cut ? 1 : 0);
    CartridgeCheck check = CheckLoaded(*engine);
    ASSERT_EQ(check.sessions.size(), c.sessions);
    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ReadBack(*r, 1, 20);
    ReadBack(*r, 2, 7);
    if (c.sessions == 3) {
      EXPECT_EQ(check.sessions[2].end, "open");
      // A session none of whose blocks survived holds no stream to read.
      if (c.openBlocks > 0) ReadBack(*r, 3, c.openBlocks, OXL_E_SESSION_FAILED);
    }
  }
}

// A parity device dies in the middle of a session: on the next start each member's torn tail
// is cut, and the sessions ended before read back whole, also with any one member failed:
// their rows, the partial ones too, got their parity before the session ends returned.
TEST_F(StorageFaultTest, ParityDeviceTornByACrashKeepsItsEndedSessionsProtected) {
  EngineConfig config = SmallLibrary(dir_.path(), 5, {1, 2, 3});
  config.storage = &faults_;
  {
    auto engine = OpenEngine(config);
    auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    ASSERT_EQ(WriteEndedSession(*w, 9), 1);  // its last row holds one block
    ASSERT_EQ(WriteEndedSession(*w, 4), 2);
    const uint16_t session = StartOne(*w);
    faults_.TearWrite(1, kHeader + 1000, /*err=*/0, "drive2-0.cart");
    for (uint32_t b = 0; b < 4 * Cartridge::kQueuedRecords; ++b) {
      (void)WritePattern(*w, session, 0, b);  // refused once the engine "died"
    }
    bool torn = false;
    for (const std::string& call : faults_.Calls()) {
      torn = torn || (call.find("drive2-0.cart") != std::string::npos &&
                      call.find(" torn after ") != std::string::npos);
    }
    EXPECT_TRUE(torn) << "the fault met no write of drive 2";
  }
  config.storage = &after_;
  auto engine = OpenEngine(config);
  for (uint16_t failed : {0, 1, 2, 3}) {
    SCOPED_TRACE("drive failed: " + std::to_string(failed));
    if (failed > 0) engine->SetDriveFailed(failed, true);
    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ReadBack(*r, 1, 9);
    ReadBack(*r, 2, 4);
    ASSERT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
    if (failed > 0) engine->SetDriveFailed(failed, false);
  }
}

}  // namespace
}  // namespace tapeengine
