// Pseudo-terminal harness: forkpty, non-blocking master, output collected by poll().
#include "tests/pty/pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ptytest {
namespace {

using Clock = std::chrono::steady_clock;

// 0 means that the deadline has passed, and less than one millisecond also counts as 0. The cap
// keeps the value within poll's int; callers loop, so a longer wait simply continues.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that was given the same number.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string ErrnoText(const std::string& what, int error) {
  return what + " failed, error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

// execve does not search PATH, and the search allocates memory, so it is done before the fork. If
// nothing is found the name comes back unchanged.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last element be seen: for "/bin:" start reaches 5, the length, and the
  // empty name stands for the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& addition : additions) {
    // The "=" is kept in the compared name, so "TERM=" does not match an entry such as
    // "TERMINFO=...".
    const std::string name = addition.substr(0, addition.find('=') + 1);
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.compare(0, name.size(), name) == 0) {
        existing = addition;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(addition);
  }
  return env;
}

// The pointers refer into the strings, which must stay alive and unchanged until the exec. The
// null at the end is what execve needs to find the end of the list.
std::vector<char*> PointerList(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Moves a descriptor above 2: when the test process runs with a standard descriptor closed,
// a new pipe may take its number, which the child's terminal set-up would then replace.
int AboveStandardFds(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec, which a plain
  // duplicate would lose.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// Pump reads until a read would block, so a blocking descriptor would hang it. Close-on-exec keeps
// programs started later from holding these ends open.
void SetNonBlockingCloseOnExec(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const PtyOptions& options, const char* program, char* const argv[],
                            char* const envp[], int stdin_read, int stdout_write) {
  // Runs after login_tty has put the terminal on 0, 1 and 2, so a pipe replaces only its own
  // streams. The copies made by dup2 are not close-on-exec and so survive the exec.
  if (stdin_read >= 0) dup2(stdin_read, STDIN_FILENO);
  if (stdout_write >= 0) {
    dup2(stdout_write, STDOUT_FILENO);
    dup2(stdout_write, STDERR_FILENO);
  }
  // Ignored signals and the signal mask pass through exec. Start ignores SIGPIPE in this process,
  // and the program must not inherit that.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
    static const char kMessage[] = "pty harness: chdir failed\n";
    write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    // _exit skips the exit handlers and the stdio buffers copied from the test process, which
    // would otherwise be written a second time.
    _exit(127);
  }
  execve(program, argv, envp);
  static const char kMessage[] = "pty harness: exec failed\n";
  write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(127);
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (timed_out) return "timed out and killed";
  if (exited) return "exited with status " + std::to_string(code);
  if (signal != 0) return "ended by signal " + std::to_string(signal);
  return "not ended";
}

// A program still running is killed and reaped, so a failed test leaves neither a process nor a
// zombie behind.
PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseAll();
}

void PtyProcess::CloseAll() {
  CloseFd(&master_fd_);
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  CloseFd(&pid_fd_);
}

// An object runs one program in its lifetime, since pid_ is not reset. Everything that allocates
// memory is prepared before the fork, because the child may make only async-signal-safe calls.
bool PtyProcess::Start(const PtyOptions& options) {
  static std::once_flag ignore_sigpipe;
  // With SIGPIPE ignored, writing to a program that has closed its input makes Type return false
  // and does not end the test process.
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  if (pid_ > 0 || options.argv.empty()) {
    error_ = pid_ > 0 ? "already started" : "no program given";
    return false;
  }
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = MergedEnvironment(options.env);
  const std::string program = FindProgram(args[0]);
  std::vector<char*> argv = PointerList(args);
  std::vector<char*> envp = PointerList(env);

  int stdin_pipe[2] = {-1, -1};
  int stdout_pipe[2] = {-1, -1};
  if ((options.stdin_pipe && pipe2(stdin_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_pipe && pipe2(stdout_pipe, O_CLOEXEC) != 0)) {
    error_ = ErrnoText("pipe", errno);
    for (int fd : {stdin_pipe[0], stdin_pipe[1], stdout_pipe[0], stdout_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  for (int* fd : {&stdin_pipe[0], &stdin_pipe[1], &stdout_pipe[0], &stdout_pipe[1]}) {
    *fd = AboveStandardFds(*fd);
  }
  stdin_is_pipe_ = options.stdin_pipe;
  struct winsize size {};
  size.ws_row = options.rows;
  size.ws_col = options.cols;
  // openpty, fork and login_tty (what forkpty does), so that the terminal's first modes are
  // read before the program runs.
  int slave_fd = -1;
  if (openpty(&master_fd_, &slave_fd, nullptr, nullptr, &size) != 0) {
    error_ = ErrnoText("openpty", errno);
    master_fd_ = -1;
    CloseAll();
    return false;
  }
  struct termios made;
  if (tcgetattr(slave_fd, &made) == 0) initial_modes_ = made;
  pid_t pid = fork();
  if (pid == 0) {
    close(master_fd_);
    // Makes the terminal the controlling one of a new session, which is what lets typed Ctrl-C
    // reach the program as a signal.
    if (login_tty(slave_fd) != 0) _exit(127);
    ExecChild(options, program.c_str(), argv.data(), envp.data(), stdin_pipe[0], stdout_pipe[1]);
  }
  // Saved because the close calls below may change errno before the message is made.
  const int fork_errno = errno;
  // This process must give up the program's ends. While it held them, the master and the output
  // pipe would never report the end of output.
  close(slave_fd);
  if (stdin_pipe[0] >= 0) close(stdin_pipe[0]);
  if (stdout_pipe[1] >= 0) close(stdout_pipe[1]);
  stdin_fd_ = stdin_pipe[1];
  stdout_fd_ = stdout_pipe[0];
  if (pid < 0) {
    error_ = ErrnoText("fork", fork_errno);
    CloseAll();
    return false;
  }
  pid_ = pid;
  SetNonBlockingCloseOnExec(master_fd_);
  if (stdin_fd_ >= 0) SetNonBlockingCloseOnExec(stdin_fd_);
  if (stdout_fd_ >= 0) SetNonBlockingCloseOnExec(stdout_fd_);
  // Gives -1 on a kernel without pidfds; Wait then looks at short intervals.
  pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

// Returns false only when there is nothing left to read or poll fails. A timeout gives true, so
// callers must watch their own deadline.
bool PtyProcess::Pump(Millis timeout) {
  struct pollfd fds[2];
  int* owners[2];
  nfds_t count = 0;
  // After the program closed its side, the master stays open for TerminalModes but is no
  // longer read.
  for (int* fd : {&master_fd_, &stdout_fd_}) {
    if (*fd < 0 || (fd == &master_fd_ && master_done_)) continue;
    fds[count] = {*fd, POLLIN, 0};
    owners[count++] = fd;
  }
  if (count == 0) return false;
  int n = poll(fds, count, static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char chunk[4096];
    for (;;) {
      ssize_t got = read(*owners[i], chunk, sizeof chunk);
      if (got > 0) {
        output_.append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // End of output (0, or EIO once the program closed the terminal).
      if (owners[i] == &master_fd_) {
        master_done_ = true;
      } else {
        CloseFd(owners[i]);
      }
      break;
    }
  }
  return true;
}

void PtyProcess::Drain() { Pump(Millis(0)); }

// Searches all output since the start, so text that was shown earlier matches at once. The final
// search covers what the last Pump brought in.
bool PtyProcess::WaitFor(std::string_view text, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (output_.find(text) != std::string::npos) return true;
    const int left = RemainingMs(deadline);
    if (left == 0 || !Pump(Millis(left))) return output_.find(text) != std::string::npos;
  }
}

bool PtyProcess::WaitForNext(std::string_view text, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t at = output_.find(text, next_search_);
    if (at != std::string::npos) {
      // Moves past the match so the same text must appear again for the next call: after "key? "
      // is found at 0, the next search starts at 5. A failed wait leaves the position alone.
      next_search_ = at + text.size();
      return true;
    }
    const int left = RemainingMs(deadline);
    if (left == 0 || !Pump(Millis(left))) {
      at = output_.find(text, next_search_);
      if (at == std::string::npos) return false;
      next_search_ = at + text.size();
      return true;
    }
  }
}

bool PtyProcess::Type(std::string_view keys) {
  const int fd = stdin_is_pipe_ ? stdin_fd_ : master_fd_;
  if (fd < 0) return false;
  const auto deadline = Clock::now() + kDefaultTimeout;
  while (!keys.empty()) {
    ssize_t n = write(fd, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The program is not reading: keep reading its output so it cannot block on printing.
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    struct pollfd writable = {fd, POLLOUT, 0};
    // Pumps only while the descriptor cannot take more, in slices of at most 50 ms, so that
    // writing resumes soon after the program reads.
    if (poll(&writable, 1, 0) == 0) Pump(Millis(left < 50 ? left : 50));
  }
  return true;
}

// Closing the pipe is a lasting end. On a terminal Ctrl-D ends the input only at the start of a
// line, and only while the terminal reads by lines.
void PtyProcess::SendEof() {
  if (stdin_is_pipe_) {
    CloseFd(&stdin_fd_);
  } else {
    Type("\x04");
  }
}

// A reaped process id may already belong to another process, so no signal is sent after that.
bool PtyProcess::Kill(int signal) { return pid_ > 0 && !reaped_ && kill(pid_, signal) == 0; }

std::optional<struct termios> PtyProcess::TerminalModes() const {
  struct termios modes;
  if (master_fd_ < 0 || tcgetattr(master_fd_, &modes) != 0) return std::nullopt;
  return modes;
}

ExitStatus PtyProcess::Wait(Millis timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  int raw = 0;
  while (!reaped_) {
    // WNOHANG keeps this loop free to read output; a program blocked on a full terminal buffer
    // would otherwise never end.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    const int left = RemainingMs(deadline);
    if (left == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      // The raw status would show only the harness's own SIGKILL, so it is not decoded after a
      // timeout.
      status_.timed_out = true;
      break;
    }
    // Output keeps flowing while we wait; the pidfd wakes us when the program ends. Without
    // a pidfd, look again at short intervals.
    struct pollfd fds[3];
    nfds_t count = 0;
    if (pid_fd_ >= 0) fds[count++] = {pid_fd_, POLLIN, 0};
    // A finished master is left out because it would report a hang-up each time and make the loop
    // spin.
    if (master_fd_ >= 0 && !master_done_) fds[count++] = {master_fd_, POLLIN, 0};
    if (stdout_fd_ >= 0) fds[count++] = {stdout_fd_, POLLIN, 0};
    const int slice = pid_fd_ >= 0 ? left : (left < 20 ? left : 20);
    if (poll(fds, count, slice) > 0) Drain();
  }
  // Output written just before the program ended can still be waiting in the terminal or the pipe.
  Drain();
  if (!status_.timed_out) {
    if (WIFEXITED(raw)) {
      status_.exited = true;
      status_.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status_.signal = WTERMSIG(raw);
    }
  }
  return status_;
}

// Removes terminal control sequences and keeps other bytes: "\x1b[2Kab" becomes "ab". A sequence
// cut off by the end of the text is dropped.
std::string StripAnsi(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      plain.push_back(text[i++]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    // This already passes a whole two-byte sequence such as ESC 7; the branches below handle the
    // longer kinds.
    i += 2;
    if (kind == '[') {  // CSI: parameters, then one final byte from '@' to '~'
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i < text.size() && text[i] != '\a' && text[i] != '\x1b') ++i;
      i += (i < text.size() && text[i] == '\x1b') ? 2 : 1;
    } else if (kind == '(' || kind == ')' || kind == '#') {  // charset and line size: 3 bytes
      ++i;
    }
  }
  return plain;
}

}  // namespace ptytest
