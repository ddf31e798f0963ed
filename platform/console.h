// Console services of the tools: prompts and formatted reads, single keys, key polling,
// discarding pending input, clearing the screen and the status row.
// Input functions are for the main thread; the status row may be written from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

enum class ReadResult {
  kOk,          // a value was read and stored
  kNotANumber,  // the next word was not a number: it was consumed, the variable kept its value
  kEndOfInput,  // input ended (the end-of-input handler ran first, see below)
};

// Formatted reads, in the manner of scanf: leading white space (line ends included) is
// skipped. A word that is not a number is consumed whole and the variable is left as it was,
// so a caller that reads again never loops on the same bad input. A number ends at the first
// character that is not a digit, which is left unread ("12abc" gives 12 and leaves "abc").
// Standard output is flushed before every read, so a prompt printed just before is seen.
// "%d": optional sign, decimal digits; a value out of range keeps its low 32 bits (as if
// computed modulo 2^32), so 4294967297 reads as 1.
ReadResult ReadInt(int32_t* value);
// "%hu": as "%d", then kept in its low 16 bits, so -1 reads as 65535 and 70000 as 4464.
ReadResult ReadU16(uint16_t* value);
// "%s" bounded: one blank-delimited word; at most size - 1 characters are stored, the rest of
// the word is consumed and dropped. The buffer is always NUL-terminated (size > 0).
ReadResult ReadWord(char* buffer, size_t size);
// One whole line, blanks included, its line end dropped; at most size - 1 characters are kept,
// the rest of the line is dropped.
ReadResult ReadLine(char* buffer, size_t size);
// One character as getchar would return it, line ends included; -1 at end of input.
// On a terminal a line is read whole first (the person presses Enter).
int ReadChar();

// One key press without waiting for Enter. On a terminal the key is read from the keyboard
// itself, not from the rest of a line that a read above left unread, and it is not echoed
// unless `echo`; Ctrl-D counts as end of input. When standard input is not a terminal it is
// the next character (never echoed). -1 at end of input.
int ReadKey(bool echo = false);
// True when a key is waiting (Esc polling); ReadKey then returns it at once. Never blocks.
// On a terminal the first call switches the keyboard to single keys without echo, and it
// stays so until the next line read or RestoreTerminal, so keys pressed between two polls
// are neither echoed nor held back until Enter. Also true at end of input, so that the
// caller's ReadKey meets the end like every other read and a polling loop cannot run on.
bool KeyPressed();
// The key waiting, or -1 when none is; never blocks, and is quiet at the end of input (-1,
// the end-of-input handler does not run): for a loop that only looks out for a key (Esc) and
// goes on whatever input does. On a terminal it switches the keyboard to single keys as
// KeyPressed does.
int PollKey();
// Drops input typed ahead. On a terminal: everything buffered and not yet read. Otherwise
// only the rest of the current line, up to and including its line end, so scripted answers,
// one per line, keep working; when the last character read ended a line (or nothing has been
// read yet) there is no rest and nothing is dropped. Not a read: it never ends the program.
void DiscardPendingInput();

// Clears the screen and homes the cursor when standard output is a terminal; else nothing.
void ClearScreen();
bool StdoutIsTerminal();
bool StdinIsTerminal();

// What happens when input ends at a prompt: by default the terminal is restored, standard
// output flushed and the process exits with `status` (see SetEndOfInputExitStatus; 0 unless
// set). A test may install its own handler (nullptr puts the default back); if the handler
// returns, the read reports kEndOfInput, and the next read tries the input again.
// End of input: read() gives 0, or fails (EIO from a hung-up terminal).
using EndOfInputHandler = void (*)();
void SetEndOfInputHandler(EndOfInputHandler handler);
void SetEndOfInputExitStatus(int status);
// Names the prompt whose answer is read next, for a person who meets the end of input there:
// while a name is set, the default exit at the end of input first prints
// "<program>: input ended at the "<name>" prompt" on standard error. The object puts back the
// name set before it when it ends; `name` must outlive it. Main thread only.
class EndOfInputPrompt {
 public:
  explicit EndOfInputPrompt(const char* name);
  ~EndOfInputPrompt();
  EndOfInputPrompt(const EndOfInputPrompt&) = delete;
  EndOfInputPrompt& operator=(const EndOfInputPrompt&) = delete;

 private:
  const char* before_;
};

// Work that must be done when input ends before the handler (or the default exit) runs, such
// as giving back a handle of an outside service: run once, then forgotten. nullptr: none.
// Returns the cleanup it replaces, so that a nested user can put it back.
EndOfInputHandler SetEndOfInputCleanup(EndOfInputHandler cleanup);

// The status row: the bottom line of the terminal, kept free of scrolling output while it is
// in use. Each write places `text` at `column` (0 = first) of that row in one write() without
// moving the cursor; text past the right edge is cut. Safe from several threads at once (each
// writes its own columns); no lock once the row is set up. The first write after a release
// sets the row up again (terminal size taken then). Nothing happens when standard output is
// not a terminal. The row is released (scrolling region reset) by StatusRowRelease and on
// every exit path; release only while no other thread writes.
void StatusRowWrite(unsigned column, std::string_view text);
void StatusRowRelease();

// Restores the terminal modes and releases the status row. Called on every exit path (normal
// exit, and SIGINT, SIGTERM, SIGHUP, SIGQUIT, which then end the process as they would have:
// handlers are installed when the terminal is first changed, only for signals whose action is
// the default); safe to call more than once.
void RestoreTerminal();

}  // namespace platform
