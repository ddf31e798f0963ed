// The fault simulation's run and its faults: the library of one seed, the engine opened,
// stopped and crashed on its fault storage, drives that fail and are repaired, faults armed on
// the disk under a drive, damage to stopped cartridges, rebuilds that fail half way, and the
// operations drawn one after another. Writes are in fault_simulation_write.cc, reads in
// fault_simulation_read.cc.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/posix_file.h"
#include "tapeengine/core/fault_simulation_model.h"

namespace tapeengine::testing {
namespace {

// Runs a random but seeded series of operations against a real engine in a temporary home and
// keeps a model of what each session should still hold. Run opens the engine and calls Step until
// the operations are used up, too many violations are found or the engine no longer opens. Step
// draws one operation, and faults that fired are collected from the storage's call log, where a
// crash found means stopping and reopening the engine. Damage and rebuilds update the model's lost
// members. A watchdog thread aborts the process when progress stops.
std::string Num(uint64_t n) { return std::to_string(n); }

// Only the two errors that the simulation injects get a name; any other is shown as its number.
std::string ErrnoName(int err) { return err == ENOSPC ? "ENOSPC" : err == EIO ? "EIO" : Num(err); }

// The type comes from a header read back from a cartridge, so a value outside the known ones still
// needs a printable answer.
const char* RecordName(uint8_t type) {
  switch (type) {
    case kSessionStart:
      return "session start";
    case kDataBlock:
      return "data block";
    case kSessionEnd:
      return "session end";
    case kContinuation:
      return "continuation";
    case kParity:
      return "parity";
  }
  return "unknown";
}

}  // namespace

// The generator depends on the seed alone, so one seed gives one library. Adding, dropping or
// reordering a draw in here changes the library of every seed.
Simulation::Simulation(const SimulationOptions& options)
    : options_(options), rng_(Mix(uint64_t{options.seed} + 0x5EED)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tapeengine-sim-XXXXXX").string();
  // mkdtemp writes the final name into the template. When it fails home_ stays empty, and Run
  // reports that instead of opening an engine.
  if (::mkdtemp(tmpl.data()) != nullptr) home_ = tmpl;
  // Every level in one library, each over drives of its own; the shapes and the room on a
  // cartridge vary with the seed, so that tape sets fill up in the middle of sessions.
  uint16_t drive = 1;
  // Drive numbers run on from one device to the next, so no drive is shared. With 2, 2, 3 and 4
  // members the devices take drives 1-2, 3-4, 5-7 and 8-11.
  auto add = [&](uint8_t level, size_t members, size_t tolerates) {
    SimRaid r;
    r.number = static_cast<uint16_t>(raids_.size());
    r.level = level;
    for (size_t m = 0; m < members; ++m) r.drives.push_back(drive++);
    // Levels 5 and 6 draw a unit of 64, 128 or 256 KiB; the others stay at 64.
    r.stripeKiB = level >= 5 ? static_cast<uint16_t>(64 << Pick(3)) : 64;
    r.tolerates = tolerates;
    r.name = "RAID " + Num(level) + " device " + Num(r.number);
    raids_.push_back(std::move(r));
  };
  // Drawn once because two arguments depend on it: a mirror of 3 tolerates the loss of 2.
  const size_t mirrors = 2 + Pick(2);
  add(0, 1 + Pick(3), 0);
  add(1, mirrors, mirrors - 1);
  add(5, 3 + Pick(2), 1);
  add(6, 4 + Pick(2), 2);
  blocksPerCartridge_ = 14 + Pick(30);
  cartridgesPerMagazine_ = 10;
}

Simulation::~Simulation() {
  // The engine holds a plain pointer to the storage, so it must be gone before the storage is. The
  // home is removed last, when nothing has its files open.
  engine_.reset();
  storage_.reset();
  std::error_code ec;
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

// Besides recording the event, a log line counts as a sign of life for the watchdog.
void Simulation::Log(const std::string& event) {
  std::string line = "seed " + Num(options_.seed) + " op " + Num(op_) + ": ";
  if (!where_.empty()) line += where_ + ": ";
  line += event;
  if (options_.verbose) std::printf("%s\n", line.c_str());
  report_.log.push_back(std::move(line));
  Progress();
}

// The line is built apart from the log's, so the list of violations carries the plain text while
// the log marks it with a leading word.
void Simulation::Violation(const std::string& what) {
  std::string line = "seed " + Num(options_.seed) + " op " + Num(op_) + ": ";
  if (!where_.empty()) line += where_ + ": ";
  line += what;
  Log("VIOLATION " + what);
  report_.violations.push_back(std::move(line));
}

void Simulation::Progress() {
  std::lock_guard lock(watchMu_);
  ++progress_;
}

// Bit m of the mask stands for the member at position m, not for a drive number: over drives 5, 6
// and 7 the mask 5 gives "drive 5, 7".
std::string Simulation::Members(size_t raid, uint64_t mask) const {
  std::string out;
  for (size_t m = 0; m < raids_[raid].drives.size(); ++m) {
    if (!(mask >> m & 1)) continue;
    out += (out.empty() ? "drive " : ", ") + Num(raids_[raid].drives[m]);
  }
  return out.empty() ? "none" : out;
}

// Builds a mask in the same member order: with drive 6 failed among 5, 6 and 7 the result is 2.
uint64_t Simulation::FailedMembers(size_t raid) const {
  uint64_t mask = 0;
  for (size_t m = 0; m < raids_[raid].drives.size(); ++m) {
    if (failed_.count(raids_[raid].drives[m]) > 0) mask |= uint64_t{1} << m;
  }
  return mask;
}

// Reads the slot out of the file name: "drive5-3.cart" gives 3. The answer is -1 when no engine is
// open, no cartridge is loaded or the name does not yield both numbers.
int Simulation::LoadedSlot(uint16_t drive) {
  std::string path;
  if (!engine_ || !engine_->LoadedCartridge(drive, &path, nullptr)) return -1;
  unsigned d = 0, slot = 0;
  const std::string name = path.substr(path.rfind('/') + 1);
  return std::sscanf(name.c_str(), "drive%u-%u.cart", &d, &slot) == 2 ? static_cast<int>(slot) : -1;
}

// A failed drive counts as having no slot, without the engine being asked.
std::vector<int> Simulation::LoadedSlots(size_t raid) {
  std::vector<int> slots;
  for (uint16_t d : raids_[raid].drives) slots.push_back(failed_.count(d) ? -1 : LoadedSlot(d));
  return slots;
}

// Each opening starts with new storage, so faults armed on the previous one are gone and
// readFaulted_ is emptied to match. Failed drives and compression outlive the restart only because
// the model passes them in again.
bool Simulation::OpenEngine() {
  storage_ = std::make_unique<FaultStorage>(PosixStorage());
  readFaulted_.clear();
  EngineConfig c;
  c.home = home_;
  for (const SimRaid& r : raids_) {
    for (uint16_t d : r.drives) {
      c.devices.push_back({d, 0, 0, static_cast<uint8_t>(d), 0, OXL_CLASS_TAPE, "SIM TAPE"});
    }
    c.raids.push_back({r.number, r.level, r.stripeKiB, r.drives});
    c.keptCompression[r.number] = r.compression;
  }
  // Room for the drawn number of full data blocks with their headers, plus the size of eight more
  // headers. Since this is small, sessions run over the end of a cartridge.
  c.settings.cartridgeCapacity =
      blocksPerCartridge_ * (sizeof(RecordHeader) + OXL_BLOCK_SIZE) + 8 * sizeof(RecordHeader);
  c.settings.cartridgesPerMagazine = cartridgesPerMagazine_;
  c.settings.sliceBuffers = 512;
  c.settings.buffersPerHandle = 200;
  c.settings.failedDrives.assign(failed_.begin(), failed_.end());
  c.storage = storage_.get();
  Status s = Engine::Open(std::move(c), &engine_);
  if (!s.ok()) {
    Violation("the engine does not open: " + s.ToString());
    // A null engine is how callers learn of the failure, and it also ends the loop in Run.
    engine_.reset();
    return false;
  }
  return true;
}

void Simulation::StopEngine(bool crash, const std::string& why) {
  Log(crash ? "the engine crashes (" + why + "); what was not synced is lost"
            : "the engine stops (" + why + ")");
  // The storage has to crash before the engine is destroyed; otherwise whatever the engine writes
  // while closing would still reach the files as in a clean stop.
  if (crash) storage_->Crash();
  engine_.reset();
  // The call log belongs to the storage, so it is read once the engine has made its last call and
  // before the storage is dropped.
  CollectFiredFaults();
  // Unsynced data is cut away only after the engine has gone and no longer uses the files.
  if (crash) {
    if (Status s = storage_->DropUnsyncedData(".cart"); !s.ok()) {
      Log("dropping what was not synced fails: " + s.ToString());
    }
  }
  storage_.reset();
  ++report_.reopens;
}

// Finds out what fired by searching the text of the logged calls, so it depends on their wording.
// A write that is both torn and failed counts as one fault. The result says whether a call met a
// crashed storage, and the caller then has to stop and reopen the engine.
bool Simulation::CollectFiredFaults() {
  if (!storage_) return false;
  bool crashed = false;
  for (const std::string& call : storage_->Calls()) {
    const bool failed = call.find(" -> errno ") != std::string::npos;
    const bool torn = call.find(" torn after ") != std::string::npos;
    if (call.find(" -> crashed") != std::string::npos) crashed = true;
    if (!failed && !torn) continue;
    ++report_.faultsFired;
    Log("fault fires: " + call);
    // One armed fault of that drive fired (another may be armed on it still).
    for (auto it = readFaulted_.begin(); it != readFaulted_.end(); ++it) {
      // A match at position 0 is a prefix test, and the dash keeps drive 1 from matching the calls
      // of drive 12. The loop ends after the erase, which has invalidated the iterator.
      if (call.rfind("read drive" + Num(*it) + "-", 0) == 0) {
        readFaulted_.erase(it);
        break;
      }
    }
  }
  // Emptying the log keeps a later call from counting the same faults again.
  storage_->ClearCalls();
  return crashed;
}

// Holds only while no handle is open, since an open one may rightly hold buffers; Step checks that
// first. A leaked buffer would show up after each later operation, hence the flag.
void Simulation::CheckPoolIsFree(const std::string& when) {
  if (!engine_) return;
  const uint32_t free = engine_->pool().FreeCount(), all = engine_->pool().count();
  if (free != all && !leakReported_) {
    leakReported_ = true;
    Violation("invariant 4: " + Num(all - free) + " of " + Num(all) +
              " block buffers are not free " + when + ", with no handle open (failed drives: " +
              Num(failed_.size()) + "; told once a run)");
  }
}

// Exercises both of the engine's ways to change a drive's state. One returns no status; the other
// does, and any failure of it is a violation. The model's set is updated in either case.
void Simulation::FailDrive(uint16_t drive, bool failed) {
  if (Chance(0.5)) {
    engine_->SetDriveFailed(drive, failed);
  } else if (Status s = engine_->SetDriveState(drive, failed); !s.ok()) {
    Violation("SetDriveState(" + Num(drive) + ") answers " + s.ToString());
  }
  if (failed) {
    failed_.insert(drive);
  } else {
    failed_.erase(drive);
  }
  Log("drive " + Num(drive) + (failed ? " fails" : " is repaired"));
}

// Out of ten draws five fail a write, two tear one with an error, two fail the next sync and one
// kills the engine inside a write. All parameters are drawn before the choice, so each case uses
// up the same number of draws.
void Simulation::ArmWriteFault(uint16_t drive, const std::string& why) {
  // The slash and the dash make the pattern exact: "/drive1-" does not match a file of drive 11.
  const std::string path = "/drive" + Num(drive) + "-";
  const int err = Chance(0.5) ? ENOSPC : EIO;
  const int nth = 1 + static_cast<int>(Pick(3));
  // The cut falls anywhere below the size of two full data records, so it can hit a header, a
  // block or the record after it.
  const size_t keep = Pick(2 * (sizeof(RecordHeader) + OXL_BLOCK_SIZE));
  const std::string which = "the write number " + Num(nth) + " from now to drive " + Num(drive);
  switch (Pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      storage_->FailCall(StorageCall::kWrite, nth, err, path);
      Log(why + ": " + which + " fails with " + ErrnoName(err));
      break;
    case 5:
    case 6:
      storage_->TearWrite(nth, keep, err, path);
      Log(why + ": " + which + " is torn after " + Num(keep) + " bytes with " + ErrnoName(err));
      break;
    case 7:
    case 8:
      storage_->FailCall(StorageCall::kSync, 1, EIO, path);
      Log(why + ": the next sync of drive " + Num(drive) + " fails with EIO");
      break;
    default:
      storage_->TearWrite(nth, keep, 0, path);
      Log(why + ": the engine dies in " + which + ", after " + Num(keep) + " bytes of it");
      break;
  }
}

// The drive stays noted until the fault fires or the engine is reopened, as the fortieth read from
// now may come much later or not at all.
void Simulation::ArmReadFault() {
  const SimRaid& r = raids_[Pick(raids_.size())];
  const uint16_t drive = r.drives[Pick(r.drives.size())];
  const int nth = 1 + static_cast<int>(Pick(40));
  storage_->FailCall(StorageCall::kRead, nth, EIO, "/drive" + Num(drive) + "-");
  readFaulted_.insert(drive);
  Log("read number " + Num(nth) + " from now of drive " + Num(drive) + " fails with EIO");
}

// Each step runs only if the one before it succeeded, and the first failing code is left in
// `code`. On success the caller has to close the handle through `id`; on failure that is already
// done and null is returned.
std::shared_ptr<Handle> Simulation::Writer(size_t raid, uint32_t* id, int32_t* code) {
  *code = engine_->CreateHandle(OXL_OPEN_SESSION, "SIM WRITER", id).code();
  if (*code != OXL_OK) return nullptr;
  std::shared_ptr<Handle> h = engine_->FindHandle(*id);
  *code = h->SelectGroup("RGROUP" + Num(raids_[raid].number), OXL_ACCESS_BACKUP).code();
  if (*code == OXL_OK) *code = h->EnumTape().code();
  if (*code == OXL_OK) *code = h->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code();
  if (*code != OXL_OK) {
    // The local reference is dropped first, so that closing the handle is not held up by this
    // function still sharing the object.
    h.reset();
    (void)engine_->CloseHandle(*id);
    return nullptr;
  }
  return h;
}

// The engine is stopped cleanly before the files are changed, because the bytes are altered behind
// its back and not through its storage.
void Simulation::DamageCartridges() {
  StopEngine(false, "to damage cartridges");
  const uint64_t count = 1 + Pick(3);
  for (uint64_t i = 0; i < count; ++i) {
    const size_t ri = Pick(raids_.size());
    const size_t m = Pick(raids_[ri].drives.size());
    const uint16_t drive = raids_[ri].drives[m];
    std::vector<std::pair<std::string, int>> files;
    for (uint32_t slot = 0; slot < cartridgesPerMagazine_; ++slot) {
      const std::string path = home_ + "/cartridges/drive" + Num(drive) + "-" + Num(slot) + ".cart";
      std::error_code ec;
      // On an error file_size returns the largest possible value, which would pass the size test,
      // so the error has to be checked as well. A cartridge holding just its label has no record
      // to damage.
      if (std::filesystem::file_size(path, ec) > kLabelSize && !ec) {
        files.emplace_back(path, static_cast<int>(slot));
      }
    }
    if (files.empty()) continue;
    const auto& [path, slot] = files[Pick(files.size())];
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    if (fd.get() < 0) continue;
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<std::pair<uint64_t, RecordHeader>> records;
    RecordHeader h;
    // Walks from header to header by the stored length and stops at the first short read, invalid
    // header or record reaching past the end of the file, so only complete records are candidates.
    for (uint64_t off = kLabelSize;
         ::pread(fd.get(), &h, sizeof h, static_cast<off_t>(off)) == sizeof h && IsValidHeader(h) &&
         off + sizeof h + h.storedLength <= size;
         off += sizeof h + h.storedLength) {
      records.emplace_back(off, h);
    }
    if (records.empty()) continue;
    const auto& [at, record] = records[Pick(records.size())];
    const uint64_t byte = at + Pick(sizeof record + record.storedLength);
    uint8_t b = 0;
    if (::pread(fd.get(), &b, 1, static_cast<off_t>(byte)) != 1) continue;
    // The mask is between 1 and 255 and never 0, so the byte is sure to change.
    b ^= static_cast<uint8_t>(1 + Pick(255));
    if (::pwrite(fd.get(), &b, 1, static_cast<off_t>(byte)) != 1) continue;
    // One changed byte makes the model count this member as lost for the whole session, which is
    // the cautious reading.
    for (ModelSession& s : sessions_) {
      if (s.raid == ri && s.number == record.session) s.lost |= uint64_t{1} << m;
    }
    where_ = raids_[ri].name;
    Log("drive " + Num(drive) + " slot " + Num(slot) + ": a byte of the " +
        RecordName(record.type) + " record of session " + Num(record.session) + " (at " + Num(at) +
        ", byte " + Num(byte - at) + ") is changed");
  }
  where_.clear();
  if (OpenEngine()) ReadPass("after damage");
}

// Brings the model in line with a rebuild that succeeded: `member` was written on the cartridge in
// `memberSlot` from what `from` had loaded in `fromSlot`. Sessions that were on the source
// cartridge may regain the member; those found only on the overwritten cartridge lose it.
void Simulation::ApplyRebuild(size_t raid, size_t member, size_t from, int memberSlot,
                              int fromSlot) {
  const SimRaid& r = raids_[raid];
  const uint64_t bit = uint64_t{1} << member;
  // Counts the lost members: in a RAID 6 device two set bits are still covered, three are not.
  auto covered = [&](uint64_t lost) {
    return static_cast<size_t>(std::popcount(lost)) <= r.tolerates;
  };
  for (ModelSession& s : sessions_) {
    if (s.raid != raid || s.superseded) continue;
    bool onMember = false, onFrom = false;
    for (const auto& part : s.parts) {
      onMember = onMember || part[member] == memberSlot;
      // A slot of -1 means no cartridge, and parts also use -1 for a missing member, so without
      // the guard two absences would look like a match.
      onFrom = onFrom || (fromSlot >= 0 && part[from] == fromSlot);
    }
    const uint64_t was = s.lost;
    // The part of the session on the cartridge the rebuild copied from (a spanned session has
    // one on each tape set).
    size_t fromPart = s.parts.size();
    for (size_t i = 0; i < s.parts.size(); ++i) {
      if (fromSlot >= 0 && s.parts[i][from] == fromSlot) fromPart = i;
    }
    // Applies only if the member's part was on the rebuilt cartridge or nowhere. A part on another
    // cartridge was not touched by this rebuild.
    if (fromPart < s.parts.size() &&
        (s.parts[fromPart][member] == memberSlot || s.parts[fromPart][member] == -1)) {
      // The rebuilt member holds that part as the others give it: a mirror the copy's,
      // damage and all; a parity member what its rows give. Of a spanned session the model
      // does not know which part a member lacked: what it knew stays.
      const bool good = r.level == 1 ? !(s.lost >> from & 1) : covered(s.lost & ~bit);
      s.parts[fromPart][member] = memberSlot;
      if (s.parts.size() == 1) {
        // With one part the result is exact. In RAID 5, lost members 0 and 1 with member 1 rebuilt
        // leave only member 0 missing, which is covered, so bit 1 is cleared.
        s.lost = good ? s.lost & ~bit : s.lost | bit;
      } else if (!good) {
        s.lost |= bit;
      }
    } else if (onMember) {
      // Its part on the rebuilt cartridge was written over with what the others hold (a
      // spanned session's part is taken for lost whatever the rebuild made of it).
      s.lost |= bit;
    }
    // Compares the state before and after: an acknowledged session that was readable, lay on the
    // overwritten cartridge and not on the source, and now has more losses than the level
    // tolerates was destroyed by the rebuild.
    if (s.end == SessionEnd::kAcknowledged && onMember && !onFrom && covered(was) &&
        !covered(s.lost)) {
      Violation("invariant 2: RebuildMedia answers 0 and has written over drive " +
                Num(r.drives[member]) + " slot " + std::to_string(memberSlot) + ", which held " +
                "acknowledged session " + Num(s.number) + " (serial " + Num(s.serial) + "), with " +
                "drive " + Num(r.drives[from]) + " slot " + std::to_string(fromSlot) +
                ", which holds none of it: the session no longer reads whole");
      s.quarantined = true;
    }
  }
}

void Simulation::RebuildDevice(size_t ri) {
  const SimRaid& r = raids_[ri];
  where_ = r.name;
  // An operator repairs the drives before the rebuild.
  for (uint16_t d : r.drives) {
    if (failed_.count(d) > 0) FailDrive(d, false);
  }
  // One pass rebuilds one member, so the engine is asked again each time until it finds nothing to
  // do. The limit of one pass more than there are drives keeps the loop finite.
  for (size_t attempt = 0; attempt <= r.drives.size(); ++attempt) {
    uint16_t build = 0, rebuild = 0;
    const Status chosen = engine_->Rebuild(r.number, &build, &rebuild);
    if (chosen.code() == OXL_E_NOTHING_TO_REBUILD) {
      Log("Rebuild: every member is in step");
      return;
    }
    if (!chosen.ok()) {
      Log("Rebuild answers " + Num(static_cast<uint32_t>(chosen.code())));
      return;
    }
    // Turns a drive number into its position among the members, which is what the model's masks
    // and parts are indexed by.
    const auto index = [&](uint16_t d) {
      return static_cast<size_t>(std::find(r.drives.begin(), r.drives.end(), d) - r.drives.begin());
    };
    // Both slots are read before the rebuild, because the model must be told which cartridges it
    // worked on and not what is loaded afterwards.
    const int memberSlot = LoadedSlot(rebuild), fromSlot = LoadedSlot(build);
    // Only the first attempt gets a fault of its own, so the later ones have a chance to finish
    // what it left half done.
    const bool fault = attempt == 0 && Chance(0.7);
    std::string what = "rebuild of drive " + Num(rebuild) + " slot " + std::to_string(memberSlot) +
                       " from drive " + Num(build) + " slot " + std::to_string(fromSlot);
    if (fault) {
      const bool sync = Chance(0.3);
      const int nth = 1 + static_cast<int>(Pick(sync ? 2 : 6));
      const int err = Chance(0.5) ? ENOSPC : EIO;
      storage_->FailCall(sync ? StorageCall::kSync : StorageCall::kWrite, nth, err,
                         "/drive" + Num(rebuild) + "-");
      what += ", with its " + std::string(sync ? "sync" : "write") + " number " + Num(nth) +
              " failing with " + ErrnoName(err);
    }
    Log(what);
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    const Status done = engine_->RebuildMedia(r.number, build, rebuild, results);
    const bool crashed = CollectFiredFaults();
    Log("RebuildMedia answers " + Num(static_cast<uint32_t>(done.code())));
    // A fault armed before (the engine dies in a chosen write) may meet the rebuild's writes.
    if (crashed) {
      // A crash is handled before the result code is looked at, and the model takes over nothing
      // from a rebuild that was cut off this way.
      StopEngine(true, "a torn write killed it in the rebuild");
      if (OpenEngine()) ReadPass("after a crash");
      return;
    }
    if (done.ok()) {
      ApplyRebuild(ri, index(rebuild), index(build), memberSlot, fromSlot);
    } else if (!fault) {
      // Without a fault armed for this rebuild, trying again is not expected to help, so the
      // device is left as it is.
      return;
    } else if (Chance(0.5)) {
      ReadPass("after a rebuild that failed");
      // Set again because the read pass may have changed the location shown in front of log lines.
      where_ = r.name;
    }
  }
}

void Simulation::Step() {
  ++op_;
  where_.clear();
  Progress();
  // Each operation draws from a stream of its own: where a fault meets a write depends on when
  // a cartridge's writer thread takes its batch, and such a difference stays in its operation.
  rng_.seed(Mix(uint64_t{options_.seed} << 32 | op_));
  // In a hundred operations: 44 write sessions, 10 drives failing or repaired, 6 faults armed
  // on a disk, 6 cartridges damaged, 5 crashes, 4 restarts, 11 rebuilds, 4 restores with a
  // read fault, 5 plain restores and 5 compression switches; a read pass every 5th besides.
  const uint64_t r = Pick(100);
  if (r < 44) {
    // Devices marked exhausted are left out of the draw; when none remains, the operation becomes
    // a read pass.
    std::vector<size_t> open;
    for (size_t i = 0; i < raids_.size(); ++i) {
      if (!raids_[i].exhausted) open.push_back(i);
    }
    if (open.empty()) {
      ReadPass("no tapes left to write");
    } else {
      WriteSession(open[Pick(open.size())]);
    }
  } else if (r < 54) {
    if (!failed_.empty() && Chance(0.5)) {
      auto it = failed_.begin();
      std::advance(it, static_cast<long>(Pick(failed_.size())));
      FailDrive(*it, false);
    } else {
      const SimRaid& raid = raids_[Pick(raids_.size())];
      FailDrive(raid.drives[Pick(raid.drives.size())], true);
    }
  } else if (r < 60) {
    const SimRaid& raid = raids_[Pick(raids_.size())];
    ArmWriteFault(raid.drives[Pick(raid.drives.size())], "between sessions");
  } else if (r < 66) {
    DamageCartridges();
  } else if (r < 71) {
    StopEngine(true, "between sessions");
    if (OpenEngine()) ReadPass("after a crash");
  } else if (r < 75) {
    StopEngine(false, "between sessions");
    if (OpenEngine()) ReadPass("after a restart");
  } else if (r < 86) {
    std::vector<size_t> redundant;
    for (size_t i = 0; i < raids_.size(); ++i) {
      if (raids_[i].level != 0) redundant.push_back(i);
    }
    // The list is never empty, since the constructor always adds devices of levels 1, 5 and 6.
    RebuildDevice(redundant[Pick(redundant.size())]);
  } else if (r < 90) {
    ArmReadFault();
    ReadPass("with a read fault armed");
  } else if (r < 95) {
    ReadPass("a restore");
  } else {
    // A reference and not a copy: the changed setting has to stay in the model, from which
    // OpenEngine hands it to the next engine.
    SimRaid& raid = raids_[Pick(raids_.size())];
    raid.compression = !raid.compression;
    where_ = raid.name;
    const Status s = engine_->SetCompression(raid.number, raid.compression, nullptr);
    Log(std::string("compression ") + (raid.compression ? "on" : "off") + ": answers " +
        Num(static_cast<uint32_t>(s.code())));
  }
  where_.clear();
  // A fatal write fault armed earlier can strike during any operation, so the call log is checked
  // after each one.
  if (engine_ && CollectFiredFaults()) {
    StopEngine(true, "a torn write killed it");
    if (OpenEngine()) ReadPass("after a crash");
  }
  if (engine_ && engine_->OpenHandles().empty()) CheckPoolIsFree("after the operation");
  if (engine_ && op_ % 5 == 0) ReadPass("after a batch");
}

// The watchdog starts before the engine is opened and ends after it is closed, so a hang in either
// is caught too.
SimulationReport Simulation::Run() {
  watchdog_ = std::thread([this] {
    std::unique_lock lock(watchMu_);
    uint64_t seen = progress_;
    while (!finished_) {
      // Progress does not wake this wait, so a step is noticed when the wait ends. With a limit of
      // 60 s and the last step 1 s in, the first wait ends at 60 s and sees it, and the second
      // aborts at 120 s.
      if (watchCv_.wait_for(lock, options_.hang, [&] { return finished_ || progress_ != seen; })) {
        seen = progress_;
        continue;
      }
      std::fprintf(stderr,
                   "fault simulation: seed %u op %u: no step for %lld s: the engine hangs\n",
                   options_.seed, op_, static_cast<long long>(options_.hang.count()));
      for (const std::string& line : report_.log) std::fprintf(stderr, "  %s\n", line.c_str());
      std::fflush(stderr);
      // A hung engine cannot be stopped from this thread, so the log is printed and flushed first
      // and the process then ended.
      std::abort();
    }
  });
  if (home_.empty()) {
    report_.violations.push_back("no temporary home for the engine");
  } else if (OpenEngine()) {
    std::string shape;
    for (size_t i = 0; i < raids_.size(); ++i) {
      shape += raids_[i].name + " over " + Members(i, ~uint64_t{0}) + " (" +
               Num(raids_[i].stripeKiB) + " KiB units); ";
    }
    Log("library: " + shape + Num(blocksPerCartridge_) + " blocks a cartridge");
    while (op_ < options_.ops && report_.violations.size() < kMostViolations && engine_) {
      Step();
    }
    if (report_.violations.size() < kMostViolations && engine_) {
      // Gives the closing read pass a number of its own in the log. It is not a drawn operation,
      // so opsRun is capped: with 100 operations op_ ends at 101 and 100 is reported.
      ++op_;
      ReadPass("at the end");
    }
  }
  report_.opsRun = std::min(op_, options_.ops);
  for (const ModelSession& s : sessions_) {
    ++report_.sessions;
    report_.acknowledged += s.end == SessionEnd::kAcknowledged;
  }
  engine_.reset();
  storage_.reset();
  {
    std::lock_guard lock(watchMu_);
    // Set under the lock so that the watchdog cannot test the flag, miss the change and then sleep
    // through the notification.
    finished_ = true;
  }
  watchCv_.notify_all();
  watchdog_.join();
  // The report is moved out of the object, which leaves it unfit for a second run.
  return std::move(report_);
}

// The simulation is a temporary: its home is deleted at the end of this statement, and only the
// report remains.
SimulationReport RunFaultSimulation(const SimulationOptions& options) {
  return Simulation(options).Run();
}

}  // namespace tapeengine::testing
