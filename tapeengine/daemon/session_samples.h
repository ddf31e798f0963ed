// The daemon's recorder of running sessions for charts: every 100 ms it samples the bytes each
// member drive of a running session has written (a backup) or read (a restore), notes tape
// changes and drives that fail or come back, and when the session ends writes the recording
// to HOME/sessions/ as one JSON file (read by `tapeengine chart`). It reads only relaxed
// counters and tries each handle's lock without waiting, so the block path never waits for it.
// Thread safety: constructor and destructor from one thread; the recording runs on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/home_dir.h"

namespace tapeengine {

class Engine;

// One recorded session, as the file holds it.
struct SessionRecording {
  struct Event {
    uint64_t ms = 0;
    std::string kind;  // "tape change", "drive failed", "drive repaired"
    int drive = -1;    // for the drive events
  };
  uint16_t raid = 0;
  uint16_t session = 0;
  bool writing = true;  // a backup; false: a restore
  int64_t startUnixMs = 0;
  std::vector<uint16_t> drives;
  // Milliseconds since the start, each drive's bytes (written or read) since the start, for
  // a backup each drive's time spent writing blocks since the start (nanoseconds), and the
  // group's data since the start: each block once, whatever its level keeps of it (a mirror
  // writes it on every drive). -1 in a recording made before the group's data was kept.
  struct Sample {
    uint64_t ms = 0;
    std::vector<uint64_t> bytes;
    std::vector<uint64_t> writeNanos;
    int64_t data = -1;
  };
  std::vector<Sample> samples;
  std::vector<Event> events;
  uint64_t endMs = 0;
};

std::string RecordingJson(const SessionRecording& r);
// Parses a file's text; false (and *error) when it is no recording.
bool ParseRecording(const std::string& text, SessionRecording* out, std::string* error);
// HOME/sessions and the file of one recording in it.
std::string RecordingsDir(const std::string& home);
std::string RecordingFileName(const SessionRecording& r);

class SessionSampler {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};

  // Recordings go to home/sessions, written relative to the home's descriptor; `home` is not
  // owned and must outlive the sampler.
  SessionSampler(Engine* engine, const platform::HomeDir& home);
  // Ends the recordings still open (as ended now) and writes them.
  ~SessionSampler();
  SessionSampler(const SessionSampler&) = delete;
  SessionSampler& operator=(const SessionSampler&) = delete;

  void SampleNow();  // one round (also done every kPeriod)

 private:
  struct Open {
    SessionRecording rec;
    std::chrono::steady_clock::time_point start;
    std::vector<uint64_t> base;  // each drive's counter at the start
    std::vector<uint64_t> baseNanos;
    uint64_t baseData = 0;  // the group's data counter at the start
    std::vector<bool> failed;
    uint16_t volume = 0;
    uint64_t lastMs = 0;
  };
  void Loop();
  void Sample(Open& o, uint16_t volume);
  void Finish(Open& o);

  Engine* const engine_;
  const platform::HomeDir& home_;
  std::map<uint32_t, Open> open_;  // by handle id; the sampling thread's
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tapeengine
