// The console's input layer over file descriptor 0: its own buffer instead of stdio, so that
// discarding pending input and key polling know exactly what has been read.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/console_terminal_posix.h"

namespace platform {
namespace {

using console_internal::KeyboardMode;
using console_internal::SetKeyboardMode;

// All of this belongs to the main thread.
char g_buffer[4096];
size_t g_pos = 0;
size_t g_end = 0;
// The last read() met the end of input; the next read that needs more reports it.
bool g_end_pending = false;
// The last character taken ended a line (or none was taken yet).
bool g_at_line_start = true;
EndOfInputHandler g_handler = nullptr;
EndOfInputHandler g_cleanup = nullptr;
int g_exit_status = 0;
const char* g_prompt = nullptr;  // EndOfInputPrompt

constexpr char kCtrlD = 0x04;

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// read() of standard input with EINTR retried and a non-blocking descriptor waited for.
// Returns the byte count, or 0 at the end of input (also for a hung-up terminal's EIO).
ssize_t ReadInput(char* data, size_t size) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd wait_for_input = {STDIN_FILENO, POLLIN, 0};
      poll(&wait_for_input, 1, -1);
      continue;
    }
    if (errno != EIO && errno != EBADF) {
      std::fprintf(stderr, "reading standard input failed, error %d (%s)\n", errno,
                   std::strerror(errno));
    }
    return 0;
  }
}

// True when a character is buffered, reading more when none is.
bool Fill() {
  if (g_pos < g_end) return true;
  if (g_end_pending) return false;
  ssize_t n = ReadInput(g_buffer, sizeof g_buffer);
  if (n <= 0) {
    g_end_pending = true;
    return false;
  }
  g_pos = 0;
  g_end = static_cast<size_t>(n);
  return true;
}

int Peek() { return Fill() ? static_cast<unsigned char>(g_buffer[g_pos]) : -1; }

int Take() {
  if (!Fill()) return -1;
  int c = static_cast<unsigned char>(g_buffer[g_pos++]);
  g_at_line_start = c == '\n';
  return c;
}

int SkipBlanks() {
  int c;
  while ((c = Peek()) != -1 && IsBlank(c)) Take();
  return c;
}

void DropWord() {
  int c;
  while ((c = Peek()) != -1 && !IsBlank(c)) Take();
}

// The end of input was met by a read: run the handler (the default one does not return).
void MeetEndOfInput() {
  g_end_pending = false;
  if (EndOfInputHandler cleanup = g_cleanup) {
    g_cleanup = nullptr;
    cleanup();
  }
  if (g_handler != nullptr) {
    g_handler();
    return;
  }
  RestoreTerminal();
  std::fflush(stdout);
  if (g_prompt != nullptr) {
    std::fprintf(stderr, "%s: input ended at the \"%s\" prompt\n", program_invocation_short_name,
                 g_prompt);
  }
  std::exit(g_exit_status);
}

// Every line read: lines and echo as the person set them, then the prompt shown. The mode
// goes first, so that once the prompt is visible the keyboard already answers to it.
void BeginLineRead() {
  SetKeyboardMode(KeyboardMode::kLine);
  std::fflush(stdout);
}

// "%d" and "%hu": the value modulo 2^32.
ReadResult ReadNumber(uint32_t* value) {
  BeginLineRead();
  int c = SkipBlanks();
  if (c == -1) {
    MeetEndOfInput();
    return ReadResult::kEndOfInput;
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    Take();
    c = Peek();
  }
  if (!IsDigit(c)) {
    DropWord();
    return ReadResult::kNotANumber;
  }
  uint32_t magnitude = 0;
  while (IsDigit(c = Peek())) {
    magnitude = magnitude * 10u + static_cast<uint32_t>(c - '0');
    Take();
  }
  *value = negative ? 0u - magnitude : magnitude;
  return ReadResult::kOk;
}

}  // namespace

ReadResult ReadInt(int32_t* value) {
  uint32_t bits;
  ReadResult result = ReadNumber(&bits);
  if (result == ReadResult::kOk) *value = static_cast<int32_t>(bits);
  return result;
}

ReadResult ReadU16(uint16_t* value) {
  uint32_t bits;
  ReadResult result = ReadNumber(&bits);
  if (result == ReadResult::kOk) *value = static_cast<uint16_t>(bits);
  return result;
}

ReadResult ReadWord(char* buffer, size_t size) {
  BeginLineRead();
  int c = SkipBlanks();
  if (c == -1) {
    MeetEndOfInput();
    return ReadResult::kEndOfInput;
  }
  size_t length = 0;
  while ((c = Peek()) != -1 && !IsBlank(c)) {
    Take();
    if (length + 1 < size) buffer[length++] = static_cast<char>(c);
  }
  if (size > 0) buffer[length] = '\0';
  return ReadResult::kOk;
}

ReadResult ReadLine(char* buffer, size_t size) {
  BeginLineRead();
  if (Peek() == -1) {
    MeetEndOfInput();
    return ReadResult::kEndOfInput;
  }
  size_t length = 0;
  int c;
  while ((c = Take()) != -1 && c != '\n') {
    if (length + 1 < size) buffer[length++] = static_cast<char>(c);
  }
  if (size > 0) buffer[length] = '\0';
  return ReadResult::kOk;
}

int ReadChar() {
  BeginLineRead();
  int c = Take();
  if (c == -1) MeetEndOfInput();
  return c;
}

int ReadKey(bool echo) {
  if (!StdinIsTerminal()) {
    std::fflush(stdout);
    int c = Take();
    if (c == -1) MeetEndOfInput();
    return c;
  }
  if (g_end_pending) {
    MeetEndOfInput();
    return -1;
  }
  const KeyboardMode before = console_internal::CurrentKeyboardMode();
  SetKeyboardMode(echo ? KeyboardMode::kKeysEcho : KeyboardMode::kKeys);
  std::fflush(stdout);
  // One byte at a time: what follows stays with the terminal, for the next poll or read.
  char key;
  ssize_t n = ReadInput(&key, 1);
  SetKeyboardMode(before);
  if (n <= 0 || key == kCtrlD) {
    MeetEndOfInput();
    return -1;
  }
  return static_cast<unsigned char>(key);
}

bool KeyPressed() {
  const bool terminal = StdinIsTerminal();
  if (terminal && console_internal::CurrentKeyboardMode() == KeyboardMode::kLine) {
    SetKeyboardMode(KeyboardMode::kKeys);
  }
  // Shows what a polling loop printed without a line end (a line redrawn after "\r").
  std::fflush(stdout);
  if (g_end_pending || (!terminal && g_pos < g_end)) return true;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  int n;
  do {
    n = poll(&input, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Readable, hung up or closed: in each case a read returns at once.
  return n > 0 && input.revents != 0;
}

int PollKey() {
  if (g_pos < g_end) return Take();
  if (g_end_pending || !KeyPressed()) return -1;
  if (StdinIsTerminal()) {
    // One byte, as ReadKey reads: the rest stays with the terminal for the next poll.
    char key;
    if (ReadInput(&key, 1) <= 0) {
      g_end_pending = true;
      return -1;
    }
    return static_cast<unsigned char>(key);
  }
  return Take();
}

void DiscardPendingInput() {
  if (StdinIsTerminal()) {
    g_pos = g_end = 0;
    g_at_line_start = true;
    tcflush(STDIN_FILENO, TCIFLUSH);
    return;
  }
  if (g_at_line_start) return;
  int c;
  while ((c = Take()) != -1 && c != '\n') {
  }
}

void SetEndOfInputHandler(EndOfInputHandler handler) { g_handler = handler; }

EndOfInputPrompt::EndOfInputPrompt(const char* name) : before_(g_prompt) { g_prompt = name; }
EndOfInputPrompt::~EndOfInputPrompt() { g_prompt = before_; }
void SetEndOfInputExitStatus(int status) { g_exit_status = status; }

EndOfInputHandler SetEndOfInputCleanup(EndOfInputHandler cleanup) {
  EndOfInputHandler before = g_cleanup;
  g_cleanup = cleanup;
  return before;
}

}  // namespace platform
