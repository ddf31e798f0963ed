// Crashes around the tape engine daemon: clients killed with SIGKILL in the middle of a session
// (the daemon lives on, marks their sessions failed, writes nothing they had not handed over), and
// the daemon itself killed in the middle of a write and started again. In both, the next client
// writes and reads, and every session ended before reads back whole.
#include <sys/wait.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"

namespace {

using namespace daemon_testing;

struct Report {
  int32_t rc = 0;           // 0 while all went well
  int32_t ended = -1;       // the session the child wrote, ended and read back
  int32_t open = -1;        // the session it was writing when it was killed
  uint32_t handedOver = 0;  // blocks of the open session whose write returned
};

// A client process: writes and ends a session of 2 streams x 8 blocks, reads it back, then
// writes an endless session, reporting after each block; it fills one more buffer that it never
// hands over. Killed by the test at some point of that.
[[noreturn]] void Client(int out, uint32_t reportAfter) {
  Report r;
  OXLHandle h = 0;
  std::vector<uint32_t> blocks;
  r.rc = OXLCreateHandle(&h, Params("killed client"));
  if (r.rc == OXL_OK) r.rc = Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  if (r.rc == OXL_OK) r.rc = WriteSession(h, 2, 8, &r.ended);
  if (r.rc == OXL_OK) r.rc = OXLDisconnectTape(h);
  if (r.rc == OXL_OK) r.rc = OXLEnumTape(h, nullptr);
  if (r.rc == OXL_OK) r.rc = OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_READ);
  if (r.rc == OXL_OK) r.rc = ReadSession(h, r.ended, 2, &blocks);
  if (r.rc == OXL_OK && blocks != std::vector<uint32_t>(2, 8)) r.rc = 1;
  if (r.rc == OXL_OK) r.rc = OXLDisconnectTape(h);
  if (r.rc == OXL_OK) r.rc = OXLEnumTape(h, nullptr);
  if (r.rc == OXL_OK) r.rc = OXLConnectToTape(h, 0, nullptr, nullptr, OXL_CONNECT_WRITE);
  uint16_t first = 0;
  if (r.rc == OXL_OK) r.rc = OXLGotoNewSession(h, &r.open);
  if (r.rc == OXL_OK) r.rc = OXLStartSession(h, static_cast<uint32_t>(r.open), 1, &first);
  void* kept = nullptr;
  if (r.rc == OXL_OK) r.rc = OXLGetFreeBuffers(h, &kept, 1, nullptr);
  if (r.rc == OXL_OK) {
    FillBlock(static_cast<uint8_t*>(kept), OXL_BLOCK_SIZE, 0xFFFF, 0, 0);  // never written
  }
  for (uint32_t b = 0; r.rc == OXL_OK; ++b) {
    void* buf = nullptr;
    r.rc = OXLGetFreeBuffers(h, &buf, 1, nullptr);
    if (r.rc != OXL_OK) break;
    FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(r.open), 0, b);
    r.rc = OXLRAIDWriteBlockDaemon(h, buf, 0);
    if (r.rc == OXL_OK) r.handedOver = b + 1;
    if (r.rc != OXL_OK || r.handedOver == reportAfter) (void)!::write(out, &r, sizeof r);
  }
  _exit(1);  // only after a failure (that report went out)
}

// Starts a client and returns once it is writing its open session; the pid, or -1 with the
// failure reported.
pid_t StartClient(uint32_t reportAfter, Report* r) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    Client(p[1], reportAfter);
  }
  ::close(p[1]);
  ssize_t n = ::read(p[0], r, sizeof *r);
  ::close(p[0]);
  if (n != static_cast<ssize_t>(sizeof *r)) r->rc = -1;
  return pid;
}

// The open session of a killed client: at least the blocks handed over when it reported are
// there, each intact and in order (CheckSession compares every block with the pattern of its
// number), and the buffer it filled with another pattern and kept back is not among them.
// Its writer never ended it: after them the read answers that the session failed.
void ExpectKilledSession(const Report& r) {
  std::vector<uint32_t> blocks;
  ASSERT_EQ(CheckSession("RGROUP0", r.open, 1, &blocks), OXL_E_SESSION_FAILED)
      << "session " << r.open;
  EXPECT_GE(blocks[0], r.handedOver);
}

void ExpectEndedSessions(const std::vector<int32_t>& sessions) {
  for (int32_t s : sessions) {
    std::vector<uint32_t> blocks;
    ASSERT_EQ(CheckSession("RGROUP0", s, 2, &blocks), OXL_OK) << "session " << s;
    EXPECT_EQ(blocks, std::vector<uint32_t>(2, 8)) << "session " << s;
  }
}

TEST(DaemonKillTest, ClientsKilledMidSessionFiftyTimes) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  std::vector<int32_t> ended;
  for (int i = 0; i < 50; ++i) {
    Report r;
    pid_t pid = StartClient(1 + static_cast<uint32_t>(i % 7), &r);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(r.rc, OXL_OK) << "client " << i;
    ASSERT_TRUE(home.Alive()) << "after client " << i;
    ASSERT_NO_FATAL_FAILURE(home.WaitForClients(0));
    ended.push_back(r.ended);
    // The daemon ended the killed client's session; the first and last are read here, the
    // ones between by the next client's own write and read.
    if (i == 0 || i == 49) {
      ASSERT_NO_FATAL_FAILURE(ExpectKilledSession(r));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectEndedSessions(ended));
}

// The next backup starts the moment the killed client is reaped, before the daemon's worker
// of that client looked at its connection: the selection finds the group held by a client
// that is gone and takes it.
TEST(DaemonKillTest, AClientKilledMidBackupLeavesItsGroupFreeAtOnce) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  std::vector<int32_t> ended;
  for (int i = 0; i < 10; ++i) {
    Report r;
    pid_t pid = StartClient(1 + static_cast<uint32_t>(i % 3), &r);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(r.rc, OXL_OK) << "client " << i;
    OXLHandle h = 0;
    ASSERT_EQ(OXLCreateHandle(&h, Params("next backup")), OXL_OK);
    EXPECT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK) << "after " << i;
    int32_t session = 0;
    EXPECT_EQ(WriteSession(h, 2, 8, &session), OXL_OK) << "after " << i;
    OXLCloseHandle(h);
    ended.push_back(r.ended);
    ended.push_back(session);
    ASSERT_NO_FATAL_FAILURE(ExpectKilledSession(r));
  }
  ASSERT_TRUE(home.Alive());
  ASSERT_NO_FATAL_FAILURE(ExpectEndedSessions(ended));
}

// Rounds of: the daemon started, a client writing, the daemon killed in the middle of it. Then
// every session ended before reads back whole, and a client writes and reads again.
void KillMidWrite(DaemonHome& home, int rounds, std::vector<int32_t>* ended) {
  for (int i = 0; i < rounds; ++i) {
    ASSERT_NO_FATAL_FAILURE(home.Start());
    Report r;
    pid_t pid = StartClient(1 + static_cast<uint32_t>(i % 5), &r);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(r.rc, OXL_OK) << "round " << i;
    home.Kill(SIGKILL);
    // The client sees the service gone and ends.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended->push_back(r.ended);
  }
  ASSERT_NO_FATAL_FAILURE(home.Start());
  ASSERT_NO_FATAL_FAILURE(ExpectEndedSessions(*ended));
  // A client writes and reads after the last crash too.
  Report r;
  pid_t pid = StartClient(3, &r);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.rc, OXL_OK);
  ASSERT_NO_FATAL_FAILURE(home.WaitForClients(0));
  ASSERT_NO_FATAL_FAILURE(ExpectKilledSession(r));
}

TEST(DaemonKillTest, DaemonKilledMidWriteTwentyTimes) {
  DaemonHome home;
  std::vector<int32_t> ended;
  ASSERT_NO_FATAL_FAILURE(KillMidWrite(home, 20, &ended));
}

// The same on a RAID 5 device of drives 1, 2 and 3; afterwards the sessions ended before the
// crashes read back with any one of its drives failed: each torn member was cut back to a
// whole log and every row they ended got its parity.
TEST(DaemonKillTest, Raid5DaemonKilledMidWriteTenTimes) {
  DaemonHome home;
  ASSERT_TRUE(SetRaid0(home.path(), 5, "1,2,3").ok());
  std::vector<int32_t> ended;
  ASSERT_NO_FATAL_FAILURE(KillMidWrite(home, 10, &ended));
  for (const char* drive : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("drive failed: ") + drive);
    ASSERT_EQ(home.Run({"fail-drive", drive}).status, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectEndedSessions(ended));
    ASSERT_EQ(home.Run({"repair-drive", drive}).status, 0);
  }
}

}  // namespace
