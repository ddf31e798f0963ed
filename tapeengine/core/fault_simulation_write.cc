// The fault simulation's write sessions: a writer connects a RAID device, writes blocks to 1 to
// 4 streams in a random order, meets faults in the middle (drives fail and come back, the disk
// fails, the writer is killed, the engine crashes or stops), changes tapes when the tape set
// fills up and ends its session; the model takes down what each call answered.
#include <algorithm>

#include "tapeengine/core/fault_simulation_model.h"

namespace tapeengine::testing {
namespace {

std::string Num(uint64_t n) { return std::to_string(n); }
std::string Code(int32_t code) { return std::to_string(code); }

// A negative slot, which stands for a drive with no cartridge loaded, prints as a dash: {2, -1, 0}
// gives "slots 2 - 0".
std::string SlotsText(const std::vector<int>& slots) {
  std::string out;
  for (int s : slots) out += (out.empty() ? "" : " ") + (s < 0 ? "-" : std::to_string(s));
  return "slots " + out;
}

}  // namespace

// The writer stops at its first failed write, so a stream's blocks run at most one past its
// acknowledged count: 5 acknowledged out of 6 prints as "5+1?".
void Simulation::LogWritten(size_t si) {
  std::string counts;
  for (const ModelStream& ms : sessions_[si].streams) {
    counts += (counts.empty() ? "" : "/") + Num(ms.acknowledged);
    if (ms.blocks.size() > ms.acknowledged) counts += "+1?";
  }
  Log("written: blocks " + counts + " by stream (+1?: a write that failed); members that missed " +
      "some: " +
      Members(sessions_[si].raid, sessions_[si].lost | FailedMembers(sessions_[si].raid)));
}

// Returns the code of whichever step failed first. If no buffer is free, nothing reaches
// WriteBlock, yet the caller sees a failed write like any other. The content follows from seed,
// serial, stream, block and recipe, so the model can keep the recipe instead of the bytes.
int32_t Simulation::WriteOne(Handle& h, uint32_t serial, uint16_t stream, uint32_t block,
                             BlockRecipe recipe) {
  void* buffer = nullptr;
  if (Status s = h.GetFreeBuffer(&buffer); !s.ok()) return s.code();
  MakeBlock(static_cast<uint8_t*>(buffer), options_.seed, serial, stream, block, recipe);
  return h.WriteBlock(buffer, stream).code();
}

// One draw r of 0 to 99 picks the event, and the ranges are its weights: below 24 a drive fails,
// 24 to 37 one comes back, 38 to 57 a write fault is armed, 58 to 65 compression flips, 66 to 75
// the writer is killed, 76 to 89 the engine crashes, 90 to 99 it stops. Only the last three end
// the session and return something other than kNone.
Simulation::MidEvent Simulation::MidSessionEvent(size_t ri, size_t si, std::shared_ptr<Handle>& h,
                                                 uint32_t id) {
  SimRaid& raid = raids_[ri];
  const uint16_t drive = raid.drives[Pick(raid.drives.size())];
  const uint64_t r = Pick(100);
  // Runs before the handle is closed or the engine stopped, so that the model already holds the
  // session as never ended when the read pass after a restart begins. It also drops the caller's
  // handle, which must not be used after such an event.
  auto end = [&](const std::string& how) {
    LogWritten(si);
    h.reset();
    sessions_[si].end = SessionEnd::kNeverEnded;
    sessions_[si].how = how;
  };
  if (r < 24) {
    FailDrive(drive, true);
  } else if (r < 38) {
    // With no failed drive to bring back, this range fails one instead.
    if (failed_.empty()) {
      FailDrive(drive, true);
    } else {
      auto it = failed_.begin();
      std::advance(it, static_cast<long>(Pick(failed_.size())));
      FailDrive(*it, false);
    }
  } else if (r < 58) {
    ArmWriteFault(drive, "in the session");
  } else if (r < 66) {
    raid.compression = !raid.compression;
    const Status s = engine_->SetCompression(raid.number, raid.compression, nullptr);
    Log(std::string("compression ") + (raid.compression ? "on" : "off") + ": answers " +
        Code(s.code()));
  } else if (r < 76) {
    end("its writer was killed (the handle closed)");
    const Status s = engine_->CloseHandle(id);
    Log("the writer is killed: its handle closes (answers " + Code(s.code()) + ")");
    return MidEvent::kKilled;
  } else {
    const bool crash = r < 90;
    end(crash ? "the engine crashed while it was written"
              : "the engine stopped while it was written");
    // Kept across the restart and its read pass, so that later log lines name this session again.
    const std::string where = where_;
    StopEngine(crash, "in the middle of a session");
    if (OpenEngine()) ReadPass(crash ? "after a crash" : "after a restart");
    where_ = where;
    return crash ? MidEvent::kCrashed : MidEvent::kStopped;
  }
  return MidEvent::kNone;
}

// Takes the session to the next tape set. False means either that an event ended the session, with
// *ended set, or that a step failed, with *ended still kNone; the caller tells the two apart by
// *ended.
bool Simulation::SpanTapes(size_t ri, size_t si, std::shared_ptr<Handle>& h, uint32_t id,
                           MidEvent* ended) {
  int32_t code = h->ContinueBlock().code();
  Log("the tape set is full: ContinueBlock answers " + Code(code));
  if (code != OXL_OK) return false;
  if (Chance(0.3)) {
    *ended = MidSessionEvent(ri, si, h, id);
    // Bits are only ever added to lost: a member that failed and came back still lacks the blocks
    // written in between.
    sessions_[si].lost |= FailedMembers(ri);
    if (*ended != MidEvent::kNone) return false;
  }
  // The steps depend on one another, so each runs only if the one before answered OXL_OK, and step
  // is left naming the one that failed.
  const char* step = "DisconnectTape";
  code = h->DisconnectTape().code();
  if (code == OXL_OK) {
    step = "EnumTape";
    code = h->EnumTape().code();
  }
  if (code == OXL_OK) {
    step = "ConnectToTape";
    code = h->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code();
  }
  if (code == OXL_OK) {
    step = "ContinueSession";
    code = h->ContinueSession(sessions_[si].number).code();
  }
  if (code != OXL_OK) {
    Log(std::string("the tape change fails: ") + step + " answers " + Code(code));
    if (code == OXL_E_NO_TAPE) raids_[ri].exhausted = true;
    return false;
  }
  // parts gains an entry for each tape set the session reaches, in order, beginning with the one
  // WriteSession recorded at the start.
  sessions_[si].parts.push_back(LoadedSlots(ri));
  sessions_[si].lost |= FailedMembers(ri);
  Log("the session goes on on the next tape set, " + SlotsText(sessions_[si].parts.back()));
  return true;
}

void Simulation::WriteSession(size_t ri) {
  SimRaid& raid = raids_[ri];
  where_ = raid.name;
  if (Chance(0.3)) {
    raid.compression = !raid.compression;
    const Status s = engine_->SetCompression(raid.number, raid.compression, nullptr);
    Log(std::string("compression ") + (raid.compression ? "on" : "off") + ": answers " +
        Code(s.code()));
  }
  uint32_t id = 0;
  int32_t code = OXL_OK;
  std::shared_ptr<Handle> h = Writer(ri, &id, &code);
  if (!h) {
    Log("the writer cannot connect its tape set: " + Code(code));
    if (code == OXL_E_NO_TAPE) raid.exhausted = true;
    return;
  }
  // Handle's destructor gives nothing back, so dropping the reference is not enough: the engine
  // has to close the id to free the group.
  auto close = [&] {
    h.reset();
    (void)engine_->CloseHandle(id);
  };
  // A magazine near its end: no more sessions, so that a spanned one finds its next tapes.
  const std::vector<int> slots = LoadedSlots(ri);
  // One member near its end is enough. With 8 cartridges a magazine, slot 4 still passes (4 + 3 <
  // 8, three cartridges left after it), while slot 5 stops the device's sessions.
  if (std::any_of(slots.begin(), slots.end(),
                  [&](int s) { return s + 3 >= static_cast<int>(cartridgesPerMagazine_); })) {
    raid.exhausted = true;
    Log("its magazines are nearly used up: no more sessions");
    close();
    return;
  }
  int32_t number = 0;
  if (code = h->GotoNewSession(&number).code(); code != OXL_OK) {
    Log("GotoNewSession answers " + Code(code));
    close();
    return;
  }
  const auto streams = static_cast<uint16_t>(1 + Pick(4));
  uint16_t first = 0;
  code = h->StartSession(static_cast<uint16_t>(number), streams, &first).code();
  if (code != OXL_OK) {
    Log("StartSession of session " + Num(number) + " answers " + Code(code));
    close();
    return;
  }
  // Done before the new session joins sessions_, so that it is not compared with itself. Only an
  // acknowledged session's number must stay unique; reusing the number of one that never ended
  // well is allowed and just logged.
  for (ModelSession& old : sessions_) {
    if (old.raid != ri || old.number != number || old.superseded) continue;
    old.superseded = true;
    if (old.end == SessionEnd::kAcknowledged) {
      Violation("invariant 1: a new session gets number " + Num(number) +
                ", which acknowledged session serial " + Num(old.serial) + " holds: a restore of " +
                Num(number) + " cannot tell the two apart");
    } else {
      Log("session " + Num(number) + " serial " + Num(old.serial) +
          " (never acknowledged) gives its number to a new one");
    }
  }
  sessions_.emplace_back();
  const size_t si = sessions_.size() - 1;
  {
    ModelSession& s = sessions_[si];
    // Unlike number, which the engine may give out again, the serial is unique in the run. It goes
    // into the blocks, which tells apart two sessions that had the same number.
    s.serial = nextSerial_++;
    s.raid = ri;
    s.number = static_cast<uint16_t>(number);
    s.streams.resize(streams);
    s.lost = FailedMembers(ri);
    s.parts.push_back(LoadedSlots(ri));
  }
  const uint32_t serial = sessions_[si].serial;
  const std::string session = raid.name + " session " + Num(number);
  where_ = session;
  Log("starts serial " + Num(serial) + ": " + Num(streams) + " streams, compression " +
      (raid.compression ? "on, " : "off, ") + SlotsText(sessions_[si].parts[0]));

  // About one and a half tape sets at most, so that sessions fill tape sets now and then.
  const size_t data = raid.level == 0   ? raid.drives.size()
                      : raid.level == 1 ? 1
                                        : raid.drives.size() - raid.tolerates;
  // Only data members add capacity: for RAID 5 on 4 drives tolerating 1, with 100 blocks a
  // cartridge, this is 100 * 3 * 3 / 2 = 450 blocks.
  const uint64_t most = blocksPerCartridge_ * data * 3 / 2;
  const uint64_t total = Chance(0.4) ? Pick(most) + 1 : Pick(12) + 1;
  std::vector<uint32_t> want(streams);
  // The wishes average about total / streams. With total 12 and 4 streams, one stream wants 0 to 7
  // blocks; if all of them draw 0, the session ends without a block.
  for (uint32_t& w : want) w = static_cast<uint32_t>(Pick(2 * total / streams + 2));

  MidEvent ended = MidEvent::kNone;
  bool crashed = false;
  bool spanFailed = false;  // the writer's tape change failed: it ends the session there
  for (bool stop = false; !stop && ended == MidEvent::kNone;) {
    std::vector<uint16_t> open;
    for (uint16_t st = 0; st < streams; ++st) {
      // Drawing among the streams still short of their wish interleaves them at random, while each
      // stream's own blocks stay in order.
      if (sessions_[si].streams[st].blocks.size() < want[st]) open.push_back(st);
    }
    if (open.empty()) break;
    if (Chance(0.04)) {
      ended = MidSessionEvent(ri, si, h, id);
      sessions_[si].lost |= FailedMembers(ri);
      if (ended != MidEvent::kNone) break;
    }
    const uint16_t st = open[Pick(open.size())];
    const auto block = static_cast<uint32_t>(sessions_[si].streams[st].blocks.size());
    where_ = session + " stream " + Num(st) + " block " + Num(block);
    // Braces evaluate left to right, so the kind is picked before the rng_ draw with any compiler,
    // as a reproducible seed needs.
    const BlockRecipe recipe{static_cast<BlockKind>(Pick(3)), static_cast<uint32_t>(rng_())};
    code = WriteOne(*h, serial, st, block, recipe);
    if (code == OXL_E_TAPE_FULL) {
      // Leaving here skips the push below, so the block that the full tape set refused never
      // enters the model. After a successful change the same block is written again with the same
      // recipe.
      if (!SpanTapes(ri, si, h, id, &ended)) {
        spanFailed = true;
        break;
      }
      code = WriteOne(*h, serial, st, block, recipe);
    }
    ModelStream& ms = sessions_[si].streams[st];
    // Recorded even when the write failed, because the block may have reached the tape all the
    // same; acknowledged then stays one behind.
    ms.blocks.push_back(recipe);
    if (code == OXL_OK) {
      ms.acknowledged = static_cast<uint32_t>(ms.blocks.size());
      continue;
    }
    Log("the write answers " + Code(code) + ": the writer stops writing");
    // A write torn by the engine's death: nothing after it happened.
    crashed = CollectFiredFaults();
    stop = true;
  }

  where_ = session;
  ModelSession& s = sessions_[si];
  s.lost |= FailedMembers(ri);
  // An event that ended the session has logged this already, through end in MidSessionEvent.
  if (ended == MidEvent::kNone) LogWritten(si);
  // A fault may have fired without a write answering for it, so the fired ones are collected here
  // too before the session's end is chosen.
  if (ended == MidEvent::kNone && !crashed) crashed = CollectFiredFaults();
  if (ended != MidEvent::kNone) {
    // The event ended it.
  } else if (crashed) {
    s.end = SessionEnd::kNeverEnded;
    s.how = "the engine died in a torn write while it was written";
    h.reset();
    StopEngine(true, "a torn write killed it");
    if (OpenEngine()) ReadPass("after a crash");
    where_ = session;
  } else if (Chance(0.06)) {
    s.end = SessionEnd::kNeverEnded;
    s.how = "its writer was killed before its end";
    close();
    Log("the writer is killed before its session end");
  } else {
    code = h->EndSession().code();
    // Reached after a failed write or tape change as well: the writer still tries to end its
    // session, and only OXL_OK from EndSession makes the session count as acknowledged.
    s.end = code == OXL_OK ? SessionEnd::kAcknowledged : SessionEnd::kEndFailed;
    s.how = "EndSession answered " + Code(code) + (spanFailed ? " after a failed tape change" : "");
    Log("EndSession answers " + Code(code));
    close();
  }
  // Ending the session and closing the handle write to the tapes too, so an armed fault can fire
  // as late as this. engine_ is tested first because a restart above may not have opened one.
  if (engine_ && CollectFiredFaults()) {
    StopEngine(true, "a torn write killed it");
    if (OpenEngine()) ReadPass("after a crash");
  }
  where_.clear();
}

}  // namespace tapeengine::testing
