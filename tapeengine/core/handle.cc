// Handle operations on groups, tapes and formats, and the closing of a handle.
#include "tapeengine/core/handle.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace tapeengine {
namespace {

std::string Num(uint32_t n) { return std::to_string(n); }

}  // namespace

Handle::Handle(Engine* engine, uint32_t id, uint32_t openMode, std::string clientName,
               uint32_t slice)
    : engine_(engine),
      id_(id),
      openMode_(openMode),
      clientName_(std::move(clientName)),
      slice_(slice) {}

Handle::~Handle() = default;

bool Handle::MemberHealthy(size_t m) const {
  return !raid_->members[m]->failed.load(std::memory_order_relaxed) && tapes_[m] != nullptr;
}

uint64_t Handle::UnhealthyMembers() const {
  uint64_t unhealthy = 0;
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) unhealthy |= uint64_t{1} << m;
  }
  return unhealthy;
}

void Handle::ForEachHealthy(const std::function<Status(Cartridge&)>& fn, Status* first) {
  bool any = false;
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) {
      if (first->ok() && !raid_->layout->Tolerates(UnhealthyMembers())) {
        *first = Error(OXL_E_DRIVE_FAILED,
                       "drive " + Num(raid_->members[m]->device.number) + " has failed");
      }
      continue;
    }
    any = true;
    Status s = fn(*tapes_[m]);
    if (first->ok() && !s.ok()) *first = s;
  }
  if (!any && first->ok()) {
    *first = Error(OXL_E_DRIVE_FAILED,
                   "every drive of RAID device " + Num(raid_->config.number) + " has failed");
  }
}

Status Handle::AppendControlAndSync(RecordType type, uint32_t streams, bool failed) {
  Status first;
  if (raid_->rows) {
    // The row that this leaves partial gets its parity over what it holds, before the sync
    // that makes the session's blocks durable.
    std::lock_guard rows(raid_->mirrorMu);
    first = raid_->rows->Close(tapes_, UnhealthyMembers());
  }
  // A member that failed during the session gets no end record, but what was queued for it
  // before it failed is written out, so that its blocks' buffers go back to the pool.
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m) && tapes_[m]) (void)tapes_[m]->Flush();
  }
  // Each drive flushes its own tape: the members sync at the same time.
  auto syncAll = [](const std::vector<Cartridge*>& tapes, Status* first) {
    std::vector<Status> synced(tapes.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < tapes.size(); ++i) {
      threads.emplace_back([&, i] { synced[i] = tapes[i]->Sync(); });
    }
    if (!tapes.empty()) synced[0] = tapes[0]->Sync();
    for (auto& t : threads) t.join();
    for (const Status& s : synced) {
      if (first->ok() && !s.ok()) *first = s;
    }
  };
  // The blocks are on the disk before the record that vouches for them is written, so that a
  // crash never leaves an end record after blocks that are not there.
  std::vector<Cartridge*> healthy;
  ForEachHealthy(
      [&](Cartridge& c) {
        healthy.push_back(&c);
        return Status();
      },
      &first);
  syncAll(healthy, &first);
  const SessionExtent extent = WrittenExtent();
  std::vector<Cartridge*> appended;
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) continue;
    ControlInfo info;
    info.sessionId = sessionId_;
    info.failed = failed;
    info.member = static_cast<uint16_t>(m);
    info.extent = &extent;
    Status s = tapes_[m]->AppendControl(type, sessionNo_, volume_, streams, info);
    if (s.ok()) appended.push_back(tapes_[m].get());
    if (first.ok() && !s.ok()) first = s;
  }
  syncAll(appended, &first);
  return first;
}

Status Handle::NeedConnected(bool write) const {
  if (tape_ != TapeState::kConnected) {
    return Error(OXL_E_NOT_CONNECTED, "handle " + Num(id_) + " has no tape connected");
  }
  if (write != (mode_ == OXL_CONNECT_WRITE)) {
    return Error(OXL_E_WRONG_MODE, std::string("the tape set is connected for ") +
                                       (mode_ == OXL_CONNECT_WRITE ? "writing" : "reading"));
  }
  return Status();
}

Status Handle::SelectGroup(std::string_view groupName, uint32_t access) {
  // A group held by handles whose clients are gone already (killed before the daemon saw
  // their connections end) is freed by closing those handles, and the selection tried again;
  // one held by a handle that is being closed (the daemon saw its connection end) is waited
  // for, since it gives the group back when its close is done.
  const auto& gone = engine_->config_.clientGone;
  std::vector<uint32_t> closed;  // each is closed (or waited for) once
  for (;;) {
    std::vector<uint32_t> holders;
    Status s = TrySelectGroup(groupName, access, &holders);
    if (s.code() != OXL_E_GROUP_BUSY) return s;
    bool freed = false;
    for (uint32_t other : holders) {
      if (other == id_ || std::find(closed.begin(), closed.end(), other) != closed.end()) continue;
      if (!engine_->Closing(other) && !(gone && gone(other))) continue;
      closed.push_back(other);
      // Not open any more (150): closed meanwhile, so it left the group already.
      const Status c = engine_->CloseHandle(other);
      freed = freed || c.ok() || c.code() == OXL_E_INVALID_HANDLE;
    }
    if (!freed) return s;
  }
}

Status Handle::TrySelectGroup(std::string_view groupName, uint32_t access,
                              std::vector<uint32_t>* holders) {
  std::unique_lock lock(mu_);
  if (raid_ != nullptr) return Error(OXL_E_SEQUENCE, "a group is already selected");
  if (access < OXL_ACCESS_BACKUP || access > OXL_ACCESS_VERIFY) {
    return Error(OXL_E_INVALID_ARGUMENT, "group access " + Num(access));
  }
  // A RAID device's group, or a plain drive's, whose tape set is that one drive.
  const int number = RaidOfGroup(groupName);
  RaidDevice* raid = engine_->FindGroup(groupName);
  if (raid == nullptr) {
    Status none = number >= 0 ? engine_->NoRaid(static_cast<uint16_t>(number)) : Status();
    if (none.code() == OXL_E_RAID_UNUSABLE) return none;
    return Error(OXL_E_NO_SUCH_GROUP, "no group " + std::string(groupName));
  }
  const bool writes = access != OXL_ACCESS_READ;
  std::lock_guard elock(engine_->mu_);
  if (Status s = Engine::BusyLocked(*raid); !s.ok()) return s;
  if (raid->writer != 0 || (writes && !raid->holders.empty())) {
    *holders = raid->holders;
    return Error(OXL_E_GROUP_BUSY, std::string(groupName) + " is held by another handle");
  }
  raid->holders.push_back(id_);
  if (writes) raid->writer = id_;
  raid_ = raid;
  access_ = access;
  return Status();
}

Status Handle::ReleaseGroup() {
  std::unique_lock lock(mu_);
  if (raid_ == nullptr) return Error(OXL_E_SEQUENCE, "no group is selected");
  if (tape_ != TapeState::kNone) DisconnectLocked();
  session_ = SessionState::kNone;
  std::lock_guard elock(engine_->mu_);
  LeaveGroupLocked();
  return Status();
}

void Handle::LeaveGroupLocked() {
  auto& holders = raid_->holders;
  holders.erase(std::remove(holders.begin(), holders.end(), id_), holders.end());
  if (raid_->writer == id_) raid_->writer = 0;
  raid_ = nullptr;
}

Status Handle::EnumTape() {
  std::unique_lock lock(mu_);
  if (raid_ == nullptr) return Error(OXL_E_SEQUENCE, "no group is selected");
  if (tape_ == TapeState::kConnected) return Error(OXL_E_SEQUENCE, "a tape set is connected");
  std::lock_guard elock(engine_->mu_);
  if (Status s = Engine::BusyLocked(*raid_); !s.ok()) return s;
  size_t working = 0;
  bool continuing = false;  // a member holds the next part of the session being read
  for (Drive* d : raid_->members) {
    if (d->failed) {
      if (!raid_->layout->Tolerates(raid_->FailedMembers())) {
        return Error(OXL_E_DRIVE_FAILED, "drive " + Num(d->device.number) + " has failed");
      }
      continue;
    }
    ++working;
    if (d->loaded >= 0) continue;
    int slot = -1;
    if (session_ == SessionState::kReadSpanned) {
      // The cartridge that continues the session being read, wherever it is in the magazine.
      for (size_t i = 0; i < d->magazine.size() && slot < 0; ++i) {
        for (const PartSummary& p : d->magazine[i]->Parts()) {
          if (p.session == sessionNo_ && p.volume == volume_ + 1) slot = static_cast<int>(i);
        }
      }
      // A member that missed the next part (it had failed) stays empty: the read goes
      // around it where the level allows.
      if (slot < 0) {
        --working;
        continue;
      }
      continuing = true;
    } else if (d->nextSlot < static_cast<int>(d->magazine.size())) {
      slot = d->nextSlot;
    } else if (access_ == OXL_ACCESS_READ && !d->magazine.empty()) {
      // Every cartridge was used up: a reader positions to its session's cartridge after this
      // (GotoSession), whichever is loaded now.
      slot = static_cast<int>(d->magazine.size()) - 1;
    } else {
      return Error(OXL_E_NO_TAPE, "the magazine of drive " + Num(d->device.number) + " is empty");
    }
    d->loaded = slot;
    d->nextSlot = slot + 1;
  }
  if (session_ == SessionState::kReadSpanned && !continuing) {
    return Error(OXL_E_NO_TAPE, "no cartridge in the magazines of RAID device " +
                                    Num(raid_->config.number) + " continues session " +
                                    Num(sessionNo_));
  }
  if (working == 0) {
    return Error(OXL_E_DRIVE_FAILED,
                 "every drive of RAID device " + Num(raid_->config.number) + " has failed");
  }
  if (Status s = engine_->SaveMagazinesLocked(); !s.ok()) return s;
  tape_ = TapeState::kEnumerated;
  return Status();
}

Status Handle::ConnectToTape(uint32_t mode, OXLTapeBuffer* tape, uint32_t* connectInfo) {
  std::unique_lock lock(mu_);
  if (raid_ == nullptr) return Error(OXL_E_SEQUENCE, "no group is selected");
  if (mode != OXL_CONNECT_WRITE && mode != OXL_CONNECT_READ) {
    return Error(OXL_E_INVALID_ARGUMENT, "connect mode " + Num(mode));
  }
  if (tape_ != TapeState::kEnumerated) {
    return Error(OXL_E_SEQUENCE,
                 tape_ == TapeState::kNone ? "no tape was enumerated" : "a tape set is connected");
  }
  if (mode == OXL_CONNECT_WRITE && access_ == OXL_ACCESS_READ) {
    return Error(OXL_E_WRONG_MODE, "the group was selected for reading");
  }
  std::lock_guard elock(engine_->mu_);
  if (Status s = Engine::BusyLocked(*raid_); !s.ok()) return s;
  std::vector<std::shared_ptr<Cartridge>> tapes;
  for (Drive* d : raid_->members) {
    std::shared_ptr<Cartridge> c = d->failed ? nullptr : d->Loaded();
    // On the next tape set of a session being read, a member that missed that part holds no
    // tape and is read around.
    if (!c && !d->failed && session_ != SessionState::kReadSpanned) {
      return Error(OXL_E_NO_TAPE, "drive " + Num(d->device.number) + " holds no tape");
    }
    tapes.push_back(std::move(c));
  }
  tapes_ = std::move(tapes);
  ++raid_->connected;
  tape_ = TapeState::kConnected;
  mode_ = mode;
  spent_ = false;
  if (tape != nullptr) {
    std::memset(tape, 0, sizeof *tape);
    for (const auto& c : tapes_) {
      if (!c) continue;
      CartridgeLabel l = c->label();
      std::memcpy(tape->bytes, l.tapeName, sizeof l.tapeName);
      break;
    }
  }
  if (connectInfo != nullptr) *connectInfo = static_cast<uint32_t>(tapes_.size());
  return Status();
}

void Handle::DisconnectLocked() {
  if (tape_ == TapeState::kConnected) {
    // The session did not end by its writer: it is marked failed.
    if (session_ == SessionState::kWriting) (void)EndWriteLocked(/*failed=*/true);
    if (session_ == SessionState::kReading || session_ == SessionState::kPositioned ||
        session_ == SessionState::kNewPositioned) {
      session_ = SessionState::kNone;
    }
    std::lock_guard elock(engine_->mu_);
    --raid_->connected;
    // A full tape set, or one whose session goes on elsewhere, leaves the drives.
    if (spent_ || session_ == SessionState::kReadSpanned) {
      for (Drive* d : raid_->members) {
        if (d->loaded >= 0) {
          d->nextSlot = d->loaded + 1;
          d->loaded = -1;
        }
      }
      // A failure to record it only costs the position after a restart.
      (void)engine_->SaveMagazinesLocked();
    }
  }
  UnreserveBlocks(ahead_.exchange(0));
  tapes_.clear();
  if (session_ != SessionState::kReadSpanned) {
    readers_.clear();
    memberParts_.clear();
    parity_.reset();
  }
  tape_ = TapeState::kNone;
  spent_ = false;
}

Status Handle::DisconnectTape() {
  std::unique_lock lock(mu_);
  if (tape_ == TapeState::kNone) {
    return Error(OXL_E_NOT_CONNECTED, "handle " + Num(id_) + " has no tape connected");
  }
  DisconnectLocked();
  return Status();
}

Status Handle::FormatTape(uint16_t device, const OXLFormatParams& params,
                          OXLDeviceResult* results) {
  std::unique_lock lock(mu_);
  RaidDevice* raid = raid_;
  std::vector<std::shared_ptr<Cartridge>> tapes = tapes_;
  std::vector<bool> failed;
  CartridgeLabel label;
  {
    std::lock_guard elock(engine_->mu_);
    if (tape_ != TapeState::kConnected) {
      raid = engine_->FindRaid(device);
      if (raid == nullptr) return engine_->NoRaid(device);
      if (Status s = engine_->BeginLongLocked(raid, "formatting its tapes"); !s.ok()) return s;
      tapes.clear();
      for (Drive* d : raid->members) tapes.push_back(d->Loaded());
    } else if (mode_ != OXL_CONNECT_WRITE) {
      return Error(OXL_E_WRONG_MODE, "the tape set is connected for reading");
    } else if (session_ != SessionState::kNone && session_ != SessionState::kWriteSpanned) {
      return Error(OXL_E_SEQUENCE, "a session is open on the tape set to be formatted");
    } else if (Status s = Engine::BusyLocked(*raid); !s.ok()) {
      return s;
    } else {
      // The tape set is this handle's: nobody else connects to it meanwhile.
      raid->busy = "formatting its tapes";
    }
    char name[sizeof params.tapeName + 1] = {};
    std::memcpy(name, params.tapeName, sizeof params.tapeName);
    const int32_t sequence = session_ == SessionState::kWriteSpanned ? volume_ + 1 : 1;
    label = engine_->NewLabel(name, sequence);
    for (Drive* d : raid->members) failed.push_back(d->failed);
  }
  uint32_t expiration;
  std::memcpy(&expiration,
              reinterpret_cast<const uint8_t*>(&params) + offsetof(OXLFormatParams, expirationDate),
              sizeof expiration);
  label.expirationDate = static_cast<int32_t>(expiration);
  label.sessionNo = params.sessionNo;
  label.formatMode = params.formatMode;
  // Each member's format ends with a sync, which takes its time on a large cartridge: the
  // library answers meanwhile.
  raid->progress.total.store(raid->members.size(), std::memory_order_relaxed);
  uint64_t failedMask = 0;
  for (size_t m = 0; m < failed.size(); ++m) failedMask |= failed[m] ? uint64_t{1} << m : 0;
  Status first;
  for (size_t m = 0; m < raid->members.size(); ++m) {
    const Drive* d = raid->members[m];
    Status s =
        failed[m]   ? Error(OXL_E_DRIVE_FAILED, "drive " + Num(d->device.number) + " has failed")
        : !tapes[m] ? Error(OXL_E_NO_TAPE, "drive " + Num(d->device.number) + " holds no tape")
                    : tapes[m]->Format(label);
    raid->progress.done.fetch_add(1, std::memory_order_relaxed);
    FillResult(results, m, d->device.number, s.code());
    if (first.ok() && !s.ok() &&
        !(s.code() == OXL_E_DRIVE_FAILED && raid->layout->Tolerates(failedMask))) {
      first = s;
    }
  }
  engine_->EndLong(raid);
  return first;
}

void Handle::Close() {
  std::unique_lock lock(mu_);
  if (tape_ != TapeState::kNone) DisconnectLocked();
  session_ = SessionState::kNone;
  writers_.clear();
  if (raid_ != nullptr) {
    std::lock_guard elock(engine_->mu_);
    LeaveGroupLocked();
  }
  BlockPool& pool = engine_->pool();
  const uint32_t first = pool.FirstOf(slice_);
  for (uint32_t i = first; i < first + pool.perSlice() && held_ > 0; ++i) {
    if (pool.Release(i, id_)) --held_;
  }
  pool.EndLease(slice_);
}

}  // namespace tapeengine
