// The kept state of a device: its text form both ways, and what a broken file gives.
#include "rmtserver/drive_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rmtserver/rmt_testing.h"

namespace rmtserver {
namespace {

// Checks the text form of DriveState in both directions, the errors for broken text, the limit on
// remembered tapes, and saving and loading by device. States are mostly compared through
// FormatDriveState, because its text shows the position, the tape order, the leads and the
// sessions at once. The file test works in a temporary directory, so no engine home is needed.
TEST(DriveStateTest, TextFormRoundTrips) {
  DriveState s;
  s.tape = "RMT00ff";
  s.file = 3;
  s.record = kEndOfFile;
  // Asked for before RMT00ff, so OLD ends up second in the list and in the text.
  s.FilesOf("OLD").sessions = {1, 2};
  TapeFiles& t = s.FilesOf("RMT00ff");  // most recently used first
  // 65535 is the largest session number a uint16_t holds; the broken cases below try 65536.
  t.sessions = {4, 9, 65535};
  t.lead = 2;
  const std::string text = FormatDriveState(s);
  EXPECT_EQ(text,
            "tapeengine-rmt state 1\n"
            "position RMT00ff 3 end\n"
            "tape RMT00ff lead 2 4 9 65535\n"
            "tape OLD lead 0 1 2\n");
  platform::Result<DriveState> back = ParseDriveState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(FormatDriveState(*back), text);
  EXPECT_EQ(back->Find("OLD")->sessions, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(back->Find("NONE"), nullptr);
}

TEST(DriveStateTest, BrokenTextIsCorruptNamingWhat) {
  struct Case {
    const char* name;
    const char* text;
    const char* says;
  };
  // From the third case on, each text starts with the right first line, so parsing gets as far as
  // the error being tested.
  const Case kCases[] = {
      {"empty", "", "empty"},
      {"other first line", "state\n", "does not begin"},
      {"no final newline", "tapeengine-rmt state 1\nposition A 1 2", "no end"},
      {"bad file", "tapeengine-rmt state 1\nposition A x 2\n", "file number"},
      {"bad record", "tapeengine-rmt state 1\nposition A 1 -2\n", "record number"},
      {"session too big", "tapeengine-rmt state 1\ntape A lead 0 65536\n", "session"},
      {"unknown line", "tapeengine-rmt state 1\nwhat\n", "line \"what\""},
  };
  for (const Case& c : kCases) {
    platform::Result<DriveState> s = ParseDriveState(c.text);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().code(), platform::ErrorCode::kCorrupt) << c.name;
    EXPECT_NE(s.error().message().find(c.says), std::string::npos)
        << c.name << ": " << s.error().message();
  }
}

TEST(DriveStateTest, RemembersAtMostSoManyTapesTheLeastRecentlyUsedGoFirst) {
  DriveState s;
  // Adds 69 names, T0 to T68, to a list of 64: T0 to T4 drop out and T5 is the oldest one left.
  for (size_t i = 0; i < kRememberedTapes + 5; ++i) s.FilesOf("T" + std::to_string(i));
  EXPECT_EQ(s.tapes.size(), kRememberedTapes);
  EXPECT_EQ(s.Find("T0"), nullptr);
  EXPECT_NE(s.Find("T5"), nullptr);
}

TEST(DriveStateTest, SavedAndLoadedPerDeviceAMissingOneIsEmpty) {
  testing::TempDir dir;
  // Nothing here creates this subdirectory, so the first load finds no file and SaveDriveState has
  // to make the directory.
  const std::string states = dir.path() + "/rmt";
  platform::Result<DriveState> none = LoadDriveState(states, "RGROUP0");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->tapes.empty());
  DriveState s;
  s.tape = "T";
  s.FilesOf("T").sessions = {7};
  ASSERT_TRUE(SaveDriveState(states, "RGROUP0", s).ok());
  platform::Result<DriveState> back = LoadDriveState(states, "RGROUP0");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(FormatDriveState(*back), FormatDriveState(s));
  // Saving RGROUP0 must not give TAPE1 a state.
  EXPECT_TRUE(LoadDriveState(states, "TAPE1")->tapes.empty());
  // Ends in a newline, so it fails on its first line and not for a missing line end.
  std::ofstream(states + "/TAPE1.state") << "garbage\n";
  platform::Result<DriveState> bad = LoadDriveState(states, "TAPE1");
  ASSERT_FALSE(bad.ok());
  // The parser knows no path; LoadDriveState puts it in front of the message.
  EXPECT_NE(bad.error().message().find("TAPE1.state"), std::string::npos);
}

}  // namespace
}  // namespace rmtserver
