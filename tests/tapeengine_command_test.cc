// tapeengine's command where it could leave a person guessing: an option it does not know,
// settings after the command, an argument that is no number, a home whose parent is missing,
// `check` given something that is no regular file, `status` asked by another user; and a
// cartridge that keeps its capacity across a restart with another setting.
#include <sys/stat.h>

#include <filesystem>

#include "tests/daemon_testing.h"
#include "tests/other_user.h"

namespace {

using namespace daemon_testing;

ProgramRun RunTool(const std::vector<std::string>& args) {
  return RunProgram(Tool(), args, {}, "", "", std::chrono::seconds(20));
}

TEST(TapeengineCommandTest, AnOptionItDoesNotKnowIsNamed) {
  const std::vector<std::string> kCases[] = {
      {"--bogus"}, {"--bogus", "status"}, {"--bogus=1", "run"}, {"--home", "/tmp", "--bogus"}};
  for (const auto& args : kCases) {
    ProgramRun run = RunTool(args);
    EXPECT_EQ(run.status, 1) << args[0] << "\n" << run.out;
    EXPECT_NE(run.out.find("tapeengine: unknown option --bogus\n"), std::string::npos) << run.out;
  }
}

// As people type it: settings after the command as well as before it, numbers that are
// none named as such, and a home whose parent directory is missing refused unless it is the
// default one. Each case runs in a directory of its own; {D} in a case stands for it. A case
// with `then` runs that command next (on the daemon the first one started) and looks for its
// text; every daemon a case started is stopped.
TEST(TapeengineCommandTest, CommandLinesAsPeopleTypeThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // besides TAPEENGINE_HOME={D}/home
    int status;
    std::string says;  // in the output
    std::vector<std::string> then = {};
    std::string thenSays = "";
    std::string made = "";     // a directory the command made, relative to {D}
    std::string notMade = "";  // one it must not have made
  };
  const Case kCases[] = {
      {"settings after the command",
       {"start", "--capacity-mib", "4", "--cartridges=2"},
       {},
       0,
       "tapeengine: started in {D}/home",
       {"magazines"},
       "drive 1 slot 1: \"BLANK\" sequence 0, sessions to 0, 0 bytes (0.0% of 4 MiB)\n"},
      {"settings before it, as before",
       {"--capacity-mib", "4", "start"},
       {},
       0,
       "tapeengine: started",
       {"magazines"},
       "(0.0% of 4 MiB)"},
      {"the home after the command",
       {"start", "--home", "{D}/other"},
       {},
       0,
       "tapeengine: started in {D}/other",
       {},
       "",
       "other"},
      {"a setting for a command that takes none",
       {"stop", "--capacity-mib", "4"},
       {},
       1,
       "tapeengine: the setting --capacity-mib is for run and start, not for stop\n"},
      {"an option after the command that nobody knows",
       {"start", "--capcity-mib", "4"},
       {},
       1,
       "tapeengine: unknown option --capcity-mib\n"},
      {"a setting that is no number",
       {"start", "--capacity-mib", "4x"},
       {},
       1,
       "tapeengine: setting --capacity-mib cannot take \"4x\": it takes a number of MiB from 1 "
       "to 1073741824\n"},
      {"a drive that is no number",
       {"fail-drive", "x4"},
       {},
       1,
       "tapeengine: fail-drive: error 151: the drive D is a number from 0 to 65535, not "
       "\"x4\"\n"},
      {"milliseconds that are no number",
       {"slow-drive", "1", "1s"},
       {},
       1,
       "tapeengine: slow-drive: error 151: MS is a number of milliseconds from 0 to 60000, not "
       "\"1s\"\n"},
      {"a fault that is no numbers",
       {"corrupt", "0:0:one:5"},
       {},
       1,
       "tapeengine: corrupt: error 151: R:S:T:B,... are numbers (RAID device, session, stream, "
       "block), not \"0:0:one:5\"\n"},
      {"a home named by --home whose parent is missing",
       {"--home", "{D}/typo/home", "start"},
       {},
       1,
       "tapeengine: engine home: create tape engine home {D}/typo/home: its parent directory "
       "{D}/typo does not exist (errno 2); make the parent first, or correct the home's name\n",
       {},
       "",
       "",
       "typo"},
      {"a home named by TAPEENGINE_HOME whose parent is missing",
       {"start"},
       {"TAPEENGINE_HOME={D}/typo/home"},
       1,
       "its parent directory {D}/typo does not exist (errno 2)",
       {},
       "",
       "",
       "typo"},
      {"the default home with its parents missing",
       {"start"},
       {"TAPEENGINE_HOME=", "XDG_STATE_HOME={D}/state/deeper"},
       0,
       "tapeengine: started in {D}/state/deeper/tapeengine",
       {},
       "",
       "state/deeper/tapeengine"},
  };
  auto fill = [](std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaemonHome dir;  // no daemon of its own: a directory for the case
    const std::string home = dir.path() + "/home";
    std::vector<std::string> env = {"TAPEENGINE_HOME=" + home};
    for (const std::string& e : c.env) env.push_back(fill(e, dir.path()));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a, dir.path()));
    ProgramRun run = RunProgram(Tool(), args, env, "", "", std::chrono::seconds(30));
    // Whichever home a daemon was started in, it is stopped at the end of the case.
    std::vector<std::string> started;
    for (const char* h : {"/home", "/other", "/state/deeper/tapeengine"}) {
      if (std::filesystem::exists(dir.path() + h + "/tapeengine.pid")) {
        started.push_back(dir.path() + h);
      }
    }
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find(fill(c.says, dir.path())), std::string::npos) << run.out;
    if (!c.then.empty()) {
      ProgramRun then = RunProgram(Tool(), c.then, env, "", "", std::chrono::seconds(30));
      EXPECT_EQ(then.status, 0) << then.out;
      EXPECT_NE(then.out.find(c.thenSays), std::string::npos) << then.out;
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/" + c.made));
    }
    if (!c.notMade.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + c.notMade));
    }
    for (const std::string& h : started) {
      ProgramRun stop = RunProgram(Tool(), {"--home", h, "stop"}, {}, "");
      EXPECT_EQ(stop.status, 0) << stop.out;
    }
  }
}

// A cartridge keeps the capacity it was made with: restarted without the setting (or with
// another), the daemon fills the old cartridges to their own capacity, and a new blank one
// takes the setting of the day.
TEST(TapeengineCommandTest, ACartridgeKeepsItsCapacityAcrossARestart) {
  DaemonHome home;
  ProgramRun first = home.Run({"start", "--capacity-mib", "4"});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(home.Run({"stop"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(home.Start());  // the default setting: 64 GiB a new cartridge

  // RAID device 0 stripes over two 4 MiB cartridges: 200 blocks do not fit.
  OXLHandle h = 0;
  ASSERT_EQ(OXLCreateHandle(&h, Params("capacity")), OXL_OK);
  ASSERT_EQ(Open(h, "RGROUP0", OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE), OXL_OK);
  int32_t session = 0;
  EXPECT_EQ(WriteSession(h, 1, 200, &session), OXL_E_TAPE_FULL);
  OXLCloseHandle(h);

  ProgramRun blank = home.Run({"load-blank", "3"});
  ASSERT_EQ(blank.status, 0) << blank.out;
  ProgramRun magazines = home.Run({"magazines"});
  ASSERT_EQ(magazines.status, 0) << magazines.out;
  const size_t full = magazines.out.find("drive 1 slot 0: \"BLANK\" sequence 0, sessions to 1, ");
  ASSERT_NE(full, std::string::npos) << magazines.out;
  const std::string fullLine = magazines.out.substr(full, magazines.out.find('\n', full) - full);
  EXPECT_NE(fullLine.find("% of 4 MiB)"), std::string::npos) << fullLine;
  EXPECT_NE(magazines.out.find("drive 3 slot 3: \"BLANK\" sequence 0, sessions to 0, 0 bytes "
                               "(0.0% of 4 MiB)\n"),
            std::string::npos)
      << magazines.out;
  EXPECT_NE(magazines.out.find("drive 3 slot 4 [in drive]: \"BLANK\" sequence 0, sessions to 0, "
                               "0 bytes (0.0% of 65536 MiB)\n"),
            std::string::npos)
      << magazines.out;
}

TEST(TapeengineCommandTest, CheckRefusesWhatIsNoRegularFileWithoutWaiting) {
  DaemonHome dir;  // a directory of its own; no daemon is started
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    ProgramRun run = RunTool({"check", path});
    EXPECT_EQ(run.status, 2) << path << "\n" << run.out;
    EXPECT_EQ(run.out, "tapeengine: " + path + " is not a regular file: not checked\n") << path;
  }
}

TEST(TapeengineCommandTest, StatusAskedByAnotherUserSaysTheDaemonIsTheirs) {
  DaemonHome home;
  ASSERT_NO_FATAL_FAILURE(home.Start());
  const other_user::ReachableBuild build({"tapeengine"});
  if (!build.error().empty()) GTEST_SKIP() << build.error();
  const other_user::Credentials nobody;
  auto RunAsAnotherUser = [&](const std::vector<std::string>& args) {
    return other_user::RunAs(nobody, build, "tapeengine", args);
  };
  // The home as it is made (0700): the other user cannot even see whether a daemon runs.
  ProgramRun closed = RunAsAnotherUser({"--home", home.path(), "status"});
  if (std::string why = other_user::WhyNotRun(closed, nobody); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(closed.status, 1) << closed.out;
  EXPECT_NE(closed.out.find("tapeengine: cannot tell whether a daemon runs: " + home.path() +
                            " belongs to another user (uid " + std::to_string(::geteuid()) +
                            "), and its daemon answers only that user\n"),
            std::string::npos)
      << closed.out;
  // Opened up so that the other user reaches the daemon, which refuses to answer.
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home.path() + "/tapeengine.lock").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home.path() + "/tapeengine.pid").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home.path() + "/tapeengine.sock").c_str(), 0666), 0);
  ProgramRun refused = RunAsAnotherUser({"--home", home.path(), "status"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("tapeengine: the daemon of " + home.path() + " (pid " +
                             std::to_string(home.Pid()) +
                             ") belongs to another user and answers only that user: error 173\n"),
            std::string::npos)
      << refused.out;
  for (const ProgramRun* run : {&closed, &refused}) {
    EXPECT_EQ(run->out.find("no daemon runs"), std::string::npos) << run->out;
  }
}

}  // namespace
