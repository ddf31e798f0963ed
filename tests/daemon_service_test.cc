// The tape engine daemon end to end through liboxl.so: sessions from many threads on one handle
// and from two processes at once, every block compared; counters while it runs; refusals
// without a daemon and for another user; a stop that ends the sessions of connected clients;
// reading ahead that no caller can tell from one read at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/daemon/counters.h"
#include "tapeengine/daemon/daemon_config.h"
#include "tapeengine/wire/channel.h"
#include "tapeengine/wire/writes_ahead.h"
#include "tests/daemon_testing.h"
#include "tests/raw_client.h"

namespace {

using namespace daemon_testing;

// A new handle named `client` with a write session of `streams` streams open on RGROUP0.
void StartWriting(const char* client, uint16_t streams, OXLHandle* h, int32_t* session) {
  ASSERT_EQ(OXLCreateHandle(h, Params(client)), OXL_OK);
  ASSERT_EQ(Open(*h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  uint16_t first = 0;
  ASSERT_EQ(OXLGotoNewSession(*h, session), OXL_OK);
  ASSERT_EQ(OXLStartSession(*h, static_cast<uint32_t>(*session), streams, &first), OXL_OK);
}

TEST(DaemonServiceTest, EightThreadsOnOneHandleWriteAndReadEveryBlock) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("eight threads")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);

  // While the handle is open the counters show the daemon running with this client.
  int number = -1;
  const pid_t pid = home.Pid();
  const tapeengine::CounterData* counters = MapCounters(pid, &number);
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->state, 1u);

  int32_t session = 0;
  ASSERT_EQ(WriteSession(h, 8, 40, &session), OXL_OK);
  ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
  ASSERT_EQ(OXLEnumTape(h, nullptr), OXL_OK);
  ASSERT_EQ(OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ), OXL_OK);
  std::vector<uint32_t> blocks;
  ASSERT_EQ(ReadSession(h, session, 8, &blocks), OXL_OK);
  EXPECT_EQ(blocks, std::vector<uint32_t>(8, 40));

  // Buffers: a foreign pointer and one released twice are refused here as by the engine.
  void* buf = nullptr;
  ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK);
  uint8_t outside[16];
  EXPECT_EQ(OXLReleaseBuffers(h, outside, 1), OXL_E_BAD_BUFFER);
  EXPECT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
  EXPECT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_E_BAD_BUFFER);

  // The counters thread publishes every 50 ms: wait for this client's record.
  while (__atomic_load_n(&counters->clients, __ATOMIC_RELAXED) != 1) std::this_thread::yield();
  ProgramRun status = home.Run({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("\"eight threads\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(tapeengine::CounterObjectName(number)), std::string::npos);

  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_E_INVALID_HANDLE);
  home.Stop();
  // Stopped: state 0 in the mapping we still hold, and the object is gone.
  EXPECT_EQ(counters->state, 0u);
  ::munmap(const_cast<tapeengine::CounterData*>(counters), tapeengine::kCounterBytes);
  int fd = ::shm_open(tapeengine::CounterObjectName(number).c_str(), O_RDONLY, 0);
  if (fd >= 0) {
    // Another daemon may have taken the number since; then it is not ours.
    auto* d = static_cast<const tapeengine::CounterData*>(
        ::mmap(nullptr, tapeengine::kCounterBytes, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(d, MAP_FAILED);
    EXPECT_NE(d->ownerPid, pid);
    ::munmap(const_cast<tapeengine::CounterData*>(d), tapeengine::kCounterBytes);
    ::close(fd);
  }
}

// The blocks of the stream that ReaderOfOneStream writes.
constexpr uint32_t kBlocks = 80;

// Starts the daemon of `home`, writes one stream of kBlocks in a new session through a handle
// of its own (a writing thread keeps a buffer asked ahead), then opens *reader, named `name`,
// on a read session of it.
void ReaderOfOneStream(DaemonHome& home, const char* name, int32_t* session, OXLHandle* reader) {
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle w = 0;
  ASSERT_EQ(OXLCreateHandle(&w, Params("writer")), OXL_OK);
  ASSERT_EQ(Open(w, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  ASSERT_EQ(WriteSession(w, 1, kBlocks, session), OXL_OK);
  ASSERT_EQ(OXLCloseHandle(w), OXL_OK);
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params(name)), OXL_OK);
  *reader = h;
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_READ, OXL_CONNECT_READ), OXL_OK);
  ASSERT_EQ(OXLGotoSession(h, static_cast<uint32_t>(*session)), OXL_OK);
  const uint16_t table[1] = {0};
  uint16_t total = 0;
  ASSERT_EQ(OXLStartReadSession(h, static_cast<uint32_t>(*session), 1, 1, table, &total), OXL_OK);
}

// The client reads a stream ahead in runs; none of it may show: buffers that the handle may
// still take, the order of a stream read by one thread after another, and the position after
// another operation moved it, are those of one read at a time.
TEST(DaemonServiceTest, ReadAheadIsInvisible) {
  DaemonHome home;
  int32_t session = 0;
  OXLHandle h = 0;
  ASSERT_NO_FATAL_FAILURE(ReaderOfOneStream(home, "read ahead", &session, &h));
  auto readExpecting = [&](uint32_t block, bool release) -> void* {
    void* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, 0), OXL_OK) << "block " << block;
    if (buf == nullptr) return nullptr;
    EXPECT_EQ(len, uint32_t{OXL_BLOCK_SIZE});
    EXPECT_TRUE(BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE,
                             static_cast<uint32_t>(session), 0, block))
        << "block " << block;
    if (release) {
      EXPECT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
    }
    return buf;
  };

  // Holding one block read, the handle still takes all of its other 255 buffers.
  void* first = readExpecting(0, false);
  std::vector<void*> taken;
  for (int i = 0; i < 255; ++i) {
    void* buf = nullptr;
    ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK) << "buffer " << i;
    taken.push_back(buf);
  }
  void* more = nullptr;
  EXPECT_EQ(OXLGetFreeBuffers(h, &more, 1, nullptr), OXL_E_NO_FREE_BUFFER);
  for (void* buf : taken) ASSERT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
  ASSERT_EQ(OXLReleaseBuffers(h, first, 1), OXL_OK);

  // Another thread goes on where this one stopped, and this one after it.
  std::thread([&] { readExpecting(1, true); }).join();
  readExpecting(2, true);
  // Back to the stream's start: what was read ahead goes back with the position.
  ASSERT_EQ(OXLRAIDGotoStream(h, 0, 0), OXL_OK);
  for (uint32_t b = 0; b < kBlocks; ++b) readExpecting(b, true);
  void* buf = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(OXLCloseSession(h), OXL_OK);
  // Nothing read ahead stays held once another operation ran.
  EXPECT_NE(home.Status().find("\"read ahead\": 0 buffers held"), std::string::npos)
      << home.Status();
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

// Every handle has buffers of its own: other handles that hold all they may take leave a
// reader its whole share, its batches whole and every block in order. (A batch cut short by a
// shortage of the handle's own buffers is read_batch_test's.)
TEST(DaemonServiceTest, OtherHandlesHoldingAllTheyMayTakeLeaveAReaderItsBuffers) {
  DaemonHome home;
  int32_t session = 0;
  OXLHandle h = 0;
  ASSERT_NO_FATAL_FAILURE(ReaderOfOneStream(home, "reader", &session, &h));

  // Five hogs of 256 buffers each: more than a pool shared by all handles would hold.
  std::vector<OXLHandle> hogs;
  for (int i = 0; i < 5; ++i) {
    OXLHandle g = 0;
    ASSERT_EQ(OXLCreateHandle(&g, Params("hog")), OXL_OK);
    hogs.push_back(g);
    uint32_t taken = 0, available = 0;
    for (void* buf = nullptr; OXLGetFreeBuffers(g, &buf, 1, &available) == OXL_OK;) ++taken;
    EXPECT_EQ(taken, 256u) << "hog " << i;
  }
  void* own = nullptr;
  uint32_t available = 0;
  ASSERT_EQ(OXLGetFreeBuffers(h, &own, 1, &available), OXL_OK);
  EXPECT_EQ(available, 255u) << "the reader's own buffers, less the one it took";
  ASSERT_EQ(OXLReleaseBuffers(h, own, 1), OXL_OK);

  for (uint32_t b = 0; b < kBlocks; ++b) {
    void* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, 0), OXL_OK) << "block " << b;
    ASSERT_TRUE(BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE,
                             static_cast<uint32_t>(session), 0, b))
        << "block " << b;
    ASSERT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
  }
  void* buf = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(OXLRAIDReadBlockDaemon(h, &buf, &len, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(OXLCloseSession(h), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
  for (OXLHandle g : hogs) EXPECT_EQ(OXLCloseHandle(g), OXL_OK);
}

// A thread's last writes ahead may still be in its ring when it returns: the session end that
// another thread asks for next comes after them, and every block reads back.
TEST(DaemonServiceTest, TheSessionEndComesAfterTheWritesAheadOfAnotherThread) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("ender")), OXL_OK);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
    int32_t session = 0;
    ASSERT_EQ(WriteSession(h, 1, 100, &session), OXL_OK);  // ended by this thread
    // The buffers stocked for writes ahead went back with the grant at the session end: the
    // handle holds at most the one buffer that the writer asked ahead.
    const std::string status = home.Status();
    const size_t at = status.find("\"ender\": ");
    ASSERT_NE(at, std::string::npos) << status;
    EXPECT_LE(std::atoi(status.c_str() + at + 9), 1) << status;
    ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
    ASSERT_EQ(OXLEnumTape(h, nullptr), OXL_OK);
    ASSERT_EQ(OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ), OXL_OK);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(ReadSession(h, session, 1, &blocks), OXL_OK);
    EXPECT_EQ(blocks, std::vector<uint32_t>{100});
    ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
    ASSERT_EQ(OXLReleaseGroup(h), OXL_OK);
  }
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

// In a write session of two streams on RAID device 0: a thread of its own writes 40 blocks of
// stream 0 and stops, then another writes stream 1 until the tape set is full. Returns how
// many blocks of stream 1 went in, or -1 (with a failure) when something else went wrong.
int64_t FortyThenFill(const std::function<int32_t(uint16_t, uint32_t)>& write) {
  int32_t rc = OXL_OK;
  std::thread([&] {
    for (uint32_t b = 0; b < 40 && rc == OXL_OK; ++b) rc = write(0, b);
  }).join();
  EXPECT_EQ(rc, OXL_OK) << "stream 0";
  if (rc != OXL_OK) return -1;
  int64_t filled = 0;
  std::thread([&] {
    while ((rc = write(1, static_cast<uint32_t>(filled))) == OXL_OK) ++filled;
  }).join();
  EXPECT_EQ(rc, OXL_E_TAPE_FULL) << "stream 1 after " << filled << " blocks";
  return rc == OXL_E_TAPE_FULL ? filled : -1;
}

// Writes granted ahead hold room on the tapes; near the end of the tapes the daemon takes the
// room back from connections that no longer write (here stream 0's), so the tape set fills up
// where it does in the engine without a daemon, and every block it took reads back.
TEST(DaemonServiceTest, WritesAheadDoNotMoveWhereTheTapeSetFillsUp) {
  // Room for a few hundred blocks per cartridge: writes ahead at first, none near the end.
  DaemonHome home({"--capacity-mib=24"});

  int64_t expected = -1;
  {
    tapeengine::testing::TempDir dir;
    tapeengine::SettingOverrides overrides;
    overrides.capacityMiB = 24;
    tapeengine::EngineConfig config;
    ASSERT_TRUE(tapeengine::LoadEngineConfig(dir.path(), overrides, &config).ok());
    std::unique_ptr<tapeengine::Engine> engine = tapeengine::testing::OpenEngine(config);
    std::shared_ptr<tapeengine::Handle> h =
        tapeengine::testing::Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t session = 0;
    uint16_t first = 0;
    ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
    ASSERT_EQ(h->StartSession(static_cast<uint16_t>(session), 2, &first).code(), OXL_OK);
    expected = FortyThenFill([&](uint16_t stream, uint32_t block) {
      return tapeengine::testing::WritePattern(*h, static_cast<uint32_t>(session), stream, block);
    });
    ASSERT_EQ(h->EndSession().code(), OXL_OK);
  }
  ASSERT_GT(expected, 0);

  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = 0;
  int32_t session = 0;
  ASSERT_NO_FATAL_FAILURE(StartWriting("filler", 2, &h, &session));
  const int64_t filled = FortyThenFill([&](uint16_t stream, uint32_t block) {
    void* buf = nullptr;
    if (int32_t rc = OXLGetFreeBuffers(h, &buf, 1, nullptr); rc != OXL_OK) return rc;
    FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(session), stream,
              block);
    return OXLRAIDWriteBlockDaemon(h, buf, stream);
  });
  EXPECT_EQ(filled, expected);
  ASSERT_EQ(OXLEndSession(h, nullptr), OXL_OK);
  ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
  ASSERT_EQ(OXLEnumTape(h, nullptr), OXL_OK);
  ASSERT_EQ(OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ), OXL_OK);
  std::vector<uint32_t> blocks;
  ASSERT_EQ(ReadSession(h, session, 2, &blocks), OXL_OK);
  EXPECT_EQ(blocks, (std::vector<uint32_t>{40, static_cast<uint32_t>(filled)}));
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

// Sockets this process holds open.
int OpenSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A thread that ends leaves its connection to the next thread of the handle: batches of
// threads one after another (the second writing other streams than the first, with the
// first's grants still on the connections) keep every block, and the handle does not gather a
// connection per thread. A thread that uses more handles than it keeps links for gives the
// oldest back instead of dropping it.
TEST(DaemonServiceTest, ThreadsThatComeAndGoTakeOverTheConnectionsOfThoseBefore) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  const int before = OpenSockets();
  OXLHandle h = 0;
  int32_t session = 0;
  ASSERT_NO_FATAL_FAILURE(StartWriting("batches", 4, &h, &session));
  for (uint16_t batch = 0; batch < 2; ++batch) {
    std::vector<std::thread> threads;
    std::atomic<int32_t> failed{OXL_OK};
    for (uint16_t stream = batch * 2u; stream < batch * 2u + 2; ++stream) {
      threads.emplace_back([&, stream] {
        for (uint32_t b = 0; b < 60u + stream; ++b) {
          void* buf = nullptr;
          int32_t rc = OXLGetFreeBuffers(h, &buf, 1, nullptr);
          if (rc == OXL_OK) {
            FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(session),
                      stream, b);
            rc = OXLRAIDWriteBlockDaemon(h, buf, stream);
          }
          if (rc != OXL_OK) return void(failed = rc);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), OXL_OK) << "batch " << batch;
  }
  ASSERT_EQ(OXLEndSession(h, nullptr), OXL_OK);
  // The greeting's connection and the two of the first batch.
  EXPECT_EQ(OpenSockets(), before + 3);
  for (int i = 0; i < 20; ++i) {
    std::thread([&] {
      void* buf = nullptr;
      ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK);
      EXPECT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
    }).join();
  }
  EXPECT_EQ(OpenSockets(), before + 3) << "a thread attached a connection of its own";
  ASSERT_EQ(OXLDisconnectTape(h), OXL_OK);
  ASSERT_EQ(OXLEnumTape(h, nullptr), OXL_OK);
  ASSERT_EQ(OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ), OXL_OK);
  std::vector<uint32_t> blocks;
  ASSERT_EQ(ReadSession(h, session, 4, &blocks), OXL_OK);
  EXPECT_EQ(blocks, (std::vector<uint32_t>{60, 61, 62, 63}));
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
  EXPECT_EQ(OpenSockets(), before);

  // Nine handles in one thread, which keeps links to eight: using the first again takes back
  // the connection it left, so each handle has just its greeting's.
  std::thread([&] {
    OXLHandle hs[9] = {};
    for (OXLHandle& x : hs) ASSERT_EQ(OXLCreateHandle(&x, Params("nine")), OXL_OK);
    for (int round = 0; round < 2; ++round) {
      for (OXLHandle x : hs) {
        void* buf = nullptr;
        ASSERT_EQ(OXLGetFreeBuffers(x, &buf, 1, nullptr), OXL_OK);
        EXPECT_EQ(OXLReleaseBuffers(x, buf, 1), OXL_OK);
      }
    }
    EXPECT_EQ(OpenSockets(), before + 9);
    for (OXLHandle x : hs) EXPECT_EQ(OXLCloseHandle(x), OXL_OK);
  }).join();
  EXPECT_EQ(OpenSockets(), before);
}

TEST(DaemonServiceTest, TwoProcessesWriteAndReadAtOnce) {
  DaemonHome home;
  // A second RAID device, so that each process holds a group of its own for writing.
  platform::KeyStoreFile store(home.path());
  ASSERT_TRUE(raidstore::LoadLibraryConfig(home.path()).ok());
  ASSERT_TRUE(store
                  .Update([](platform::KeyStore& s) {
                    raidstore::RaidConfig r;
                    r.raid_no = 1;
                    r.level = 1;
                    r.members = {3, 4};
                    return raidstore::WriteRaid(s, r);
                  })
                  .ok());
  ASSERT_NO_FATAL_FAILURE(home.Start());

  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      const char* group = i == 0 ? "RGROUP0" : "RGROUP1";
      OXLHandle h = 0;
      int32_t session = 0;
      std::vector<uint32_t> blocks;
      int32_t rc = OXLCreateHandle(&h, Params(group));
      if (rc == OXL_OK) rc = Open(h, group, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      if (rc == OXL_OK) rc = WriteSession(h, 4, 64, &session);
      if (rc == OXL_OK) rc = OXLCloseHandle(h);
      if (rc == OXL_OK) rc = CheckSession(group, session, 4, &blocks);
      if (rc == OXL_OK && blocks != std::vector<uint32_t>(4, 64)) rc = 1;
      std::fprintf(stderr, "process %d on %s: %d\n", i, group, rc);
      _exit(rc == OXL_OK ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(DaemonServiceTest, StopMarksTheSessionsOfConnectedClientsFailed) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  OXLHandle h = 0;
  int32_t session = 0;
  ASSERT_NO_FATAL_FAILURE(StartWriting("stopped", 1, &h, &session));
  for (uint32_t b = 0; b < 10; ++b) {
    void* buf = nullptr;
    ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK);
    FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(session), 0, b);
    ASSERT_EQ(OXLRAIDWriteBlockDaemon(h, buf, 0), OXL_OK);
  }
  // A buffer filled but never handed over is not written.
  void* held = nullptr;
  ASSERT_EQ(OXLGetFreeBuffers(h, &held, 1, nullptr), OXL_OK);
  FillBlock(static_cast<uint8_t*>(held), OXL_BLOCK_SIZE, static_cast<uint32_t>(session), 0, 10);

  home.Stop();
  EXPECT_EQ(OXLEndSession(h, nullptr), OXL_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);

  // Its writer never ended it: it reads what it holds, then answers that it failed.
  ASSERT_NO_FATAL_FAILURE(home.Start());
  std::vector<uint32_t> blocks;
  ASSERT_EQ(CheckSession("RGROUP0", session, 1, &blocks), OXL_E_SESSION_FAILED);
  EXPECT_EQ(blocks, std::vector<uint32_t>{10});
}

// Without a daemon, a handle fails at once with 171: no socket, and a socket left by a daemon
// that is gone (nothing listens: connect is refused).
TEST(DaemonServiceTest, NoDaemonFailsFastWithServiceNotRunning) {
  DaemonHome home;
  {
    // A bound socket that nobody listens on refuses connections as a dead daemon's does.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/stale", home.path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string socket;
  } cases[] = {{"no socket", ""}, {"stale socket", home.path() + "/stale"}};
  for (const Case& c : cases) {
    if (!c.socket.empty()) {
      std::filesystem::rename(c.socket, home.path() + "/tapeengine.sock");
    }
    auto t0 = std::chrono::steady_clock::now();
    OXLHandle h = 0;
    int32_t rc = OXLCreateHandle(&h, Params("nobody there"));
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: OXLCreateHandle returned %d after %.3f ms\n", c.name, rc, ms);
    EXPECT_EQ(rc, OXL_E_SERVICE_NOT_RUNNING) << c.name;
    EXPECT_LT(ms, 1000.0) << c.name;
  }
}

TEST(DaemonServiceTest, AnotherUserCannotConnect) {
  if (::geteuid() == 65534) GTEST_SKIP() << "the tests run as uid 65534, the other user here";
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    int32_t rc = -1;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      rc = -2;  // not allowed to become another user
    } else {
      OXLHandle h = 0;
      rc = OXLCreateHandle(&h, Params("intruder"));
    }
    (void)!::write(pipefd[1], &rc, sizeof rc);
    _exit(0);
  }
  ::close(pipefd[1]);
  int32_t rc = -1;
  ASSERT_EQ(::read(pipefd[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
  ::close(pipefd[0]);
  ::waitpid(child, nullptr, 0);
  if (rc == -2) GTEST_SKIP() << "this process may not switch to uid 65534";
  EXPECT_EQ(rc, OXL_E_ACCESS_DENIED);
  // The daemon serves its own user as before.
  OXLHandle h = 0;
  EXPECT_EQ(OXLCreateHandle(&h, Params("owner")), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

// A client that speaks the greeting itself and then misbehaves: it cannot shrink the shared
// memory it was handed, and a request it scribbles into its channel ends its own connection
// and nothing else.
TEST(DaemonServiceTest, AClientThatScribblesOnItsChannelEndsOnlyItsOwnConnection) {
  namespace wire = tapeengine::wire;
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  {
    RawClient c(home.path(), "scribbler");
    ASSERT_NE(c.ch, nullptr);
    EXPECT_NE(::ftruncate(c.pool(), 4096), 0) << "the block pool could be shrunk";
    EXPECT_NE(::ftruncate(c.channelFd(), 0), 0) << "the channel could be shrunk";
    wire::Request q;
    q.op = wire::ops::GetVersion::kInfo.number;
    q.tag = 1;
    q.size = wire::kMaxData + 1;  // runs past the slot
    std::memcpy(static_cast<void*>(&c.ch->ring[0]), &q, wire::kRequestHeader);
    c.ch->head.store(1);
    wire::Doorbell(&c.ch->head, &c.ch->daemonSleeps);
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the daemon kept the connection";
    auto r = std::make_unique<wire::Reply>();
    EXPECT_EQ(wire::ReceiveReply(c.fd(), r.get()), ECONNRESET);
    EXPECT_EQ(c.ch->replied.load(), 0u) << "the daemon answered a request it could not read";
  }

  // The daemon ended that handle and serves the next client.
  ASSERT_NO_FATAL_FAILURE(home.WaitForClients(0));
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("next")), OXL_OK);
  ServiceVersionRecord v{};
  EXPECT_EQ(OXLGetVersion(h, &v), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

// A write ahead that fails anyway (here one for a stream that is not open, which liboxl.so
// never sends) is not lost: the connection's next ordinary write answers with its error, or
// else the handle's next other operation does.
TEST(DaemonServiceTest, AWriteAheadThatFailsIsToldWithTheNextAnswer) {
  namespace wire = tapeengine::wire;
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  for (const bool toldByWrite : {true, false}) {
    SCOPED_TRACE(toldByWrite ? "told by the next write" : "told by the session end");
    ASSERT_NO_FATAL_FAILURE(home.WaitForClients(0));  // the group is free again
    RawClient c(home.path(), "raw");
    ASSERT_NE(c.ch, nullptr);
    namespace ops = wire::ops;
    wire::Name group{};
    group.length = 7;
    std::memcpy(group.text, "RGROUP0", 7);
    ASSERT_EQ(c.Send<ops::SelectGroup>({group, OXL_ACCESS_BACKUP}), OXL_OK);
    ASSERT_EQ(c.Send<ops::EnumTape>({}), OXL_OK);
    ASSERT_EQ(c.Send<ops::ConnectToTape>({OXL_CONNECT_WRITE}), OXL_OK);
    ASSERT_EQ(c.Send<ops::GotoNewSession>({}), OXL_OK);
    const auto session = static_cast<uint16_t>(c.Answer<ops::GotoNewSession::Reply>().session);
    ASSERT_EQ(c.Send<ops::StartSession>({session, 1}), OXL_OK);
    ASSERT_EQ(c.Send<ops::GetFreeBuffer>({}), OXL_OK);
    const uint32_t first = c.Answer<ops::GetFreeBuffer::Reply>().index;
    // An ordinary write that asks for writes ahead; the grant follows the answer.
    ASSERT_EQ(c.Send<ops::WriteBlock>({first, 0, ops::WriteBlock::kWantsAhead}), OXL_OK);
    while (c.ch->credit.load() == 0 || c.ch->stockHead.load() == 0) std::this_thread::yield();
    c.Send<ops::WriteAhead>({c.ch->stock[0], 7}, false);
    if (toldByWrite) {
      EXPECT_EQ(c.Send<ops::WriteBlock>({c.ch->stock[1], 0, 0}), OXL_E_NO_SUCH_STREAM);
      EXPECT_EQ(c.Send<ops::EndSession>({}), OXL_OK) << "told twice";
    } else {
      EXPECT_EQ(c.Send<ops::EndSession>({}), OXL_E_NO_SUCH_STREAM);
    }
  }
}

// A client that stops in the middle of posting a write ahead (it said it posts and never says
// it is done) does not hold the daemon: the operation that waits for its writes goes on after
// a bounded wait, the connection is cut off, and the daemon serves the next client.
TEST(DaemonServiceTest, AClientStoppedWhilePostingIsCutOffAfterABoundedWait) {
  namespace wire = tapeengine::wire;
  namespace ops = wire::ops;
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  {
    RawClient c(home.path(), "stopped");
    ASSERT_NE(c.ch, nullptr);
    wire::Name group{};
    group.length = 7;
    std::memcpy(group.text, "RGROUP0", 7);
    ASSERT_EQ(c.Send<ops::SelectGroup>({group, OXL_ACCESS_BACKUP}), OXL_OK);
    c.ch->posting.store(1);
    const auto start = std::chrono::steady_clock::now();
    // The operation waits for the stopped client's writes, then goes on; whether its answer
    // arrives before the cut connection is seen to end is a race, either is right.
    const int32_t code = c.Send<ops::EnumTape>({});
    EXPECT_TRUE(code == OXL_OK || code == -1) << code;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(wire::kPeerSilenceMillis));
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the daemon kept the connection";
    auto r = std::make_unique<wire::Reply>();
    EXPECT_EQ(wire::ReceiveReply(c.fd(), r.get()), ECONNRESET);
  }
  ASSERT_NO_FATAL_FAILURE(home.WaitForClients(0));
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("next")), OXL_OK);
  EXPECT_EQ(OXLSelectGroup(h, "RGROUP0", OXL_ACCESS_BACKUP), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

TEST(DaemonServiceTest, OneDaemonPerHomeAndStaleFilesReplaced) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  const pid_t first = home.Pid();
  ProgramRun again = home.Run({"start"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("already runs"), std::string::npos) << again.out;

  // A crash leaves the pid file, the socket and the counters object behind.
  home.Kill(SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/tapeengine.sock"));
  OXLHandle h = 0;
  EXPECT_EQ(OXLCreateHandle(&h, Params("after crash")), OXL_E_SERVICE_NOT_RUNNING);
  ASSERT_NO_FATAL_FAILURE(home.Start());
  EXPECT_NE(home.Pid(), first);
  ASSERT_EQ(OXLCreateHandle(&h, Params("after restart")), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

}  // namespace
