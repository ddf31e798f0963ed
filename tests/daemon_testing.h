// Helpers of the daemon tests: a temporary home with a daemon started by `tapeengine start` and
// always stopped (killed when stop fails), and sessions written and checked through liboxl.so.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tapeengine/core/engine_testing.h"
#include "tapeengine/daemon/counters.h"
#include "tapeengine/wire/protocol.h"
#include "tapeservice/oxl.h"
#include "tests/run_program.h"

namespace daemon_testing {

using tapeengine::testing::BlockMatches;
using tapeengine::testing::FillBlock;

inline std::string Tool() { return BuildDir() + "/bin/tapeengine"; }

// The counters object of daemon `pid`, mapped read-only; null when there is none.
inline const tapeengine::CounterData* MapCounters(pid_t pid, int* number) {
  for (int n = 0; n < 10; ++n) {
    int fd = ::shm_open(tapeengine::CounterObjectName(n).c_str(), O_RDONLY, 0);
    if (fd < 0) continue;
    void* p = ::mmap(nullptr, tapeengine::kCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) continue;
    auto* d = static_cast<const tapeengine::CounterData*>(p);
    if (d->ownerPid == pid && d->state == 1) {
      *number = n;
      return d;
    }
    ::munmap(p, tapeengine::kCounterBytes);
  }
  return nullptr;
}

// A home under /tmp (short enough for a socket path) that this process's liboxl.so uses.
class DaemonHome {
 public:
  explicit DaemonHome(std::vector<std::string> settings = {}) : settings_(std::move(settings)) {
    char pattern[] = "/tmp/tedXXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("TAPEENGINE_HOME", path_.c_str(), 1);
  }
  ~DaemonHome() {
    if (started_ > 0 && Run({"stop"}).status != 0) Kill(SIGKILL);
    // The daemons write sanitizer reports (in sanitizer builds) to their log.
    const std::string log = TempRead(path_ + "/tapeengine.log", 1 << 20);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  const std::string& path() const { return path_; }

  ProgramRun Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--home", path_});
    return RunProgram(Tool(), args, {}, "", "", std::chrono::seconds(60));
  }
  // `tapeengine start` with the settings; the daemon answers when it returns.
  void Start() {
    std::vector<std::string> args = settings_;
    args.push_back("start");
    ProgramRun r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    started_ = Pid();
    ASSERT_GT(started_, 0);
  }
  void Stop() {
    ProgramRun r = Run({"stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    started_ = 0;
  }
  // The pid of the daemon this helper started last, 0 when none.
  pid_t Pid() const {
    std::string text = TempRead(path_ + "/tapeengine.pid");
    return !text.empty() ? static_cast<pid_t>(std::atol(text.c_str())) : 0;
  }
  // Kills the daemon with SIGKILL and waits until it is gone: the kernel drops its lock on the
  // home's lock file when it has died (it is no child of ours to wait for).
  void Kill(int sig) {
    if (started_ <= 0) return;
    ::kill(started_, sig);
    while (LockHeld()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    started_ = 0;
  }
  bool LockHeld() const {
    int fd = ::open((path_ + "/tapeengine.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // The daemon's status text, asked for on its socket as `tapeengine status` does.
  std::string Status() const {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/tapeengine.sock", path_.c_str());
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      namespace wire = tapeengine::wire;
      auto q = std::make_unique<wire::Request>();
      wire::Encode<wire::ops::StatusText>({}, q.get());
      auto r = std::make_unique<wire::Reply>();
      auto status = std::make_unique<wire::ops::StatusText::Reply>();
      if (wire::SendRequest(fd, *q) == 0 && wire::ReceiveReply(fd, r.get()) == 0 &&
          wire::Decode(*r, status.get())) {
        text.assign(status->text, std::min<size_t>(status->length, sizeof status->text));
      }
    }
    ::close(fd);
    return text;
  }
  // Waits until the daemon serves `n` clients and holds no other handle (it ends the handle of
  // a killed client when it sees the connection drop, a moment after the kill, and lists it
  // until its session is ended and its group given back).
  void WaitForClients(uint32_t n) const {
    const std::string want = "\nclients: " + std::to_string(n) + "\n";
    for (;;) {
      std::string text = Status();
      ASSERT_FALSE(text.empty()) << "the daemon does not answer";
      uint32_t handles = 0;
      for (size_t at = 0; (at = text.find("\n  handle ", at)) != std::string::npos; ++at) {
        ++handles;
      }
      if (text.find(want) != std::string::npos && handles == n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool Alive() const { return started_ > 0 && ::kill(started_, 0) == 0 && LockHeld(); }
  pid_t started() const { return started_; }

 private:
  static std::string TempRead(const std::string& p, size_t max = 64) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return "";
    std::string text(max, '\0');
    size_t n = std::fread(text.data(), 1, max, f);
    std::fclose(f);
    text.resize(n);
    return text;
  }

  std::string path_;
  std::vector<std::string> settings_;
  pid_t started_ = 0;
};

inline OXLHandleParams Params(const char* client) {
  OXLHandleParams p{};
  p.openMode = OXL_OPEN_SESSION;
  std::strcpy(p.serverName, " ");
  std::snprintf(p.clientName, sizeof p.clientName, "%s", client);
  p.connectionKind = 1;
  return p;
}

// Selects `group`, enumerates and connects in `mode`; the first failing number, else 0.
inline int32_t Open(OXLHandle h, const char* group, uint32_t access, uint32_t mode) {
  if (int32_t rc = OXLSelectGroup(h, group, access); rc != OXL_OK) return rc;
  if (int32_t rc = OXLEnumTape(h, nullptr); rc != OXL_OK) return rc;
  return OXLConnectToTape(h, 0, nullptr, nullptr, mode);
}

// Writes a session of `streams` streams of `blocks` blocks each, one thread per stream, on
// the connected handle, and ends it. 0 and the session number, or the first failing number.
inline int32_t WriteSession(OXLHandle h, uint16_t streams, uint32_t blocks, int32_t* session) {
  if (int32_t rc = OXLGotoNewSession(h, session); rc != OXL_OK) return rc;
  uint16_t first = 0;
  if (int32_t rc = OXLStartSession(h, static_cast<uint32_t>(*session), streams, &first);
      rc != OXL_OK) {
    return rc;
  }
  std::atomic<int32_t> failed{OXL_OK};
  std::vector<std::thread> threads;
  for (uint16_t t = 0; t < streams; ++t) {
    threads.emplace_back([&, t] {
      uint16_t stream = first;
      if (t > 0) {
        if (int32_t rc = OXLRAIDGotoNewStream(h, &stream); rc != OXL_OK) return void(failed = rc);
      }
      for (uint32_t b = 0; b < blocks; ++b) {
        void* buf = nullptr;
        if (int32_t rc = OXLGetFreeBuffers(h, &buf, 1, nullptr); rc != OXL_OK) {
          return void(failed = rc);
        }
        FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(*session),
                  stream, b);
        if (int32_t rc = OXLRAIDWriteBlockDaemon(h, buf, stream); rc != OXL_OK) {
          return void(failed = rc);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed != OXL_OK) return failed.load();
  return OXLEndSession(h, nullptr);
}

// Reads every stream of `session` at once, one thread per stream, and compares every block
// with the pattern; *blocks gets the count of each stream. 0, or the first failing number
// (OXL_E_MEDIA_ERROR for a block that differs).
inline int32_t ReadSession(OXLHandle h, int32_t session, uint16_t streams,
                           std::vector<uint32_t>* blocks) {
  if (int32_t rc = OXLGotoSession(h, static_cast<uint32_t>(session)); rc != OXL_OK) return rc;
  std::vector<uint16_t> table(streams);
  for (uint16_t s = 0; s < streams; ++s) table[s] = s;
  uint16_t total = 0;
  if (int32_t rc =
          OXLStartReadSession(h, static_cast<uint32_t>(session), 1, streams, table.data(), &total);
      rc != OXL_OK) {
    return rc;
  }
  blocks->assign(streams, 0);
  std::atomic<int32_t> failed{OXL_OK};
  std::vector<std::thread> threads;
  for (uint16_t s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      for (uint32_t b = 0;; ++b) {
        void* buf = nullptr;
        uint32_t len = 0;
        int32_t rc = OXLRAIDReadBlockDaemon(h, &buf, &len, s);
        // A failed session reads what it holds, then answers its failure.
        if (rc == OXL_E_END_OF_STREAM || rc == OXL_E_SESSION_FAILED) {
          (*blocks)[s] = b;
          if (rc != OXL_E_END_OF_STREAM) failed = rc;
          return;
        }
        if (rc != OXL_OK) return void(failed = rc);
        if (len != OXL_BLOCK_SIZE || !BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE,
                                                   static_cast<uint32_t>(session), s, b)) {
          failed = OXL_E_MEDIA_ERROR;
        }
        if (int32_t rel = OXLReleaseBuffers(h, buf, 1); rel != OXL_OK) failed = rel;
      }
    });
  }
  for (auto& t : threads) t.join();
  int32_t close = OXLCloseSession(h);
  return failed != OXL_OK ? failed.load() : close;
}

// A whole read check in a handle of its own: connect RGROUP<n> for reading, read the session.
inline int32_t CheckSession(const char* group, int32_t session, uint16_t streams,
                            std::vector<uint32_t>* blocks) {
  OXLHandle h = 0;
  if (int32_t rc = OXLCreateHandle(&h, Params("checker")); rc != OXL_OK) return rc;
  int32_t rc = Open(h, group, OXL_ACCESS_READ, OXL_CONNECT_READ);
  if (rc == OXL_OK) rc = ReadSession(h, session, streams, blocks);
  OXLCloseHandle(h);
  return rc;
}

}  // namespace daemon_testing
