// The RAID configuration report: which keys it walks and what it prints for each record.
#include "raidadmin/raid_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/key_store_file.h"
#include "tests/console_script_testing.h"
#include "tests/fakes/fake_ostrane.h"

namespace {

using console_testing::ScopedEngineHome;

// DeviceCount takes the full length of the list, while the copy stops at OSTRANE_MAX_MEMBERS. A
// longer list therefore gives a record that claims more members than it holds.
OstraneRaidInfo Raid(uint16_t no, std::vector<uint16_t> members, uint8_t level, uint8_t stripe,
                     uint8_t link, uint8_t tapeSize) {
  OstraneRaidInfo r;
  std::memset(&r, 0, sizeof r);
  r.RaidNo = no;
  r.DeviceCount = static_cast<uint16_t>(members.size());
  for (size_t i = 0; i < members.size() && i < OSTRANE_MAX_MEMBERS; ++i) r.Devices[i] = members[i];
  r.Level = level;
  r.StripeSize = stripe;
  r.LinkPosition = link;
  r.TapeSize = tapeSize;
  return r;
}

// The report depends on two sources that are set up separately. The keys decide which numbers are
// asked for, and the fake library supplies the record for each. A test can thus leave out one half
// and see which of them ended the report.
class RaidReportTest : public testing::Test {
 protected:
  void SetUp() override { fake_.Reset(); }

  // Creates the keys of the given RAID devices, as the tape engine keeps them.
  void CreateKeys(std::vector<std::string> names) {
    platform::KeyStoreFile store(home_.path());
    // A failed assertion in a helper leaves only the helper, so the test itself would go on and
    // fail at its own checks.
    ASSERT_TRUE(store
                    .Update([&](platform::KeyStore& s) {
                      for (const std::string& n : names) {
                        platform::Status st = s.CreateKey(std::string(kTapeEngineKey) + "\\" + n);
                        // The first key that can't be created ends the update with its status,
                        // which then fails the assertion.
                        if (!st.ok()) return st;
                      }
                      return platform::Status();
                    })
                    .ok());
  }

  std::string Report() {
    testing::internal::CaptureStdout();
    DisplayRaidDevices();
    return testing::internal::GetCapturedStdout();
  }

  // Each test gets a new fixture and so a new home. CreateKeys writes to the store there, and the
  // report reads the same one.
  ScopedEngineHome home_;
  fakes::FakeOstrane& fake_ = fakes::FakeOstrane::Get();
};

TEST_F(RaidReportTest, NothingWithoutTheKeyOfRaidZero) {
  // The library has a record ready for device 1, so the empty report can only come from the
  // missing key of device 0.
  fake_.script().raids[1] = Raid(1, {1}, 0, 1, 0, 0);
  EXPECT_EQ(Report(), "");  // no store at all
  CreateKeys({"RAID1", "Devices"});
  EXPECT_EQ(Report(), "");
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(RaidReportTest, StopsAtTheFirstMissingKey) {
  CreateKeys({"RAID0", "RAID2"});
  fake_.script().raids[0] = Raid(0, {1, 2}, 1, 4, 3, 0);
  fake_.script().raids[2] = Raid(2, {3}, 0, 1, 0, 0);
  EXPECT_EQ(Report(),
            "Raid0:\nDevices:1 2 \nLevel:1\nStripeSize:4\nLink Position:3\nTape Size:0\n\n\n");
  // Device 2 has both a key and a record, but the gap at 1 ends the walk before the library is
  // asked about it.
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OstraneGetRaidInfo 0"}));
}

TEST_F(RaidReportTest, RecordsAsTheLibraryFillsThem) {
  CreateKeys({"RAID0", "RAID1", "raid2"});  // key names compare without case
  fake_.script().raids[0] = Raid(0, {}, 0, 1, 0, 0);
  // The record's own number is printed, and 8-bit fields as 0 to 255.
  fake_.script().raids[1] = Raid(7, {4, 0, 65535}, 255, 200, 128, 255);
  // Forty members numbered 0 to 39, so the output shows which were kept: 0 to 31.
  std::vector<uint16_t> many(40);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i);
  OstraneRaidInfo full = Raid(2, many, 0, 1, 0, 0);
  full.DeviceCount = 40;  // more than the record holds: the 32 it holds are shown
  fake_.script().raids[2] = full;
  std::string all32;
  for (int i = 0; i < 32; ++i) all32 += std::to_string(i) + " ";
  EXPECT_EQ(Report(),
            "Raid0:\nDevices:\nLevel:0\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n"
            "Raid7:\nDevices:4 0 65535 \nLevel:255\nStripeSize:200\nLink Position:128\n"
            "Tape Size:255\n\n\n"
            "Raid2:\nDevices:" +
                all32 + "\nLevel:0\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n");
}

TEST_F(RaidReportTest, ALibraryErrorIsOneLineAndTheReportGoesOn) {
  CreateKeys({"RAID0", "RAID1", "RAID2"});
  // Results are taken in call order. The report prints them in decimal: 0x0203 is 2 * 256 + 3 =
  // 515 and 0x0101 is 257. The 0 between them lets device 1 print normally after a failure.
  fake_.QueueResults("OstraneGetRaidInfo", {0x0203, 0, 0x0101});
  fake_.script().raids[1] = Raid(1, {2}, 1, 1, 0, 0);
  EXPECT_EQ(Report(),
            "problem with getting raid:0 device info:515\n"
            "Raid1:\nDevices:2 \nLevel:1\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n"
            "problem with getting raid:2 device info:257\n");
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OstraneGetRaidInfo 0", "OstraneGetRaidInfo 1",
                                                     "OstraneGetRaidInfo 2"}));
}

TEST_F(RaidReportTest, AStoreThatCannotBeReadEndsTheReport) {
  CreateKeys({"RAID0"});
  fake_.script().raids[0] = Raid(0, {}, 0, 1, 0, 0);
  // A store whose text does not parse cannot be opened.
  FILE* f = std::fopen((home_.path() + "/keystore.ini").c_str(), "a");
  // Appending keeps the valid RAID0 key in the file, so the added line alone makes the store
  // unreadable.
  ASSERT_NE(f, nullptr);
  std::fputs("this is no key store line\n", f);
  std::fclose(f);
  // The failed open looks the same as a missing key: the walk stops at device 0 without an error
  // line.
  EXPECT_EQ(Report(), "");
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
