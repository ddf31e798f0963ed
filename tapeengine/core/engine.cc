// Engine set-up, handles, and the RAID device operations that need no handle state.
#include "tapeengine/core/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/engine_home.h"
#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

// Starts the engine from its configuration and answers the operations that name a device or RAID
// number instead of a session. Build turns the configured drives into magazines of cartridges,
// lays RAID devices and single-drive groups over them, and last restores which cartridge each
// drive had loaded. handlesMu_ guards the handle table, mu_ the tape state and faultMu_ the
// injected faults. Long work such as Erase and RebuildMedia claims its device under mu_ with
// BeginLongLocked, runs with mu_ released and finishes in EndLong. Methods ending in Locked expect
// the caller to hold the mutex already.
constexpr uint32_t kMaxOpenHandles = 256;
// Slices of block buffers: one for every handle that may be open, and some whose blocks are
// still on their way to a cartridge after their handle closed.
constexpr uint32_t kPoolSlices = kMaxOpenHandles + 64;

// Makes a directory of the home (0700) unless it is there, and refuses one that another user
// could plant files or links in; `link` allows a link of the owner's at its name (the home).
Status MakeDir(const std::string& path, std::string_view what, bool link) {
  // A directory that already exists is no error here, but it still goes through the checks below,
  // so an old directory is held to the same rules as a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return PosixError("create directory " + path, errno);
  }
  struct stat st {};
  // lstat describes a link itself, so a link at the name then fails the S_ISDIR test; stat follows
  // it and judges the directory behind it.
  if ((link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return PosixError("check directory " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(OXL_E_ACCESS_DENIED, "refused: " + std::string(what) + " " + path +
                                          " is not a directory (a link is never followed)");
  }
  if (platform::Status ps = platform::CheckPrivateStat(st, path, what); !ps.ok()) {
    return Error(OXL_E_ACCESS_DENIED, ps.message());
  }
  return Status();
}

}  // namespace

namespace {

// The number behind `prefix` in `name` ("RGROUP12" -> 12), or -1.
int NumberBehind(std::string_view prefix, std::string_view name) {
  // A name that is only the prefix is refused as well, so there is at least one character to
  // parse.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
  unsigned value = 0;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  auto [p, ec] = std::from_chars(first, last, value);
  // The whole rest must be digits and fit 16 bits: "RGROUP12x" stops before the end and
  // "RGROUP70000" is above 0xFFFF, so both give -1. Callers may therefore cast any result that is
  // not negative to uint16_t.
  if (ec != std::errc() || p != last || value > 0xFFFF) return -1;
  return static_cast<int>(value);
}

}  // namespace

int RaidOfGroup(std::string_view name) { return NumberBehind("RGROUP", name); }
int DriveOfPlainGroup(std::string_view name) { return NumberBehind("TAPE", name); }

// Records one member's outcome. A null array or a slot past OXL_DEVICE_RESULTS is ignored, so
// callers can report in a loop without checking either.
void FillResult(OXLDeviceResult* results, size_t slot, uint16_t device, int32_t ret) {
  if (results == nullptr || slot >= OXL_DEVICE_RESULTS) return;
  results[slot].Ret = ret;
  results[slot].LDN = device;
  results[slot].present = 1;
}

// Builds into a local engine and hands it over only when everything succeeded; on an error *out is
// left as it was and the half-built engine is destroyed.
Status Engine::Open(EngineConfig config, std::unique_ptr<Engine>* out) {
  std::unique_ptr<Engine> e(new Engine(std::move(config)));
  // A rate of 0 means no pacing. Otherwise the wrapper takes the place of the configured storage
  // before Build runs, so that every cartridge opened there already goes through it.
  if (const uint64_t rate = e->config_.settings.driveBytesPerSecond; rate != 0) {
    e->paced_ = std::make_unique<PacedStorage>(*e->config_.storage, rate);
    e->config_.storage = e->paced_.get();
  }
  if (Status s = e->Build(); !s.ok()) return s;
  // The cartridges were loaded as fast as the disk reads them; from now on the drives stream
  // at their rate.
  if (e->paced_) e->paced_->Start();
  *out = std::move(e);
  return Status();
}

// Takes the open handles out of the table under the lock and closes them after releasing it, while
// the engine's members still exist for Close to use.
Engine::~Engine() {
  std::vector<std::shared_ptr<Handle>> open;
  {
    std::unique_lock lock(handlesMu_);
    for (auto& h : handles_) {
      if (h) open.push_back(std::move(h));
    }
  }
  for (auto& h : open) h->Close();
}

// Creates the helpers on first use; call_once makes concurrent first callers share one set.
Helpers& Engine::helpers() {
  std::call_once(helpersOnce_, [this] {
    const unsigned cpus = std::thread::hardware_concurrency();
    // One processor is left for the caller and at most three helpers are made: 8 processors give
    // 3, 2 give 1, and 1 or an unknown count (0) gives none.
    helpers_ = std::make_unique<Helpers>(cpus > 1 ? std::min(cpus - 1, 3u) : 0u);
  });
  return *helpers_;
}

CartridgeLabel Engine::NewLabel(const char* name, int32_t sequence) {
  CartridgeLabel l{};
  // The label starts zeroed and at most size - 1 bytes are copied, so a name that is too long is
  // cut and still ends in a null byte.
  std::strncpy(l.tapeName, name, sizeof l.tapeName - 1);
  // The mask clears the sign bit, so the id is never negative.
  l.randomId = static_cast<int32_t>(random_() & 0x7FFFFFFF);
  l.sequence = sequence;
  l.formatCode = 1;
  l.mediaType = 1;
  l.densityCode = 0x58;
  l.blockSize = OXL_BLOCK_SIZE;
  l.capacity = capacity();  // the setting now; the cartridge keeps it
  return l;
}

// Joins two random draws into the upper and lower half and draws again on 0, because RebuildMedia
// reads a session id of 0 as "not known" and lets it match any id. Takes mu_, so it must not be
// called with that mutex held.
uint64_t Engine::NewSessionId() {
  std::lock_guard lock(mu_);
  uint64_t id = 0;
  while (id == 0) id = uint64_t{random_()} << 32 | random_();
  return id;
}

// The order matters: NewLabel needs the capacity and the random seed, BuildRaid looks up the
// drives, the parity rows draw on the pool, and LoadMagazines checks the saved positions against
// filled magazines.
Status Engine::Build() {
  const EngineSettings& s = config_.settings;
  capacity_ = s.cartridgeCapacity;
  random_.seed(std::random_device{}());
  // With sliceBuffers 8 and buffersPerHandle 16, for example, a handle could be promised more
  // buffers than its slice has, so the engine refuses to start.
  if (s.sliceBuffers < s.buffersPerHandle) {
    return Error(OXL_E_INVALID_ARGUMENT, "a handle's slice of " + std::to_string(s.sliceBuffers) +
                                             " buffers is smaller than what it may hold");
  }
  if (Status st = BlockPool::Create(kPoolSlices, s.sliceBuffers, s.buffersPerHandle, &pool_);
      !st.ok()) {
    return st;
  }
  if (Status st = MakeDir(config_.home, "tape engine home", true); !st.ok()) return st;
  if (Status st = MakeDir(config_.home + "/cartridges", "cartridge directory", false); !st.ok()) {
    return st;
  }

  for (const DeviceConfig& d : config_.devices) {
    if (d.deviceClass != OXL_CLASS_TAPE) continue;
    auto drive = std::make_unique<Drive>();
    drive->device = d;
    // A drive set to be empty gets no cartridges at all, even when files from an earlier run exist
    // for it.
    bool empty = std::count(s.emptyMagazines.begin(), s.emptyMagazines.end(), d.number) > 0;
    drive->emptyBySetting = empty;
    uint32_t slots = empty ? 0 : s.cartridgesPerMagazine;
    // Slots past the configured ones hold the blank cartridges an operator loaded.
    for (uint32_t slot = 0;; ++slot) {
      std::string path = CartridgePath(d.number, slot);
      std::unique_ptr<Cartridge> c;
      Storage& storage = *config_.storage;
      bool exists = false;
      if (Status r = storage.Exists(path, &exists); !r.ok()) return r;
      // Configured slots are opened or created; past them the loop goes on only while files exist.
      // With 2 slots configured and files 0 to 2 on disk, slot 2 is opened too and slot 3 ends the
      // loop. The first gap ends the magazine, so slot numbers must stay contiguous.
      if (slot >= slots && (empty || !exists)) break;
      Status r = exists ? Cartridge::Open(storage, path, &c)
                        : Cartridge::Create(storage, path, NewLabel("BLANK", 0), &c);
      if (!r.ok()) return r;
      Watch(*c);
      drive->magazine.push_back(std::move(c));
    }
    // The first cartridge starts in the drive and the next one to load is slot 1; an empty
    // magazine has -1 for nothing loaded. LoadMagazines may replace both values.
    drive->loaded = drive->magazine.empty() ? -1 : 0;
    drive->nextSlot = drive->magazine.empty() ? 0 : 1;
    drive->SetFailed(std::count(s.failedDrives.begin(), s.failedDrives.end(), d.number) > 0);
    drives_.push_back(std::move(drive));
  }
  // A RAID device the engine cannot drive is left out with its reason; the others run. A
  // drive is one tape set's member only: two devices that share one would interleave their
  // logs on its cartridge, so both are left out.
  std::vector<std::unique_ptr<RaidDevice>> built;
  for (const RaidConfig& rc : config_.raids) {
    std::unique_ptr<RaidDevice> raid;
    if (Status st = BuildRaid(rc, &raid); !st.ok()) {
      unusable_.push_back({rc.number, st});
      continue;
    }
    built.push_back(std::move(raid));
  }
  for (auto& raid : built) {
    const RaidConfig& rc = raid->config;
    Status shared;
    for (const auto& other : built) {
      // Keeps the first clash found as the reason. built is not changed during this pass, so each
      // of two devices that share a drive finds the other and both get a reason.
      if (other == raid || !shared.ok()) continue;
      for (uint16_t m : rc.members) {
        if (std::count(other->config.members.begin(), other->config.members.end(), m) > 0) {
          shared = Error(OXL_E_INVALID_ARGUMENT,
                         "RAID device " + std::to_string(rc.number) + " shares drive " +
                             std::to_string(m) + " with RAID device " +
                             std::to_string(other->config.number) +
                             "; a drive is a member of one RAID device only");
          break;
        }
      }
    }
    if (!shared.ok()) unusable_.push_back({rc.number, shared});
  }
  for (auto& raid : built) {
    const RaidConfig& rc = raid->config;
    // Goes by number, so a device is also left out when another entry with the same number was
    // found unusable.
    if (std::any_of(unusable_.begin(), unusable_.end(),
                    [&](const UnusableRaid& u) { return u.number == rc.number; })) {
      continue;
    }
    // Only a layout with parity gets rows, which take their buffers from the engine's pool; for
    // the others rows stays null.
    if (const ParityGeometry* g = raid->layout->Parity()) {
      raid->rows = std::make_unique<ParityRows>(*g, pool_.get());
    }
    // A setting kept for this device wins over the general default, so a switch made through
    // SetCompression can outlast a restart.
    auto kept = config_.keptCompression.find(rc.number);
    raid->compression = kept != config_.keptCompression.end() ? kept->second : s.compressionDefault;
    raids_.push_back(std::move(raid));
  }
  std::stable_sort(
      unusable_.begin(), unusable_.end(),
      [](const UnusableRaid& a, const UnusableRaid& b) { return a.number < b.number; });
  // Each plain drive is a tape set of its own, numbered past every RAID device's number.
  for (const auto& d : drives_) {
    // The limit keeps the sum below unambiguous: drive numbers stay under kPlainGroupNumbers, so
    // each drive gets a group number of its own from there upward.
    if (!IsPlainDrive(d->device.number) || d->device.number >= kPlainGroupNumbers) continue;
    RaidConfig rc;
    rc.number = static_cast<uint16_t>(kPlainGroupNumbers + d->device.number);
    rc.level = 0;
    rc.stripeSize = 64;
    rc.members = {d->device.number};
    std::unique_ptr<RaidDevice> plain;
    if (BuildRaid(rc, &plain).ok()) {
      plain->compression = s.compressionDefault;
      plains_.push_back(std::move(plain));
    }
  }
  corrupt_ = s.corruptBlocks;
  // The flag lets MaybeCorrupt return without taking a lock when no faults are set.
  corruptArmed_ = !corrupt_.empty();
  LoadMagazines();
  return Status();
}

// Resolves the configured numbers to drives and chooses the layout. Changers are set apart and
// config.members is refilled with the tape drives alone, so config.members[i] and members[i] are
// always the same drive. Numbers {1, 2, 3} with 1 a changer become members {2, 3}.
Status Engine::BuildRaid(const RaidConfig& rc, std::unique_ptr<RaidDevice>* out) {
  const std::string name = "RAID device " + std::to_string(rc.number);
  auto raid = std::make_unique<RaidDevice>();
  raid->config = rc;
  raid->config.members.clear();
  for (uint16_t m : rc.members) {
    auto device = std::find_if(config_.devices.begin(), config_.devices.end(),
                               [m](const DeviceConfig& d) { return d.number == m; });
    if (device != config_.devices.end() && device->deviceClass == OXL_CLASS_CHANGER) {
      raid->changers.push_back(m);
      continue;
    }
    Drive* d = FindDrive(m);
    if (d == nullptr) {
      return Error(OXL_E_NO_SUCH_DEVICE,
                   name + " names device " + std::to_string(m) + ", which is " +
                       (device == config_.devices.end() ? "no device of the inventory"
                                                        : "neither a tape drive nor a changer"));
    }
    // A drive named twice would hold two shares of each stripe on one cartridge, and losing it
    // would cost both.
    if (std::find(raid->members.begin(), raid->members.end(), d) != raid->members.end()) {
      return Error(OXL_E_INVALID_ARGUMENT,
                   name + " names drive " + std::to_string(m) + " twice among its members");
    }
    raid->members.push_back(d);
    raid->config.members.push_back(m);
  }
  const size_t drives = raid->members.size();
  // Checked after the changers are taken out, so a device that names only a changer counts as
  // having no drives. The upper limit also keeps member bits within the 32-bit tapeFlag of
  // RaidInfo.
  if (drives == 0 || drives > 19) {
    return Error(OXL_E_INVALID_ARGUMENT, name + " has " + std::to_string(drives) +
                                             " tape drives among its members; it needs 1 to 19");
  }
  if (Status st = MakeRaidLayout(raid->config, &raid->layout); !st.ok()) return st;
  *out = std::move(raid);
  return Status();
}

// Gives the error for a number FindRaid did not find, telling a device that was configured but set
// aside, with its reason, from one that does not exist.
Status Engine::NoRaid(uint16_t raid) const {
  for (const UnusableRaid& u : unusable_) {
    if (u.number == raid) {
      return Error(OXL_E_RAID_UNUSABLE,
                   "RAID device " + std::to_string(raid) + " cannot be used: " + u.why.context());
    }
  }
  return Error(OXL_E_NO_SUCH_RAID, "no RAID device " + std::to_string(raid));
}

std::string Engine::CartridgePath(uint16_t device, size_t slot) const {
  return config_.home + "/cartridges/drive" + std::to_string(device) + "-" + std::to_string(slot) +
         ".cart";
}

namespace {
// A line per drive; far more than any library of the engine writes.
constexpr uint64_t kMaxMagazinesState = uint64_t{1} << 20;
}  // namespace

// Restores the loaded and next slots written by SaveMagazinesLocked. It returns nothing, because a
// bad or absent state must not stop the engine from starting.
void Engine::LoadMagazines() {
  // Through the storage, as every file of the home: a link at the name is not followed. A
  // state that cannot be read (none yet, or not a small regular file) leaves every drive at
  // its first cartridge.
  std::string kept;
  std::unique_ptr<StorageFile> file;
  uint64_t size = 0;
  // The size is tested before the resize, so an oversized file costs no memory.
  if (config_.storage->Open(config_.home + "/magazines.state", Storage::OpenMode::kRead, &file)
          .ok() &&
      file->Size(&size).ok() && size <= kMaxMagazinesState) {
    kept.resize(static_cast<size_t>(size));
    if (!file->ReadAt(0, kept.data(), kept.size()).ok()) kept.clear();
  }
  std::istringstream in(kept);
  std::string word;
  int device = 0, loaded = 0, next = 0;
  // Reading stops at the first record that does not parse; the records before it stay applied.
  while (in >> word >> device >> loaded >> next) {
    Drive* d = word == "drive" ? FindDrive(static_cast<uint16_t>(device)) : nullptr;
    const int slots = d ? static_cast<int>(d->magazine.size()) : 0;
    // Skips a record that does not fit the magazine as it is now. With 3 slots, loaded may be -1
    // to 2 and next 0 to 3, where -1 means an empty drive and 3 means that no cartridge is left to
    // load.
    if (d == nullptr || loaded < -1 || loaded >= slots || next < 0 || next > slots) continue;
    d->loaded = loaded;
    d->nextSlot = next;
  }
  // Only text that matches the state now in memory counts as saved. If a record was skipped or a
  // drive was added, the two differ and the next save writes the file again.
  if (MagazinesText() == kept) savedMagazines_ = kept;
}

// The text serves both as the file's content and as the test for a change, so its format must stay
// readable for LoadMagazines: the word "drive", device, loaded slot, next slot.
std::string Engine::MagazinesText() const {
  std::string text;
  for (const auto& d : drives_) {
    text += "drive " + std::to_string(d->device.number) + " " + std::to_string(d->loaded) + " " +
            std::to_string(d->nextSlot) + "\n";
  }
  return text;
}

// Call with mu_ held, so that the positions cannot move while the text is made.
Status Engine::SaveMagazinesLocked() {
  const std::string path = config_.home + "/magazines.state";
  const std::string text = MagazinesText();
  // Unchanged: nothing to write, so that reading a tape set needs no room on the disk.
  if (text == savedMagazines_) return Status();
  if (Status s = ReplaceFile(*config_.storage, path, text); !s.ok()) return s;
  // Remembered only after the file was replaced, so a failed write is tried again at the next
  // save.
  savedMagazines_ = text;
  return Status();
}

// A static function, because the cartridge calls back with a plain pointer; Watch registers the
// engine itself as that pointer. It gives back the pin on the pool buffer the token names.
void Engine::ReleasePayload(void* engine, uint32_t token) {
  static_cast<Engine*>(engine)->pool_->Unpin(token);
}

void Engine::CartridgeFailed(void* engine, const Status& failure) {
  const auto& tell = static_cast<Engine*>(engine)->config_.cartridgeFailed;
  if (tell) tell(failure);
}

// Connects a cartridge to this engine's pool and failure notice. Each cartridge needs this before
// it goes into a magazine, or its payload buffers would not be unpinned through ReleasePayload.
void Engine::Watch(Cartridge& c) {
  c.SetPayloadRelease(&Engine::ReleasePayload, this);
  c.SetFailureNotice(&Engine::CartridgeFailed, this);
}

Drive* Engine::FindDrive(uint16_t device) {
  for (auto& d : drives_) {
    if (d->device.number == device) return d.get();
  }
  return nullptr;
}

RaidDevice* Engine::FindRaid(uint16_t number) {
  for (auto& r : raids_) {
    if (r->config.number == number) return r.get();
  }
  return nullptr;
}

// Gives out ids in step with the table: handle id h sits at handles_[h - 1]. Closed entries stay
// as null and are not reused, so an old id cannot reach a newer handle.
Status Engine::CreateHandle(uint32_t openMode, std::string_view clientName, uint32_t* id) {
  if (openMode != OXL_OPEN_SESSION && openMode != OXL_OPEN_ADMIN) {
    return Error(OXL_E_INVALID_ARGUMENT, "open mode " + std::to_string(openMode));
  }
  std::unique_lock lock(handlesMu_);
  uint32_t open = 0;
  // Closed entries are still in the table, so the open ones are counted instead of taking its
  // size.
  for (const auto& h : handles_) open += h != nullptr;
  if (open >= kMaxOpenHandles) {
    return Error(OXL_E_TOO_MANY_HANDLES, std::to_string(open) + " handles are open");
  }
  // Each handle's buffers are a slice of its own: no other handle's client can reach them.
  uint32_t slice = 0;
  // Leased before the id is drawn: when no slice is free, nothing has changed and the ids and the
  // table stay in step.
  if (Status s = pool_->Lease(&slice); !s.ok()) return s;
  uint32_t h = nextHandle_++;
  handles_.push_back(std::make_shared<Handle>(this, h, openMode, std::string(clientName), slice));
  *id = h;
  return Status();
}

// Closes in three steps: it moves the handle from the table to closing_, closes it without the
// lock, then removes it from closing_ and wakes the waiters. Other handles can be looked up and
// opened while a slow close runs.
Status Engine::CloseHandle(uint32_t id) {
  std::shared_ptr<Handle> h;
  {
    std::unique_lock lock(handlesMu_);
    // An empty entry may mean "being closed" or "closed long ago"; only closing_ tells them apart.
    // The first waits and succeeds, the second is an invalid handle.
    if (id != 0 && id <= handles_.size() && !handles_[id - 1] && ClosingLocked(id)) {
      // Another thread closes it: its group is free only once that is done.
      closed_.wait(lock, [&] { return !ClosingLocked(id); });
      return Status();
    }
    if (id == 0 || id > handles_.size() || !handles_[id - 1]) {
      return Error(OXL_E_INVALID_HANDLE, "handle " + std::to_string(id) + " is not open");
    }
    h = std::move(handles_[id - 1]);
    // Done under the same lock that emptied the table entry, so no other thread can find the id
    // neither open nor closing in between.
    closing_.push_back(h);
  }
  h->Close();
  {
    std::unique_lock lock(handlesMu_);
    // h still holds a reference here, so the handle outlives its removal from the list.
    closing_.erase(std::find(closing_.begin(), closing_.end(), h));
  }
  closed_.notify_all();
  return Status();
}

bool Engine::ClosingLocked(uint32_t id) const {
  return std::any_of(closing_.begin(), closing_.end(),
                     [id](const std::shared_ptr<Handle>& h) { return h->id() == id; });
}

// Returns a sorted copy that shares ownership, so the caller may use the handles after the lock is
// gone even if their close finishes meanwhile.
std::vector<std::shared_ptr<Handle>> Engine::ClosingHandles() const {
  std::shared_lock lock(handlesMu_);
  std::vector<std::shared_ptr<Handle>> closing = closing_;
  std::sort(closing.begin(), closing.end(),
            [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return closing;
}

bool Engine::Closing(uint32_t id) const {
  std::shared_lock lock(handlesMu_);
  return ClosingLocked(id);
}

// Returns null for 0, for an id never given out and for a handle that is closed or being closed.
// The shared pointer keeps the handle alive while the caller uses it.
std::shared_ptr<Handle> Engine::FindHandle(uint32_t id) const {
  std::shared_lock lock(handlesMu_);
  if (id == 0 || id > handles_.size()) return nullptr;
  return handles_[id - 1];
}

bool Engine::LoadedCartridge(uint16_t device, std::string* path, uint64_t* bytes) {
  Drive* d = FindDrive(device);
  if (d == nullptr) return false;
  // The reference is taken under mu_ and read after it is released: a rebuild may replace the
  // cartridge in the magazine meanwhile, but this one stays alive.
  std::shared_ptr<Cartridge> c;
  {
    std::lock_guard lock(mu_);
    c = d->Loaded();
  }
  if (!c) return false;
  if (path != nullptr) *path = c->path();
  if (bytes != nullptr) *bytes = c->LogBytes();
  return true;
}

std::vector<std::shared_ptr<Handle>> Engine::OpenHandles() const {
  std::shared_lock lock(handlesMu_);
  std::vector<std::shared_ptr<Handle>> open;
  for (const auto& h : handles_) {
    if (h) open.push_back(h);
  }
  return open;
}

// True for a known tape drive that no configured RAID device names as a member.
bool Engine::IsPlainDrive(uint16_t device) const {
  bool found = false;
  for (const auto& d : drives_) found = found || d->device.number == device;
  if (!found) return false;
  // Also a drive of a device the engine set aside: its cartridges hold that device's tape set.
  for (const RaidConfig& r : config_.raids) {
    if (std::count(r.members.begin(), r.members.end(), device) > 0) return false;
  }
  return true;
}

RaidDevice* Engine::FindPlain(uint16_t drive) {
  for (auto& r : plains_) {
    if (r->members[0]->device.number == drive) return r.get();
  }
  return nullptr;
}

// A name of the RGROUP form is settled by the RAID devices alone and gives null if there is none;
// other names are tried as a plain drive.
RaidDevice* Engine::FindGroup(std::string_view groupName) {
  if (const int raid = RaidOfGroup(groupName); raid >= 0) {
    return FindRaid(static_cast<uint16_t>(raid));
  }
  const int drive = DriveOfPlainGroup(groupName);
  return drive >= 0 ? FindPlain(static_cast<uint16_t>(drive)) : nullptr;
}

// Unlike FindGroup, this also recognises a RAID device that was set aside, so a group can have a
// type although FindGroup returns null for it.
Status Engine::GetGroupType(std::string_view groupName, uint16_t* type) const {
  const int raid = RaidOfGroup(groupName);
  for (const auto& r : raids_) {
    if (raid >= 0 && r->config.number == raid) {
      *type = OXL_GROUP_RAID;
      return Status();
    }
  }
  // An unusable RAID device is still a RAID group: selecting it tells why it cannot be used.
  for (const UnusableRaid& u : unusable_) {
    if (raid >= 0 && u.number == raid) {
      *type = OXL_GROUP_RAID;
      return Status();
    }
  }
  const int drive = DriveOfPlainGroup(groupName);
  if (drive >= 0 && IsPlainDrive(static_cast<uint16_t>(drive))) {
    *type = OXL_GROUP_PLAIN;
    return Status();
  }
  return Error(OXL_E_NO_SUCH_GROUP, "no group " + std::string(groupName));
}

Status Engine::RaidCount(uint16_t* count, uint16_t* maximum) const {
  *count = static_cast<uint16_t>(raids_.size());
  *maximum = kMaxRaids;
  return Status();
}

Status Engine::RaidInfo(uint16_t raid, OXLRAIDInfo* info) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  std::lock_guard lock(mu_);
  info->level = r->layout->level();
  info->deviceCount = static_cast<uint16_t>(r->members.size());
  uint32_t tapes = 0;
  for (size_t i = 0; i < r->members.size(); ++i) {
    info->devices[i] = r->members[i]->device.number;
    // Bit i stands for member i, not for a device number: tapes in the first and third members
    // give 5.
    if (r->members[i]->loaded >= 0) tapes |= 1u << i;
  }
  info->tapeFlag = tapes;
  info->capFlag = r->compression ? 1 : 0;
  // The record's field holds up to 255 KiB.
  info->stripSize = static_cast<uint8_t>(std::min<uint16_t>(r->config.stripeSize, 255));
  return Status();
}

Status Engine::TapeInfo(uint16_t raid, OXLRAIDTapeInfo* info) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  std::lock_guard lock(mu_);
  // The first working member with a tape answers for the whole set; failed drives are passed over.
  for (Drive* d : r->members) {
    std::shared_ptr<Cartridge> c = d->Loaded();
    if (!c || d->failed) continue;
    CartridgeLabel l = c->label();
    std::memcpy(info->tapeName, l.tapeName, sizeof info->tapeName);
    // Ends the copied name whatever the label's last byte was.
    info->tapeName[sizeof info->tapeName - 1] = '\0';
    info->randomId = l.randomId;
    info->sequence = l.sequence;
    info->formatCode = l.formatCode;
    info->mediaType = l.mediaType;
    info->densityCode = l.densityCode;
    info->expirationDate = l.expirationDate;
    info->blockSize = l.blockSize;
    return Status();
  }
  return Error(OXL_E_NO_TAPE, "RAID device " + std::to_string(raid) + " has no tape loaded");
}

// An empty busy text is the idle state, so whoever claims a device must set a text that is not
// empty.
Status Engine::BusyLocked(const RaidDevice& raid) {
  if (raid.busy.empty()) return Status();
  return Error(OXL_E_GROUP_BUSY,
               "RAID device " + std::to_string(raid.config.number) + " is busy " + raid.busy);
}

// Claims the device for long work. The caller holds mu_ from its own checks through this call, so
// nothing can connect or start other work in between, and must call EndLong on every path after
// success.
Status Engine::BeginLongLocked(RaidDevice* raid, std::string what) {
  if (raid->connected > 0) {
    return Error(OXL_E_GROUP_BUSY,
                 "RAID device " + std::to_string(raid->config.number) + " is connected");
  }
  if (Status s = BusyLocked(*raid); !s.ok()) return s;
  raid->busy = std::move(what);
  raid->progress.done.store(0, std::memory_order_relaxed);
  raid->progress.total.store(0, std::memory_order_relaxed);
  return Status();
}

// Takes mu_ itself, so the caller must have released it.
void Engine::EndLong(RaidDevice* raid) {
  std::lock_guard lock(mu_);
  raid->busy.clear();
  raid->rebuilding = 0;
  raid->rebuildFrom = 0;
}

// Returns what the device is doing, or an empty text when it is idle or unknown, and the share
// done from 0 to 1. A total of 0 leaves the share at 0, which avoids a division by zero.
std::string Engine::Activity(uint16_t raid, double* done) {
  *done = 0;
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return "";
  std::lock_guard lock(mu_);
  const uint64_t total = r->progress.total.load(std::memory_order_relaxed);
  if (total > 0) {
    *done = std::min(1.0, static_cast<double>(r->progress.done.load(std::memory_order_relaxed)) /
                              static_cast<double>(total));
  }
  return r->busy;
}

// Finds the highest session number on the loaded tapes and how it ended. The references are taken
// under mu_ and the parts are read without it.
bool Engine::LastSession(uint16_t raid, uint16_t* session, std::string* state) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return false;
  std::vector<std::shared_ptr<Cartridge>> tapes;
  {
    std::lock_guard lock(mu_);
    for (const Drive* d : r->members) {
      if (std::shared_ptr<Cartridge> c = d->Loaded()) tapes.push_back(std::move(c));
    }
  }
  uint16_t last = 0;
  PartEnd end = PartEnd::kOpen;
  for (const auto& c : tapes) {
    for (const PartSummary& p : c->Parts()) {
      // A member that missed the end (it had failed) does not hide it.
      if (p.session > last) {
        last = p.session;
        end = p.end;
      } else if (p.session == last && end == PartEnd::kOpen) {
        end = p.end;
      }
    }
  }
  // 0 is the starting value, so it means that no tape holds a session.
  if (last == 0) return false;
  *session = last;
  *state = end == PartEnd::kEnded       ? "ended"
           : end == PartEnd::kFailed    ? "failed"
           : end == PartEnd::kContinued ? "continued"
                                        : "open";
  return true;
}

// Erases each member's loaded tape in turn. A refusal or failure on one member does not stop the
// others: each gets its own result, and the first error in member order is returned.
Status Engine::Erase(uint16_t raid, OXLDeviceResult* results) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  std::vector<std::shared_ptr<Cartridge>> tapes(r->members.size());
  // Why a member has no tape to erase, noted under the lock so that the loop below need not look
  // at the drive state again.
  std::vector<Status> refused(r->members.size());
  {
    std::lock_guard lock(mu_);
    if (Status s = BeginLongLocked(r, "erasing its tapes"); !s.ok()) return s;
    for (size_t i = 0; i < r->members.size(); ++i) {
      const Drive* d = r->members[i];
      tapes[i] = d->failed ? nullptr : d->Loaded();
      if (d->failed) {
        refused[i] =
            Error(OXL_E_DRIVE_FAILED, "drive " + std::to_string(d->device.number) + " has failed");
      } else if (!tapes[i]) {
        refused[i] =
            Error(OXL_E_NO_TAPE, "drive " + std::to_string(d->device.number) + " holds no tape");
      }
    }
  }
  // The syncs of a large cartridge take their time: the library answers meanwhile.
  r->progress.total.store(tapes.size(), std::memory_order_relaxed);
  Status first;
  for (size_t i = 0; i < r->members.size(); ++i) {
    Status s = tapes[i] ? tapes[i]->Erase() : refused[i];
    r->progress.done.fetch_add(1, std::memory_order_relaxed);
    FillResult(results, i, r->members[i]->device.number, s.code());
    if (first.ok() && !s.ok()) first = s;
  }
  EndLong(r);
  return first;
}

Status Engine::SetCompression(uint16_t raid, bool on, OXLDeviceResult* results) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  // One switch at a time, so the kept value and the engine's never disagree.
  std::lock_guard lock(compressionMu_);
  if (config_.keepCompression) {
    // Kept first and applied after: when keeping fails, the running value stays unchanged too.
    if (Status s = config_.keepCompression(raid, on); !s.ok()) return s;
  }
  r->compression = on;
  for (size_t i = 0; i < r->members.size(); ++i) {
    FillResult(results, i, r->members[i]->device.number, OXL_OK);
  }
  return Status();
}

// Takes the tape out of every member that holds one. Members without one report OXL_E_NO_TAPE, but
// the call fails for that only when no member had a tape.
Status Engine::Eject(uint16_t raid, OXLDeviceResult* results) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  std::lock_guard lock(mu_);
  if (r->connected > 0) {
    return Error(OXL_E_GROUP_BUSY, "RAID device " + std::to_string(raid) + " is connected");
  }
  if (Status s = BusyLocked(*r); !s.ok()) return s;
  bool any = false;
  for (size_t i = 0; i < r->members.size(); ++i) {
    Drive* d = r->members[i];
    int32_t ret = OXL_E_NO_TAPE;
    if (d->loaded >= 0) {
      // The cartridge stays in the magazine and the next load moves past it: ejecting slot 2
      // leaves loaded at -1 and nextSlot at 3, which may be one past the end.
      d->nextSlot = d->loaded + 1;
      d->loaded = -1;
      ret = OXL_OK;
      any = true;
    }
    FillResult(results, i, d->device.number, ret);
  }
  if (!any) return Error(OXL_E_NO_TAPE, "RAID device " + std::to_string(raid) + " holds no tape");
  return SaveMagazinesLocked();
}

// Gathers what ChooseRebuild and Health judge members by. A failed drive or one without a tape
// keeps the default counts and is left out of the comparison of sessions.
std::vector<MemberState> Engine::MemberStatesLocked(const RaidDevice& r) const {
  std::vector<MemberState> members(r.members.size());
  std::vector<std::vector<PartSummary>> parts(r.members.size());
  uint64_t loaded = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const Drive* d = r.members[i];
    std::shared_ptr<Cartridge> c = d->Loaded();
    members[i].working = !d->failed;
    members[i].loaded = c != nullptr;
    if (c && !d->failed) {
      members[i].records = c->Records();
      members[i].logBytes = c->LogBytes();
      parts[i] = c->Parts();
      members[i].sessions = parts[i].size();
      members[i].lastSession = c->LastSession();
      loaded |= uint64_t{1} << i;
    }
  }
  // Takes the parts of all members at once, since a member lacks something only in comparison with
  // the others; bit i of the result is member i, as in loaded.
  const uint64_t lacking = MembersLacking(parts, loaded);
  for (size_t i = 0; i < members.size(); ++i) members[i].lacking = (lacking >> i & 1) != 0;
  return members;
}

bool Engine::Health(uint16_t raid, RaidHealth* out) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return false;
  *out = RaidHealth();
  std::lock_guard lock(mu_);
  const std::vector<MemberState> states = MemberStatesLocked(*r);
  for (size_t i = 0; i < r->members.size(); ++i) {
    const Drive* d = r->members[i];
    RaidHealth::Member& m = out->members.emplace_back();
    m.device = d->device.number;
    m.failed = d->failed.load(std::memory_order_relaxed);
    m.failedSince = m.failed ? d->failedSince.load(std::memory_order_relaxed) : 0;
    m.rebuilding = !r->busy.empty() && r->rebuilding == m.device;
    // What a rebuild writes anew is not lacking yet: it is being written.
    m.lacking = states[i].lacking && !m.rebuilding;
  }
  // Asks the layout whether the data can still be read with the members that have failed now.
  out->survives = r->layout->Tolerates(r->FailedMembers());
  if (!r->busy.empty() && r->rebuilding != 0) out->rebuildFrom = r->rebuildFrom;
  out->busy = r->busy;
  const uint64_t total = r->progress.total.load(std::memory_order_relaxed);
  // The counters keep their last values after EndLong, so progress is reported only while the
  // device is busy.
  if (!r->busy.empty() && total > 0) {
    out->progress =
        std::min(1.0, static_cast<double>(r->progress.done.load(std::memory_order_relaxed)) /
                          static_cast<double>(total));
  }
  return true;
}

bool Engine::Rebuilding(uint16_t raid) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return false;
  std::lock_guard lock(mu_);
  return !r->busy.empty() && r->rebuilding != 0;
}

// Only proposes a pair, the member to copy from and the one to write anew, and starts nothing. The
// state can change before RebuildMedia is called, which therefore makes its own checks.
Status Engine::Rebuild(uint16_t raid, uint16_t* build, uint16_t* rebuild) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  if (Status s = r->layout->CanRebuild(); !s.ok()) return s;
  std::lock_guard lock(mu_);
  if (Status s = BusyLocked(*r); !s.ok()) return s;
  const std::vector<MemberState> members = MemberStatesLocked(*r);
  RebuildChoice choice;
  if (Status s = r->layout->ChooseRebuild(members, &choice); !s.ok()) return s;
  *build = r->members[choice.inStep]->device.number;
  *rebuild = r->members[choice.stale]->device.number;
  return Status();
}

// Rewrites one member's cartridge from the others: it checks and claims the device under mu_,
// writes the new file without the lock, and takes mu_ again to put the new cartridge in the
// magazine.
Status Engine::RebuildMedia(uint16_t raid, uint16_t build, uint16_t rebuild,
                            OXLDeviceResult* results) {
  RaidDevice* r = FindRaid(raid);
  if (r == nullptr) return NoRaid(raid);
  if (Status s = r->layout->CanRebuild(); !s.ok()) return s;
  RebuildChoice choice;
  Drive* to = nullptr;
  int slot = -1;
  std::vector<std::shared_ptr<Cartridge>> tapes(r->members.size());
  {
    std::lock_guard lock(mu_);
    Drive* from = nullptr;
    for (size_t i = 0; i < r->members.size(); ++i) {
      Drive* d = r->members[i];
      if (d->device.number == build) {
        from = d;
        choice.inStep = i;
      }
      if (d->device.number == rebuild) {
        to = d;
        choice.stale = i;
      }
    }
    if (from == nullptr || to == nullptr || from == to) {
      return Error(OXL_E_NO_SUCH_DEVICE,
                   "devices " + std::to_string(build) + " and " + std::to_string(rebuild) +
                       " are not two members of RAID device " + std::to_string(raid));
    }
    Status s;
    // Once s holds an error, the later tests are skipped, so the first problem found, with the
    // source drive before the target, is the one reported.
    for (Drive* d : {from, to}) {
      if (s.ok() && d->failed) {
        s = Error(OXL_E_DRIVE_FAILED, "drive " + std::to_string(d->device.number) + " has failed");
      }
      if (s.ok() && !d->Loaded()) {
        s = Error(OXL_E_NO_TAPE, "drive " + std::to_string(d->device.number) + " holds no tape");
      }
    }
    // The member written anew must hold nothing that the model does not: a session only it
    // holds (another tape set's cartridge, a model that missed it) would be lost.
    if (s.ok()) {
      const std::vector<PartSummary> model = from->Loaded()->Parts();
      for (const PartSummary& p : to->Loaded()->Parts()) {
        // A volume of 0 on the target, or a session id of 0 on either side, counts as unknown and
        // matches. Session 5 with id 10 is held by a model with session 5 and id 0, but not by one
        // with session 5 and id 11.
        const bool held = std::any_of(model.begin(), model.end(), [&](const PartSummary& q) {
          return q.session == p.session && (p.volume == 0 || q.volume == p.volume) &&
                 (p.sessionId == 0 || q.sessionId == 0 || p.sessionId == q.sessionId);
        });
        if (!held) {
          s = Error(OXL_E_SEQUENCE, "drive " + std::to_string(rebuild) + " holds session " +
                                        std::to_string(p.session) + ", which drive " +
                                        std::to_string(build) +
                                        " does not: rebuilding it from there would lose it");
          break;
        }
      }
    }
    // Claimed under the same lock as the checks, so neither tape can be ejected between being
    // approved and being used.
    if (s.ok()) {
      s = BeginLongLocked(r, "rebuilding drive " + std::to_string(rebuild) + " from drive " +
                                 std::to_string(build));
    }
    if (s.ok()) {
      r->rebuilding = rebuild;
      r->rebuildFrom = build;
    }
    if (!s.ok()) {
      FillResult(results, 0, rebuild, s.code());
      return s;
    }
    for (size_t i = 0; i < tapes.size(); ++i) {
      const Drive* d = r->members[i];
      const bool named = i == choice.inStep || i == choice.stale;
      // The two named members were checked above; any other failed drive is passed as null, so the
      // layout must work without it.
      tapes[i] = named || !d->failed ? d->Loaded() : nullptr;
    }
    // The new cartridge has to go back to exactly this place in the magazine.
    slot = to->loaded;
  }
  // Runs without mu_, so status calls still answer; the busy text keeps Eject, Erase and another
  // rebuild away meanwhile.
  Status s = RebuildInto(*r, choice, tapes);
  if (s.ok()) {
    // The rebuilt file took the old one's name: the magazine holds it from now on.
    std::unique_ptr<Cartridge> fresh;
    s = Cartridge::Open(*config_.storage, tapes[choice.stale]->path(), &fresh);
    // Held to the end of this block only, since EndLong below takes mu_ again.
    std::lock_guard lock(mu_);
    if (s.ok()) {
      Watch(*fresh);
      to->magazine[static_cast<size_t>(slot)] = std::move(fresh);
    } else {
      // The old object's file is no longer the cartridge: nothing may go to it any more (the
      // next start opens the new file).
      tapes[choice.stale]->Retire(Error(s.code(), "the rebuilt cartridge " +
                                                      tapes[choice.stale]->path() +
                                                      " took this one's place but cannot be "
                                                      "opened: restart the engine (" +
                                                      s.context() + ")"));
    }
  }
  EndLong(r);
  FillResult(results, 0, rebuild, s.code());
  return s;
}

// Writes the new copy beside the old one under a temporary name, syncs it, and only then renames
// it over the old file, so the cartridge's name never stands for a half-written copy.
Status Engine::RebuildInto(RaidDevice& r, const RebuildChoice& choice,
                           const std::vector<std::shared_ptr<Cartridge>>& tapes) {
  Storage& storage = *config_.storage;
  const std::string path = tapes[choice.stale]->path();
  const std::string temp = path + ".rebuild";
  std::unique_ptr<Cartridge> out;
  // The label comes from the source member, so the new tape carries the same name and random id as
  // the set it joins.
  Status s = Cartridge::Create(storage, temp, tapes[choice.inStep]->label(), &out);
  if (s.ok()) {
    std::vector<Cartridge*> raw(tapes.size());
    // Entries for failed members stay null in the raw list too; the index remains the member
    // number.
    for (size_t i = 0; i < tapes.size(); ++i) raw[i] = tapes[i].get();
    s = r.layout->RebuildMember(raw, choice, *out, &r.progress);
  }
  if (s.ok()) s = out->Sync();
  // The cartridge object is released before its file is renamed or removed.
  out.reset();
  // Whole and synced: it takes the old copy's name, and the name is made durable.
  if (s.ok()) s = storage.Rename(temp, path);
  if (s.ok()) s = storage.SyncDir(DirectoryOf(path));
  if (!s.ok()) (void)storage.Remove(temp);
  return s;
}

void Engine::SetDriveFailed(uint16_t device, bool failed) {
  // A number that is no drive of the engine is ignored.
  if (Drive* d = FindDrive(device)) d->SetFailed(failed);
}

void Drive::SetFailed(bool failing) {
  if (!failing) {
    failed.store(false);
    failedSince.store(0, std::memory_order_relaxed);
  } else if (!failed.exchange(true)) {
    failedSince.store(platform::CalendarSeconds(), std::memory_order_relaxed);
  }
}

// Replaces the whole list; an empty one switches the faults off.
void Engine::SetCorruptBlocks(std::vector<CorruptBlockFault> faults) {
  std::lock_guard lock(faultMu_);
  corrupt_ = std::move(faults);
  corruptArmed_ = !corrupt_.empty();
}

// Damages a block on purpose when it matches a configured fault, and tells whether it did. data
// must hold OXL_BLOCK_SIZE bytes and is changed in place.
bool Engine::MaybeCorrupt(uint16_t raid, uint16_t session, uint16_t stream, uint32_t block,
                          uint8_t* data) {
  if (!corruptArmed_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(faultMu_);
  for (const CorruptBlockFault& f : corrupt_) {
    // A fault with session 0 applies to every session. Faults are not used up: the same block
    // matches again on each call.
    if (f.raid == raid && f.stream == stream && f.block == block &&
        (f.session == 0 || f.session == session)) {
      // Flips the same four bits in every byte, so each byte is sure to change: 0x00 becomes 0x5A.
      // A second pass over the same buffer would restore it.
      for (size_t i = 0; i < OXL_BLOCK_SIZE; ++i) data[i] ^= 0x5A;
      return true;
    }
  }
  return false;
}

}  // namespace tapeengine
