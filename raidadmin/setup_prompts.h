// The answers the RAID setup and management screens wait for: the pause after a screen, a
// yes/no question and a number. Console only; main thread only.
#pragma once

#include <cstdint>

// Prints "Press Any Key to Continue.....\n" and reads one character (on a terminal the person
// ends it with Enter). Input typed before the text was shown is dropped.
void PressAnyKeyToContinue();

// Prints `question`, then reads characters until one of y, Y, n, N comes; true for y or Y.
// Input typed before the question was shown is dropped, and the question is not printed
// again for other characters. False when input ends and the end-of-input handler returns.
bool AskYesNo(const char* question);

// A number a screen asks for: its value, and whether a number was ever read into it. A screen
// acts on the value only when one was: a value no one typed is never passed on.
struct AskedNumber {
  uint16_t value = 0;
  bool given = false;
};

// Prints `prompt` and reads a "%hu" number into `number`. An answer that is not a number keeps
// the number read before; when none was, it prints "No number was given for <name>.\n" and
// `given` stays false. False when input ended (and the end-of-input handler returned).
bool AskNumber(const char* prompt, const char* name, AskedNumber* number);
