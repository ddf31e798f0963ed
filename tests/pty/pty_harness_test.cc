// Tests of the pseudo-terminal harness itself, with the shell and cat as programs.
#include "tests/pty/pty_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace ptytest {
namespace {

// Each test but the last runs a short shell script or cat under a PtyProcess of its own, drives it
// with typed keys and waits, and checks the output, the terminal modes or the ExitStatus. Output
// expected from the terminal includes the terminal's own work: typed keys come back as echo, and
// newlines as CR LF. Scripts that end in `read never` stay alive until Wait or the PtyProcess
// destructor kills them.
PtyOptions Shell(const std::string& script) {
  PtyOptions options;
  options.argv = {"sh", "-c", script};
  return options;
}

TEST(PtyHarnessTest, PassesArgumentsEnvironmentDirectoryAndWindowSize) {
  // mkdtemp writes the name it made over the X's, so this must be a writable array.
  char dir[] = "/tmp/pty_harness_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  PtyProcess p;
  PtyOptions options;
  options.argv = {"sh", "-c", "stty size; pwd; echo \"value=$PTY_HARNESS_VALUE\"; exit 3"};
  options.env = {"PTY_HARNESS_VALUE=seven"};
  options.working_dir = dir;
  options.rows = 40;
  options.cols = 100;
  ASSERT_TRUE(p.Start(options)) << p.Error();
  ExitStatus status = p.Wait();
  EXPECT_TRUE(status.exited && status.code == 3) << status.Describe();
  EXPECT_EQ(p.Output(), "40 100\r\n" + std::string(dir) + "\r\nvalue=seven\r\n");
  rmdir(dir);
}

TEST(PtyHarnessTest, TypedKeysReachTheProgramAndEchoAsOnATerminal) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Shell("read line; echo \"got <$line>\""))) << p.Error();
  // The terminal turns the typed CR into a newline, which completes the line for `read`; its echo
  // is the first line of the output.
  ASSERT_TRUE(p.Type("hello\r"));
  ASSERT_TRUE(p.WaitFor("got <hello>"));
  EXPECT_EQ(p.Output(), "hello\r\ngot <hello>\r\n");
  EXPECT_TRUE(p.Wait().exited);
}

TEST(PtyHarnessTest, PipesReplaceTheTerminalWhenAsked) {
  PtyProcess p;
  PtyOptions options;
  options.argv = {"cat"};
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  ASSERT_TRUE(p.Start(options)) << p.Error();
  ASSERT_TRUE(p.Type("one\ntwo\n"));
  // cat ends only at the end of its input: without this, Wait would run to its deadline and kill
  // it.
  p.SendEof();
  ExitStatus status = p.Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  EXPECT_EQ(p.Output(), "one\ntwo\n");  // no echo, no CR: neither side was the terminal
}

TEST(PtyHarnessTest, WaitsEndAtTheirDeadlineAndAHungProgramIsKilled) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Shell("echo started; read never"))) << p.Error();
  ASSERT_TRUE(p.WaitFor("started"));
  EXPECT_FALSE(p.WaitFor("never printed", Millis(200)));
  ExitStatus status = p.Wait(Millis(200));
  EXPECT_TRUE(status.timed_out) << status.Describe();
  EXPECT_FALSE(status.exited);
}

TEST(PtyHarnessTest, WaitForIsFalseAtOnceWhenTheProgramHasEnded) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Shell("echo bye"))) << p.Error();
  // The default deadline is long; the answer must come from the closed terminal instead.
  EXPECT_FALSE(p.WaitFor("not there"));
  EXPECT_NE(p.Output().find("bye"), std::string::npos);
}

TEST(PtyHarnessTest, ReportsTheEndingSignal) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Shell("kill -TERM $$"))) << p.Error();
  ExitStatus status = p.Wait();
  EXPECT_EQ(status.signal, SIGTERM) << status.Describe();
}

TEST(PtyHarnessTest, WaitForNextMovesPastEachMatch) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Shell("echo menu; echo menu; echo end"))) << p.Error();
  EXPECT_TRUE(p.WaitForNext("menu"));
  EXPECT_TRUE(p.WaitForNext("menu"));
  // Only `end` follows the second match, so this fails when the output closes, not at the
  // deadline.
  EXPECT_FALSE(p.WaitForNext("menu"));
  EXPECT_TRUE(p.WaitFor("menu"));  // WaitFor still searches everything
}

TEST(PtyHarnessTest, ReadsTheTerminalModesOfTheProgram) {
  PtyProcess p;
  // `set` is printed after stty has run, so seeing it means the new modes are in force; `read
  // never` keeps the program there while they are read.
  ASSERT_TRUE(p.Start(Shell("stty -icanon -echo; echo set; read never"))) << p.Error();
  ASSERT_TRUE(p.WaitFor("set"));
  std::optional<struct termios> modes = p.TerminalModes();
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->c_lflag & (ICANON | ECHO), 0u);
}

// A hex escape takes in all hex digits after it, so the ESC 7 and ESC 8 inputs are split into
// separate literals: "\x1b7" would be the single escape 0x1b7.
TEST(PtyHarnessTest, StripAnsiRemovesEscapeSequences) {
  struct Case {
    const char* name;
    std::string raw;
    std::string plain;
  } const cases[] = {
      {"plain", "abc\r\n", "abc\r\n"},
      {"csi", "\x1b[H\x1b[2Jmenu\x1b[24;1Hrow", "menurow"},
      {"save and restore",
       "\x1b"
       "7x\x1b"
       "8y",
       "xy"},
      {"osc", "\x1b]0;title\ak", "k"},
      {"charset", "\x1b(Bz", "z"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripAnsi(c.raw), c.plain) << c.name;
}

}  // namespace
}  // namespace ptytest
