// What the engine promises, as a user of morvane meets it on the real daemon: a member that fails
// and comes back in the middle of a backup is read around and then rebuilt, a writer killed in
// the middle of a session leaves it failed, and a backup on a full disk either fails or reads back.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;

constexpr auto kRunLimit = std::chrono::seconds(300);
constexpr uint64_t kMiB = 1 << 20;

uint64_t Bytes(const std::string& path) {
  std::error_code ec;
  const uint64_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The session a backup's output names, 0 when it names none.
int SessionOf(const std::string& out) {
  const std::string label = "New Session Number        : ";
  const size_t at = out.find(label);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + label.size());
}

// A program of the build running in the background with its output in a file; killed when the
// object goes and it still runs.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || none < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(none, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (Running()) ::kill(pid_, SIGKILL);
    Wait();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (done_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
    return !done_;
  }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    if (!done_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) Reap(status);
    }
    return status_;
  }
  // Polls `holds` until it is true or the program has ended; whether it holds. The program's
  // progress is only seen from outside (the cartridges grow), so this polls.
  template <class Condition>
  bool WaitUntil(Condition holds) {
    while (!holds()) {
      if (!Running()) return holds();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void Reap(int status) {
    done_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// What `tapeengine check` says of one session on one cartridge.
struct SessionCheck {
  std::string state;                 // "ended", "failed", "open"; empty when not on the cartridge
  std::map<int, long> streamBlocks;  // stream -> blocks the cartridge holds of it
};

SessionCheck FindSession(const std::string& report, int session) {
  SessionCheck c;
  std::istringstream in(report);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    int s = 0, volume = 0, stream = 0;
    long blocks = 0;
    char state[16] = {};
    if (std::sscanf(line.c_str(), "session %d volume %d: %15[a-z]", &s, &volume, state) == 3) {
      inside = s == session;
      if (inside) c.state = state;
    } else if (inside &&
               std::sscanf(line.c_str(), "  stream %d: %ld blocks", &stream, &blocks) == 2) {
      c.streamBlocks[stream] += blocks;
    } else if (line.rfind("  ", 0) != 0) {
      inside = false;
    }
  }
  return c;
}

class PromiseStoryTest : public testing::Test {
 protected:
  // A home whose RAID device 0 is `level` over drives `members` (level 0 over drives 1 and 2:
  // the default library), with its daemon started with `settings`.
  void StartWith(uint32_t level, const std::string& members, std::vector<std::string> settings) {
    home_ = std::make_unique<DaemonHome>(std::move(settings));
    if (level != 0) {
      ASSERT_TRUE(daemon_testing::SetRaid0(home_->path(), level, members).ok());
    }
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  int Morvane(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramRun run =
        RunProgram(BuildDir() + "/bin/morvane", args, {}, dir_.path().string(), input, kRunLimit);
    out_ = run.out;
    return run.status;
  }
  std::unique_ptr<Background> MorvaneInBackground(const std::vector<std::string>& args) {
    return std::make_unique<Background>(BuildDir() + "/bin/morvane", args, dir_.path().string(),
                                        (dir_.path() / "background.out").string());
  }
  std::string BackgroundOutput() const {
    return TempWorkingDir::ReadFile(dir_.path() / "background.out");
  }
  void Engine(const std::vector<std::string>& args) {
    ProgramRun r = home_->Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  void FailDrives(const std::vector<int>& drives) {
    for (int d : drives) Engine({"fail-drive", std::to_string(d)});
  }
  void RepairDrives(const std::vector<int>& drives) {
    for (int d : drives) Engine({"repair-drive", std::to_string(d)});
  }
  std::string Cartridge(int drive) const {
    return home_->path() + "/cartridges/drive" + std::to_string(drive) + "-0.cart";
  }
  std::string EngineLog() const {
    return TempWorkingDir::ReadFile(home_->path() + "/tapeengine.log");
  }
  // morvane restores `session` of `streams` streams: every block read and matched.
  void ExpectRestores(int session, int streams, const std::string& when) {
    EXPECT_EQ(Morvane({"-r1", "-s" + std::to_string(session), "-n" + std::to_string(streams), "-d0",
                       "-g0"}),
              0)
        << when << "\n"
        << out_;
    EXPECT_EQ(Count(out_, "RESTORE Report"), 1u) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Error"), std::string::npos) << when << "\n" << out_;
  }
  // morvane's restore of `session` fails, and says so without a block that differs.
  void ExpectRestoreFails(int session, int streams, const std::string& when) {
    EXPECT_NE(Morvane({"-r1", "-s" + std::to_string(session), "-n" + std::to_string(streams), "-d0",
                       "-g0"}),
              0)
        << when << "\n"
        << out_;
    EXPECT_NE(out_.find("RESTORE ERROR"), std::string::npos) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << when << "\n" << out_;
  }

  TempWorkingDir dir_;
  std::unique_ptr<DaemonHome> home_;
  std::string out_;
};

// morvane killed with SIGKILL while it writes two streams (drives paced at 20 MB/s, so it is
// killed a fraction of the way in). Every member shows the session failed, not ended; the
// restore reads each stream up to the last block the members hold and then fails with the
// session's failure.
struct KilledWriterCase {
  const char* name;
  uint32_t level;
  const char* members;
  int drives;
};

const KilledWriterCase kKilledWriterCases[] = {
    {"RAID 0 over drives 1 and 2", 0, "1,2", 2},
    {"RAID 5 over drives 1 to 3", 5, "1,2,3", 3},
};

TEST_F(PromiseStoryTest, WriterKilledMidSessionLeavesItFailed) {
  for (const KilledWriterCase& c : kKilledWriterCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWith(c.level, c.members, {"--drive-mbps", "20"}));
    auto backup = MorvaneInBackground({"-b1", "-n2", "-c4000", "-d0", "-g0"});
    ASSERT_TRUE(backup->WaitUntil([&] { return Bytes(Cartridge(1)) >= 4 * kMiB; }))
        << BackgroundOutput();
    ::kill(backup->pid(), SIGKILL);
    ASSERT_EQ(backup->Wait(), 128 + SIGKILL) << BackgroundOutput() << EngineLog();
    // The daemon marks the session failed when it closes the handle of the killed client.
    ASSERT_NO_FATAL_FAILURE(home_->WaitForClients(0));

    std::map<int, long> held;  // stream -> blocks the members hold of it
    for (int d = 1; d <= c.drives; ++d) {
      ProgramRun r = home_->Run({"check", Cartridge(d)});
      EXPECT_EQ(r.status, 0) << r.out;
      const SessionCheck s = FindSession(r.out, 1);
      EXPECT_EQ(s.state, "failed") << "drive " << d << "\n" << r.out;
      for (const auto& [stream, blocks] : s.streamBlocks) held[stream] += blocks;
    }
    ASSERT_EQ(held.size(), 2u);
    // So does the daemon's status.
    const ProgramRun status = home_->Run({"status"});
    EXPECT_NE(status.out.find("last session 1 failed"), std::string::npos) << status.out;

    EXPECT_EQ(Morvane({"-r1", "-s1", "-n2", "-d0", "-g0"}), 1) << out_;
    EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << out_;
    EXPECT_NE(out_.find("RESTORE ERROR"), std::string::npos) << out_;
    // Each stream: its header and every data block held, then the failure (180).
    for (const auto& [stream, blocks] : held) {
      const std::string line = "OXLRAIDReadBlockDaemon " + std::to_string(stream) +
                               " : Error 180 Chunks " + std::to_string(blocks - 1) + "\n";
      EXPECT_NE(out_.find(line), std::string::npos) << "stream " << stream << "\n" << out_;
    }
    home_->Stop();
  }
}

// Fills the file system of `path` with that file, then gives back `room` bytes of it; false
// when the file system did not fill up.
bool FillLeaving(const std::string& path, uint64_t room) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> chunk(64 << 10, 'f');
  uint64_t size = 0;
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      size += static_cast<uint64_t>(n);
      continue;
    }
    full = n < 0 && errno == ENOSPC;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const bool ok = full && size >= room && ::ftruncate(fd, static_cast<off_t>(size - room)) == 0;
  ::close(fd);
  return ok;
}

// On a home of 8 MiB whose disk is filled up to `room` bytes after a first backup, a backup of
// one stream of 20 chunks (about 0.7 MB on each drive of the default RAID 0) either fails with
// the disk's error 169, or its session reads back whole once the disk has room again: it never
// reports success for a session that does not read back. A failed session never restores as
// whole either, and the first session restores whatever happened.
struct FullDiskCase {
  const char* name;
  uint64_t room;
  int mustBe;  // the backup's exit status where only one is right, else -1
};

const FullDiskCase kFullDiskCases[] = {
    {"no room at all", 0, 1},
    {"room for a block on each drive", 128 << 10, -1},
    {"room for half the session", 640 << 10, -1},
    {"a page short of room for the session", 1276 << 10, -1},
    {"room for it all", 4 << 20, 0},
};

TEST_F(PromiseStoryTest, SmallBackupOnAFullDiskFailsOrReadsBack) {
  for (const FullDiskCase& c : kFullDiskCases) {
    SCOPED_TRACE(c.name);
    home_ = std::make_unique<DaemonHome>();
    daemon_testing::Tmpfs disk(home_->path(), 8);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    ASSERT_NO_FATAL_FAILURE(home_->Start());
    ASSERT_EQ(Morvane({"-b1", "-n1", "-c20", "-d0", "-g0"}), 0) << out_;
    ASSERT_EQ(SessionOf(out_), 1) << out_;

    const std::string filler = home_->path() + "/filler";
    ASSERT_TRUE(FillLeaving(filler, c.room));
    const int status = Morvane({"-b1", "-n1", "-c20", "-d0", "-g0"});
    const std::string backup = out_;
    ASSERT_EQ(SessionOf(backup), 2) << backup;
    if (c.mustBe >= 0) {
      EXPECT_EQ(status, c.mustBe) << backup << EngineLog();
    }
    if (status != 0) {
      EXPECT_EQ(status, 1) << backup;
      EXPECT_NE(backup.find("Error 169"), std::string::npos) << backup;
      EXPECT_EQ(backup.find("BACKUP Report"), std::string::npos) << backup;
    }
    ASSERT_EQ(::unlink(filler.c_str()), 0);

    if (status == 0) {
      ExpectRestores(2, 1, "the backup on the full disk succeeded");
    } else {
      ExpectRestoreFails(2, 1, "the backup on the full disk failed");
    }
    ExpectRestores(1, 1, "the session before the disk filled");
    home_->Stop();
  }
}

// A member fails and comes back while morvane writes two streams to a parity device whose
// drives each stream at 8 MB/s (the backup takes about four seconds). The backup and the
// restore succeed; the member lacks what it missed (the tape set's check names those rows), so
// one more lost drive than the level survives loses data, which the restore reports as errors,
// never as other data. The rebuild names the member and writes what it missed: the rows check
// whole, and the same drives fail and the session reads back whole.
struct MidBackupCase {
  const char* name;
  uint32_t level;
  const char* members;
  int drives;
  std::vector<int> survivable;  // other drives that may fail before the rebuild
  std::vector<int> tooMany;     // with the member that missed blocks: data lost until rebuilt
};

class PromiseMidBackupTest : public PromiseStoryTest {
 protected:
  void Story(const MidBackupCase& c) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWith(c.level, c.members, {"--drive-mbps", "8"}));
    // Two streams of 500 chunks and their headers over rows of two data units: each drive
    // records about 33 MB. Drive 2 fails once drive 1 holds 8 MB and comes back once it holds
    // 16 MB, well before the end.
    auto backup = MorvaneInBackground({"-b1", "-n2", "-c500", "-d0", "-g0"});
    ASSERT_TRUE(backup->WaitUntil([&] { return Bytes(Cartridge(1)) >= 8 * kMiB; }))
        << BackgroundOutput();
    FailDrives({2});
    ASSERT_TRUE(backup->WaitUntil([&] { return Bytes(Cartridge(1)) >= 16 * kMiB; }))
        << BackgroundOutput();
    RepairDrives({2});
    ASSERT_TRUE(backup->Running()) << "the backup ended before drive 2 came back";
    const int status = backup->Wait();
    const std::string out = BackgroundOutput();
    ASSERT_EQ(status, 0) << out << EngineLog();
    EXPECT_NE(out.find("BACKUP Report"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    const int session = SessionOf(out);
    ASSERT_EQ(session, 1) << out;
    // Drive 2 was given nothing while it had failed: the rows of that stretch lack their unit
    // on it (member 1), and only there.
    EXPECT_LT(Bytes(Cartridge(2)) + 2 * kMiB, Bytes(Cartridge(1)));
    std::vector<std::string> check{"check", c.level == 5 ? "--raid5" : "--raid6"};
    for (int d = 1; d <= c.drives; ++d) check.push_back(Cartridge(d));
    ProgramRun rows = home_->Run(check);
    EXPECT_EQ(rows.status, 1) << rows.out;
    EXPECT_GT(Count(rows.out, "not on member 1\n"), 0u) << rows.out;
    EXPECT_EQ(Count(rows.out, "damaged:"), Count(rows.out, "not on member 1\n")) << rows.out;

    ExpectRestores(session, 2, "drive 2 back, not rebuilt");
    if (!c.survivable.empty()) {
      FailDrives(c.survivable);
      ExpectRestores(session, 2, "not rebuilt, a drive more failed");
      RepairDrives(c.survivable);
    }
    FailDrives(c.tooMany);
    ExpectRestoreFails(session, 2, "not rebuilt, too many drives failed");
    RepairDrives(c.tooMany);

    // Item 7 of the management menu names drive 2 and the member to build from; item 8
    // rebuilds it; item 7 then finds every member in step.
    ASSERT_EQ(Morvane({"-v"}, "7\n0\n\n15\n"), 0) << out_;
    const size_t at = out_.find("RAID Build No:");
    ASSERT_NE(at, std::string::npos) << out_;
    const int build = std::atoi(out_.c_str() + at + 14);
    ASSERT_NE(out_.find("RAID Build No:" + std::to_string(build) + "\nRAID ReBuild No:2\n"),
              std::string::npos)
        << out_;
    ASSERT_EQ(Morvane({"-v"}, "8\n0\n" + std::to_string(build) + "\n2\n\n7\n0\n\n15\n"), 0) << out_;
    EXPECT_NE(out_.find("RAID Media successfully Rebuilt\n LDN:2 Ret:0 00000000h\n"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("RAID Device No : Error ReBuilding: 177\n"), std::string::npos) << out_;

    // Every row of the tape set is whole again: its parity matches its data.
    rows = home_->Run(check);
    EXPECT_EQ(rows.status, 0) << rows.out;

    FailDrives(c.tooMany);
    ExpectRestores(session, 2, "rebuilt, then as many drives failed");
    RepairDrives(c.tooMany);
  }
};

TEST_F(PromiseMidBackupTest, Raid5MemberFailsAndComesBack) {
  Story({"RAID 5 over drives 1 to 3", 5, "1,2,3", 3, {}, {1}});
}

TEST_F(PromiseMidBackupTest, Raid6MemberFailsAndComesBack) {
  Story({"RAID 6 over drives 1 to 4", 6, "1,2,3,4", 4, {1}, {1, 4}});
}

}  // namespace
