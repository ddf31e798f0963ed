// What clients of one daemon can do to one another, and what the daemon tells of them: a client
// that writes all over the block memory it was handed spoils no other client's backup; a
// greeting without a name is refused; a killed client is counted no more once its connection
// is gone, its handle shown as being closed until its session is ended.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon_testing.h"
#include "tests/raw_client.h"

namespace {

using namespace daemon_testing;

// A client of the same user writes into every byte of the block memory the daemon handed it,
// over and over, while another client backs up: the backup reads back whole, every block the
// one it wrote.
TEST(DaemonClientsTest, AClientWritingItsBlockMemoryCannotSpoilAnothersBackup) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  RawClient hostile(home.path(), "scribbler");
  ASSERT_NE(hostile.ch, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(hostile.pool(), &st), 0);
  const size_t bytes = static_cast<size_t>(st.st_size);
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, hostile.pool(), 0);
  ASSERT_NE(memory, MAP_FAILED);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::thread scribbler([&] {
    for (uint8_t fill = 1; !stop.load(std::memory_order_relaxed); ++fill) {
      std::memset(memory, fill, bytes);
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  while (rounds.load() == 0) std::this_thread::yield();  // its memory is all there now

  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("victim")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  int32_t session = 0;
  const uint64_t before = rounds.load();
  const int32_t wrote = WriteSession(h, 4, 400, &session);
  const uint64_t during = rounds.load() - before;
  OXLCloseHandle(h);
  stop = true;
  scribbler.join();
  ::munmap(memory, bytes);
  ASSERT_EQ(wrote, OXL_OK);
  EXPECT_GT(during, 0u) << "the scribbler wrote while the backup ran";
  std::vector<uint32_t> blocks;
  EXPECT_EQ(CheckSession("RGROUP0", session, 4, &blocks), OXL_OK);
  EXPECT_EQ(blocks, std::vector<uint32_t>(4, 400));
}

// A greeting whose client name is all NUL bytes is refused with 151; the status lists nothing.
TEST(DaemonClientsTest, AGreetingWithoutANameIsRefused) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  {
    RawClient nameless(home.path(), "");
    EXPECT_EQ(nameless.greeting, OXL_E_INVALID_ARGUMENT);
    EXPECT_EQ(nameless.ch, nullptr);
    const std::string status = home.Status();
    EXPECT_NE(status.find("\nclients: 0\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("  handle "), std::string::npos) << status;
  }
  RawClient named(home.path(), "x");
  EXPECT_EQ(named.greeting, OXL_OK);
}

// A client that writes a session on RGROUP0 (striped over drives 1 and 2, both slowed so that
// ending its session takes a while) and is killed once it handed over `blocks` blocks.
pid_t StartKilledWriter(uint32_t blocks) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    OXLHandle h = 0;
    int32_t session = 0;
    uint16_t first = 0;
    if (OXLCreateHandle(&h, Params("killed writer")) != OXL_OK ||
        Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE) != OXL_OK ||
        OXLGotoNewSession(h, &session) != OXL_OK ||
        OXLStartSession(h, static_cast<uint32_t>(session), 1, &first) != OXL_OK) {
      _exit(1);
    }
    for (uint32_t b = 0;; ++b) {
      void* buf = nullptr;
      if (OXLGetFreeBuffers(h, &buf, 1, nullptr) != OXL_OK) _exit(1);
      FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(session), 0, b);
      if (OXLRAIDWriteBlockDaemon(h, buf, 0) != OXL_OK) _exit(1);
      if (b + 1 == blocks) (void)!::write(ready[1], &session, sizeof session);
    }
  }
  ::close(ready[1]);
  int32_t session = 0;
  const bool writing = ::read(ready[0], &session, sizeof session) == sizeof session;
  ::close(ready[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return writing ? pid : -1;
}

// Waits until the daemon has taken up the killed writer's end: its handle is not listed as
// open and served any more (it is being closed, or closed already). The status text then.
std::string WaitForTheClose(const DaemonHome& home) {
  for (;;) {
    const std::string text = home.Status();
    if (text.empty()) return text;
    const size_t at = text.find("\"killed writer\"");
    if (at == std::string::npos) return text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find("being closed") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class KilledWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(home_.Start());
    // Each block append waits 40 ms: the blocks the writer left queued take a while to write
    // before its session can be ended.
    ASSERT_EQ(home_.Run({"slow-drive", "1", "40"}).status, 0);
    ASSERT_EQ(home_.Run({"slow-drive", "2", "40"}).status, 0);
    ASSERT_GT(StartKilledWriter(24), 0);
  }
  DaemonHome home_;
};

// The daemon counts its clients from live connections: while the killed writer's handle is
// closed it counts none, and lists the handle as being closed; then nothing.
TEST_F(KilledWriterTest, StatusCountsOnlyLiveConnections) {
  const std::string closing = WaitForTheClose(home_);
  ASSERT_FALSE(closing.empty()) << "the daemon does not answer";
  EXPECT_NE(closing.find("\nclients: 0\n"), std::string::npos) << closing;
  if (closing.find("\"killed writer\"") != std::string::npos) {
    EXPECT_NE(closing.find("; being closed\n"), std::string::npos) << closing;
  } else {
    ADD_FAILURE() << "the writer's handle was closed before the status could show it:\n" << closing;
  }
  ASSERT_NO_FATAL_FAILURE(home_.WaitForClients(0));
  EXPECT_EQ(home_.Status().find("\"killed writer\""), std::string::npos);
}

}  // namespace
