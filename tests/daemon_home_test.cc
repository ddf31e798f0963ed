// The engine's home as another user would attack it: a home others may write in, or that
// belongs to another user, is refused before anything in it is used; links planted at the
// names of the files the engine writes are refused, never followed. And a home removed under a
// running daemon: the daemon stops by itself.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/daemon_testing.h"

namespace {

using namespace daemon_testing;
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The victim's directory holds its two files, each still "victim", and nothing else; anything
// else is removed for the next case.
void ExpectVictimsUntouched(const std::string& victims, const std::string& out) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(victims)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"drive1-0.cart", "victim"})) << out;
  for (const auto& name : left) {
    if (name == "drive1-0.cart" || name == "victim") {
      EXPECT_EQ(ReadText(victims + "/" + name), "victim") << name << "\n" << out;
    } else {
      fs::remove_all(victims + "/" + name);
    }
  }
}

TEST(DaemonHomeTest, AHomeOthersCouldWriteInIsRefusedNamingItsPathAndMode) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this process's user
    std::string says;
  };
  const Case cases[] = {
      {"writable by everybody", 0777, 0, "(mode 0777) can be written by group or others"},
      {"writable by the group", 0770, 0, "(mode 0770) can be written by group or others"},
      {"another user's", 0700, kOther, "(mode 0700) belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), c.mode), 0);
    if (c.owner != 0 && ::geteuid() == c.owner) {
      GTEST_SKIP() << "the tests run as uid " << c.owner
                   << ", the user this case takes for another";
    }
    if (c.owner != 0 && ::chown(home.path().c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "this process may not give a directory to uid " << c.owner;
    }
    ProgramRun start = home.Run({"start"});
    EXPECT_NE(start.status, 0) << start.out;
    EXPECT_NE(start.out.find("tape engine home " + home.path() + " " + c.says), std::string::npos)
        << start.out;
    EXPECT_FALSE(home.LockHeld());
    EXPECT_FALSE(fs::exists(home.path() + "/cartridges")) << "the home was used";
    (void)!::chown(home.path().c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
}

// Another user plants a link at one name of the home while it was open to it; the owner
// closes the home again and starts the daemon, which may refuse to start but never writes
// through the link.
TEST(DaemonHomeTest, LinksPlantedAtTheNamesOfTheEnginesFilesAreNeverFollowed) {
  const char* names[] = {"tapeengine.lock",
                         "tapeengine.pid",
                         "tapeengine.pid.tmp",
                         "tapeengine.log",
                         "keystore.ini",
                         "keystore.ini.tmp",
                         "keystore.lock",
                         "magazines.state",
                         "magazines.state.new",
                         "cartridges",
                         "cartridges/drive1-0.cart",
                         "sessions"};
  char pattern[] = "/tmp/tevXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string victims = pattern;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The victim's files: one of its own name, one of a cartridge's (where a link at the
    // cartridge directory would lead the engine).
    const std::string victim = victims + "/victim";
    { std::ofstream(victim) << "victim"; }
    { std::ofstream(victims + "/drive1-0.cart") << "victim"; }
    DaemonHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
        _exit(2);
      }
      const std::string at = home.path() + "/" + name;
      if (std::string(name).rfind("cartridges/", 0) == 0 &&
          ::mkdir((home.path() + "/cartridges").c_str(), 0777) != 0) {
        _exit(3);
      }
      const std::string to = std::string(name) == "cartridges" ? victims : victim;
      _exit(::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      GTEST_SKIP() << "this process may not switch to uid " << kOther;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the link was not planted";
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);

    ProgramRun start = home.Run({"start"});
    if (start.status == 0) {
      // It runs on the files it could make: a backup must not reach the link either.
      OXLHandle h = 0;
      if (OXLCreateHandle(&h, Params("writer")) == OXL_OK) {
        int32_t session = 0;
        if (Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE) == OXL_OK) {
          (void)WriteSession(h, 1, 2, &session);
        }
        OXLCloseHandle(h);
      }
      EXPECT_EQ(home.Run({"stop"}).status, 0);
    }
    ExpectVictimsUntouched(victims, start.out);
  }
  fs::remove_all(victims);
}

// The daemon checked its home once and opens every file relative to it: a link put in place
// of the cartridge directory while it runs (as its owner could, or anyone who got in before
// the check) is never followed when it makes a new cartridge, and the victim's file of that
// name is neither emptied nor written; the backups on the cartridges it holds go on.
TEST(DaemonHomeTest, ALinkAtTheCartridgeDirectoryWhileTheDaemonRunsIsNeverFollowed) {
  char pattern[] = "/tmp/tevXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string victims = pattern;
  { std::ofstream(victims + "/victim") << "victim"; }
  { std::ofstream(victims + "/drive1-0.cart") << "victim"; }
  {
    DaemonHome home;
    home.Start();
    fs::rename(home.path() + "/cartridges", home.path() + "/cartridges.real");
    fs::create_directory_symlink(victims, home.path() + "/cartridges");
    // Drive 1's next slot (4) has no file yet: the engine would create it through the link.
    { std::ofstream(victims + "/drive1-4.cart") << "victim"; }

    ProgramRun load = home.Run({"load-blank", "1"});
    EXPECT_NE(load.status, 0) << load.out;
    EXPECT_EQ(ReadText(victims + "/drive1-4.cart"), "victim");
    fs::remove(victims + "/drive1-4.cart");

    OXLHandle h = 0;
    ASSERT_EQ(OXLCreateHandle(&h, Params("writer")), OXL_OK);
    int32_t session = 0;
    ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
    EXPECT_EQ(WriteSession(h, 1, 2, &session), OXL_OK);
    OXLCloseHandle(h);
    home.Stop();
    ExpectVictimsUntouched(victims, load.out);
  }
  fs::remove_all(victims);
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet: the daemon is no child
// of ours).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return text.empty() ||
         (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Whether any counters object names `pid` as its owner, whatever its state.
bool CountersOf(pid_t pid) {
  for (int n = 0; n < 10; ++n) {
    int fd = ::shm_open(tapeengine::CounterObjectName(n).c_str(), O_RDONLY, 0);
    if (fd < 0) continue;
    void* p = ::mmap(nullptr, tapeengine::kCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) continue;
    const bool mine = static_cast<const tapeengine::CounterData*>(p)->ownerPid == pid;
    ::munmap(p, tapeengine::kCounterBytes);
    if (mine) return true;
  }
  return false;
}

// `tapeengine stop` cannot reach a daemon whose home (or its lock file or socket) was removed:
// the daemon sees it and stops by itself within a few seconds, as a stopped daemon does (its
// clients' sessions end as failed, its counters object goes). Where the home is still there,
// the session reads back as failed after a restart.
TEST(DaemonHomeTest, ADaemonWhoseHomeWasRemovedStopsByItself) {
  struct Case {
    const char* name;
    const char* removed;  // below the home; empty: the home itself
    const char* logged;
  } kCases[] = {
      {"the home", "", ""},
      {"its socket", "/tapeengine.sock", "/tapeengine.sock was removed: stopping"},
      {"its lock file", "/tapeengine.lock", "the lock file of {H} was removed: stopping"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    ASSERT_NO_FATAL_FAILURE(home.Start());
    const pid_t pid = home.started();
    int number = -1;
    ASSERT_NE(MapCounters(pid, &number), nullptr);
    OXLHandle h = 0;
    ASSERT_EQ(OXLCreateHandle(&h, Params("writer")), OXL_OK);
    ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
    int32_t session = 0;
    ASSERT_EQ(OXLGotoNewSession(h, &session), OXL_OK);
    uint16_t stream = 0;
    ASSERT_EQ(OXLStartSession(h, static_cast<uint32_t>(session), 1, &stream), OXL_OK);
    for (uint32_t b = 0; b < 3; ++b) {
      void* buf = nullptr;
      ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK);
      FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, static_cast<uint32_t>(session), stream,
                b);
      ASSERT_EQ(OXLRAIDWriteBlockDaemon(h, buf, stream), OXL_OK);
    }

    std::error_code ec;
    if (c.removed[0] == '\0') {
      fs::remove_all(home.path(), ec);
    } else {
      fs::remove(home.path() + c.removed, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Ended(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Ended(pid)) << "the daemon still runs 10 s after " << c.name << " was removed";
    EXPECT_FALSE(CountersOf(pid));
    // Its client learns that the service is gone.
    EXPECT_EQ(OXLEndSession(h, nullptr), OXL_E_SERVICE_NOT_RUNNING);
    EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
    home.Kill(0);  // ended: nothing to stop
    if (c.removed[0] == '\0') continue;

    std::string logged = c.logged;
    if (size_t at = logged.find("{H}"); at != std::string::npos) logged.replace(at, 3, home.path());
    const std::string log = ReadText(home.path() + "/tapeengine.log");
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    // Its writer never ended the session: after a restart it reads what it holds, then
    // answers that it failed.
    ASSERT_NO_FATAL_FAILURE(home.Start());
    std::vector<uint32_t> blocks;
    EXPECT_EQ(CheckSession("RGROUP0", session, 1, &blocks), OXL_E_SESSION_FAILED);
    EXPECT_EQ(blocks, std::vector<uint32_t>{3});
  }
}

}  // namespace
