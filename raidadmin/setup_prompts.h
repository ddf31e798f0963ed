// The two answers the RAID setup screens wait for: the pause after a screen and a yes/no
// question. Console only; main thread only.
#pragma once

// Prints "Press Any Key to Continue.....\n" and reads one character (on a terminal the person
// ends it with Enter). Input typed before the text was shown is dropped.
void PressAnyKeyToContinue();

// Prints `question`, then reads characters until one of y, Y, n, N comes; true for y or Y.
// Input typed before the question was shown is dropped, and the question is not printed
// again for other characters. False when input ends and the end-of-input handler returns.
bool AskYesNo(const char* question);
