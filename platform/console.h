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
// so a caller that reads again never loops on the same bad input. Standard output is flushed
// before every read, so a prompt printed just before is seen.
ReadResult ReadInt(int32_t* value);     // "%d": optional sign, decimal digits, kept in 32 bits
ReadResult ReadU16(uint16_t* value);    // "%hu": as "%d", then kept in its low 16 bits
// "%s" bounded: one blank-delimited word; at most size - 1 characters are stored, the rest of
// the word is consumed and dropped. The buffer is always NUL-terminated (size > 0).
ReadResult ReadWord(char* buffer, size_t size);
// One whole line, blanks included, its line end dropped; at most size - 1 characters are kept,
// the rest of the line is dropped.
ReadResult ReadLine(char* buffer, size_t size);
// One character as getchar would return it, line ends included; -1 at end of input.
int ReadChar();

// One key press without waiting for Enter. On a terminal the key is not echoed unless `echo`;
// when standard input is not a terminal it is the next character. -1 at end of input.
int ReadKey(bool echo = false);
// True when a key is waiting (Esc polling). Never blocks.
bool KeyPressed();
// Drops input typed ahead. On a terminal: everything buffered and not yet read. Otherwise
// only the rest of the current line, so scripted answers, one per line, keep working.
void DiscardPendingInput();

// Clears the screen and homes the cursor when standard output is a terminal; else nothing.
void ClearScreen();
bool StdoutIsTerminal();
bool StdinIsTerminal();

// What happens when input ends at a prompt: by default the terminal is restored, standard
// output flushed and the process exits with `status` (see SetEndOfInputExitStatus). A test
// may install its own handler; if the handler returns, the read reports kEndOfInput.
using EndOfInputHandler = void (*)();
void SetEndOfInputHandler(EndOfInputHandler handler);
void SetEndOfInputExitStatus(int status);

// The status row: the bottom line of the terminal, kept free of scrolling output while it is
// in use. Each write places `text` at `column` of that row in one write() without moving the
// cursor. Safe from several threads at once (each writes its own columns). Nothing happens
// when standard output is not a terminal. The row is released (scrolling region reset) by
// StatusRowRelease and on every exit path.
void StatusRowWrite(unsigned column, std::string_view text);
void StatusRowRelease();

// Restores the terminal modes and releases the status row. Called on every exit path (normal
// exit and fatal signals); safe to call more than once.
void RestoreTerminal();

}  // namespace platform
