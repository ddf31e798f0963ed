// The daemon's counters objects among objects that others left or squat on: another user's
// objects are never opened for writing nor removed, a stale one of the daemon's own user is
// replaced, and with every name taken the daemon serves without counters and says so.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/daemon_testing.h"

namespace {

using namespace daemon_testing;
using tapeengine::CounterData;
using tapeengine::kCounterBytes;

constexpr uid_t kOther = 65534;

// Makes object `name` as `uid` (in a child that switches to it), `bytes` long, with state
// and ownerPid set when it is long enough. False when the child could not become `uid`.
bool MakeObject(const std::string& name, uid_t uid, size_t bytes, uint32_t state, int32_t owner) {
  pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid() &&
        (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      _exit(2);
    }
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) _exit(3);
    if (bytes >= kCounterBytes) {
      CounterData d{};
      d.state = state;
      d.ownerPid = owner;
      if (::pwrite(fd, &d, sizeof d, 0) != static_cast<ssize_t>(sizeof d)) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4)
      << "making " << name;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Seen {
  bool exists = false;
  uid_t uid = 0;
  off_t size = 0;
  uint32_t state = 0;
  int32_t owner = 0;
};

Seen Look(const std::string& name) {
  Seen s;
  int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return s;
  struct stat st {};
  ::fstat(fd, &st);
  s.exists = true;
  s.uid = st.st_uid;
  s.size = st.st_size;
  CounterData d{};
  if (st.st_size >= static_cast<off_t>(kCounterBytes) && ::pread(fd, &d, sizeof d, 0) > 0) {
    s.state = d.state;
    s.owner = d.ownerPid;
  }
  ::close(fd);
  return s;
}

// A pid that has ended (a child made and reaped).
pid_t EndedPid() {
  pid_t p = ::fork();
  if (p == 0) _exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(DaemonCountersTest, OtherUsersObjectsAreLeftAloneAndNeverKeepTheDaemonFromStarting) {
  if (::geteuid() == kOther) {
    GTEST_SKIP() << "the tests run as uid " << kOther << ", the user these cases take for another";
  }
  struct Case {
    const char* name;
    bool ownStaleLast;  // object 9 is a stale one of this user, else another user's too
  };
  const Case cases[] = {
      {"every name taken by another user", false},
      {"the last name stale of this user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns =
        "trt-squat-" + std::to_string(::getpid()) + "-" + std::to_string(c.ownStaleLast) + ".";
    ::setenv("TRT_SHM_NAMESPACE", ns.c_str(), 1);
    // Another user's objects of every kind: one that says a live daemon runs (pid 1), one
    // that looks stale, one never sized.
    const pid_t dead = EndedPid();
    std::vector<Seen> before(10);
    for (int n = 0; n < 10; ++n) {
      const std::string name = tapeengine::CounterObjectName(n);
      bool made = false;
      if (n == 9 && c.ownStaleLast) {
        made = MakeObject(name, ::geteuid(), kCounterBytes, 1, dead);
      } else if (n % 3 == 0) {
        made = MakeObject(name, kOther, kCounterBytes, 1, 1);
      } else if (n % 3 == 1) {
        made = MakeObject(name, kOther, kCounterBytes, 0, dead);
      } else {
        made = MakeObject(name, kOther, 16, 0, 0);
      }
      if (!made) {
        for (int i = 0; i <= n; ++i) ::shm_unlink(tapeengine::CounterObjectName(i).c_str());
        ::unsetenv("TRT_SHM_NAMESPACE");
        GTEST_SKIP() << "this process may not switch to uid " << kOther;
      }
      before[static_cast<size_t>(n)] = Look(name);
    }

    {
      DaemonHome home;
      ASSERT_NO_FATAL_FAILURE(home.Start());
      const std::string status = home.Status();
      if (c.ownStaleLast) {
        EXPECT_NE(status.find("counters: " + tapeengine::CounterObjectName(9)), std::string::npos)
            << status;
        const Seen mine = Look(tapeengine::CounterObjectName(9));
        EXPECT_EQ(mine.owner, home.Pid()) << "the stale object was not replaced";
        EXPECT_EQ(mine.state, 1u);
      } else {
        EXPECT_NE(status.find("counters: no counters published (shared memory objects "
                              "ZEP_RAID_DATA_0 to 9 are all taken"),
                  std::string::npos)
            << status;
      }
      // It serves: a backup and its restore.
      OXLHandle h = 0;
      ASSERT_EQ(OXLCreateHandle(&h, Params("writer")), OXL_OK);
      ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
      int32_t session = 0;
      EXPECT_EQ(WriteSession(h, 1, 3, &session), OXL_OK);
      OXLCloseHandle(h);
      std::vector<uint32_t> blocks;
      EXPECT_EQ(CheckSession("RGROUP0", session, 1, &blocks), OXL_OK);
      home.Stop();
      std::ifstream in(home.path() + "/tapeengine.log");
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(log.find("publishes no counters") != std::string::npos, !c.ownStaleLast) << log;
    }

    // Another user's objects are as they were: none removed, none written.
    for (int n = 0; n < 10; ++n) {
      if (n == 9 && c.ownStaleLast) continue;
      const Seen now = Look(tapeengine::CounterObjectName(n));
      const Seen& was = before[static_cast<size_t>(n)];
      EXPECT_TRUE(now.exists) << "object " << n << " removed";
      EXPECT_EQ(now.uid, kOther) << n;
      EXPECT_EQ(now.size, was.size) << n;
      EXPECT_EQ(now.state, was.state) << n;
      EXPECT_EQ(now.owner, was.owner) << n;
    }
    for (int n = 0; n < 10; ++n) ::shm_unlink(tapeengine::CounterObjectName(n).c_str());
    ::unsetenv("TRT_SHM_NAMESPACE");
  }
}

}  // namespace
