// Parity devices lose drives and are rebuilt, end to end on the real daemon: morvane writes and
// restores sessions of four streams, `tapeengine` fails, repairs and reloads drives, and
// morvane's management menu rebuilds the replaced member from the others; then other drives
// fail and every session still restores. Also morvane's whole test sequence on a RAID 5
// device that morvane's own setup commands made.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/raid_home.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;

constexpr auto kRunLimit = std::chrono::seconds(300);
const char kChunks[] = "-c120";  // blocks of each stream, its header included

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class ParityStoryTest : public testing::Test {
 protected:
  // A home whose RAID device 0 is `level` over drives `members`, with its daemon.
  void StartWith(uint32_t level, const std::string& members) {
    home_ = std::make_unique<DaemonHome>();
    ASSERT_TRUE(daemon_testing::SetRaid0(home_->path(), level, members).ok());
    ASSERT_NO_FATAL_FAILURE(home_->Start());
  }
  int Morvane(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramRun run =
        RunProgram(BuildDir() + "/bin/morvane", args, {}, dir_.path().string(), input, kRunLimit);
    out_ = run.out;
    return run.status;
  }
  void Engine(const std::vector<std::string>& args) {
    ProgramRun r = home_->Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  void Backup() {
    ASSERT_EQ(Morvane({"-b1", "-n4", "-g0", kChunks}), 0) << out_;
    EXPECT_EQ(out_.find("Error"), std::string::npos) << out_;
  }
  void RestoreBoth(const char* when) {
    EXPECT_EQ(Morvane({"-r2", "-s1", "-n4", "-g0", kChunks}), 0) << when << "\n" << out_;
    EXPECT_EQ(Count(out_, "End of RESTORE test."), 2u) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << when << "\n" << out_;
    EXPECT_EQ(out_.find("Error"), std::string::npos) << when << "\n" << out_;
  }
  // One backup; drive `lost` fails; a second backup; both restore; the drive comes back with
  // a blank cartridge and item 7 and 8 of the menu rebuild it; then the drives `after` fail
  // and both sessions restore from what is left.
  void Story(int lost, const std::vector<int>& after) {
    ASSERT_NO_FATAL_FAILURE(Backup());
    Engine({"fail-drive", std::to_string(lost)});
    ASSERT_NO_FATAL_FAILURE(Backup());
    EXPECT_NE(out_.find("New Session Number        : 2\n"), std::string::npos) << out_;
    RestoreBoth("degraded");
    Engine({"repair-drive", std::to_string(lost)});
    Engine({"load-blank", std::to_string(lost)});
    // Item 7 names a member in step and the blank one; item 8 rebuilds it; item 7 then finds
    // nothing to rebuild.
    ASSERT_EQ(Morvane({"-v"}, "7\n0\n\n15\n"), 0) << out_;
    const std::string named = "RAID ReBuild No:" + std::to_string(lost) + "\n";
    ASSERT_NE(out_.find(named), std::string::npos) << out_;
    const size_t at = out_.find("RAID Build No:");
    ASSERT_NE(at, std::string::npos) << out_;
    const std::string build = std::to_string(std::atoi(out_.c_str() + at + 14));
    ASSERT_EQ(Morvane({"-v"}, "8\n0\n" + build + "\n" + std::to_string(lost) + "\n\n7\n0\n\n15\n"),
              0)
        << out_;
    EXPECT_NE(out_.find("RAID Media successfully Rebuilt\n LDN:" + std::to_string(lost) +
                        " Ret:0 00000000h\n"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("RAID Device No : Error ReBuilding: 177\n"), std::string::npos) << out_;
    for (int d : after) Engine({"fail-drive", std::to_string(d)});
    RestoreBoth("after the rebuild, other drives failed");
  }

  TempWorkingDir dir_;
  std::unique_ptr<DaemonHome> home_;
  std::string out_;
};

TEST_F(ParityStoryTest, Raid5LosesADriveAndIsRebuilt) {
  ASSERT_NO_FATAL_FAILURE(StartWith(5, "1,2,3"));
  Story(2, {1});
}

TEST_F(ParityStoryTest, Raid6LosesADriveAndIsRebuiltThenLosesTwo) {
  ASSERT_NO_FATAL_FAILURE(StartWith(6, "1,2,3,4"));
  Story(3, {1, 4});
}

// morvane's setup commands make the RAID 5 device, then its whole test sequence runs on it.
TEST_F(ParityStoryTest, WholeTestSequenceOnARaid5MadeBySetupCommands) {
  home_ = std::make_unique<DaemonHome>();
  // The setup commands work on the store alone; the daemon reads it when it starts.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-rss0", "-rr"},
                                             {"-rc", "-rl5"},
                                             {"-rss0", "-ra1"},
                                             {"-rss0", "-ra2"},
                                             {"-rss0", "-ra3"}}) {
    // They end with 255 when no tape service answers, and say what they did.
    Morvane(args);
    ASSERT_NE(out_.find("successfully"), std::string::npos) << args[1] << "\n" << out_;
  }
  ASSERT_NO_FATAL_FAILURE(home_->Start());
  OXLRAIDInfo info{};
  OXLHandle admin = 0;
  OXLHandleParams p = daemon_testing::Params("admin");
  p.openMode = OXL_OPEN_ADMIN;
  ASSERT_EQ(OXLCreateHandle(&admin, p), OXL_OK);
  ASSERT_EQ(OXLRAIDGetInfo(admin, 0, &info), OXL_OK);
  OXLCloseHandle(admin);
  EXPECT_EQ(info.level, 5);
  EXPECT_EQ(info.deviceCount, 3);
  EXPECT_EQ(Morvane({"-q", "-d0", "-g0"}), 0) << out_;
  EXPECT_EQ(out_.find("Data Doesn't match"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Error"), std::string::npos) << out_;
}

}  // namespace
