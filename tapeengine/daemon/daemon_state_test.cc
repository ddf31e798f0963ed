// The status of RAID devices in both forms of the daemon's state: what a long operation on one
// is doing and how far it got (nothing of it for a device at rest), and how its newest session
// ended.
#include "tapeengine/daemon/daemon_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tapeengine {
namespace {

DaemonState TwoDevices() {
  DaemonState s;
  s.home = "/h";
  s.raidCount = 2;
  s.raids.push_back({0, 5, {1, 2, 3}, "rebuilding drive 2 from drive 1", 0.456, 0, ""});
  s.raids.push_back({1, 0, {4}, "", 0, 7, "failed"});
  return s;
}

TEST(DaemonStateTest, ABusyDeviceShowsWhatRunsAndHowFarItGot) {
  const std::string text = FormatStatusText(TwoDevices());
  EXPECT_NE(text.find("  RAID 0: level 5, drives 1 2 3; busy rebuilding drive 2 from drive 1, "
                      "45%\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  RAID 1: level 0, drives 4; last session 7 failed\n"), std::string::npos)
      << text;

  const nlohmann::json j = nlohmann::json::parse(FormatStatusJson(TwoDevices()));
  const nlohmann::json& raids = j.at("raid_devices");
  ASSERT_EQ(raids.size(), 2u);
  EXPECT_EQ(raids[0].at("busy"), "rebuilding drive 2 from drive 1");
  EXPECT_DOUBLE_EQ(raids[0].at("progress").get<double>(), 0.456);
  EXPECT_TRUE(raids[1].at("busy").is_null());
  EXPECT_TRUE(raids[1].at("progress").is_null());
  EXPECT_TRUE(raids[0].at("last_session").is_null());
  EXPECT_EQ(raids[1].at("last_session"), (nlohmann::json{{"number", 7}, {"state", "failed"}}));
}

}  // namespace
}  // namespace tapeengine
