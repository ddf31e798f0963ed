// JSON lines of test and run results, appended to the file MORVANE_SUMMARY names.
#include "toolbase/run_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

// Relaxed order is enough for these atomics: each is a count or a code on its own, and no other
// data is published through them. The two plain variables below have no such protection and rely
// on appends coming from one thread.
std::atomic<uint32_t> tapeChanges{0};
std::atomic<uint32_t> errorsNoted{0};
std::atomic<int32_t> errorCodes[kMaxNotedErrors];
int testsWritten = 0;
bool told = false;

// Gives UTC whatever the local time zone; 86400 becomes 1970-01-02T00:00:00Z.
std::string Utc(int64_t unixTime) {
  const time_t t = static_cast<time_t>(unixTime);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The whole line in one write to a file opened for appending, so that runs appending to the
// same file at once do not mix their lines.
void AppendLine(const std::string& json) {
  const char* path = std::getenv("MORVANE_SUMMARY");
  if (path == nullptr || path[0] == '\0') return;
  const std::string line = json + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Stays -1 when the open fails, so the one check below covers a failed open, a failed write and
  // a short write.
  ssize_t n = -1;
  int err = 0;
  if (fd >= 0) {
    n = ::write(fd, line.data(), line.size());
    // Saved before close, which may set errno itself.
    err = errno;
    ::close(fd);
  } else {
    err = errno;
  }
  if (n != static_cast<ssize_t>(line.size()) && !told) {
    told = true;
    std::fprintf(stderr, "morvane: cannot append to MORVANE_SUMMARY file %s: %s\n", path,
                 n < 0 ? std::strerror(err) : "short write");
  }
}

// Rounds to the nearest multiple of unit: 2.0004 with unit 0.001 gives 2000 steps, so 2.0.
double Round(double v, double unit) { return std::round(v / unit) * unit; }

}  // namespace

void CountTapeChange() { tapeChanges.fetch_add(1, std::memory_order_relaxed); }
uint32_t TapeChanges() { return tapeChanges.load(std::memory_order_relaxed); }

void NoteServiceError(int32_t code) {
  // Each caller gets an index of its own, so two threads never store into the same slot. The count
  // runs on past the array: the 65th error gets index 64 and is dropped.
  const uint32_t at = errorsNoted.fetch_add(1, std::memory_order_relaxed);
  if (at < kMaxNotedErrors) errorCodes[at].store(code, std::memory_order_relaxed);
}

// Only the count goes back to zero. Old codes stay in the array but are not read until new ones
// overwrite them.
void ForgetServiceErrors() { errorsNoted.store(0, std::memory_order_relaxed); }

std::vector<int32_t> ServiceErrors() {
  std::vector<int32_t> codes;
  // The count may exceed the array, so it is capped before it serves as a loop bound.
  const uint32_t noted = std::min(errorsNoted.load(std::memory_order_relaxed), kMaxNotedErrors);
  for (uint32_t i = 0; i < noted; ++i) {
    codes.push_back(errorCodes[i].load(std::memory_order_relaxed));
  }
  return codes;
}

std::string TestSummaryJson(const TestSummary& t) {
  using nlohmann::json;
  const double seconds = Round(t.seconds, 0.001);
  json j = {{"type", "test"},
            {"kind", t.kind},
            {"group", t.group},
            {"session", t.session},
            {"streams", t.streams},
            {"chunks", t.chunks},
            {"bytes", t.passed ? json(t.bytes) : json(nullptr)},
            {"seconds", seconds},
            {"mb_per_s", nullptr},
            {"mismatches", t.mismatches},
            {"errors", t.errors},
            {"tape_changes", t.tapeChanges},
            {"result", t.passed ? "passed" : "failed"}};
  // From the seconds as written, so that a reader who divides gets the same figure.
  if (t.passed && seconds > 0) {
    // 10485760 bytes in 2.0004 s are written as 2.0 s and 5.0 here. A passed test under half a
    // millisecond rounds to 0 s and keeps null, which avoids a division by zero.
    j["mb_per_s"] = Round(static_cast<double>(t.bytes) / 1048576.0 / seconds, 0.001);
  }
  // With the replace handler, bytes that are not valid UTF-8 in the strings become U+FFFD; the
  // default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string RunSummaryJson(int exitStatus, int64_t startUnix, int64_t endUnix, int tests,
                           const char* version) {
  nlohmann::json j = {{"type", "run"},       {"exit_status", exitStatus}, {"start", Utc(startUnix)},
                      {"end", Utc(endUnix)}, {"version", version},        {"tests", tests}};
  return j.dump();
}

void AppendTestSummary(const TestSummary& t) {
  // Counted before the append and whatever its outcome, so the run's "tests" figure includes tests
  // whose line was not written. AppendRunSummary reads this count, so it belongs after the last
  // test.
  ++testsWritten;
  AppendLine(TestSummaryJson(t));
}

void AppendRunSummary(int exitStatus, int64_t startUnix, int64_t endUnix, const char* version) {
  AppendLine(RunSummaryJson(exitStatus, startUnix, endUnix, testsWritten, version));
}
