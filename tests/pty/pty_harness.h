// Runs a console program under a pseudo-terminal for tests: types keys, waits for texts in
// what it prints, reads the terminal modes and collects the exit status. A hung program never
// hangs the test: every wait has a deadline, and Wait kills at its deadline.
// One PtyProcess belongs to one thread. It ignores SIGPIPE in the test process (once).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptytest {

using Millis = std::chrono::milliseconds;
// Generous: a loaded machine may be slow, and waits end as soon as their condition holds.
inline constexpr Millis kDefaultTimeout{30000};

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is the program; searched in PATH if it has no '/'
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing) ours
  std::string working_dir;        // empty: the current directory
  unsigned short rows = 24;
  unsigned short cols = 80;
  bool stdin_pipe = false;   // standard input from a pipe (Type writes to it) instead of the pty
  bool stdout_pipe = false;  // standard output and error to a pipe instead of the pty
};

struct ExitStatus {
  bool exited = false;     // ended by exit(): code is valid
  int code = -1;           // exit status
  int signal = 0;          // ended by this signal
  bool timed_out = false;  // still running at the deadline, so it was killed
  std::string Describe() const;
};

class PtyProcess {
 public:
  PtyProcess() = default;
  ~PtyProcess();  // kills and reaps a program still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Starts the program; false with Error() set when that failed.
  bool Start(const PtyOptions& options);
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // Sends keys to the program's standard input as typed (bytes as given: "\r" is Enter on
  // a terminal, "\x03" Ctrl-C). False when the program no longer reads them.
  bool Type(std::string_view keys);
  // End of input: Ctrl-D on the terminal (ends input only at the start of a line, as for a
  // person), or closes the pipe with stdin_pipe.
  void SendEof();
  bool Kill(int signal);

  // Waits until `text` is somewhere in the output read so far. False at the deadline or when
  // the program has closed its output without printing it.
  bool WaitFor(std::string_view text, Millis timeout = kDefaultTimeout);
  // As WaitFor, but searches only after the end of the last WaitForNext match, and moves past
  // this one: for texts that a program prints again and again (a menu, a prompt).
  bool WaitForNext(std::string_view text, Millis timeout = kDefaultTimeout);
  // Everything printed so far, raw bytes with the escape sequences.
  const std::string& Output() const { return output_; }
  // Reads what is there without waiting.
  void Drain();

  // The current modes of the program's terminal (tcgetattr on the master side, which Linux
  // answers with the slave's modes); nullopt on failure.
  std::optional<struct termios> TerminalModes() const;
  // The modes the terminal was made with, read before the program started (it may change them
  // at once); nullopt before Start.
  std::optional<struct termios> InitialModes() const { return initial_modes_; }

  // Waits for the program to end, reading its output meanwhile; kills it at the deadline.
  ExitStatus Wait(Millis timeout = kDefaultTimeout);

 private:
  // Reads available output, waiting up to `timeout` for some; false when no output can come.
  bool Pump(Millis timeout);
  void CloseAll();

  pid_t pid_ = -1;
  int master_fd_ = -1;
  std::optional<struct termios> initial_modes_;
  bool stdin_is_pipe_ = false;
  int stdin_fd_ = -1;         // write end of the stdin pipe; -1 once closed by SendEof
  int stdout_fd_ = -1;        // read end of the stdout pipe
  int pid_fd_ = -1;           // becomes readable when the program ends
  bool master_done_ = false;  // the program closed its terminal: nothing more to read there
  bool reaped_ = false;
  ExitStatus status_;
  std::string output_;
  size_t next_search_ = 0;
  std::string error_;
};

// The text with terminal escape sequences (CSI, OSC, and two-byte ESC sequences) removed.
std::string StripAnsi(std::string_view text);

}  // namespace ptytest
