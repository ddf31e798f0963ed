// Handle operations on sessions and streams: new sessions and their streams on the write
// side, positioning and read sessions in both forms on the read side, and spanning tapes.
#include <algorithm>

#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

std::string Num(uint32_t n) { return std::to_string(n); }

}  // namespace

// Picks the number only; no start record is written until StartSession, which accepts no other
// number. Calling it again while still positioned is allowed and works the number out afresh.
Status Handle::GotoNewSession(int32_t* session) {
  std::unique_lock lock(mu_);
  if (Status s = NeedConnected(true); !s.ok()) return s;
  if (session_ != SessionState::kNone && session_ != SessionState::kNewPositioned &&
      session_ != SessionState::kPositioned) {
    return Error(OXL_E_SEQUENCE, "a session is open on handle " + Num(id_));
  }
  // A cartridge that failed under an earlier session (a full disk, say) is put right before
  // a new one starts on it: its torn tail is cut and that session is marked failed.
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) continue;
    if (Status s = tapes_[m]->Heal(); !s.ok()) return s;
  }
  // Past every session on every cartridge of the members' magazines, also those of a member
  // whose drive has failed now and of other tape sets, and those that damage has hidden since:
  // a number held already would name two sessions, and a restore of it could not tell them
  // apart.
  uint32_t last = 0;
  {
    // The engine's lock covers the walk over the magazines and is taken after the handle's own,
    // the same order as in GotoSession; taking them the other way round could deadlock.
    std::lock_guard elock(engine_->mu_);
    for (Drive* d : raid_->members) {
      // The highest number on any cartridge decides: with cartridges numbered to 3 and 7, the new
      // session becomes 8, even if 4 to 6 are free.
      for (const auto& c : d->magazine) last = std::max<uint32_t>(last, c->SessionsNumberedTo());
    }
  }
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (tapes_[m]) last = std::max<uint32_t>(last, tapes_[m]->SessionsNumberedTo());
  }
  // Session numbers have 16 bits. `last` is kept in 32 so that this test comes before the cast
  // below, where 65535 + 1 would wrap to 0.
  if (last >= 0xFFFF) return Error(OXL_E_TAPE_FULL, "the tape set holds session 65535");
  sessionNo_ = static_cast<uint16_t>(last + 1);
  session_ = SessionState::kNewPositioned;
  *session = sessionNo_;
  return Status();
}

// Writes the start record of volume 1 to the healthy members and sets up the stream writers. The
// state moves to kWriting only after the records succeeded, so an error leaves the handle
// positioned to the new session.
Status Handle::StartSession(uint16_t session, uint16_t streams, uint16_t* firstStream) {
  std::unique_lock lock(mu_);
  if (Status s = NeedConnected(true); !s.ok()) return s;
  if (session_ != SessionState::kNewPositioned) {
    return Error(OXL_E_SEQUENCE, "start of a session without positioning to a new session");
  }
  if (session != sessionNo_) {
    return Error(OXL_E_NO_SUCH_SESSION,
                 "session " + Num(session) + " is not the new session " + Num(sessionNo_));
  }
  // The id is drawn once a session and used again by ContinueSession for each later volume.
  // BuildRead compares it between members to tell a part of this session from one that merely has
  // the same number.
  sessionId_ = engine_->NewSessionId();
  ControlInfo info;
  info.sessionId = sessionId_;
  Status first;
  ForEachHealthy(
      [&](Cartridge& c) { return c.AppendControl(kSessionStart, sessionNo_, 1, streams, info); },
      &first);
  if (!first.ok()) return first;
  writers_.clear();
  // Writers are held by pointer, so they stay at their address when GotoNewStream grows the
  // vector.
  for (uint16_t i = 0; i < streams; ++i) writers_.push_back(std::make_unique<StreamWriter>());
  // Stream 0 is taken at once because it is the one reported to the caller; the others wait for
  // GotoNewStream. With no streams asked for, the first GotoNewStream creates stream 0.
  if (streams > 0) writers_[0]->inUse = true;
  volume_ = 1;
  full_ = false;
  session_ = SessionState::kWriting;
  *firstStream = 0;
  BeginPart();
  return Status();
}

// Resets what is counted per tape set, while each stream's block numbers run on. volume_ must be
// set before the call, since the rows are begun under it.
void Handle::BeginPart() {
  for (auto& w : writers_) {
    // A stream that stands at block 120 when the next volume begins gets first = 120; if it has
    // reached 200 when the part ends, WrittenExtent reports 80 blocks from 120.
    w->first = w->nextBlock;
    w->digest = 0;
  }
  // make_unique zeroes the array, so the counts per member start again with every part.
  given_ = std::make_unique<MemberCount[]>(tapes_.size());
  if (raid_->rows) {
    std::lock_guard rows(raid_->mirrorMu);
    raid_->rows->Begin(sessionNo_, volume_);
  }
}

// Sums up the current part for the read side: BuildRead lists exactly the blocks from `first` for
// `count` and checks them against the digest. A stream without blocks in this part still gets an
// entry with count 0, because the place in the list is the stream's number.
SessionExtent Handle::WrittenExtent() const {
  SessionExtent e;
  e.sessionId = sessionId_;
  for (const auto& w : writers_) {
    e.streams.push_back({w->first, w->nextBlock - w->first, w->digest});
  }
  // Failed members get an entry too, so that the index stays the member's number.
  for (size_t m = 0; m < tapes_.size(); ++m) {
    e.members.push_back({given_ ? given_[m].blocks.load(std::memory_order_relaxed) : 0,
                         raid_->rows ? raid_->rows->ParityGiven(m) : 0});
  }
  return e;
}

// Hands out the lowest stream not in use, else adds one. After StartSession with 3 streams, which
// takes stream 0, the next calls give 1 and 2, and the one after that creates 3.
Status Handle::GotoNewStream(uint16_t* stream) {
  std::unique_lock lock(mu_);
  if (session_ != SessionState::kWriting) {
    return Error(OXL_E_SEQUENCE, "no write session is open on handle " + Num(id_));
  }
  for (size_t s = 0; s < writers_.size(); ++s) {
    std::lock_guard wlock(writers_[s]->mu);
    if (!writers_[s]->inUse) {
      writers_[s]->inUse = true;
      *stream = static_cast<uint16_t>(s);
      return Status();
    }
  }
  // The limit keeps the number of streams itself within 16 bits; the highest stream number is
  // 65534.
  if (writers_.size() >= 0xFFFF) return Error(OXL_E_NO_SUCH_STREAM, "65535 streams are open");
  writers_.push_back(std::make_unique<StreamWriter>());
  writers_.back()->inUse = true;
  *stream = static_cast<uint16_t>(writers_.size() - 1);
  return Status();
}

// The caller holds mu_. The session is closed even if the end record could not be written: the
// error is returned, but the writers are gone and the call cannot be repeated.
Status Handle::EndWriteLocked(bool failed) {
  const uint32_t streams = static_cast<uint32_t>(writers_.size());
  Status first = AppendControlAndSync(kSessionEnd, streams, failed);
  // The exchange takes the reserved count and zeroes it in one step, so that the same blocks are
  // not given back twice.
  UnreserveBlocks(ahead_.exchange(0));
  writers_.clear();
  session_ = SessionState::kNone;
  if (full_) spent_ = true;
  return first;
}

// Takes the lock only if it is free, so that sampling does not wait behind a call that holds the
// handle; kBusy means that nothing was learned. `out` is filled only when kRunning is returned.
Handle::SampleState Handle::SampleSession(SessionSample* out) const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return SampleState::kBusy;
  const bool writing =
      session_ == SessionState::kWriting || session_ == SessionState::kWriteSpanned;
  const bool reading = session_ == SessionState::kReading || session_ == SessionState::kReadSpanned;
  // A plain drive's sessions show in its drive's figures only.
  if (raid_ == nullptr || (!writing && !reading) ||
      raid_->config.number >= Engine::kPlainGroupNumbers) {
    return SampleState::kNone;
  }
  out->raid = raid_->config.number;
  out->session = sessionNo_;
  out->volume = volume_;
  out->writing = writing;
  out->drives.clear();
  for (const Drive* d : raid_->members) out->drives.push_back(d->device.number);
  return SampleState::kRunning;
}

// What ending means depends on the state: only an open write session gets an end record. A handle
// merely positioned to a new session is refused and stays positioned.
Status Handle::EndSession() {
  std::unique_lock lock(mu_);
  switch (session_) {
    case SessionState::kWriting:
      return EndWriteLocked(/*failed=*/false);
    case SessionState::kWriteSpanned: {
      // The session went on to a next tape set that it never reached: no end of it was
      // written, and readers meet the continuation with no tape after it.
      writers_.clear();
      // The session is closed although an error is returned, so a second call reports that none is
      // open.
      session_ = SessionState::kNone;
      return Error(OXL_E_TAPE_FULL, "session " + Num(sessionNo_) +
                                        " went on to a next tape set that it never reached: "
                                        "it was not ended");
    }
    case SessionState::kReading:
    case SessionState::kReadSpanned:
    case SessionState::kPositioned:
      readers_.clear();
      memberParts_.clear();
      parity_.reset();
      writers_.clear();
      session_ = SessionState::kNone;
      return Status();
    default:
      return Error(OXL_E_SEQUENCE, "no session is open on handle " + Num(id_));
  }
}

// Closes the part on this tape set with a continuation record. The writers are kept, unlike at a
// session's end, because their block numbers go on in the next volume. If the record fails, the
// session stays in kWriting.
Status Handle::ContinueBlock() {
  std::unique_lock lock(mu_);
  if (session_ != SessionState::kWriting) {
    return Error(OXL_E_SEQUENCE, "no write session is open on handle " + Num(id_));
  }
  const uint32_t streams = static_cast<uint32_t>(writers_.size());
  if (Status s = AppendControlAndSync(kContinuation, streams); !s.ok()) return s;
  UnreserveBlocks(ahead_.exchange(0));
  session_ = SessionState::kWriteSpanned;
  spent_ = true;
  return Status();
}

Status Handle::ContinueSession(uint16_t session) {
  std::unique_lock lock(mu_);
  if (session_ != SessionState::kWriteSpanned && session_ != SessionState::kReadSpanned) {
    return Error(OXL_E_SEQUENCE, "no session waits to go on on handle " + Num(id_));
  }
  // A read goes on with the session it reads, whatever number it is given: the test tools
  // pass the number of the last session they wrote, also when they read an earlier one.
  if (session != sessionNo_ && session_ == SessionState::kWriteSpanned) {
    return Error(OXL_E_NO_SUCH_SESSION, "session " + Num(session) + " is not the session " +
                                            Num(sessionNo_) + " that waits to go on");
  }
  // Only a session being written asks for what NeedConnected(true) demands; a read passes false.
  if (Status s = NeedConnected(session_ == SessionState::kWriteSpanned); !s.ok()) return s;
  if (session_ == SessionState::kWriteSpanned) {
    // Finding the session here means that the tape set was not changed, or was used for it before;
    // a second part on it would make FindPart's answer ambiguous.
    for (size_t m = 0; m < tapes_.size(); ++m) {
      SessionPart part;
      if (MemberHealthy(m) && tapes_[m]->FindPart(session, &part)) {
        return Error(OXL_E_SEQUENCE, "the connected tape set already holds session " +
                                         Num(session) + ": it is not a new tape");
      }
    }
    // Kept in a local until the start records are written, so that a failure leaves volume_ at the
    // part already finished.
    const uint16_t volume = static_cast<uint16_t>(volume_ + 1);
    ControlInfo info;
    info.sessionId = sessionId_;
    Status first;
    ForEachHealthy(
        [&](Cartridge& c) {
          return c.AppendControl(kSessionStart, sessionNo_, volume,
                                 static_cast<uint32_t>(writers_.size()), info);
        },
        &first);
    if (!first.ok()) return first;
    volume_ = volume;
    full_ = false;
    session_ = SessionState::kWriting;
    BeginPart();
    return Status();
  }
  // Exactly the next volume is asked for: after volume 1, only volume 2 will do. BuildRead resumes
  // each stream from the positions that CloseSession left in readers_. On an error the handle
  // stays in kReadSpanned.
  if (Status s = BuildRead(sessionNo_, volume_ + 1); !s.ok()) return s;
  session_ = SessionState::kReading;
  return Status();
}

// First chooses a slot for each member without changing anything, then loads the chosen
// cartridges. It only positions; the read lists are made by StartReadSession.
Status Handle::GotoSession(uint16_t session) {
  std::unique_lock lock(mu_);
  if (tape_ != TapeState::kConnected) {
    return Error(OXL_E_NOT_CONNECTED, "handle " + Num(id_) + " has no tape connected");
  }
  if (session_ != SessionState::kNone && session_ != SessionState::kPositioned &&
      session_ != SessionState::kNewPositioned) {
    return Error(OXL_E_SEQUENCE, "a session is open on handle " + Num(id_));
  }
  // The library loads, member by member, the cartridge where the session starts; a tape set
  // that holds only a later part of it is kept when the start is nowhere in the magazine.
  std::lock_guard elock(engine_->mu_);
  std::vector<int> slots(raid_->members.size(), -1);
  bool found = false;
  for (size_t m = 0; m < raid_->members.size(); ++m) {
    Drive* d = raid_->members[m];
    if (d->failed || !tapes_[m]) continue;
    int best = -1;
    bool bestStarts = false;
    for (size_t i = 0; i < d->magazine.size(); ++i) {
      for (const PartSummary& p : d->magazine[i]->Parts()) {
        if (p.session != session) continue;
        // Volume 0 is a part whose start record was lost; it may be the first, so it counts as a
        // start.
        bool starts = p.volume <= 1;
        bool isLoaded = static_cast<int>(i) == d->loaded;
        // A start beats a later part, and between equals the loaded cartridge wins, else the
        // lowest slot. With volume 2 loaded in slot 2 and volume 1 in slot 0, slot 0 is chosen;
        // with starts in slots 0 and 3 and slot 3 loaded, slot 3 stays.
        if (best < 0 || (starts && !bestStarts) || (starts == bestStarts && isLoaded)) {
          best = static_cast<int>(i);
          bestStarts = starts;
        }
      }
    }
    slots[m] = best;
    found = found || best >= 0;
  }
  if (!found) {
    return Error(OXL_E_NO_SUCH_SESSION, "session " + Num(session) + " is on no tape of " +
                                            "RAID device " + Num(raid_->config.number));
  }
  for (size_t m = 0; m < raid_->members.size(); ++m) {
    Drive* d = raid_->members[m];
    if (slots[m] < 0 || slots[m] == d->loaded) continue;
    // Another handle on the same tape set would have its cartridges changed under it. The test
    // precedes the first change, so a refusal leaves all members as they were.
    if (raid_->connected > 1) {
      return Error(OXL_E_GROUP_BUSY, "session " + Num(session) + " is on another tape and " +
                                         "the tape set is in use by another handle");
    }
    d->loaded = slots[m];
    d->nextSlot = slots[m] + 1;
    // BuildRead reads through tapes_, so the entry must follow the newly loaded cartridge.
    tapes_[m] = d->Loaded();
  }
  if (Status s = engine_->SaveMagazinesLocked(); !s.ok()) return s;
  sessionNo_ = session;
  session_ = SessionState::kPositioned;
  return Status();
}

// Makes the read lists for the session that GotoSession positioned to. The total returned counts
// the streams found in the session, listed or not.
Status Handle::StartReadSession(uint16_t session, uint16_t sequentialStreams,
                                uint16_t concurrentStreams, const uint16_t* streamTable,
                                uint16_t* totalStreams) {
  std::unique_lock lock(mu_);
  if (tape_ != TapeState::kConnected) {
    return Error(OXL_E_NOT_CONNECTED, "handle " + Num(id_) + " has no tape connected");
  }
  if (session_ != SessionState::kPositioned) {
    return Error(OXL_E_SEQUENCE, "read session without positioning to the session");
  }
  if (session != sessionNo_) {
    return Error(
        OXL_E_NO_SUCH_SESSION,
        "session " + Num(session) + " is not the session positioned to, " + Num(sessionNo_));
  }
  // The two counts describe one table, so the larger is its length, not the sum: 4 sequential and
  // 2 concurrent streams read 4 entries.
  const uint16_t listed = std::max(sequentialStreams, concurrentStreams);
  if (listed > 0 && streamTable == nullptr) {
    return Error(OXL_E_INVALID_ARGUMENT, "no stream table for " + Num(listed) + " streams");
  }
  // Only the listed streams that the session holds may be read.
  readListed_.assign(size_t{0xFFFF} + 1, false);
  // There is a flag for every 16-bit number, so no entry can index past the end, and a stream
  // listed twice counts once. An empty list leaves no stream readable.
  for (uint16_t i = 0; i < listed; ++i) readListed_[streamTable[i]] = true;
  // Must come before BuildRead, which takes readers it finds as positions from a previous tape set
  // and would resume there.
  readers_.clear();
  // -1 asks for no particular volume: BuildRead takes the lowest one found and refuses if that is
  // later than the first.
  if (Status s = BuildRead(session, -1); !s.ok()) return s;
  session_ = SessionState::kReading;
  *totalStreams = static_cast<uint16_t>(std::min<uint32_t>(readStreamCount_, 0xFFFF));
  return Status();
}

Status Handle::GotoStream(uint16_t fromStream, uint16_t toStream) {
  std::unique_lock lock(mu_);
  (void)fromStream;
  if (session_ != SessionState::kReading) {
    return Error(OXL_E_SEQUENCE, "no read session is open on handle " + Num(id_));
  }
  if (toStream >= readers_.size() || !readers_[toStream]) {
    return Error(
        OXL_E_NO_SUCH_STREAM,
        "stream " + Num(toStream) + " is not in the read list of session " + Num(sessionNo_));
  }
  // Position 0 is the start of the stream's list on this tape set, which in a later volume is not
  // the stream's block 0. The stream being left keeps its position.
  readers_[toStream]->pos = 0;
  ++readGeneration_;
  return Status();
}

// A part that ends in a continuation leaves the session waiting for ContinueSession; with any
// other end the read is over and its lists are dropped.
Status Handle::CloseSession() {
  std::unique_lock lock(mu_);
  if (session_ != SessionState::kReading) {
    return Error(OXL_E_SEQUENCE, "no read session is open on handle " + Num(id_));
  }
  ++readGeneration_;
  if (readEnd_ == PartEnd::kContinued) {
    // Needs the readers and their lists still in place: a stream whose last delivered block was 41
    // is noted to go on at 42.
    CarryReadPositions();
    session_ = SessionState::kReadSpanned;
  } else {
    readers_.clear();
    memberParts_.clear();
    parity_.reset();
    session_ = SessionState::kNone;
  }
  return Status();
}

}  // namespace tapeengine
