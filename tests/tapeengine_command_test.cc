// tapeengine's command where it could leave a person guessing: an option it does not know,
// `check` given something that is no regular file, and `status` asked by another user.
#include <sys/stat.h>

#include "tests/daemon_testing.h"

namespace {

using namespace daemon_testing;

ProgramRun RunTool(const std::vector<std::string>& args) {
  return RunProgram(Tool(), args, {}, "", "", std::chrono::seconds(20));
}

// Runs tapeengine as user 65534; status 77 when this process may not switch to that user.
ProgramRun RunAsAnotherUser(const std::vector<std::string>& args) {
  int out[2];
  ProgramRun run;
  if (::pipe(out) != 0) return run;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(77);
    const std::string tool = Tool();
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    _exit(78);
  }
  ::close(out[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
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
  // The home as it is made (0700): the other user cannot even see whether a daemon runs.
  ProgramRun closed = RunAsAnotherUser({"--home", home.path(), "status"});
  if (closed.status == 77) GTEST_SKIP() << "this process may not switch to uid 65534";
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
