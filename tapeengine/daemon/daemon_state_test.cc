// The daemon's state in both forms: each RAID device's health (healthy, degraded with the
// member and since when, rebuilding with how far, a member that lacks sessions, failed beyond
// what its level survives), what else runs on a device, how its newest session ended, each
// cartridge's fill and a slowed drive, and the clients' buffers in the monitor's words.
#include "tapeengine/daemon/daemon_state.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace tapeengine {
namespace {

using nlohmann::json;

// Checks both formatters against one hand-filled DaemonState, with no daemon or engine running.
// Library() builds the record; the text test searches the output for whole lines, and the JSON
// test parses the output back and compares values. Both expect the same device order and numbers,
// so a change to the record has to be carried into both tests. This failure time is shared by the
// record and the expectations.
constexpr int64_t kFailedAt = 1797000000;  // seconds since the epoch

// The status text gives times in the machine's local zone, so the expected string is computed at
// run time; a fixed literal would match in one zone only.
std::string LocalText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Takes the drive list from the members, so the two agree. The device numbers are copied out
// before the move empties `members`; survives keeps its default of true.
DaemonState::Raid Raid(uint16_t number, uint32_t level, std::vector<DaemonState::Member> members) {
  DaemonState::Raid r;
  r.number = number;
  r.level = level;
  for (const auto& m : members) r.drives.push_back(m.device);
  r.members = std::move(members);
  return r;
}

DaemonState Library() {
  DaemonState s;
  s.home = "/h";
  DaemonState::Drive slowed;
  slowed.device = 3;
  slowed.inquiry = "TAPE 3";
  slowed.cartridge = "/h/cartridges/drive3-0.cart";
  // 1 MiB recorded of 4 MiB: the text shows 25.0% and the JSON a fill of 0.25.
  slowed.bytes = 1u << 20;
  slowed.capacity = 4u << 20;
  slowed.writeDelayMs = 40;
  DaemonState::Drive failed = slowed;
  failed.device = 4;
  failed.inquiry = "TAPE 4";
  // The copy keeps its byte count and capacity, so the null fill expected in the JSON can come
  // only from the cartridge being gone.
  failed.cartridge.reset();
  failed.writeDelayMs = 0;
  failed.failed = true;
  failed.failedSince = kFailedAt;
  s.drives = {slowed, failed};

  // Member values go by position: device, failed, failedSince, lacking, rebuilding. A lone {1} is
  // therefore a member with nothing wrong.
  DaemonState::Raid rebuilding = Raid(0, 5, {{1}, {2, false, 0, false, true}, {5}});
  rebuilding.busy = "rebuilding drive 2 from drive 1";
  // Chosen to tell cutting from rounding: the text must say 45%, not 46%, while the JSON keeps
  // 0.456.
  rebuilding.progress = 0.456;
  rebuilding.rebuildFrom = 1;
  DaemonState::Raid degraded = Raid(1, 1, {{3}, {4, true, kFailedAt, false, false}});
  degraded.lastSession = 7;
  degraded.lastSessionState = "failed";
  // No member has failed here; lacking records is enough by itself to make the device degraded.
  DaemonState::Raid lacking = Raid(2, 1, {{6}, {7, false, 0, true, false}});
  DaemonState::Raid lost = Raid(3, 0, {{8, true, kFailedAt, false, false}, {9}});
  // Set by hand, since the record carries this as a value of its own; it separates "failed" from
  // the "degraded" of device 1, which also has one failed member.
  lost.survives = false;
  DaemonState::Raid erasing = Raid(4, 0, {{10}});
  // Work other than a rebuild leaves the health at "healthy" and is reported beside it as busy.
  erasing.busy = "erasing its tapes";
  erasing.progress = 0.5;
  s.raidCount = 5;
  s.raids = {rebuilding, degraded, lacking, lost, erasing};
  // Matches the handles below, where only the first still has its client connected.
  s.clients = 1;
  // Held and free add up to the 256 a client may hold: 12 + 244, 0 + 256, 1 + 255. Waiting blocks
  // are counted apart from these and sum to 5 + 2 + 0 = 7, the total set below.
  s.handles = {{3, "TEST", 12, 244, 5, true, false},
               {4, "gone", 0, 256, 2, false, false},
               {2, "Merge", 1, 255, 0, false, true}};
  s.buffersPerClient = 256;
  s.buffersWaiting = 7;
  return s;
}

TEST(DaemonStateTest, EachRaidDeviceSaysItsHealthInText) {
  const std::string text = FormatStatusText(Library());
  const std::string since = LocalText(kFailedAt);
  // Each line is searched for separately, so their order is not checked. The closing newline
  // matters: it proves that nothing follows, such as a busy note after a plain health word.
  for (const std::string& line : std::vector<std::string>{
           "  RAID 0: level 5, drives 1 2 5; rebuilding: drive 2 being rebuilt from drive 1, "
           "45% done\n",
           "  RAID 1: level 1, drives 3 4; degraded: drive 4 failed since " + since +
               "; last session 7 failed\n",
           "  RAID 2: level 1, drives 6 7; degraded: drive 7 lacks sessions the others hold\n",
           "  RAID 3: level 0, drives 8 9; failed: drive 8 failed since " + since + "\n",
           "  RAID 4: level 0, drives 10; healthy; busy erasing its tapes, 50%\n",
           "  device 3 (TAPE 3): /h/cartridges/drive3-0.cart, 1 MiB of 4 MiB (25.0%), slowed: 40 "
           "ms a block\n",
           "  device 4 (TAPE 4): no cartridge loaded, FAILED since " + since + "\n",
           "clients: 1\n",
           "  handle 3 \"TEST\": 12 buffers held, 244 free, 5 waiting to be written\n",
           "  handle 4 \"gone\": 0 buffers held, 256 free, 2 waiting to be written; no client "
           "connected\n",
           "  handle 2 \"Merge\": 1 buffers held, 255 free, 0 waiting to be written; being "
           "closed\n",
           "buffers: 256 a client, 7 waiting to be written in all\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST(DaemonStateTest, TheJsonHoldsWhatTheTextShows) {
  const json j = json::parse(FormatStatusJson(Library()));
  const json& raids = j.at("raid_devices");
  ASSERT_EQ(raids.size(), 5u);
  const struct {
    size_t raid;
    const char* health;
  } kHealth[] = {
      {0, "rebuilding"}, {1, "degraded"}, {2, "degraded"}, {3, "failed"}, {4, "healthy"}};
  for (const auto& c : kHealth) EXPECT_EQ(raids[c.raid].at("health"), c.health) << c.raid;
  // Compares the whole object, so an extra or missing key fails too; the order of keys does not
  // matter.
  EXPECT_EQ(raids[0].at("rebuild"), (json{{"drive", 2}, {"from", 1}, {"progress", 0.456}}));
  EXPECT_TRUE(raids[1].at("rebuild").is_null());
  EXPECT_EQ(raids[1].at("members")[1], (json{{"device", 4},
                                             {"failed", true},
                                             {"failed_since", kFailedAt},
                                             {"lacking", false},
                                             {"rebuilding", false}}));
  // A time of 0 in the record means not known and must come out as null, not as the epoch.
  EXPECT_TRUE(raids[1].at("members")[0].at("failed_since").is_null());
  EXPECT_TRUE(raids[2].at("members")[1].at("lacking").get<bool>());
  EXPECT_EQ(raids[4].at("busy"), "erasing its tapes");
  EXPECT_DOUBLE_EQ(raids[4].at("progress").get<double>(), 0.5);
  EXPECT_TRUE(raids[1].at("busy").is_null());
  EXPECT_TRUE(raids[1].at("progress").is_null());
  // Session number 0 stands for no session and becomes null.
  EXPECT_TRUE(raids[0].at("last_session").is_null());
  EXPECT_EQ(raids[1].at("last_session"), (json{{"number", 7}, {"state", "failed"}}));

  const json& slowed = j.at("drives")[0];
  EXPECT_EQ(slowed.at("slowed_ms"), 40);
  EXPECT_DOUBLE_EQ(slowed.at("fill").get<double>(), 0.25);
  EXPECT_EQ(slowed.at("capacity_mib"), 4);
  EXPECT_TRUE(slowed.at("failed_since").is_null());
  const json& failed = j.at("drives")[1];
  EXPECT_EQ(failed.at("failed_since"), kFailedAt);
  EXPECT_TRUE(failed.at("fill").is_null()) << "no cartridge, no fill";
  // Unlike the unknown values, no slowing is a real figure and stays 0.
  EXPECT_EQ(failed.at("slowed_ms"), 0);

  EXPECT_EQ(j.at("clients"), 1);
  EXPECT_EQ(j.at("handles")[0], (json{{"id", 3},
                                      {"name", "TEST"},
                                      {"buffers_held", 12},
                                      {"buffers_free", 244},
                                      {"buffers_waiting", 5},
                                      {"connected", true},
                                      {"closing", false}}));
  EXPECT_FALSE(j.at("handles")[1].at("connected").get<bool>());
  EXPECT_TRUE(j.at("handles")[2].at("closing").get<bool>());
  EXPECT_EQ(j.at("buffers"), (json{{"per_client", 256}, {"waiting", 7}}));
}

}  // namespace
}  // namespace tapeengine
