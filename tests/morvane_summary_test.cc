// morvane's results as JSON lines (MORVANE_SUMMARY): a backup and restore on the real daemon,
// the file read with a JSON parser and held against the report lines of the run's log.
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_testing.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using daemon_testing::DaemonHome;
using nlohmann::json;

std::vector<json> ReadJsonLines(const std::string& text) {
  std::vector<json> objects;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) objects.push_back(json::parse(line));  // throws on bad JSON
  return objects;
}

// The numbers of the log lines that start with `prefix`, in order.
std::vector<long long> Numbers(const std::string& log, const std::string& prefix) {
  std::vector<long long> out;
  for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; at += prefix.size()) {
    out.push_back(std::atoll(log.c_str() + at + prefix.size()));
  }
  return out;
}

class MorvaneSummaryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(home_.Start()); }
  ProgramRun Morvane(const std::vector<std::string>& args) {
    const std::string env = "MORVANE_SUMMARY=" + summary_;
    return RunProgram(BuildDir() + "/bin/morvane", args, {env}, dir_.path().string(), "",
                      std::chrono::seconds(120));
  }
  TempWorkingDir dir_;
  DaemonHome home_;
  std::string summary_ = (dir_.path() / "summary.jsonl").string();
};

TEST_F(MorvaneSummaryTest, BackupAndRestoreWriteOneObjectEachAndOneForTheRun) {
  ProgramRun run = Morvane({"-b1", "-r1", "-n4", "-c40", "-d0", "-g0"});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string log = TempWorkingDir::ReadFile(dir_.path() / "morvane00.log");
  const std::vector<json> objects = ReadJsonLines(TempWorkingDir::ReadFile(summary_));
  ASSERT_EQ(objects.size(), 3u) << TempWorkingDir::ReadFile(summary_);

  // Both reports say "Total Kbytes written" (the restore's too).
  const std::vector<long long> kbytes = Numbers(log, "Total Kbytes written : ");
  ASSERT_EQ(kbytes.size(), 2u) << log;
  const char* kinds[] = {"backup", "restore"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kinds[i]);
    const json& t = objects[i];
    EXPECT_EQ(t.at("type"), "test");
    EXPECT_EQ(t.at("kind"), kinds[i]);
    EXPECT_EQ(t.at("result"), "passed");
    EXPECT_EQ(t.at("group"), "RGROUP0");
    EXPECT_EQ(t.at("streams"), 4);
    EXPECT_EQ(t.at("chunks"), 40);
    EXPECT_EQ(t.at("bytes").get<long long>(), kbytes[i] * 1024);
    EXPECT_EQ(t.at("bytes").get<long long>(), 4LL * 40 * 65536);
    EXPECT_EQ(t.at("mismatches"), 0);
    EXPECT_TRUE(t.at("errors").empty());
    EXPECT_EQ(t.at("tape_changes"), 0);
    EXPECT_GT(t.at("seconds").get<double>(), 0.0);
    EXPECT_NEAR(t.at("mb_per_s").get<double>(),
                t.at("bytes").get<double>() / 1048576.0 / t.at("seconds").get<double>(),
                t.at("mb_per_s").get<double>() * 0.01 + 0.01);
  }
  // The restore reads the session the backup wrote.
  const std::vector<long long> session = Numbers(log, "New Session Number        : ");
  ASSERT_EQ(session.size(), 1u) << log;
  EXPECT_EQ(objects[0].at("session").get<long long>(), session[0]);
  EXPECT_EQ(objects[1].at("session").get<long long>(), session[0]);

  const json& r = objects[2];
  EXPECT_EQ(r.at("type"), "run");
  EXPECT_EQ(r.at("exit_status"), 0);
  EXPECT_EQ(r.at("tests"), 2);
  EXPECT_FALSE(r.at("version").get<std::string>().empty());
  EXPECT_LE(r.at("start").get<std::string>(), r.at("end").get<std::string>());
}

// A restore of a session that was never written fails: its object says so with the error, and
// the run's exit status is the program's.
TEST_F(MorvaneSummaryTest, AFailedTestIsWrittenWithItsErrorAndTheRunsStatus) {
  ProgramRun run = Morvane({"-r1", "-s77", "-n1", "-c4", "-d0", "-g0"});
  ASSERT_NE(run.status, 0) << run.out;
  const std::vector<json> objects = ReadJsonLines(TempWorkingDir::ReadFile(summary_));
  ASSERT_EQ(objects.size(), 2u) << TempWorkingDir::ReadFile(summary_);
  EXPECT_EQ(objects[0].at("kind"), "restore");
  EXPECT_EQ(objects[0].at("session"), 77);
  EXPECT_EQ(objects[0].at("result"), "failed");
  EXPECT_TRUE(objects[0].at("bytes").is_null());
  // The number the tape service answered, as the log reports it.
  const std::string log = TempWorkingDir::ReadFile(dir_.path() / "morvane00.log");
  EXPECT_EQ(Numbers(log, "OXLGototSession, Error, "), std::vector<long long>{OXL_E_NO_SUCH_SESSION})
      << log;
  EXPECT_EQ(objects[0].at("errors"), json::array({OXL_E_NO_SUCH_SESSION}));
  EXPECT_EQ(objects[1].at("exit_status"), run.status);
  EXPECT_EQ(objects[1].at("tests"), 1);
}

}  // namespace
