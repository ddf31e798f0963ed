// The engine: a virtual tape library of drives with magazines of cartridges, RAID devices over
// the drives, the block pool and the open handles. Owns everything it hands out.
// Thread safety: every member is safe from many threads. Lock order: Handle -> Engine ->
// Cartridge.
// Durability: a block write that returns 0 is in the cartridge's write queue (at most
// Cartridge::kQueuedRecords records); from the write of that queue on, it survives a crash
// of the engine. A session end or continuation block that returns 0 has every record before
// it in the file and the file synced: the session survives a crash of the engine and of the
// host. A crash loses at most the records after the last such point.
// Which cartridge each drive holds is kept in home/magazines.state across restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tapeengine/core/block_pool.h"
#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/engine_config.h"
#include "tapeengine/core/helpers.h"
#include "tapeengine/core/paced_storage.h"
#include "tapeengine/core/parity_rows.h"
#include "tapeengine/core/raid_layout.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

class Handle;

// A tape drive and its magazine. loaded/nextSlot are guarded by the engine's lock.
struct Drive {
  DeviceConfig device;
  std::vector<std::shared_ptr<Cartridge>> magazine;  // in slot order
  int loaded = -1;   // slot of the cartridge in the drive, -1 when empty
  int nextSlot = 0;  // slot that the next load takes
  std::atomic<bool> failed{false};
  // When it failed (seconds since the epoch), 0 while it works; for people, relaxed.
  std::atomic<int64_t> failedSince{0};
  bool emptyBySetting = false;  // the settings leave this magazine empty: nothing is loaded
  // Blocks read from this drive's cartridges (the status shows which member served a read).
  // Relaxed: a count for people, ordered with nothing; on a line of its own.
  alignas(64) std::atomic<uint64_t> blocksRead{0};
  std::atomic<uint64_t> bytesRead{0};  // payload bytes of those blocks as stored
  // What the live statistics show of the writes: counts for people, relaxed, on a line of
  // their own. Bytes are whole records (header and stored payload); writeNanos is the time
  // the appends took (with the delay below), `writing` the appends under way.
  alignas(64) std::atomic<uint64_t> blocksWritten{0};
  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<uint64_t> writeNanos{0};
  std::atomic<uint32_t> writing{0};
  // A slow drive on purpose: each block append to this drive waits this long first. Off (0)
  // by default; read once per append.
  std::atomic<uint32_t> writeDelayMs{0};

  std::shared_ptr<Cartridge> Loaded() const {
    return loaded >= 0 ? magazine[static_cast<size_t>(loaded)] : nullptr;
  }
  // Fails or repairs the drive; a drive that fails anew notes when.
  void SetFailed(bool failing);
};

// A RAID device: its member drives form one tape set, laid out as its level says. Counters
// guarded by the engine's lock; the layout is set when the device is built and never changes.
struct RaidDevice {
  RaidConfig config;  // its members are the tape drives of the tape set
  std::vector<Drive*> members;
  std::vector<uint16_t> changers;  // members of the configuration that are its changers
  std::unique_ptr<RaidLayout> layout;
  // The open stripe row of a parity device's writes (guarded by mirrorMu), null for others.
  std::unique_ptr<ParityRows> rows;
  std::atomic<bool> compression{false};
  uint32_t writer = 0;            // handle that holds the group for writing, 0 for none
  std::vector<uint32_t> holders;  // handles that selected the group
  int connected = 0;              // handles connected to its tape set
  std::mutex mirrorMu;  // serialises in-step appends (Placement::inStep) so members stay identical
  // A long operation on the tape set (a rebuild, an erase, a format) runs without the engine's
  // lock; meanwhile the device is busy: selections, connections and the device's other such
  // operations answer OXL_E_GROUP_BUSY, and status shows what runs and how far it got.
  std::string busy;          // guarded by the engine's lock: what runs, empty when nothing
  RebuildProgress progress;  // of what runs
  // The member being rebuilt and the one it is rebuilt from (device numbers) while a rebuild
  // runs; guarded by the engine's lock.
  uint16_t rebuilding = 0, rebuildFrom = 0;
  // The data the group took and gave: the blocks of its sessions as the clients handed them
  // over or were handed them, each counted once whatever the level keeps of it (both copies
  // of a mirror, parity). Counts for people, relaxed, on a line of their own.
  alignas(64) std::atomic<uint64_t> dataBytesWritten{0};
  std::atomic<uint64_t> dataBlocksWritten{0};
  std::atomic<uint64_t> dataBytesRead{0};
  std::atomic<uint64_t> dataBlocksRead{0};

  // Bit m: member m's drive has failed.
  uint64_t FailedMembers() const {
    uint64_t failed = 0;
    for (size_t m = 0; m < members.size(); ++m) {
      if (members[m]->failed.load(std::memory_order_relaxed)) failed |= uint64_t{1} << m;
    }
    return failed;
  }
};

// A RAID device's health as status shows it, at one moment.
struct RaidHealth {
  struct Member {
    uint16_t device = 0;
    bool failed = false;
    int64_t failedSince = 0;  // seconds since the epoch, 0 when not known
    // Its cartridge lacks records that the tape set's session ends say it was given (it
    // failed for a while, or holds a damaged stretch): a rebuild would write them.
    bool lacking = false;
    bool rebuilding = false;  // a rebuild writes it now
  };
  std::vector<Member> members;  // the tape drives of the tape set, in member order
  bool survives = true;         // the layout still reads and writes with the failed members
  uint16_t rebuildFrom = 0;     // while a member is rebuilt: the member it is rebuilt from
  std::string busy;             // what runs on the tape set, empty when nothing
  double progress = 0;          // how far that got, 0 to 1
};

// A RAID device of the configuration that the engine cannot drive (no tape drive among its
// members, a member that is no device of the inventory or no tape drive, a level without a
// layout): the engine runs without it, and selecting its group answers OXL_E_RAID_UNUSABLE.
struct UnusableRaid {
  uint16_t number = 0;
  Status why;  // what building the device answered
};

class Engine {
 public:
  static constexpr uint16_t kMaxRaids = 32;
  // The device numbers of plain drives' tape sets: this plus the drive's number, past every
  // RAID device's number (at most 65535 - 32768 drives).
  static constexpr uint16_t kPlainGroupNumbers = 0x8000;

  static Status Open(EngineConfig config, std::unique_ptr<Engine>* out);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handles. A closed handle's id is never reused by this engine.
  Status CreateHandle(uint32_t openMode, std::string_view clientName, uint32_t* id);
  // Closes handle `id` in this thread: it is found no more at once, and is being closed
  // (ClosingHandles) until its session is ended and its group, tape set and buffers are given
  // back. A handle that another thread is closing is waited for: OK once it is closed. 150
  // for a handle that is neither open nor being closed.
  Status CloseHandle(uint32_t id);
  std::shared_ptr<Handle> FindHandle(uint32_t id) const;  // null when not open
  // The handles being closed now, by ascending id.
  std::vector<std::shared_ptr<Handle>> ClosingHandles() const;
  bool Closing(uint32_t id) const;

  // Inventory and RAID devices.
  const std::vector<DeviceConfig>& Devices() const { return config_.devices; }
  // 1 for RGROUP<n> of a RAID device, 0 for TAPE<n> of a drive in no RAID device, else 152.
  Status GetGroupType(std::string_view groupName, uint16_t* type) const;
  // A tape drive that no RAID device of the configuration names (usable or not).
  bool IsPlainDrive(uint16_t device) const;
  // Usable RAID devices only.
  Status RaidCount(uint16_t* count, uint16_t* maximum) const;
  // The usable RAID devices, by ascending number; fixed at Open (their counters move).
  const std::vector<std::unique_ptr<RaidDevice>>& Raids() const { return raids_; }
  // The configured RAID devices the engine runs without, by ascending number; fixed at Open.
  const std::vector<UnusableRaid>& Unusable() const { return unusable_; }
  // What an operation on RAID device `raid` answers when no usable device has that number:
  // OXL_E_RAID_UNUSABLE with the reason for an unusable one, else OXL_E_NO_SUCH_RAID.
  Status NoRaid(uint16_t raid) const;
  Status RaidInfo(uint16_t raid, OXLRAIDInfo* info);
  Status TapeInfo(uint16_t raid, OXLRAIDTapeInfo* info);
  Status Erase(uint16_t raid, OXLDeviceResult* results);
  Status SetCompression(uint16_t raid, bool on, OXLDeviceResult* results);
  Status Eject(uint16_t raid, OXLDeviceResult* results);
  // Names a member in step (build) and one that is not (rebuild) of a mirrored or parity device.
  Status Rebuild(uint16_t raid, uint16_t* build, uint16_t* rebuild);
  // Writes the rebuild member's cartridge anew from the others, block by block, into a new file
  // that takes the old one's place once it is whole and synced: a failure leaves the old one
  // as it was. Runs without the engine's lock, the device busy meanwhile (however long it
  // takes: a whole cartridge).
  Status RebuildMedia(uint16_t raid, uint16_t build, uint16_t rebuild, OXLDeviceResult* results);
  // What runs on RAID device `raid` now (empty when nothing) and how far it got (0 to 1).
  std::string Activity(uint16_t raid, double* done);
  // The health of RAID device `raid`: false when there is no such usable device. Reads the
  // loaded cartridges' summaries of their sessions, never their files.
  bool Health(uint16_t raid, RaidHealth* out);
  // Whether a rebuild writes a member of RAID device `raid` now; cheap enough to ask often.
  bool Rebuilding(uint16_t raid);
  // The newest session on RAID device `raid`'s loaded tape set and how it ended there:
  // "ended", "failed", "continued" or "open" (being written, or never ended); false when the
  // tape set holds none.
  bool LastSession(uint16_t raid, uint16_t* session, std::string* state);

  // Faults on purpose, at run time (the settings give their values at start).
  void SetDriveFailed(uint16_t device, bool failed);

  // Operator commands of a running engine (engine_operator.cc).
  // Fails or repairs drive `device`; 166 when it names no tape drive.
  Status SetDriveState(uint16_t device, bool failed);
  // Each block written to drive `device` waits `ms` milliseconds first (0: none).
  Status SetDriveDelay(uint16_t device, uint32_t ms);
  // Puts a new blank cartridge into drive `device`, in a new slot at the end of its magazine
  // (a file of its own, found again on the next start); the cartridge it held stays in its
  // slot. 166 when it names no tape drive, 153 while a RAID device with the drive is connected.
  Status LoadBlank(uint16_t device, std::string* path);
  // The new-volume step (engine_new_volume.cc): every drive of RAID group `group` whose
  // magazine holds no cartridge after the one the next enumeration would go on from gets a new
  // blank cartridge at the end of its magazine, so that the group has a next tape set when the
  // one in its drives fills up. *report: one line per drive. 153 while the group is connected.
  Status StockNextTapeSet(std::string_view group, std::string* report);
  // One line per cartridge of every magazine, in drive and slot order: the slot, whether it
  // is in the drive, the label's name and sequence, the sessions, and the bytes recorded.
  std::string MagazineText();
  void SetCorruptBlocks(std::vector<CorruptBlockFault> faults);
  void SetCartridgeCapacity(uint64_t bytes) { capacity_.store(bytes); }

  BlockPool& pool() { return *pool_; }
  const EngineSettings& settings() const { return config_.settings; }
  // The capacity setting: that of new blank cartridges, and of those whose label keeps none.
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  Drive* FindDrive(uint16_t device);
  // The cartridge file in drive `device` and its log bytes; false when it holds none.
  bool LoadedCartridge(uint16_t device, std::string* path, uint64_t* bytes);
  // The open handles, for counters and status.
  std::vector<std::shared_ptr<Handle>> OpenHandles() const;
  // Threads that share the reads of one batch (one fewer than the CPUs, at most 3), made on
  // first use.
  Helpers& helpers();

 private:
  friend class Handle;
  explicit Engine(EngineConfig config) : config_(std::move(config)) {}
  Status Build();
  // One RAID device from its configuration; an error names why the engine cannot drive it.
  Status BuildRaid(const RaidConfig& rc, std::unique_ptr<RaidDevice>* out);
  RaidDevice* FindRaid(uint16_t number);
  // The tape set of a plain drive's group TAPE<n>, or null: a device of that one drive, laid
  // out as a stripe of one member, that no RAID listing, count or operation sees.
  RaidDevice* FindPlain(uint16_t drive);
  // The device of group `groupName`: a RAID device, or a plain drive's; null when neither.
  RaidDevice* FindGroup(std::string_view groupName);
  bool ClosingLocked(uint32_t id) const;                        // handlesMu_ held
  CartridgeLabel NewLabel(const char* name, int32_t sequence);  // mu_ held
  // A new session's id: random, never 0 (takes mu_).
  uint64_t NewSessionId();
  // Marks `raid` busy with `what` for a long operation (mu_ held): OXL_E_GROUP_BUSY when its
  // tape set is connected or something else runs on it. EndLong takes mu_ and clears it.
  Status BeginLongLocked(RaidDevice* raid, std::string what);
  void EndLong(RaidDevice* raid);
  // OXL_E_GROUP_BUSY naming what runs on `raid` (mu_ held), OK when nothing does.
  static Status BusyLocked(const RaidDevice& raid);
  // The members' states as a rebuild judges them (mu_ held): which work, hold a cartridge,
  // and lack records the session ends say they were given.
  std::vector<MemberState> MemberStatesLocked(const RaidDevice& r) const;
  // Writes member `choice.stale` anew beside its cartridge (no lock held), then puts the new
  // file in its place: the old one stays as it was until the new one is whole and synced.
  Status RebuildInto(RaidDevice& r, const RebuildChoice& choice,
                     const std::vector<std::shared_ptr<Cartridge>>& tapes);
  std::string CartridgePath(uint16_t device, size_t slot) const;
  // True (and the block changed) when a corrupt-block fault matches; safe without mu_.
  static void ReleasePayload(void* engine, uint32_t token);
  static void CartridgeFailed(void* engine, const Status& failure);
  void Watch(Cartridge& c);  // sets the payload release and the failure notice
  // Which slot each drive holds and loads next, kept across restarts; mu_ held.
  // Writes only when the state differs from what was kept last.
  Status SaveMagazinesLocked();
  void LoadMagazines();
  std::string MagazinesText() const;  // mu_ held
  bool MaybeCorrupt(uint16_t raid, uint16_t session, uint16_t stream, uint32_t block,
                    uint8_t* data);

  EngineConfig config_;
  // The drives' pace (settings.driveBytesPerSecond), over the configured storage; config_'s
  // storage points at it while it exists.
  std::unique_ptr<PacedStorage> paced_;
  std::unique_ptr<BlockPool> pool_;
  std::vector<std::unique_ptr<Drive>> drives_;
  std::vector<std::unique_ptr<RaidDevice>> raids_;
  std::vector<std::unique_ptr<RaidDevice>> plains_;  // the plain drives' tape sets
  std::vector<UnusableRaid> unusable_;
  std::atomic<uint64_t> capacity_{0};
  std::once_flag helpersOnce_;
  std::unique_ptr<Helpers> helpers_;

  mutable std::mutex mu_;       // drives' loaded slots, RAID counters, label ids
  std::mt19937 random_;         // guarded by mu_
  std::string savedMagazines_;  // guarded by mu_: magazines.state as written or read last

  mutable std::shared_mutex handlesMu_;
  std::vector<std::shared_ptr<Handle>> handles_;  // guarded by handlesMu_, by id - 1
  uint32_t nextHandle_ = 1;                       // guarded by handlesMu_
  std::vector<std::shared_ptr<Handle>> closing_;  // guarded by handlesMu_: being closed
  std::condition_variable_any closed_;            // a close ended (closing_ changed)

  std::mutex compressionMu_;  // serialises compression switches (not taken on the block path)

  std::atomic<bool> corruptArmed_{false};
  std::mutex faultMu_;
  std::vector<CorruptBlockFault> corrupt_;  // guarded by faultMu_
};

// RAID device number of a group name "RGROUP<n>", or -1.
int RaidOfGroup(std::string_view groupName);
// Drive number of a group name "TAPE<n>", or -1. A tape drive that belongs to no RAID device
// is a plain group of its own under that name (group type 0): its sessions are written to and
// read from that one drive's cartridges, and the RAID operations do not take it (175).
int DriveOfPlainGroup(std::string_view groupName);
// Fills the device result entries of the members with `results[i]`.
void FillResult(OXLDeviceResult* results, size_t slot, uint16_t device, int32_t ret);

}  // namespace tapeengine
