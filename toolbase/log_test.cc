#include "toolbase/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "toolbase/run_config.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh empty working directory.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
    ResetTestConfig();
    LogInit();
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Touch(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "morvane%.2d.log", n);
    std::ofstream(name) << "old";
  }
  fs::path dir_, old_;
};

TEST_F(LogTest, LineGoesToConsoleWithLfAndToFileWithCrLf) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogPrint("abc"), 0);
  EXPECT_EQ(LogPrint("title\n"), 0);
  EXPECT_EQ(LogPrint("%d-%s", 7, "x"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc\ntitle\n\n7-x\n");
  EXPECT_STREQ(LogFileName(), "morvane00.log");
  EXPECT_EQ(Read("morvane00.log"), "abc\r\ntitle\n\r\n7-x\r\n");
}

TEST_F(LogTest, ClaimsTheFirstGap) {
  for (int n : {0, 1, 3, 4}) Touch(n);
  testing::internal::CaptureStdout();
  LogPrint("new");
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(LogFileName(), "morvane02.log");
  EXPECT_EQ(Read("morvane02.log"), "new\r\n");
  EXPECT_EQ(Read("morvane03.log"), "old");
}

TEST_F(LogTest, ReusesNumber98WhenAllAreTaken) {
  for (int n = 0; n <= 98; ++n) Touch(n);
  testing::internal::CaptureStdout();
  LogPrint("new");
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(LogFileName(), "morvane98.log");
  EXPECT_EQ(Read("morvane98.log"), "new\r\n");
  EXPECT_FALSE(fs::exists("morvane99.log"));
}

TEST_F(LogTest, UnwritableDirectoryPrintsTheLineThenCannotOpenFile) {
  // A working directory that was removed: no file can be created in it, even by root.
  fs::create_directory("gone");
  fs::current_path("gone");
  fs::remove(dir_ / "gone");
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogPrint("one"), -1);
  EXPECT_EQ(LogPrint("two"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "one\nCannot open file\ntwo\nCannot open file\n");
  fs::current_path(dir_);
}

// Someone puts something else at the log's name between two lines: the line is lost with
// the usual message and nothing it could point at is written.
TEST_F(LogTest, ANameThatNoLongerLeadsToTheClaimedFileLosesTheLine) {
  struct Case {
    const char* name;
    void (*swap)();
  };
  const Case cases[] = {
      {"a link to another file",
       [] {
         fs::remove("morvane00.log");
         fs::create_symlink("victim", "morvane00.log");
       }},
      {"another file",
       [] {
         std::ofstream("other") << "other";
         fs::rename("other", "morvane00.log");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(dir_ / c.name);
    fs::current_path(dir_ / c.name);
    std::ofstream("victim") << "victim";
    LogInit();
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogPrint("one"), 0);
    c.swap();
    EXPECT_EQ(LogPrint("two"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\nCannot open file\n");
    EXPECT_EQ(Read("victim"), "victim");
    fs::current_path(dir_);
  }
}

// A log file removed during the run is made again by the next line, and the lines after it go
// to the new file; from then on the new file is the one the log holds to, so a file or a link
// put in its place is refused as before.
TEST_F(LogTest, ALogFileRemovedDuringTheRunIsMadeAgain) {
  std::ofstream("victim") << "victim";
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogPrint("one"), 0);
  fs::remove("morvane00.log");
  EXPECT_EQ(LogPrint("two"), 0);
  EXPECT_EQ(LogPrint("three"), 0);
  EXPECT_EQ(Read("morvane00.log"), "two\r\nthree\r\n");
  fs::remove("morvane00.log");
  fs::create_symlink("victim", "morvane00.log");
  EXPECT_EQ(LogPrint("four"), -1);
  fs::remove("morvane00.log");
  EXPECT_EQ(LogPrint("five"), 0);
  std::ofstream("other") << "other";
  fs::rename("other", "morvane00.log");
  EXPECT_EQ(LogPrint("six"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "one\ntwo\nthree\nfour\nCannot open file\nfive\nsix\nCannot open file\n");
  EXPECT_EQ(Read("morvane00.log"), "other");
  EXPECT_EQ(Read("victim"), "victim");
  EXPECT_STREQ(LogFileName(), "morvane00.log");
}

// A link at a name the log would claim is never followed: the name counts as taken, and
// number 98, which is reused when every name is taken, is made anew in the link's place.
TEST_F(LogTest, ALinkAtTheLogsNameIsNeverFollowed) {
  std::ofstream("victim") << "victim";
  fs::create_symlink("victim", "morvane00.log");
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogPrint("first"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(LogFileName(), "morvane01.log");

  for (int n = 2; n < 98; ++n) Touch(n);
  fs::create_symlink("victim", "morvane98.log");
  LogInit();
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogPrint("second"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "second\n");
  EXPECT_STREQ(LogFileName(), "morvane98.log");
  EXPECT_FALSE(fs::is_symlink("morvane98.log"));
  EXPECT_EQ(Read("morvane98.log"), "second\r\n");
  EXPECT_EQ(Read("victim"), "victim");
}

TEST_F(LogTest, TwoWritersAtOnceLeaveWholeLines) {
  constexpr int kLines = 10000;
  // The console copy goes to /dev/null so the test output stays readable.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  auto writer = [](char tag) {
    for (int i = 0; i < kLines; ++i) LogPrint("writer %c line %05d", tag, i);
  };
  std::thread a(writer, 'A'), b(writer, 'B');
  a.join();
  b.join();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);

  std::string text = Read(LogFileName());
  int next[2] = {0, 0};
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "torn last line";
    std::string line = text.substr(pos, end - pos);
    char tag = 0;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %c line %d", &tag, &n), 2) << line;
    ASSERT_EQ(line.size(), 19u) << line;
    int w = tag == 'A' ? 0 : 1;
    ASSERT_EQ(n, next[w]) << "lines of one writer out of order";
    ++next[w];
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, 2 * kLines);
}

TEST(StatusColumn, SlotsShareEightyColumns) {
  struct Case {
    int streams;
    unsigned slot;
    uint16_t want;
  } kCases[] = {{3, 0, 0},  {3, 1, 26}, {3, 2, 52}, {4, 1, 20},  {4, 2, 40},
                {4, 3, 60}, {81, 5, 0}, {1, 0, 0},  {20, 19, 76}};
  for (const Case& c : kCases) {
    testConfig.concurrentStreams = c.streams;
    EXPECT_EQ(StatusColumn(c.slot), c.want) << c.streams << " streams, slot " << c.slot;
  }
  ResetTestConfig();
}

TEST(TimeStampText, IsTheAsctimeLayoutWithoutItsLineFeed) {
  std::string text = TimeStampText();
  ASSERT_EQ(text.size(), 24u) << text;
  // "Mon Mar  6 14:05:09 2000"
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(text[7], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[16], ':');
  EXPECT_EQ(text[19], ' ');
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
