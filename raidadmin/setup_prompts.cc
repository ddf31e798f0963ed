// Pause and yes/no answers of the RAID setup screens.
#include "raidadmin/setup_prompts.h"

#include <cstdio>

#include "platform/console.h"

// Pending input is dropped before the text is printed rather than after: a text that ends a
// line reaches the terminal at once, and a key pressed in answer to it must not be dropped.
void PressAnyKeyToContinue() {
  platform::DiscardPendingInput();
  std::printf("Press Any Key to Continue.....\n");
  platform::ReadChar();
}

bool AskYesNo(const char* question) {
  platform::DiscardPendingInput();
  std::fputs(question, stdout);
  for (;;) {
    int c = platform::ReadChar();
    if (c == 'y' || c == 'Y') return true;
    if (c == 'n' || c == 'N' || c == -1) return false;
  }
}

bool AskNumber(const char* prompt, const char* name, AskedNumber* number) {
  std::fputs(prompt, stdout);
  switch (platform::ReadU16(&number->value)) {
    case platform::ReadResult::kEndOfInput:
      return false;
    case platform::ReadResult::kOk:
      number->given = true;
      return true;
    case platform::ReadResult::kNotANumber:
      if (!number->given) std::printf("No number was given for %s.\n", name);
      return true;
  }
  return true;
}
