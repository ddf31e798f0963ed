// What `tapeengine` shows of a running daemon for people and scripts: `status --json` against
// the text, `stat` during a backup against what the backup wrote, and the slow-drive knob; a
// degraded mirror, a RAID 5 device being rebuilt and a slowed drive in status and stat.
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"

namespace {

using daemon_testing::DaemonHome;
using nlohmann::json;

constexpr uint64_t kRecordBytes = 32 + OXL_BLOCK_SIZE;  // header and an uncompressed block

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

class EngineViewsTest : public testing::Test {
 protected:
  // The counters objects of this test's daemon are named apart from other tests' daemons
  // (the daemon and `tapeengine stat` inherit the name's prefix).
  void SetUp() override {
    ::setenv("TRT_SHM_NAMESPACE", ("trt-views-" + std::to_string(::getpid()) + ".").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(home_.Start());
  }
  void TearDown() override { ::unsetenv("TRT_SHM_NAMESPACE"); }
  DaemonHome home_;
};

TEST_F(EngineViewsTest, StatusJsonHoldsWhatTheTextShows) {
  ASSERT_EQ(home_.Run({"fail-drive", "2"}).status, 0);
  ProgramRun text = home_.Run({"status"});
  ProgramRun doc = home_.Run({"status", "--json"});
  ASSERT_EQ(text.status, 0) << text.out;
  ASSERT_EQ(doc.status, 0) << doc.out;
  const json j = json::parse(doc.out);
  EXPECT_EQ(j.at("home"), home_.path());
  EXPECT_EQ(j.at("pid"), home_.started());
  EXPECT_NE(text.out.find("counters: " + j.at("counters").get<std::string>() + "\n"),
            std::string::npos);
  // The default library: a changer and drives 1 to 4, RAID device 0 over drives 1 and 2.
  ASSERT_EQ(j.at("drives").size(), 5u) << doc.out;
  EXPECT_TRUE(j.at("drives")[0].at("changer").get<bool>());
  for (size_t d = 1; d < 5; ++d) {
    const json& drive = j.at("drives")[d];
    SCOPED_TRACE(drive.dump());
    EXPECT_FALSE(drive.at("changer").get<bool>());
    EXPECT_EQ(drive.at("failed").get<bool>(), drive.at("device") == 2);
    const std::string line = "  device " + std::to_string(drive.at("device").get<int>()) + " (" +
                             drive.at("inquiry").get<std::string>() +
                             "): " + drive.at("cartridge").get<std::string>() + ", ";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  }
  ASSERT_EQ(j.at("raid_devices").size(), 1u);
  EXPECT_EQ(j.at("raid_devices")[0].at("drives"), json({1, 2}));
  EXPECT_EQ(j.at("clients"), 0);
  EXPECT_EQ(j.at("buffers").at("waiting"), 0);
  EXPECT_NE(
      text.out.find("buffers: " + std::to_string(j.at("buffers").at("per_client").get<int>()) +
                    " a client, 0 waiting to be written in all\n"),
      std::string::npos);
}

// The monitor's counters and status count the buffers alike: a client's Free in the counters
// object is its handle's "free" in status (what it may still take), and the buffers waiting
// to be written (the monitor's FULL) are status's too.
TEST_F(EngineViewsTest, TheMonitorsCountersAndStatusCountBuffersAlike) {
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, daemon_testing::Params("holder")), OXL_OK);
  std::vector<void*> held(5);
  for (void*& buf : held) ASSERT_EQ(OXLGetFreeBuffers(h, &buf, 1, nullptr), OXL_OK);
  int number = -1;
  const tapeengine::CounterData* counters = daemon_testing::MapCounters(home_.started(), &number);
  ASSERT_NE(counters, nullptr);
  // The counters are refreshed every 50 ms: wait for the client's record.
  auto load = [](const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load(counters->clients) != 1 || load(counters->client[0].freeCount) != 251) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "clients " << load(counters->clients) << ", free "
        << load(counters->client[0].freeCount);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const json doc = json::parse(home_.Run({"status", "--json"}).out);
  ASSERT_EQ(doc.at("handles").size(), 1u);
  EXPECT_EQ(doc.at("handles")[0].at("buffers_held"), 5);
  EXPECT_EQ(doc.at("handles")[0].at("buffers_free"), load(counters->client[0].freeCount));
  EXPECT_EQ(doc.at("buffers").at("waiting"), load(counters->client[1].word1));
  ::munmap(const_cast<tapeengine::CounterData*>(counters), tapeengine::kCounterBytes);
  for (void* buf : held) EXPECT_EQ(OXLReleaseBuffers(h, buf, 1), OXL_OK);
  EXPECT_EQ(OXLCloseHandle(h), OXL_OK);
}

TEST_F(EngineViewsTest, CommandsRefuseWhatTheyCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"stat", "0"}, 2, "INTERVAL"},
      {{"stat", "1", "0"}, 2, "COUNT"},
      {{"stat", "1", "2.5"}, 2, "COUNT"},
      {{"stat", "1", "2", "3"}, 2, "unexpected argument 3"},
      {{"stat", "--bogus"}, 2, "unexpected argument --bogus"},
      {{"status", "--xml"}, 1, "unexpected argument --xml"},
      {{"slow-drive", "1"}, 1, "takes 2 argument(s)"},
      {{"slow-drive", "1", "x"}, 1, "error"},
      {{"slow-drive", "1", "-5"}, 1, "error"},
      {{"slow-drive", "9", "5"}, 1, "no tape drive"},
      {{"slow-drive", "0", "5"}, 1, "no tape drive"},
      {{"chart", "abc"}, 2, "unexpected argument abc"},
      {{"chart", "1", "2"}, 2, "unexpected argument 2"},
      {{"chart", "--output"}, 2, "needs a file"},
      {{"chart"}, 1, "no session recorded"},
      {{"chart", "7"}, 1, "session 7 is not recorded"},
  };
  for (const Case& c : cases) {
    ProgramRun r = home_.Run(c.args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  home_.Stop();
  for (const char* command : {"stat", "status"}) {
    ProgramRun r = home_.Run({command, "--json"});
    EXPECT_EQ(r.status, 3) << command << ": " << r.out;
  }
}

// A backup of two streams on RAID device 0 (striped over drives 1 and 2) writes while `stat
// 1 3 --json` watches; drive 2 is slowed. Each interval's write rates of the drives add up to
// what the writers were answered for in that interval, and the slow drive shows its delay.
TEST_F(EngineViewsTest, StatDuringABackupAddsUpToWhatTheBackupWrote) {
  ASSERT_EQ(home_.Run({"slow-drive", "1", "2"}).status, 0);
  ASSERT_EQ(home_.Run({"slow-drive", "2", "6"}).status, 0);
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, daemon_testing::Params("stat-test")), OXL_OK);
  ASSERT_EQ(daemon_testing::Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  int32_t session = 0;
  ASSERT_EQ(OXLGotoNewSession(h, &session), OXL_OK);
  constexpr uint16_t kStreams = 2;
  uint16_t first = 0;
  ASSERT_EQ(OXLStartSession(h, static_cast<uint32_t>(session), kStreams, &first), OXL_OK);

  // Each writer notes the calendar time of every block it was answered for.
  std::atomic<bool> stop{false};
  std::atomic<int32_t> failed{OXL_OK};
  std::vector<std::vector<double>> times(kStreams);
  std::vector<std::thread> writers;
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (uint16_t t = 0; t < kStreams; ++t) {
    times[t].reserve(1 << 16);
    writers.emplace_back([&, t] {
      uint16_t stream = first;
      if (t > 0 && OXLRAIDGotoNewStream(h, &stream) != OXL_OK) return void(failed = -1);
      for (uint32_t b = 0; !stop && times[t].size() < times[t].capacity(); ++b) {
        void* buf = nullptr;
        if (int32_t rc = OXLGetFreeBuffers(h, &buf, 1, nullptr); rc != OXL_OK) {
          return void(failed = rc);
        }
        daemon_testing::FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE,
                                  static_cast<uint32_t>(session), stream, b);
        if (int32_t rc = OXLRAIDWriteBlockDaemon(h, buf, stream); rc != OXL_OK) {
          return void(failed = rc);
        }
        times[t].push_back(now());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writers get going
  ProgramRun stat = home_.Run({"stat", "1", "3", "--json"});
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_EQ(failed.load(), OXL_OK);
  EXPECT_EQ(OXLEndSession(h, nullptr), OXL_OK);
  OXLCloseHandle(h);
  ASSERT_EQ(stat.status, 0) << stat.out;

  std::vector<json> lines = JsonLines(stat.out);
  // 3 intervals of drives 1 to 4 and RAID device 0.
  ASSERT_EQ(lines.size(), 3u * 5) << stat.out;
  for (size_t i = 0; i < 3; ++i) {
    double rates = 0;
    double end = 0, seconds = 0;
    for (size_t d = 0; d < 4; ++d) {
      const json& l = lines[i * 5 + d];
      EXPECT_EQ(l.at("drive"), d + 1);
      rates += l.at("write_mb_per_s").get<double>();
      end = l.at("unix_time").get<double>();
      seconds = l.at("interval").get<double>();
      if (d >= 2) {
        EXPECT_EQ(l.at("bytes_written"), 0) << l.dump();
      }
      // The slow drive's writes each took its delay at least.
      if (d == 1 && l.at("write_blocks_per_s").get<double>() > 0) {
        EXPECT_GE(l.at("wait_ms").get<double>(), 6.0) << l.dump();
      }
    }
    uint64_t blocks = 0;
    for (const auto& list : times) {
      for (double t : list) blocks += t > end - seconds && t <= end;
    }
    const double written = static_cast<double>(blocks * kRecordBytes) / 1048576.0 / seconds;
    SCOPED_TRACE("interval " + std::to_string(i) + ": " + std::to_string(blocks) + " blocks");
    ASSERT_GT(written, 1.0);
    EXPECT_NEAR(rates, written, written * 0.10);
    // The group's line: the data the writers were answered for, and its drives added up.
    const json& raid = lines[i * 5 + 4];
    EXPECT_EQ(raid.at("raid"), 0);
    EXPECT_EQ(raid.at("drives"), json({1, 2}));
    EXPECT_EQ(raid.at("unix_time"), end);
    const double data = static_cast<double>(blocks * OXL_BLOCK_SIZE) / 1048576.0 / seconds;
    EXPECT_NEAR(raid.at("write_mb_per_s").get<double>(), data, data * 0.10);
    EXPECT_NEAR(raid.at("drives_write_mb_per_s").get<double>(), rates, 0.01);
  }
}

}  // namespace

namespace {

// A daemon on a home of its own whose RAID device 0 is `level` over `members`, with the
// counters named apart from other tests'.
class RaidViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TRT_SHM_NAMESPACE", ("trt-raidviews-" + std::to_string(::getpid()) + ".").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TRT_SHM_NAMESPACE"); }
  void Start(uint32_t level, const std::string& members, std::vector<std::string> settings = {}) {
    home_ = std::make_unique<DaemonHome>(std::move(settings));
    ASSERT_TRUE(daemon_testing::SetRaid0(home_->path(), level, members).ok());
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  // Status as text and as JSON.
  void Look(std::string* text, json* doc) const {
    ProgramRun t = home_->Run({"status"});
    ProgramRun j = home_->Run({"status", "--json"});
    ASSERT_EQ(t.status, 0) << t.out;
    ASSERT_EQ(j.status, 0) << j.out;
    *text = t.out;
    *doc = json::parse(j.out);
  }
  // One interval of `stat` in both forms: the RAID line of the text, and the JSON lines.
  void Stat(std::string* raidLine, std::vector<json>* lines) const {
    ProgramRun t = home_->Run({"stat", "0.2", "1"});
    ProgramRun j = home_->Run({"stat", "--json", "0.2", "1"});
    ASSERT_EQ(t.status, 0) << t.out;
    ASSERT_EQ(j.status, 0) << j.out;
    const size_t at = t.out.find("\n    0 ", t.out.find("\nraid "));
    ASSERT_NE(at, std::string::npos) << t.out;
    *raidLine = t.out.substr(at + 1, t.out.find('\n', at + 1) - at - 1);
    *lines = JsonLines(j.out);
  }
  // A session of 2 streams of `blocks` blocks on RGROUP0.
  static void Backup(uint32_t blocks) {
    OXLHandle h = 0;
    ASSERT_EQ(OXLCreateHandle(&h, daemon_testing::Params("backup")), OXL_OK);
    ASSERT_EQ(daemon_testing::Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
    int32_t session = 0;
    EXPECT_EQ(daemon_testing::WriteSession(h, 2, blocks, &session), OXL_OK);
    OXLCloseHandle(h);
  }
  static const json& Line(const std::vector<json>& lines, const char* key, int number) {
    for (const json& l : lines) {
      if (l.contains(key) && l.at(key) == number) return l;
    }
    static const json none;
    ADD_FAILURE() << "no line of " << key << " " << number;
    return none;
  }

  std::unique_ptr<DaemonHome> home_;
};

// A mirror of drives 1 and 2, drive 1 slowed: when drive 2 fails, status says the device is
// degraded, which drive failed and since when, and that drive 1 is slowed; stat's RAID line
// says so too. A session written meanwhile is lacking on drive 2 once it is repaired; the
// mirror's data is counted once in stat, beside its drives' two copies.
TEST_F(RaidViewsTest, ADegradedMirrorAndASlowedDriveInStatusAndStat) {
  ASSERT_NO_FATAL_FAILURE(Start(1, "1,2"));
  ASSERT_EQ(home_->Run({"slow-drive", "1", "3"}).status, 0);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(home_->Run({"fail-drive", "2"}).status, 0);

  std::string text;
  json doc;
  ASSERT_NO_FATAL_FAILURE(Look(&text, &doc));
  EXPECT_NE(text.find("  RAID 0: level 1, drives 1 2; degraded: drive 2 failed since "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", 0 blocks read, slowed: 3 ms a block\n"), std::string::npos) << text;
  EXPECT_NE(text.find(", 0 blocks read, FAILED since "), std::string::npos) << text;
  const json& raid = doc.at("raid_devices")[0];
  EXPECT_EQ(raid.at("health"), "degraded");
  EXPECT_TRUE(raid.at("members")[1].at("failed").get<bool>());
  const int64_t since = raid.at("members")[1].at("failed_since").get<int64_t>();
  EXPECT_GE(since, before);
  EXPECT_LE(since, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(doc.at("drives")[2].at("failed_since"), since);
  EXPECT_EQ(doc.at("drives")[1].at("slowed_ms"), 3);
  EXPECT_EQ(doc.at("drives")[1].at("fill"), 0.0);
  std::string line;
  std::vector<json> lines;
  ASSERT_NO_FATAL_FAILURE(Stat(&line, &lines));
  EXPECT_NE(line.find("     1  degraded   1,2"), std::string::npos) << line;
  EXPECT_EQ(Line(lines, "raid", 0).at("state"), "degraded");
  EXPECT_EQ(Line(lines, "raid", 0).at("failed"), 1);
  EXPECT_EQ(Line(lines, "drive", 2).at("failed"), true);

  ASSERT_NO_FATAL_FAILURE(Backup(40));
  ASSERT_EQ(home_->Run({"repair-drive", "2"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Look(&text, &doc));
  EXPECT_NE(text.find("  RAID 0: level 1, drives 1 2; degraded: drive 2 lacks sessions the "
                      "others hold; last session 1 ended\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(doc.at("raid_devices")[0].at("members")[1].at("lacking").get<bool>());
  EXPECT_FALSE(doc.at("raid_devices")[0].at("members")[1].at("failed").get<bool>());
  EXPECT_TRUE(doc.at("raid_devices")[0].at("members")[1].at("failed_since").is_null());
  // The cartridge of drive 1 holds the session: its fill is more than nothing now.
  EXPECT_GT(doc.at("drives")[1].at("fill").get<double>(), 0.0);

  // Both drives take every block of the next session; the group's data is one copy.
  std::thread backup([] { Backup(400); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ProgramRun stat = home_->Run({"stat", "--json", "0.5", "1"});
  backup.join();
  ASSERT_EQ(stat.status, 0) << stat.out;
  lines = JsonLines(stat.out);
  const json& group = Line(lines, "raid", 0);
  const double data = group.at("write_mb_per_s").get<double>();
  ASSERT_GT(data, 0.5) << stat.out;
  EXPECT_NEAR(group.at("drives_write_mb_per_s").get<double>(), 2 * data, 0.2 * data);
  EXPECT_GE(Line(lines, "drive", 1).at("wait_ms").get<double>(), 3.0) << "the slowed drive";
}

// A RAID 5 device of drives 1 to 3 on drives of 8 MB/s, whose drive 3 missed a session while
// it had failed: while the rebuild writes drive 3 anew, status says it is being rebuilt, from
// which drive and how far it got, and stat's RAID line says rebuilding; then it is healthy.
TEST_F(RaidViewsTest, ARaid5RebuildingInStatusAndStat) {
  ASSERT_NO_FATAL_FAILURE(Start(5, "1,2,3", {"--drive-mbps", "8"}));
  ASSERT_EQ(home_->Run({"fail-drive", "3"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Backup(150));
  ASSERT_EQ(home_->Run({"repair-drive", "3"}).status, 0);

  OXLHandle h = 0;
  OXLHandleParams admin = daemon_testing::Params("rebuild");
  admin.openMode = OXL_OPEN_ADMIN;
  ASSERT_EQ(OXLCreateHandle(&h, admin), OXL_OK);
  uint16_t build = 0, rebuild = 0;
  ASSERT_EQ(OXLRAIDRebuild(h, 0, &build, &rebuild), OXL_OK);
  ASSERT_EQ(rebuild, 3);
  std::atomic<bool> done{false};
  int32_t rebuilt = -1;
  std::thread rebuilder([&] {
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    rebuilt = OXLRAIDRebuildMedia(h, 0, build, rebuild, results);
    done = true;
  });
  std::string text;
  json doc;
  while (!done) {
    ASSERT_NO_FATAL_FAILURE(Look(&text, &doc));
    if (doc.at("raid_devices")[0].at("health") == "rebuilding") break;
  }
  std::string line;
  std::vector<json> lines;
  const bool caught = !done;
  if (caught) {
    ASSERT_NO_FATAL_FAILURE(Stat(&line, &lines));
  }
  const bool stillRunning = !done;
  rebuilder.join();
  ASSERT_EQ(rebuilt, OXL_OK);
  ASSERT_TRUE(caught) << "the rebuild ended before status saw it";
  const std::string from = "drive 3 being rebuilt from drive " + std::to_string(build) + ", ";
  EXPECT_NE(text.find("  RAID 0: level 5, drives 1 2 3; rebuilding: " + from), std::string::npos)
      << text;
  const json& r = doc.at("raid_devices")[0].at("rebuild");
  EXPECT_EQ(r.at("drive"), 3);
  EXPECT_EQ(r.at("from"), build);
  EXPECT_GE(r.at("progress").get<double>(), 0.0);
  EXPECT_LE(r.at("progress").get<double>(), 1.0);
  EXPECT_TRUE(doc.at("raid_devices")[0].at("members")[2].at("rebuilding").get<bool>());
  if (stillRunning) {
    EXPECT_NE(line.find("     0  rebuilding 1,2,3"), std::string::npos) << line;
    EXPECT_EQ(Line(lines, "raid", 0).at("state"), "rebuilding");
  }

  ASSERT_NO_FATAL_FAILURE(Look(&text, &doc));
  EXPECT_EQ(doc.at("raid_devices")[0].at("health"), "healthy") << text;
  EXPECT_NE(text.find("  RAID 0: level 5, drives 1 2 3; healthy; last session 1 ended\n"),
            std::string::npos)
      << text;
  OXLCloseHandle(h);
}

}  // namespace
