// What `tapeengine` shows of a running daemon for people and scripts: `status --json` against
// the text, `stat` during a backup against what the backup wrote, and the slow-drive knob.
#include <atomic>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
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
  EXPECT_EQ(j.at("buffers").at("free"), j.at("buffers").at("count"));
  EXPECT_NE(text.out.find("buffers: " + std::to_string(j.at("buffers").at("count").get<int>())),
            std::string::npos);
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
  ASSERT_EQ(lines.size(), 3u * 4) << stat.out;  // 3 intervals of drives 1 to 4
  for (size_t i = 0; i < 3; ++i) {
    double rates = 0;
    double end = 0, seconds = 0;
    for (size_t d = 0; d < 4; ++d) {
      const json& l = lines[i * 4 + d];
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
  }
}

}  // namespace
