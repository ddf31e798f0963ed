// The rates of `tapeengine stat` from two readings of the counters: each drive's, and each RAID
// device's data (each block once, whatever the level keeps of it) beside its members' drives
// together; and the text with the interval's time and a line per RAID device.
#include "tapeengine/daemon/stat_view.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tapeengine {
namespace {

constexpr uint64_t kMiB = 1048576;

CounterDriveStats Drive(uint32_t device, uint64_t mib, uint64_t blocks, uint64_t ms,
                        uint32_t writing = 0, bool failed = false) {
  CounterDriveStats d{};
  d.device = device;
  d.bytesWritten = mib * kMiB;
  d.blocksWritten = blocks;
  d.writeNanos = ms * 1000000;
  d.writing = writing;
  d.failed = failed ? 1 : 0;
  return d;
}

CounterRaidStats Raid(uint16_t number, uint8_t level, uint32_t members, uint64_t mib,
                      uint64_t blocks) {
  CounterRaidStats r{};
  r.number = number;
  r.level = level;
  r.members = members;
  r.bytesWritten = mib * kMiB;
  r.blocksWritten = blocks;
  return r;
}

// Two seconds of a mirror over drives 3 and 4 (each holds every block: the data is half of
// what the drives wrote) beside a stripe over drives 1 and 2 whose drive 2 is slow.
TEST(StatViewTest, ARaidDeviceShowsItsDataBesideItsDrives) {
  StatReading before, after;
  before.drives = {Drive(1, 10, 160, 100), Drive(2, 10, 160, 900), Drive(3, 0, 0, 0),
                   Drive(4, 0, 0, 0)};
  before.raids = {Raid(0, 0, 0b0011, 20, 320), Raid(1, 1, 0b1100, 0, 0)};
  after.drives = {Drive(1, 30, 480, 300, 1), Drive(2, 30, 480, 3300, 5), Drive(3, 40, 640, 400),
                  Drive(4, 40, 640, 400, 0, true)};
  after.raids = {Raid(0, 0, 0b0011, 60, 960), Raid(1, 1, 0b1100, 40, 640)};
  after.raids[1].state = kRaidDegraded;
  const StatRates rates = RatesBetween(before, after, 2.0);
  ASSERT_EQ(rates.drives.size(), 4u);
  EXPECT_DOUBLE_EQ(rates.drives[1].writeMBps, 10.0);
  EXPECT_DOUBLE_EQ(rates.drives[1].waitMs, 2400.0 / 320);
  ASSERT_EQ(rates.raids.size(), 2u);
  const RaidRates& stripe = rates.raids[0];
  EXPECT_EQ(stripe.drives, (std::vector<uint32_t>{1, 2}));
  EXPECT_DOUBLE_EQ(stripe.writeMBps, 20.0);
  EXPECT_DOUBLE_EQ(stripe.writeBlocksPerSec, 320.0);
  EXPECT_DOUBLE_EQ(stripe.drivesWriteMBps, 20.0);
  EXPECT_EQ(stripe.queue, 6u);
  EXPECT_DOUBLE_EQ(stripe.waitMs, (200.0 + 2400.0) / 640);  // over both drives' writes
  EXPECT_EQ(stripe.failed, 0u);
  const RaidRates& mirror = rates.raids[1];
  EXPECT_EQ(mirror.drives, (std::vector<uint32_t>{3, 4}));
  EXPECT_DOUBLE_EQ(mirror.writeMBps, 20.0);        // the data, once
  EXPECT_DOUBLE_EQ(mirror.drivesWriteMBps, 40.0);  // both copies
  EXPECT_EQ(mirror.failed, 1u);

  const double end = 1797000000.5;
  const std::string text = FormatStatText(rates, end);
  const time_t whole = static_cast<time_t>(end);
  std::tm tm{};
  ::localtime_r(&whole, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S\n", &tm);
  EXPECT_EQ(text.rfind(when, 0), 0u) << text;
  EXPECT_NE(
      text.find("raid      wMB/s     rMB/s    wblk/s    rblk/s  queue   wait ms  fail  state"
                "       drives\n"
                "    0     20.00      0.00     320.0       0.0      6     4.062     0  healthy"
                "    1,2\n"
                "    1     20.00      0.00     320.0       0.0      0     0.625     1  degraded"
                "   3,4\n"),
      std::string::npos)
      << text;

  std::istringstream lines(FormatStatJson(rates, end, 2.0));
  std::vector<nlohmann::json> json;
  for (std::string line; std::getline(lines, line);) json.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(json.size(), 6u);
  EXPECT_EQ(json[3].at("drive"), 4);
  EXPECT_EQ(json[5].at("raid"), 1);
  EXPECT_EQ(json[5].at("level"), 1);
  EXPECT_EQ(json[5].at("drives"), nlohmann::json({3, 4}));
  EXPECT_EQ(json[5].at("write_mb_per_s"), 20.0);
  EXPECT_EQ(json[5].at("drives_write_mb_per_s"), 40.0);
  EXPECT_EQ(json[5].at("bytes_written"), 40 * kMiB);
  EXPECT_EQ(json[5].at("failed"), 1);
  EXPECT_EQ(json[5].at("state"), "degraded");
  EXPECT_EQ(json[4].at("state"), "healthy");
}

}  // namespace
}  // namespace tapeengine
