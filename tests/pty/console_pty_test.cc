// Tests of the console services, driving the console probe through a terminal or a pipe.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/pty/pty_harness.h"

namespace ptytest {
namespace {

// The thread sanitizer delivers asynchronous signals to the program itself, at points of its
// own choosing; on a loaded machine a signal can stay undelivered for good. The tests of
// signal delivery are run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GCC defines __SANITIZE_THREAD__, while Clang reports the sanitizer through __has_feature. The
// feature test sits in its own nested #if because a compiler without __has_feature could not parse
// the call, even behind a defined() check in the same condition.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The first argument is also the path that Start looks up and runs. Each step stays one argument,
// so a step such as "say:x y" would need no quoting.
PtyOptions Probe(std::vector<std::string> steps) {
  PtyOptions options;
  options.argv = {CONSOLE_PROBE};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  return options;
}

// The terminal turns each "\n" the probe prints into "\r\n". Removing the carriage returns lets
// the scripted tests write their expected text with plain newlines.
std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// What a scripted run leaves behind. When the probe cannot be started, the output holds the reason
// instead, so a comparison of the output fails and shows it.
struct Transcript {
  std::string output;  // carriage returns removed
  ExitStatus status;
};

// The probe with `input` as its whole standard input (a pipe), output on the terminal.
Transcript RunScripted(const std::vector<std::string>& steps, const std::string& input) {
  // The pipe is filled and closed before anything is checked, so the probe meets a real end of
  // input after the last byte. Nothing is echoed, because the input does not pass through the
  // terminal: the output holds only what the probe printed.
  PtyProcess p;
  PtyOptions options = Probe(steps);
  options.stdin_pipe = true;
  if (!p.Start(options)) return {"start failed: " + p.Error(), {}};
  p.Type(input);
  p.SendEof();
  // Wait goes on collecting output until the program has ended, so Output must be taken after it
  // to be the whole transcript.
  ExitStatus status = p.Wait();
  return {WithoutCr(p.Output()), status};
}

// Empty when the modes are the same, else what differs.
std::string ModeDifference(const struct termios& want, const struct termios& got) {
  char text[160] = "";
  // The text lists only some of the fields compared. A difference in c_cflag or in another control
  // character still gives a non-empty result, though the printed pairs are then equal.
  if (want.c_lflag != got.c_lflag || want.c_iflag != got.c_iflag || want.c_oflag != got.c_oflag ||
      want.c_cflag != got.c_cflag || std::memcmp(want.c_cc, got.c_cc, sizeof want.c_cc) != 0) {
    std::snprintf(text, sizeof text, "lflag %#x/%#x iflag %#x/%#x oflag %#x/%#x vmin %d/%d",
                  want.c_lflag, got.c_lflag, want.c_iflag, got.c_iflag, want.c_oflag, got.c_oflag,
                  want.c_cc[VMIN], got.c_cc[VMIN]);
  }
  return text;
}

// Single-key mode: no line assembly, no echo, and a read that returns as soon as one byte is there
// (VMIN 1) with no time limit (VTIME 0). ISIG is not looked at here; the signal test below depends
// on it for its typed keys.
bool KeyModeOn(const PtyProcess& p) {
  std::optional<struct termios> modes = p.TerminalModes();
  return modes && (modes->c_lflag & (ICANON | ECHO)) == 0 && modes->c_cc[VMIN] == 1 &&
         modes->c_cc[VTIME] == 0;
}

// ---- Formatted reads from a script -------------------------------------------------------

TEST(ConsoleScriptedTest, NumbersTakeOnlyTheNumberAndBadWordsWhole) {
  // The line read after each number shows how much input the number read used up. Numbers out of
  // range wrap to the width of the type: 99999999999 less 23 times 4294967296 is 1215752191, 70000
  // less 65536 is 4464, and -1 as 16 bits is 65535. A word that does not start as a number is
  // taken up to the next blank, and the variable keeps its first value, 1234 or 4321.
  struct Case {
    const char* step;
    const char* input;
    const char* want;  // the read's line, then what the line read after it found
  } const cases[] = {
      {"int", "42\n", "int: ok 42\nline? line: ok []\n"},
      {"int", " \n\n\t-7\nnext\n", "int: ok -7\nline? line: ok []\n"},
      {"int", "12abc\n", "int: ok 12\nline? line: ok [abc]\n"},
      {"int", "abc def\n", "int: nan 1234\nline? line: ok [ def]\n"},
      {"int", "-x\n", "int: nan 1234\nline? line: ok []\n"},
      {"int", "- 9\n", "int: nan 1234\nline? line: ok [ 9]\n"},
      {"int", "2147483648\n", "int: ok -2147483648\nline? line: ok []\n"},
      {"int", "4294967297\n", "int: ok 1\nline? line: ok []\n"},
      {"int", "99999999999\n", "int: ok 1215752191\nline? line: ok []\n"},
      {"u16", "-1\n", "u16: ok 65535\nline? line: ok []\n"},
      {"u16", "+70000 x\n", "u16: ok 4464\nline? line: ok [ x]\n"},
      {"u16", "x7\n", "u16: nan 4321\nline? line: ok []\n"},
      // The number ends at the end of input; the read after it meets the end.
      {"int", "5", "int: ok 5\nline? "},
  };
  for (const Case& c : cases) {
    Transcript t = RunScripted({c.step, "line:32"}, c.input);
    // Only the input "5" is one character long, so its input[1] is the terminating zero. There the
    // line read meets the end of input and the probe stops at the prompt, without printing "done".
    EXPECT_EQ(t.output, std::string(c.step) + "? " + c.want + (c.input[1] ? "done\n" : ""))
        << c.step << " " << c.input;
    EXPECT_TRUE(t.status.exited && t.status.code == 0) << c.input << t.status.Describe();
  }
}

// A bad word must be used up by the failed read, or a menu that asks again would meet the same
// word for ever. Here the reads take "abc", then "x9", then 7, and the fourth meets the end of
// input, which ends the probe with status 0 since no other was set.
TEST(ConsoleScriptedTest, AMenuReadingAgainAfterBadInputMovesOn) {
  Transcript t = RunScripted({"int", "int", "int", "int"}, "abc\nx9 7\n");
  EXPECT_EQ(t.output, "int? int: nan 1234\nint? int: nan 1234\nint? int: ok 7\nint? ");
  EXPECT_TRUE(t.status.exited && t.status.code == 0) << t.status.Describe();
}

TEST(ConsoleScriptedTest, WordsAndLinesAreBounded) {
  // The number in a step is the buffer size, with the terminating zero included: word:4 keeps
  // "abc" of "abcdefg", and line:8 keeps "hello w". What does not fit is dropped and not left for
  // the next read, which is why "next" follows "abc". With word:1 there is room for the terminator
  // only, yet the word "skipped" is still used up.
  struct Case {
    std::vector<std::string> steps;
    const char* input;
    const char* want;
  } const cases[] = {
      {{"word:4", "word:8", "line:8"},
       "abcdefg next\n",
       "word? word: ok [abc]\nword? word: ok [next]\nline? line: ok []\n"},
      {{"word:1", "word:16"},
       "\n\n  skipped  kept\n",
       "word? word: ok []\nword? word: ok [kept]\n"},
      {{"line:8", "line:8", "line:8"},
       "hello world\n\nsecond\n",
       "line? line: ok [hello w]\nline? line: ok []\nline? line: ok [second]\n"},
      {{"line:64"}, "  blanks kept\t\n", "line? line: ok [  blanks kept\t]\n"},
      {{"line:8", "line:8"}, "no line end", "line? line: ok [no line]\nline? "},
  };
  for (const Case& c : cases) {
    Transcript t = RunScripted(c.steps, c.input);
    // Input without a final newline has its last text taken by the first read, so the second read
    // meets the end and the probe never reaches "done".
    const bool ends_early = std::string(c.input).back() != '\n';
    EXPECT_EQ(t.output, std::string(c.want) + (ends_early ? "" : "done\n")) << c.input;
  }
}

// With a pipe, the answers to later questions are already waiting, so a discard may go no further
// than the current newline. The terminal test below expects the opposite for text typed ahead.
TEST(ConsoleScriptedTest, DiscardDropsOnlyTheRestOfTheCurrentLine) {
  struct Case {
    std::vector<std::string> steps;
    const char* input;
    const char* want;
  } const cases[] = {
      {{"int", "discard", "line:32"},
       "5 rest of it\nnext\n",
       "int? int: ok 5\ndiscarded\nline? line: ok [next]\n"},
      // After a whole line there is no rest: the next answer stays.
      {{"line:32", "discard", "line:32"},
       "first\nsecond\n",
       "line? line: ok [first]\ndiscarded\nline? line: ok [second]\n"},
      {{"discard", "int"}, "7\n", "discarded\nint? int: ok 7\n"},
      {{"char", "discard", "char"}, "ab\ncd\n", "char? char: 97\ndiscarded\nchar? char: 99\n"},
      // The y/n pattern: a number, discard, then single characters until y or n.
      {{"u16", "discard", "key", "key"},
       "3\nxy\n",
       "u16? u16: ok 3\ndiscarded\nkey? key: 120\nkey? key: 121\n"},
  };
  for (const Case& c : cases) {
    Transcript t = RunScripted(c.steps, c.input);
    EXPECT_EQ(t.output, std::string(c.want) + "done\n") << c.input;
  }
  // Discarding is not a read: meeting the end there does not end the program, the next read
  // does.
  Transcript t = RunScripted({"exitstatus:4", "int", "discard", "int"}, "1 tail");
  EXPECT_EQ(t.output, "int? int: ok 1\ndiscarded\nint? ");
  EXPECT_TRUE(t.status.exited && t.status.code == 4) << t.status.Describe();
}

// The input "ab\nz" is read one byte at a time, and the newline counts as a character of its own
// (10). keyecho shows no extra "b", since standard input is a pipe here.
TEST(ConsoleScriptedTest, KeysAreTheNextCharactersWithoutEcho) {
  Transcript t = RunScripted({"key", "keyecho", "char", "poll", "key", "poll"}, "ab\nz");
  EXPECT_EQ(t.output,
            "key? key: 97\nkeyecho? keyecho: 98\nchar? char: 10\npoll: 1\nkey? key: 122\n"
            "poll: 1\ndone\n");  // the last poll: the end of input counts as a key
}

// The input pipe stays open and empty at first, so the first poll must answer 0 at once and not
// wait.
TEST(ConsoleScriptedTest, PollingNeverBlocksAndSeesTheNextKey) {
  PtyProcess p;
  PtyOptions options = Probe({"poll", "waitkey", "poll"});
  options.stdin_pipe = true;
  ASSERT_TRUE(p.Start(options)) << p.Error();
  // Typing starts only after this text; keys sent earlier could be seen by the first poll and turn
  // its 0 into 1.
  ASSERT_TRUE(p.WaitFor("poll: 0\r\nwaitkey? "));
  ASSERT_TRUE(p.Type("qr"));
  // waitkey takes "q" (113) and leaves "r" for the last poll to find.
  ASSERT_TRUE(p.WaitFor("waitkey: 113\r\npoll: 1\r\ndone"));
  EXPECT_TRUE(p.Wait().exited);
}

// In waitkey the end of input has to count as a pressed key, or its polling loop would never reach
// the read that ends the program.
TEST(ConsoleScriptedTest, EndOfInputAtEveryReadEndsTheProgramWithItsStatus) {
  for (const char* step : {"int", "u16", "word:8", "line:8", "char", "key", "waitkey"}) {
    Transcript t = RunScripted({"exitstatus:7", step}, "");
    EXPECT_TRUE(t.status.exited && t.status.code == 7) << step << " " << t.status.Describe();
    // Prompts hold no colon, but each result line does. No colon in the output therefore means
    // that the read never returned to the probe.
    EXPECT_EQ(t.output.find(':'), std::string::npos) << step << ": " << t.output;
  }
}

// Once the handler returns, the read must report the end to its caller and not exit. The numbers
// keep their first values, character reads give -1, and each further read calls the handler again.
// The probe then runs to its last step.
TEST(ConsoleScriptedTest, AHandlerThatReturnsMakesTheReadReportTheEnd) {
  Transcript t =
      RunScripted({"handler", "int", "u16", "word:8", "line:8", "char", "key", "int"}, "");
  EXPECT_EQ(t.output,
            "int? <end of input>\nint: end 1234\n"
            "u16? <end of input>\nu16: end 4321\n"
            "word? <end of input>\nword: end []\n"
            "line? <end of input>\nline: end []\n"
            "char? <end of input>\nchar: -1\n"
            "key? <end of input>\nkey: -1\n"
            "int? <end of input>\nint: end 1234\ndone\n");
}

// ---- Reads from a terminal ------------------------------------------------------------

class ConsoleTerminalTest : public ::testing::Test {
 protected:
  // Starts the probe on a terminal. The modes the terminal has before the probe can change
  // them (set when the terminal is made) are the ones every later check compares with.
  void Start(std::vector<std::string> steps) {
    // The ASSERT macros return from the function they stand in, so this helper has to return void.
    ASSERT_TRUE(p_.Start(Probe(std::move(steps)))) << p_.Error();
    std::optional<struct termios> modes = p_.InitialModes();
    ASSERT_TRUE(modes.has_value());
    initial_ = *modes;
    // The later checks compare with these modes, and an empty difference means "back to line input
    // with echo" only if the terminal began that way.
    ASSERT_NE(initial_.c_lflag & ICANON, 0u);
    ASSERT_NE(initial_.c_lflag & ECHO, 0u);
  }
  // Empty when the terminal is back in its first modes. It also works after the program has ended,
  // because the harness keeps the master side open.
  std::string ModesChange() {
    std::optional<struct termios> modes = p_.TerminalModes();
    return modes ? ModeDifference(initial_, *modes) : "no modes";
  }

  PtyProcess p_;
  struct termios initial_ {};
};

// WaitFor searches the output from its beginning, so each text waited for here is chosen so that
// it has not appeared before that point. A bare "line? " would match an earlier prompt at once.
TEST_F(ConsoleTerminalTest, LineReadsWaitForEnterAndEcho) {
  Start({"int", "int", "u16", "line:16", "char", "char", "line:16", "say:last", "line:16"});
  ASSERT_TRUE(p_.WaitFor("int? "));
  ASSERT_TRUE(p_.Type("abc\r"));
  ASSERT_TRUE(p_.WaitFor("int: nan 1234\r\nint? "));
  // The int read takes -12 and the u16 read takes 65537 without waiting, which wraps to 1. That is
  // why "u16? " is followed directly by its result in the transcript, with no echo between them.
  ASSERT_TRUE(p_.Type("-12 65537\r"));  // two answers on one line
  // The line read gets the rest of that line; the first char read waits for a new one.
  ASSERT_TRUE(p_.WaitFor("line: ok []\r\nchar? "));
  // One typed line serves two char reads, 120 and 121, and the line read after them gets its empty
  // rest.
  ASSERT_TRUE(p_.Type("xy\r"));
  ASSERT_TRUE(p_.WaitFor("last\r\nline? "));
  ASSERT_TRUE(p_.Type("last one\r"));
  ASSERT_TRUE(p_.WaitFor("done"));
  EXPECT_EQ(p_.Output(),
            "int? abc\r\nint: nan 1234\r\nint? -12 65537\r\nint: ok -12\r\n"
            "u16? u16: ok 1\r\nline? line: ok []\r\nchar? xy\r\nchar: 120\r\n"
            "char? char: 121\r\nline? line: ok []\r\nlast\r\nline? last one\r\n"
            "line: ok [last one]\r\ndone\r\n");
  EXPECT_TRUE(p_.Wait().exited);
}

// On a terminal the discard also throws away whole lines that were typed before the question was
// shown. The answer "fresh" is typed only after the prompt, so it must survive.
TEST_F(ConsoleTerminalTest, DiscardDropsEverythingTypedAhead) {
  Start({"int", "discard", "line:32"});
  ASSERT_TRUE(p_.WaitFor("int? "));
  ASSERT_TRUE(p_.Type("5 junk\rtyped ahead\r"));
  ASSERT_TRUE(p_.WaitFor("line? "));
  ASSERT_TRUE(p_.Type("fresh\r"));
  ASSERT_TRUE(p_.WaitFor("done"));
  EXPECT_NE(p_.Output().find("int: ok 5\r\ndiscarded\r\nline? fresh\r\nline: ok [fresh]"),
            std::string::npos)
      << p_.Output();
}

TEST_F(ConsoleTerminalTest, SingleKeysNeedNoEnterAndEchoOnlyWhenAsked) {
  Start({"key", "u16", "keyecho", "int"});
  ASSERT_TRUE(p_.WaitFor("key? "));
  EXPECT_TRUE(KeyModeOn(p_));  // set before the prompt is shown
  ASSERT_TRUE(p_.Type("x"));
  ASSERT_TRUE(p_.WaitFor("key: 120\r\nu16? "));
  // A line read after a key read needs the first modes back, or the person would get no echo and
  // no line editing.
  EXPECT_EQ(ModesChange(), "");
  ASSERT_TRUE(p_.Type("9\r"));
  ASSERT_TRUE(p_.WaitFor("keyecho? "));
  // keyecho shows the key without a newline, so the transcript has "y" directly before "keyecho:
  // 121".
  ASSERT_TRUE(p_.Type("y"));
  ASSERT_TRUE(p_.WaitFor("keyecho: 121\r\n"));
  ASSERT_TRUE(p_.WaitFor("int? "));
  ASSERT_TRUE(p_.Type("8\r"));
  ASSERT_TRUE(p_.WaitFor("done"));
  EXPECT_EQ(
      p_.Output(),
      "key? key: 120\r\nu16? 9\r\nu16: ok 9\r\nkeyecho? ykeyecho: 121\r\nint? 8\r\nint: ok 8\r\n"
      "done\r\n");
  EXPECT_TRUE(p_.Wait().exited);
  EXPECT_EQ(ModesChange(), "");
}

// The two keys are used up one by one: waitkey takes "a" (97), the poll sees "b" without taking
// it, the key read gets it (98), and the last poll finds nothing. Neither key appears as an echo
// in the transcript.
TEST_F(ConsoleTerminalTest, KeyPollingSeesKeysWithoutEchoAndLeavesThemToRead) {
  Start({"poll", "waitkey", "poll", "key", "poll", "int"});
  ASSERT_TRUE(p_.WaitFor("poll: 0\r\nwaitkey? "));
  EXPECT_TRUE(KeyModeOn(p_)) << "polling keeps single keys between polls";
  ASSERT_TRUE(p_.Type("ab"));
  ASSERT_TRUE(p_.WaitFor("int? "));
  EXPECT_EQ(ModesChange(), "") << "a line read goes back to lines";
  ASSERT_TRUE(p_.Type("5\r"));
  ASSERT_TRUE(p_.WaitFor("done"));
  EXPECT_EQ(p_.Output(),
            "poll: 0\r\nwaitkey? waitkey: 97\r\npoll: 1\r\nkey? key: 98\r\npoll: 0\r\n"
            "int? 5\r\nint: ok 5\r\ndone\r\n");
  EXPECT_TRUE(p_.Wait().exited);
  EXPECT_EQ(ModesChange(), "");
}

TEST_F(ConsoleTerminalTest, ClearScreenOnATerminal) {
  Start({"say:ready", "clear", "say:after"});
  ASSERT_TRUE(p_.WaitFor("done"));
  EXPECT_EQ(p_.Output(), "ready\r\n\x1b[H\x1b[2Jafter\r\ndone\r\n");
}

TEST(ConsoleTerminalEndTest, EndOfInputAtEveryReadRestoresTheModesAndExits) {
  // SendEof types Ctrl-D here. For the line reads the terminal turns it into an end of input, but
  // in single-key mode it arrives as an ordinary byte, so for the key steps the end has to be
  // recognised by the program's side.
  for (const char* step : {"int", "u16", "word:8", "line:8", "char", "key", "keyecho", "waitkey"}) {
    PtyProcess p;
    ASSERT_TRUE(p.Start(Probe({"exitstatus:7", step}))) << p.Error();
    std::optional<struct termios> initial = p.InitialModes();
    ASSERT_TRUE(initial.has_value());
    // Each of these steps has a prompt ending in "? ". Waiting for it makes sure that Ctrl-D does
    // not arrive before the read has set up its mode.
    ASSERT_TRUE(p.WaitFor("? ")) << step;
    p.SendEof();
    ExitStatus status = p.Wait();
    EXPECT_TRUE(status.exited && status.code == 7) << step << " " << status.Describe();
    std::optional<struct termios> after = p.TerminalModes();
    ASSERT_TRUE(after.has_value()) << step;
    EXPECT_EQ(ModeDifference(*initial, *after), "") << step;
  }
}

TEST(ConsoleTerminalEndTest, FatalSignalsInSingleKeyModeRestoreTheModes) {
  if (kThreadSanitizer) GTEST_SKIP() << "signal delivery is not reliable under TSan";
  // SIGQUIT would leave a core file where cores are allowed.
  struct rlimit no_core = {0, 0};
  // The limit is inherited through fork and exec, so it covers the probes started below. It also
  // stays in force for the rest of this test process.
  setrlimit(RLIMIT_CORE, &no_core);
  struct Case {
    int signal;
    const char* typed;  // typed as a key, else sent with kill
  } const cases[] = {{SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGINT, "\x03"}, {SIGQUIT, "\x1c"}};
  // The typed cases work only while single-key mode leaves the terminal's signal keys on: the
  // terminal itself turns Ctrl-C into SIGINT and Ctrl-backslash into SIGQUIT.
  for (const Case& c : cases) {
    PtyProcess p;
    ASSERT_TRUE(p.Start(Probe({"waitkey"}))) << p.Error();
    std::optional<struct termios> initial = p.InitialModes();
    ASSERT_TRUE(initial.has_value());
    ASSERT_TRUE(p.WaitFor("waitkey? "));
    EXPECT_TRUE(KeyModeOn(p)) << c.signal;
    if (c.typed != nullptr) {
      ASSERT_TRUE(p.Type(c.typed));
    } else {
      ASSERT_TRUE(p.Kill(c.signal));
    }
    ExitStatus status = p.Wait();
    // The program must end by the signal itself and not by an ordinary exit, so that its parent
    // can see what ended it, even though the modes were put back first.
    EXPECT_EQ(status.signal, c.signal) << status.Describe();
    std::optional<struct termios> after = p.TerminalModes();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(ModeDifference(*initial, *after), "") << c.signal;
  }
}

// ---- The status row ---------------------------------------------------------------------

const std::string kSetUp80x24 =
    "\x1b"
    "D\x1b"
    "M\x1b"
    "7\x1b[1;23r\x1b[24;1H\x1b[2K\x1b"
    "8";
// Saves the cursor, sets the scrolling region back to the whole screen, and restores the cursor,
// since resetting the region moves it. The literals are split because a digit directly after \x1b
// would be read as part of the hex escape.
const std::string kRelease =
    "\x1b"
    "7\x1b[r\x1b"
    "8";

// Rows and columns count from 1 here, as the terminal counts them, while the probe's status steps
// count columns from 0.
std::string StatusWrite(int row, int column, const std::string& text) {
  return "\x1b"
         "7\x1b[" +
         std::to_string(row) + ";" + std::to_string(column) + "H" + text +
         "\x1b"
         "8";
}

// Column 26 of a step becomes 27 on the terminal. On 80 columns "wxyz" at column 78 is cut to
// "wx", and text at column 80 writes nothing at all. The first write after a release sets the row
// up again, and a row still held when the program ends is released after "done".
TEST(ConsoleStatusRowTest, WritesTheBottomRowWithoutMovingTheCursor) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Probe({"say:x", "status:0:abc", "status:26:def", "status:78:wxyz",
                             "status:80:none", "release", "say:y", "status:52:again"})))
      << p.Error();
  EXPECT_TRUE(p.Wait().exited);
  EXPECT_EQ(p.Output(), "x\r\n" + kSetUp80x24 + StatusWrite(24, 1, "abc") +
                            StatusWrite(24, 27, "def") + StatusWrite(24, 79, "wx") + kRelease +
                            "y\r\n" + kSetUp80x24 + StatusWrite(24, 53, "again") + "done\r\n" +
                            kRelease);
}

// With 40 rows the scrolling region is 1 to 39 and the status text goes to row 40. The row was
// released by a step, so no second release follows "done".
TEST(ConsoleStatusRowTest, TakesTheBottomRowOfTheWindowSize) {
  PtyProcess p;
  PtyOptions options = Probe({"status:0:abc", "release"});
  options.rows = 40;
  options.cols = 100;
  ASSERT_TRUE(p.Start(options)) << p.Error();
  EXPECT_TRUE(p.Wait().exited);
  EXPECT_EQ(p.Output(),
            "\x1b"
            "D\x1b"
            "M\x1b"
            "7\x1b[1;39r\x1b[40;1H\x1b[2K\x1b"
            "8" +
                StatusWrite(40, 1, "abc") + kRelease + "done\r\n");
}

// The status and clear steps must leave no bytes in redirected output. Line ends are plain "\n"
// because a pipe, unlike the terminal, does not translate them.
TEST(ConsoleStatusRowTest, NothingWhenOutputIsNotATerminal) {
  PtyProcess p;
  PtyOptions options = Probe({"say:x", "status:0:abc", "clear", "release", "say:y", "tty"});
  options.stdout_pipe = true;
  ASSERT_TRUE(p.Start(options)) << p.Error();
  EXPECT_TRUE(p.Wait().exited);
  EXPECT_EQ(p.Output(), "x\ny\ntty: in 1 out 0\ndone\n");
}

TEST(ConsoleStatusRowTest, ReleasedWhenASignalEndsTheProgram) {
  if (kThreadSanitizer) GTEST_SKIP() << "signal delivery is not reliable under TSan";
  PtyProcess p;
  ASSERT_TRUE(p.Start(Probe({"status:0:abc", "waitkey"}))) << p.Error();
  ASSERT_TRUE(p.WaitFor("waitkey? "));
  ASSERT_TRUE(p.Kill(SIGTERM));
  EXPECT_EQ(p.Wait().signal, SIGTERM);
  // The release must be the last thing written, after the prompt, or the shell that follows would
  // be left with a shortened scrolling region.
  EXPECT_EQ(p.Output(), kSetUp80x24 + StatusWrite(24, 1, "abc") + "waitkey? " + kRelease);
}

TEST(ConsoleStatusRowTest, ConcurrentWritersNeverMixTheirBytes) {
  PtyProcess p;
  ASSERT_TRUE(p.Start(Probe({"statusthreads:4", "release"}))) << p.Error();
  EXPECT_TRUE(p.Wait().exited);
  std::string out = p.Output();
  // The set-up must come once, ahead of all writes, whichever thread is first. This check also
  // guarantees enough output for the subtraction in the loop condition below not to wrap.
  ASSERT_EQ(out.compare(0, kSetUp80x24.size(), kSetUp80x24), 0);
  size_t at = kSetUp80x24.size();
  int writes[4] = {0, 0, 0, 0};
  const std::string tail = kRelease + "done\r\n";
  while (at < out.size() - tail.size()) {
    int column = 0;
    int slot = -1;
    int count = -1;
    int used = 0;
    // Reads one whole write starting exactly at this byte, so a byte from another thread in
    // between makes the match fail.
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "\x1b"
                          "7\x1b[24;%dH%d-%d chunks\x1b"
                          "8%n",
                          &column, &slot, &count, &used),
              3)
        << "at byte " << at;
    // sscanf returns 3 as soon as the numbers are read, even if the text after them does not
    // match. %n is stored only when everything up to the closing escape matched, so a count still
    // at 0 shows a damaged write.
    ASSERT_GT(used, 0) << "at byte " << at;
    ASSERT_TRUE(slot >= 0 && slot < 4 && column == 20 * slot + 1) << "at byte " << at;
    // Threads may take turns in any order, but the writes of one slot must appear in sequence from
    // 0 to 199.
    EXPECT_EQ(count, writes[slot]++) << "slot " << slot;
    at += static_cast<size_t>(used);
  }
  EXPECT_EQ(out.substr(at), tail);
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(writes[slot], 200) << slot;
}

}  // namespace
}  // namespace ptytest
