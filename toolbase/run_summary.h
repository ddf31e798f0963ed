// Results for scripts: with MORVANE_SUMMARY=FILE in the environment, one JSON object per test
// and one for the run are appended to FILE, each on a line of its own (schema in morvane(1)).
// Without the variable nothing is written. Appends come from the main thread; the tape change
// count may be raised from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestSummary {
  std::string kind;  // backup, restore, serial-backup, serial-restore, verify-backup
  std::string group;
  int64_t session = 0;
  int64_t streams = 0;
  int64_t chunks = 0;  // of each stream
  bool passed = false;
  int64_t bytes = 0;  // written or read (taken when passed)
  double seconds = 0;
  uint32_t mismatches = 0;
  std::vector<int32_t> errors;  // the tape service's error numbers, in the order met
  uint32_t tapeChanges = 0;
};

// Counts a tape change inside a test; TapeChanges is the count so far in this process.
void CountTapeChange();
uint32_t TapeChanges();

// The error numbers the tape service answered during one test, as the log reports them:
// noted from any thread, the first kMaxNotedErrors of a test kept. ForgetServiceErrors starts
// a test's list and ServiceErrors gives it, both while no thread of the test runs.
inline constexpr uint32_t kMaxNotedErrors = 64;
void NoteServiceError(int32_t code);
void ForgetServiceErrors();
std::vector<int32_t> ServiceErrors();

// The objects as they are written (one line each, without its newline).
std::string TestSummaryJson(const TestSummary& t);
std::string RunSummaryJson(int exitStatus, int64_t startUnix, int64_t endUnix, int tests,
                           const char* version);

// Append to the file MORVANE_SUMMARY names. A file that cannot be written is told once on
// standard error; the run goes on.
void AppendTestSummary(const TestSummary& t);
void AppendRunSummary(int exitStatus, int64_t startUnix, int64_t endUnix, const char* version);
