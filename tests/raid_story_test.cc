// A RAID 1 device loses a drive and is rebuilt, end to end on the real daemon: morvane writes
// and restores sessions, `tapeengine` fails, repairs and reloads drives, and morvane's
// management menu (typed on standard input, and on a terminal) rebuilds the replaced member.
// Also the merge test on the daemon.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;

constexpr auto kRunLimit = std::chrono::seconds(180);
const char kChunks[] = "-c200";  // blocks of each stream, its header included

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The blocks a drive served, from the daemon's status line of that device.
long BlocksRead(const std::string& status, int device) {
  const std::string line = "  device " + std::to_string(device) + " (";
  size_t at = status.find(line);
  if (at == std::string::npos) return -1;
  size_t end = status.find('\n', at);
  size_t read = status.rfind(" blocks read", end);
  if (read == std::string::npos || read < at) return -1;
  size_t start = status.rfind(' ', read - 1);
  return std::atol(status.c_str() + start + 1);
}

class RaidStoryTest : public testing::Test {
 protected:
  // A home whose RAID device 0 mirrors drives 1 and 2 (level 1), with its daemon.
  void SetUp() override {
    home_ = std::make_unique<DaemonHome>();
    ASSERT_TRUE(daemon_testing::SetRaid0(home_->path(), 1, "1,2").ok());
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  int Morvane(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramRun run =
        RunProgram(BuildDir() + "/bin/morvane", args, {}, dir_.path().string(), input, kRunLimit);
    out_ = run.out;
    return run.status;
  }
  void Engine(const std::vector<std::string>& args, const std::string& want) {
    ProgramRun r = home_->Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, want);
  }
  // Both sessions restored: every block of the three streams read and matched.
  void RestoreBoth(const char* when) {
    EXPECT_EQ(Morvane({"-r2", "-s1", "-n3", "-g0", kChunks}), 0) << when << "\n" << out_;
    EXPECT_EQ(Count(out_, "End of RESTORE test."), 2u) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Error"), std::string::npos) << when << "\n" << out_;
  }
  // The first half: two sessions, the second written while drive 2 had failed, read back;
  // then drive 2 repaired and given a blank cartridge.
  void DegradeAndReplace() {
    ASSERT_EQ(Morvane({"-b1", "-n3", "-g0", kChunks}), 0) << out_;
    Engine({"fail-drive", "2"}, "drive 2 failed\n");
    ASSERT_EQ(Morvane({"-b1", "-n3", "-g0", kChunks}), 0) << out_;
    EXPECT_NE(out_.find("New Session Number        : 2\n"), std::string::npos) << out_;
    RestoreBoth("on one member");
    Engine({"repair-drive", "2"}, "drive 2 repaired\n");
    ProgramRun r = home_->Run({"load-blank", "2"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The second half: drive 1 fails; both sessions come from the rebuilt drive 2 alone.
  void ReadFromTheRebuiltMember() {
    Engine({"fail-drive", "1"}, "drive 1 failed\n");
    const std::string before = home_->Status();
    RestoreBoth("from the rebuilt member");
    const std::string after = home_->Status();
    EXPECT_EQ(BlocksRead(after, 1), BlocksRead(before, 1)) << before << after;
    // Two sessions of three streams of 200 blocks.
    EXPECT_GE(BlocksRead(after, 2) - BlocksRead(before, 2), 2 * 3 * 200) << before << after;
  }

  TempWorkingDir dir_;
  std::unique_ptr<DaemonHome> home_;
  std::string out_;
};

TEST_F(RaidStoryTest, DegradeThenRebuildThroughTheMenu) {
  ASSERT_NO_FATAL_FAILURE(DegradeAndReplace());
  {
    // Not while a reader holds the tape set.
    OXLHandle reader = 0;
    ASSERT_EQ(OXLCreateHandle(&reader, daemon_testing::Params("reader")), OXL_OK);
    ASSERT_EQ(daemon_testing::Open(reader, "RGROUP0", OXL_ACCESS_READ, OXL_CONNECT_READ), OXL_OK);
    OXLHandleParams p = daemon_testing::Params("admin");
    p.openMode = OXL_OPEN_ADMIN;
    OXLHandle admin = 0;
    ASSERT_EQ(OXLCreateHandle(&admin, p), OXL_OK);
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    EXPECT_EQ(OXLRAIDRebuildMedia(admin, 0, 1, 2, results), OXL_E_GROUP_BUSY);
    OXLCloseHandle(admin);
    OXLCloseHandle(reader);
  }
  // Item 7 names the members, item 8 copies drive 1's cartridge onto drive 2's; item 7 then
  // finds nothing to rebuild.
  EXPECT_EQ(Morvane({"-v"}, "7\n0\n\n8\n0\n1\n2\n\n7\n0\n\n15\n"), 0) << out_;
  EXPECT_NE(out_.find("RAID Device No : RAID Media successfully Rebuilt\nRAID Build No:1\n"
                      "RAID ReBuild No:2\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("ReBuild Device No : RAID Media successfully Rebuilt\n"
                      " LDN:2 Ret:0 00000000h\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("RAID Device No : Error ReBuilding: 177\n"), std::string::npos) << out_;
  ASSERT_NO_FATAL_FAILURE(ReadFromTheRebuiltMember());
}

TEST_F(RaidStoryTest, DegradeThenRebuildTypedOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(DegradeAndReplace());
  ptytest::PtyProcess menu;
  ptytest::PtyOptions options;
  options.argv = {BuildDir() + "/bin/morvane", "-v"};
  options.working_dir = dir_.path().string();
  ASSERT_TRUE(menu.Start(options)) << menu.Error();
  const auto step = [&](const std::string& shown, const std::string& typed) {
    ASSERT_TRUE(menu.WaitForNext(shown)) << "waiting for " << shown << "\n" << menu.Output();
    menu.Type(typed + "\r");
  };
  step("Enter Selection : ", "7");
  step("RAID Device No : ", "0");
  step("RAID Build No:1\r\nRAID ReBuild No:2\r\nPress Any Key to Continue.....\r\n", "");
  step("Enter Selection : ", "8");
  step("RAID Device No : ", "0");
  step("Build Device No : ", "1");
  step("ReBuild Device No : ", "2");
  // Enter only once the pause shows: the pause drops what was typed before it.
  step(
      "RAID Media successfully Rebuilt\r\n LDN:2 Ret:0 00000000h\r\n"
      "Press Any Key to Continue.....\r\n",
      "");
  step("Enter Selection : ", "15");
  ptytest::ExitStatus status = menu.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << menu.Output();
  ASSERT_NO_FATAL_FAILURE(ReadFromTheRebuiltMember());
}

TEST_F(RaidStoryTest, MergeTestReadsEveryStreamToItsEnd) {
  ASSERT_EQ(Morvane({"-b1", "-n3", "-g0", kChunks}), 0) << out_;
  EXPECT_EQ(Morvane({"-v"}, "11\nRGROUP0\n1\n\n11\nTAPE3\n1\n\n15\n"), 0) << out_;
  // Each pass: a mark for each of the 200 blocks and one for the read that ends the stream.
  const std::string marks(201, '*');
  for (int stream = 0; stream < 3; ++stream) {
    const std::string pass = "current Stream:" + std::to_string(stream) + "\n";
    size_t at = out_.find(pass);
    ASSERT_NE(at, std::string::npos) << out_;
    if (stream == 0) at = out_.find("First Pass remaining:3\n", at);
    ASSERT_NE(at, std::string::npos) << out_;
    at = out_.find('\n', at) + 1;
    const std::string want = marks + "OXLReadBlockDaemon Error: 161\n";
    EXPECT_EQ(out_.compare(at, want.size(), want), 0) << "stream " << stream << "\n"
                                                      << out_.substr(at, 400);
  }
  EXPECT_EQ(Count(out_, "OXLReadBlockDaemon Error: 161\n"), 3u) << out_;
  EXPECT_NE(out_.find("End of Merge test.\n"), std::string::npos) << out_;
  // A drive in no RAID device is a plain group: the test stops before reading.
  EXPECT_NE(out_.find("Not RAID group error:[TAPE3], Error 0\n"), std::string::npos) << out_;
}

}  // namespace
