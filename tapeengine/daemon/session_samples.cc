// Sessions sampled for charts, and their recordings as JSON files.
#include "tapeengine/daemon/session_samples.h"

#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/posix_file.h"
#include "tapeengine/core/engine.h"
#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

// Recordings keep at most this many samples: a longer session keeps every other one (and so
// on), so that a night's backup stays a file of a few megabytes.
constexpr size_t kMostSamples = 20000;

// An unknown drive counts as 0, here and in DriveBytes, so a counter can fall below the value
// taken at the start of a recording. Sample guards its subtractions against that.
uint64_t WriteNanos(Engine& engine, uint16_t device) {
  Drive* d = engine.FindDrive(device);
  return d != nullptr ? d->writeNanos.load(std::memory_order_relaxed) : 0;
}

uint64_t DriveBytes(Engine& engine, uint16_t device, bool writing) {
  Drive* d = engine.FindDrive(device);
  if (d == nullptr) return 0;
  return (writing ? d->bytesWritten : d->bytesRead).load(std::memory_order_relaxed);
}

// The data RAID device `raid` took (a backup) or gave (a restore) so far.
uint64_t GroupData(Engine& engine, uint16_t raid, bool writing) {
  // Searches by the configured number, not by position in the list. A group that is not found
  // gives 0, like an unknown drive.
  for (const auto& r : engine.Raids()) {
    if (r->config.number != raid) continue;
    return (writing ? r->dataBytesWritten : r->dataBytesRead).load(std::memory_order_relaxed);
  }
  return 0;
}

bool DriveFailed(Engine& engine, uint16_t device) {
  Drive* d = engine.FindDrive(device);
  return d != nullptr && d->failed.load(std::memory_order_relaxed);
}

}  // namespace

// Finish writes to "sessions" relative to the home's descriptor, so the directory name here and
// the one there must stay the same for readers to find the files.
std::string RecordingsDir(const std::string& home) { return home + "/sessions"; }

// Session 7 of group 1, a backup started at 5000 ms, gives "session-7-raid1-backup-5000.json". The
// start time keeps apart recordings that share session number, group and kind.
std::string RecordingFileName(const SessionRecording& r) {
  return "session-" + std::to_string(r.session) + "-raid" + std::to_string(r.raid) + "-" +
         (r.writing ? "backup" : "restore") + "-" + std::to_string(r.startUnixMs) + ".json";
}

std::string RecordingJson(const SessionRecording& r) {
  using nlohmann::json;
  json samples = json::array();
  for (const auto& x : r.samples) {
    json sample = json::array({x.ms, x.bytes, x.writeNanos});
    // A negative value means the group's data is unknown. The element is then left out, and
    // ParseRecording restores the -1 from the shorter array.
    if (x.data >= 0) sample.push_back(x.data);
    samples.push_back(std::move(sample));
  }
  json events = json::array();
  for (const auto& e : r.events) {
    json j = {{"ms", e.ms}, {"kind", e.kind}};
    if (e.drive >= 0) j["drive"] = e.drive;
    events.push_back(std::move(j));
  }
  json doc = {{"raid", r.raid},
              {"session", r.session},
              {"kind", r.writing ? "backup" : "restore"},
              {"start_unix_ms", r.startUnixMs},
              {"drives", r.drives},
              {"samples", std::move(samples)},
              {"events", std::move(events)},
              {"end_ms", r.endMs}};
  return doc.dump();
}

bool ParseRecording(const std::string& text, SessionRecording* out, std::string* error) {
  using nlohmann::json;
  // With exceptions off, broken text gives a discarded value, tested next. The at() and get()
  // calls further down still throw on missing keys or wrong types, hence the try block.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  try {
    // Filled locally and moved to *out only at the end, so a failure halfway leaves the caller's
    // recording as it was.
    SessionRecording r;
    r.raid = doc.at("raid").get<uint16_t>();
    r.session = doc.at("session").get<uint16_t>();
    // Any other string, not just "restore", is taken as a restore.
    r.writing = doc.at("kind").get<std::string>() == "backup";
    r.startUnixMs = doc.at("start_unix_ms").get<int64_t>();
    r.drives = doc.at("drives").get<std::vector<uint16_t>>();
    for (const json& s : doc.at("samples")) {
      SessionRecording::Sample x;
      x.ms = s.at(0).get<uint64_t>();
      x.bytes = s.at(1).get<std::vector<uint64_t>>();
      x.writeNanos = s.at(2).get<std::vector<uint64_t>>();
      if (s.size() > 3) x.data = s.at(3).get<int64_t>();
      // Counts belong to drives by position, so users of a parsed recording may index both lists
      // with an index into drives.
      if (x.bytes.size() != r.drives.size() || x.writeNanos.size() != r.drives.size()) {
        *error = "a sample without one count per drive";
        return false;
      }
      r.samples.push_back(std::move(x));
    }
    for (const json& e : doc.at("events")) {
      SessionRecording::Event ev;
      ev.ms = e.at("ms").get<uint64_t>();
      ev.kind = e.at("kind").get<std::string>();
      ev.drive = e.contains("drive") ? e.at("drive").get<int>() : -1;
      r.events.push_back(std::move(ev));
    }
    r.endMs = doc.at("end_ms").get<uint64_t>();
    *out = std::move(r);
    return true;
  } catch (const json::exception& e) {
    *error = e.what();
    return false;
  }
}

SessionSampler::SessionSampler(Engine* engine, const platform::HomeDir& home)
    : engine_(engine), home_(home) {
  thread_ = std::thread([this] { Loop(); });
}

SessionSampler::~SessionSampler() {
  {
    // Loop tests stop_ under the same mutex before it waits, so the notification cannot fall
    // between its test and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The last round and the Finish calls below use open_ without taking mu_, so the thread has to
  // be gone first.
  thread_.join();
  SampleNow();  // sessions whose handles are gone end here
  for (auto& [id, o] : open_) Finish(o);
}

void SessionSampler::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // An early or spurious wakeup only brings the next round forward. The period is counted from
    // the end of a round, so rounds start slightly more than kPeriod apart.
    cv_.wait_for(lock, kPeriod);
    if (stop_) break;
    // Released during the round so that the destructor can set stop_ without waiting for the
    // sampling. The loop condition sees the flag once the lock is taken again.
    lock.unlock();
    SampleNow();
    lock.lock();
  }
}

void SessionSampler::SampleNow() {
  std::map<uint32_t, bool> seen;  // handle id -> still running (or busy)
  for (const std::shared_ptr<Handle>& h : engine_->OpenHandles()) {
    Handle::SessionSample s;
    const Handle::SampleState state = h->SampleSession(&s);
    auto it = open_.find(h->id());
    if (state == Handle::SampleState::kBusy) {
      // A busy handle gives no sample this round, but marking it as seen keeps the sweep below
      // from ending its recording. One without a recording has to wait for a later round to get
      // one.
      if (it != open_.end()) seen[h->id()] = true;
      continue;
    }
    // Not marked as seen, so a recording this handle still has is finished by the sweep below.
    if (state == Handle::SampleState::kNone) continue;
    if (it != open_.end() &&
        (it->second.rec.session != s.session || it->second.rec.raid != s.raid ||
         it->second.rec.writing != s.writing)) {
      Finish(it->second);  // the handle went on to another session between two rounds
      open_.erase(it);
      it = open_.end();
    }
    if (it == open_.end()) {
      Open o;
      o.rec.raid = s.raid;
      o.rec.session = s.session;
      o.rec.writing = s.writing;
      o.rec.drives = s.drives;
      o.rec.startUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      o.start = std::chrono::steady_clock::now();
      // The starting counters are taken before the first sample, so every later count is relative
      // to them. These lists run parallel to rec.drives, and Sample uses one index for all of
      // them.
      for (uint16_t d : s.drives) {
        o.base.push_back(DriveBytes(*engine_, d, s.writing));
        o.baseNanos.push_back(WriteNanos(*engine_, d));
        o.failed.push_back(DriveFailed(*engine_, d));
      }
      o.baseData = GroupData(*engine_, s.raid, s.writing);
      o.volume = s.volume;
      it = open_.emplace(h->id(), std::move(o)).first;
    }
    Sample(it->second, s.volume);
    seen[h->id()] = true;
  }
  // Ends the recordings whose handle has closed or no longer runs a session. erase returns the
  // next entry, so the iterator advances by hand only when nothing was removed.
  for (auto it = open_.begin(); it != open_.end();) {
    if (seen.count(it->first) == 0) {
      Finish(it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionSampler::Sample(Open& o, uint16_t volume) {
  // Offsets come from the steady clock, so setting the calendar clock during a session does not
  // shift them; startUnixMs alone ties them to calendar time.
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - o.start)
                                                .count());
  o.lastMs = ms;
  SessionRecording::Sample x;
  x.ms = ms;
  for (size_t i = 0; i < o.rec.drives.size(); ++i) {
    const uint16_t d = o.rec.drives[i];
    const uint64_t now = DriveBytes(*engine_, d, o.rec.writing);
    // From a base of 500, a counter at 800 gives 300. One that reads below the base gives 0
    // instead of wrapping round to a huge unsigned number.
    x.bytes.push_back(now >= o.base[i] ? now - o.base[i] : 0);
    const uint64_t nanos = o.rec.writing ? WriteNanos(*engine_, d) : 0;
    x.writeNanos.push_back(nanos >= o.baseNanos[i] && o.rec.writing ? nanos - o.baseNanos[i] : 0);
    const bool failed = DriveFailed(*engine_, d);
    // Only a change makes an event: a drive that had already failed when the recording began is
    // not reported until it is repaired.
    if (failed != o.failed[i]) {
      o.failed[i] = failed;
      o.rec.events.push_back({ms, failed ? "drive failed" : "drive repaired", d});
    }
  }
  const uint64_t data = GroupData(*engine_, o.rec.raid, o.rec.writing);
  x.data = static_cast<int64_t>(data >= o.baseData ? data - o.baseData : 0);
  if (volume != o.volume) {
    o.volume = volume;
    o.rec.events.push_back({ms, "tape change", -1});
  }
  o.rec.samples.push_back(std::move(x));
  if (o.rec.samples.size() > kMostSamples) {
    size_t keep = 0;
    for (size_t i = 0; i < o.rec.samples.size(); i += 2) {
      o.rec.samples[keep++] = std::move(o.rec.samples[i]);
    }
    o.rec.samples.resize(keep);
  }
}

// Leaves the entry in open_; SampleNow erases it afterwards, and the destructor lets the map go
// with the object. The end time equals that of the final sample taken here.
void SessionSampler::Finish(Open& o) {
  Sample(o, o.volume);  // what came after the last round
  o.rec.endMs = o.lastMs;
  const std::string name = "sessions/" + RecordingFileName(o.rec);
  platform::Status s = home_.MakeDirAt("sessions", 0700, "recordings directory");
  // Skipped when the directory could not be made, so s holds the first error. A failure is only
  // printed, and sampling of the other sessions goes on.
  if (s.ok()) s = home_.ReplaceFileAt(name, name + ".tmp", RecordingJson(o.rec) + "\n", 0600);
  if (!s.ok()) std::fprintf(stderr, "tapeengine: session recording: %s\n", s.message().c_str());
}

}  // namespace tapeengine
