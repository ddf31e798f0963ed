/*
 * Runs the option parser on short argument lists and compares the changes in testConfig, then
 * checks which values are refused for each run mode. Parse resets the configuration, parses, and
 * returns the differences from the start values as one line of text. It leaves testConfig filled,
 * and the later tests rely on that when they read the drive name or call TestRunMode and
 * CheckSettings. A new case is one more row in a table.
 */
#include "shell/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolbase/run_config.h"

namespace {

// Every field that differs from its start value, as "name=value" words in field order, so a
// case shows both what an option set and that nothing beside it changed.
std::string ChangedFields() {
  TestConfig& c = testConfig;
  std::string out;
  // Takes long long so that flags, 16-bit and 32-bit fields all go through one comparison. The
  // space goes in only when something is already written, so the result has none at either end.
  auto add = [&](const char* name, long long now, long long start) {
    if (now != start) out += std::string(out.empty() ? "" : " ") + name + "=" + std::to_string(now);
  };
  auto addText = [&](const char* name, const char* now, const char* start) {
    if (std::string(now) != start) out += std::string(out.empty() ? "" : " ") + name + "=" + now;
  };
  // The start values are written out here and not read from the configuration, so a changed
  // default shows up in the case without arguments, which expects an empty string.
  add("chunkCount", c.chunkCount, 1000);
  add("concurrentStreams", c.concurrentStreams, 3);
  add("restoreStartSession", c.restoreStartSession, 1);
  // 0xFFFF is the start value of the group and device numbers, so an option that gave 65535 would
  // not be shown as a change.
  add("groupNumber", c.groupNumber, 0xFFFF);
  addText("groupName", c.groupName, "");
  add("formatDevice", c.formatDevice, 0xFFFF);
  add("streamCount", c.streamCount, 1);
  add("backupCount", c.backupCount, 0);
  add("restoreCount", c.restoreCount, 0);
  add("serialBackupCount", c.serialBackupCount, 0);
  add("serialRestoreCount", c.serialRestoreCount, 0);
  add("verifyBackupCount", c.verifyBackupCount, 0);
  add("speedTest", c.speedTest, 0);
  add("formatFirst", c.formatFirst, 0);
  add("askRestoreStreams", c.askRestoreStreams, 0);
  add("listDevices", c.listDevices, 0);
  add("listScsi", c.listScsi, 0);
  add("askDebugLevel", c.askDebugLevel, 0);
  add("manageDevices", c.manageDevices, 0);
  add("monitor", c.monitor, 0);
  add("monitorMultiLine", c.monitorMultiLine, 0);
  add("rawRead", c.rawRead, 0);
  add("rawChunkKB", c.rawChunkKB, 64);
  add("rawMaxIO", c.rawMaxIO, 20);
  add("rawTotalBytes", c.rawTotalBytes, 2097152000);
  add("rawThreads", c.rawThreads, 0);
  addText("rawDrive", c.rawDrive, "0");
  add("raidCreate", c.raidCreate, 0);
  add("raidRemove", c.raidRemove, 0);
  add("raidAssign", c.raidAssign, 0);
  add("raidDevice", c.raidDevice, 0);
  add("assignDrive", c.assignDrive, 0);
  add("raidLevel", c.raidLevel, 0);
  // The entries share one name without an index; the cases expect none of them, so a stray write
  // still fails.
  for (int i = 0; i < kMaxStreamList; ++i) add("streamList", c.streamList[i], 0);
  addText("serverName", c.serverName, " ");
  add("connectionKind", c.connectionKind, 1);
  add("sessionNumber", c.sessionNumber, 1);
  return out;
}

// The reset makes each case independent of the one before. The strings are held by value because
// argv points into them during the parse.
std::string Parse(std::vector<std::string> args) {
  ResetTestConfig();
  std::vector<char*> argv{const_cast<char*>("morvane")};
  for (auto& a : args) argv.push_back(a.data());
  ParseOptions(static_cast<int>(argv.size()), argv.data());
  return ChangedFields();
}

struct Case {
  std::vector<std::string> args;
  std::string want;
};

TEST(ParseOptions, EachOptionSetsItsFieldAndNothingElse) {
  // Besides one row for each option, the table pins the edges. Numbers wrap: -n65538 keeps the low
  // 16 bits and gives 2, and -c4294967296 gives 0. Text after the digits is dropped, so -c12x is
  // 12. The letter after k has to be small, so -kC5 only turns on raw read. The rows with -speed
  // and -q show that their single backup and restore beat -b5 and -r3, while the chunk count goes
  // to whichever option comes last.
  const Case kCases[] = {
      {{}, ""},
      {{"-f"}, "formatFirst=1"},
      {{"/b5"}, "backupCount=5"},
      {{"-B-2"}, "backupCount=-2"},
      {{"-bs3"}, "serialBackupCount=3"},
      {{"-r4"}, "restoreCount=4"},
      {{"-rs5"}, "serialRestoreCount=5"},
      {{"-rss5"}, "raidDevice=5"},
      {{"-RSS4"}, "raidDevice=4"},
      {{"-rc"}, "raidCreate=1"},
      {{"-rr"}, "raidRemove=1"},
      {{"-ra2"}, "raidAssign=1 assignDrive=2"},
      {{"-ra"}, "raidAssign=1"},
      {{"-rl1"}, "raidLevel=1"},
      {{"-c500"}, "chunkCount=500"},
      {{"-s7"}, "restoreStartSession=7"},
      {{"-speedy"}, ""},
      {{"-SPEED"}, "backupCount=1 restoreCount=1 speedTest=1"},
      {{"-speed", "-b5", "-r3"}, "backupCount=1 restoreCount=1 speedTest=1"},
      {{"-nc4"}, "concurrentStreams=4"},
      {{"-n5"}, "streamCount=5"},
      {{"-n65538"}, "streamCount=2"},
      {{"-n-1"}, "streamCount=65535"},
      {{"-k"}, "rawRead=1"},
      {{"-kC5"}, "rawRead=1"},
      {{"-kc5"}, "rawRead=1 rawChunkKB=5"},
      {{"-kdsdb"}, "rawRead=1 rawDrive=sdb"},
      {{"-ki7"}, "rawRead=1 rawMaxIO=7"},
      {{"-ks2"}, "rawRead=1 rawTotalBytes=2506752"},
      {{"-kt2"}, "rawRead=1 rawThreads=2"},
      {{"-u"}, "askDebugLevel=1"},
      {{"-d5"}, "formatDevice=5"},
      {{"-g3"}, "groupNumber=3 groupName=RGROUP3"},
      {{"-g"}, ""},
      {{"-q"}, "chunkCount=2000 backupCount=1 restoreCount=1 speedTest=1 formatFirst=1"},
      {{"-q", "-c500"}, "chunkCount=500 backupCount=1 restoreCount=1 speedTest=1 formatFirst=1"},
      {{"-c500", "-q"}, "chunkCount=2000 backupCount=1 restoreCount=1 speedTest=1 formatFirst=1"},
      {{"-h"}, "askRestoreStreams=1"},
      {{"-v"}, "manageDevices=1"},
      {{"-y"}, "listDevices=1"},
      {{"-yx"}, "listDevices=1"},
      {{"-yc"}, "listScsi=1"},
      {{"-YC"}, "listScsi=1"},
      {{"-m"}, "monitor=1"},
      {{"-ml"}, "monitor=1 monitorMultiLine=1"},
      {{"-ML"}, "monitor=1 monitorMultiLine=1"},
      {{"-z2"}, "verifyBackupCount=2"},
      {{"-b"}, ""},
      {{"-bx"}, ""},
      {{"-c 12"}, "chunkCount=12"},
      {{"-c12x"}, "chunkCount=12"},
      {{"-"}, ""},
      {{"x"}, ""},
      {{"-x9"}, ""},
      {{"-b1", "-b2"}, "backupCount=2"},
      {{"-c4294967296"}, "chunkCount=0"},
  };
  for (const Case& c : kCases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    // The order of the words is the order of the add calls above, not that of the arguments.
    EXPECT_EQ(Parse(c.args), c.want) << "args: " << name;
  }
}

TEST(ParseOptions, ChunkSizeOptionPrintsAtOnce) {
  testing::internal::CaptureStdout();
  // Two options but one line: -kC9 matches no letter, so it neither prints nor changes the 5.
  Parse({"-kc5", "-kC9"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using 5 KB block reads\n");
}

TEST(ParseOptions, DriveNameStopsAtABlankAndIsBounded) {
  Parse({"-kdsdb rest"});
  EXPECT_STREQ(testConfig.rawDrive, "sdb");
  // 150 characters are cut to 99, which with the terminating zero fill the buffer.
  Parse({"-kd" + std::string(150, 'x')});
  EXPECT_EQ(std::string(testConfig.rawDrive), std::string(99, 'x'));
}

struct CheckCase {
  std::vector<std::string> args;
  RunMode mode;
  std::string problem;  // empty: accepted
};

TEST(CheckSettings, RefusesValuesARunCannotWorkWith) {
  // Most limits are tested from both sides: 20 streams pass and 21 fail, 256 and 257, 65536 and
  // 65537, 1713 and 1714. The last two rows carry bad values that belong to another mode and have
  // to be accepted.
  const CheckCase kCases[] = {
      {{"-b1"}, RunMode::kTestRun, ""},
      {{"-nc0"}, RunMode::kTestRun, "Option -nc0: concurrent streams must be 1 to 20"},
      {{"-nc21"}, RunMode::kTestRun, "Option -nc21: concurrent streams must be 1 to 20"},
      {{"-nc20", "-n256"}, RunMode::kTestRun, ""},
      {{"-n257"}, RunMode::kTestRun, "Option -n257: stream count must be 0 to 256"},
      {{"-c0"}, RunMode::kTestRun, "Option -c0: chunk count must be 1 to 65536"},
      {{"-c65537"}, RunMode::kTestRun, "Option -c65537: chunk count must be 1 to 65536"},
      {{"-c65536", "-n0"}, RunMode::kTestRun, ""},
      {{"-ks1713"}, RunMode::kRawRead, ""},
      {{"-ks1714"},
       RunMode::kRawRead,
       "Option -ks1714: 2148286464 bytes does not fit; accepted -ks0 to -ks1713"},
      {{"-ks-1"},
       RunMode::kRawRead,
       "Option -ks-1: -1253376 bytes does not fit; accepted -ks0 to -ks1713"},
      {{"-k", "-nc0", "-c0"}, RunMode::kRawRead, ""},
      {{"-m", "-ks9999", "-nc0"}, RunMode::kMonitor, ""},
  };
  for (const CheckCase& c : kCases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    // Called for its effect on testConfig; the returned text is not needed here.
    Parse(c.args);
    // The mode is checked first because it decides which settings CheckSettings looks at. A wrong
    // one ends the whole test, later rows included.
    ASSERT_EQ(TestRunMode(), c.mode) << name;
    // The same size as the buffer in MorvaneMain, so a message that fits here is not cut there.
    char message[200] = "";
    bool ok = CheckSettings(c.mode, message, sizeof message);
    EXPECT_EQ(ok, c.problem.empty()) << name;
    // The text is compared only after a refusal, since CheckSettings leaves the buffer alone when
    // it accepts.
    if (!ok) {
      EXPECT_EQ(std::string(message), c.problem) << name;
    }
  }
}

}  // namespace
