// The test log: every line goes to the console and to this run's numbered log file
// (morvaneNN.log, CR LF line ends) under one lock; the console status row; the time stamp.
// LogPrint and ShowStatus are safe from any thread; TimeStampText is for the main thread.
#pragma once

#include <cstdint>

// Makes the log ready: the next LogPrint claims a new log file name. Called once by
// PrintBanner before anything is logged.
void LogInit();

// Prints the formatted line on the console with "\n" and appends it to the log file with
// "\r\n". Returns 0, or -1 (after "Cannot open file\n" on the console) when the log file
// cannot be written. The log file is claimed by creating it (a name that exists, a link
// too, is passed over) and each line goes to it only while its name leads to that same file:
// a link or another file put in its place loses the line, with that message.
int32_t LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name of this run's log file, empty before the first LogPrint.
const char* LogFileName();

// Writes `text` into the status slot `slot` of the console status row: slot width is
// 80 / concurrentStreams columns. Nothing goes to the log.
void ShowStatus(unsigned slot, const char* text);
// The first column of status slot `slot`, in 16-bit arithmetic as the row is laid out.
uint16_t StatusColumn(unsigned slot);

// The current local time in asctime layout without its line feed (24 characters). The text
// lives in a static buffer that the next call overwrites.
const char* TimeStampText();
