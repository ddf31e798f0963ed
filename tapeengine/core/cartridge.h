// One cartridge: a file holding a label and an append-only log of checksummed records, with an
// in-memory index (session -> stream -> blocks) built on load and kept up to date on append.
// Thread safety: every member is safe from many threads; appends are serialised by the
// cartridge's lock, room is reserved without it. A failed append leaves the index unchanged.
// Write queue: records whose payload the caller keeps alive (a pinned pool buffer, named by a
// token) are gathered and written with one pwritev per kQueuedRecords records, so the file
// sees large writes. That write runs without the lock (one at a time), so the other writers go
// on queuing meanwhile; Sync and reads of records not written yet wait for the queue. Appends
// made for the writer thread (see AppendBlock) never write: the cartridge's own thread does.
// Failures: a failed write of the queue or a failed sync is sticky: every later append, room
// reservation and sync answers it (nothing after a hole or an unsynced stretch is taken),
// until Format, Erase or CopyFrom write the cartridge anew and succeed (one that fails leaves
// the cartridge failed), the file is loaded again, or Heal cuts the log back to where it is
// whole (the next write session's start does that).
// The file is reached through a Storage, which must outlive the cartridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <span>

#include "tapeengine/core/cartridge_format.h"
#include "tapeengine/core/session_extent.h"
#include "tapeengine/core/status.h"
#include "tapeengine/core/storage.h"

namespace tapeengine {

struct BlockLocation {
  uint64_t offset;  // of the record header in the file; 0: not on this tape (see below)
  uint32_t blockIndex;
  uint32_t storedLength;
  uint32_t rawLength;
  uint32_t payloadChecksum;
  uint8_t flags;
};

// BlockLocation.flags of a block that no member holds and nothing can rebuild: it reads as
// OXL_E_MEDIA_ERROR. Never on disk (the record flags use the low bits).
inline constexpr uint8_t kLocationLost = 0x80;

// A stretch of the log that holds no whole record: from a damaged header to the next whole
// record (see record_scan.h).
struct DamagedStretch {
  uint64_t begin;
  uint64_t end;
};

// kFailed: ended by a session end that marks it failed (see Cartridge::Heal).
enum class PartEnd : uint8_t { kOpen, kEnded, kContinued, kFailed };

// The piece of one session that lies on this cartridge.
struct SessionPart {
  uint16_t session = 0;
  uint16_t volume = 0;  // 0 when the start record was lost
  PartEnd end = PartEnd::kOpen;
  uint32_t streamCount = 0;  // streams the session opened, as far as this cartridge knows
  uint64_t blocks = 0;
  uint64_t parityRecords = 0;
  uint64_t sessionId = 0;  // from its start or end record; 0: not known (an older cartridge)
  // What the part's end or continuation record vouches for (session_extent.h); null when it
  // has none that carries them.
  std::shared_ptr<const SessionExtent> extent;
  uint16_t member = UINT16_MAX;  // its place in the RAID device, as its end record says
  // A damaged stretch of the log lies in it or next to it: it may lack records it had.
  bool damaged = false;
  uint64_t begin = 0;    // offset of its first record
  uint64_t records = 0;  // on this cartridge, its control records included
  std::vector<std::vector<BlockLocation>> streams;  // by stream number, in block order
  // Parity records (of a parity device), in log order; flags holds the parity unit.
  std::vector<BlockLocation> parity;
  // Loaded from its end record's summary (the log's checkpoint): its block lists are read from
  // [begin, endRecord) the first time they are asked for (FindPart).
  bool indexed = true;
  uint64_t endRecord = 0;
};

// A session part without its block lists.
struct PartSummary {
  uint16_t session;
  uint16_t volume;
  PartEnd end;
  uint32_t streamCount;
  uint64_t blocks;
  uint64_t parityRecords;
  uint64_t sessionId;
  std::shared_ptr<const SessionExtent> extent;
  bool damaged;
};

// What a control record carries besides its header (see cartridge_format.h).
struct ControlInfo {
  uint64_t sessionId = 0;
  bool failed = false;  // a session end that marks the session failed
  uint16_t member = UINT16_MAX;
  const SessionExtent* extent = nullptr;  // of an end or continuation; null: not known
};

struct LoadReport {
  uint64_t fileSize = 0;
  uint64_t validEnd = 0;  // where the log was cut (== fileSize when nothing was torn)
  uint64_t records = 0;
  std::string tornReason;               // empty when the tail was whole
  std::vector<DamagedStretch> skipped;  // in log order
};

class Cartridge {
 public:
  static constexpr uint32_t kNoToken = UINT32_MAX;
  static constexpr size_t kQueuedRecords = 16;
  // Told the token of a queued payload once its record is written (or dropped on failure).
  using PayloadRelease = void (*)(void* context, uint32_t token);
  // Told the error when the cartridge fails (a queued write or a sync), once per failure;
  // called with the cartridge's lock held: it must not call back into the cartridge.
  using FailureNotice = void (*)(void* context, const Status& failure);

  // Makes a new cartridge file with `label` and an empty log (the file and its name in the
  // directory synced before it returns).
  static Status Create(Storage& storage, const std::string& path, CartridgeLabel label,
                       std::unique_ptr<Cartridge>* out);
  // Opens and indexes a cartridge file. A torn tail is cut off the file: after the last
  // session end or continuation record nothing was synced, so the first damage there (a bad
  // header, a record past the end, a bad payload) ends the log. Damage before it with a whole
  // record after it is skipped instead: the log goes on at that record, and the parts around
  // the stretch are marked damaged, so that their readers look for what they lack rather than
  // go quietly past it.
  static Status Open(Storage& storage, const std::string& path, std::unique_ptr<Cartridge>* out,
                     LoadReport* report = nullptr);
  // The same on the host's file system.
  static Status Create(const std::string& path, CartridgeLabel label,
                       std::unique_ptr<Cartridge>* out) {
    return Create(PosixStorage(), path, label, out);
  }
  static Status Open(const std::string& path, std::unique_ptr<Cartridge>* out,
                     LoadReport* report = nullptr) {
    return Open(PosixStorage(), path, out, report);
  }

  ~Cartridge();
  Cartridge(const Cartridge&) = delete;
  Cartridge& operator=(const Cartridge&) = delete;

  const std::string& path() const { return path_; }
  CartridgeLabel label() const;
  uint64_t LogBytes() const;  // bytes of the log, labels excluded
  uint64_t Records() const;
  std::vector<PartSummary> Parts() const;
  // Copies the part of `session` (with its block lists, read from the file the first time
  // when the load took the part from its summary); false when the session is not here.
  bool FindPart(uint16_t session, SessionPart* out) const;
  uint16_t LastSession() const;  // 0 on an empty log
  // The highest session number this cartridge has held since its label was written, also one
  // that damage to its log has hidden since: a new session is numbered past it.
  uint16_t SessionsNumberedTo() const;
  std::vector<DamagedStretch> Damaged() const;  // found on load, in log order

  // Log bytes the label gives the cartridge, else `fallback` (a label made before they were
  // kept). Reads no lock.
  uint64_t CapacityOr(uint64_t fallback) const {
    const uint64_t own = capacity_.load(std::memory_order_relaxed);
    return own != 0 ? own : fallback;
  }
  // Rewrites the label and empties the log; synced. The cartridge keeps its capacity: that of
  // `label` is not taken.
  Status Format(CartridgeLabel label);
  // Empties the log and keeps the label; synced.
  Status Erase();
  // Appends a session start, end or continuation record (never refused for capacity), with
  // what `info` gives for its payload; written out, with every record queued before it,
  // before it returns (not synced: see Sync).
  Status AppendControl(RecordType type, uint16_t session, uint16_t volume, uint32_t count,
                       const ControlInfo& info = {});
  // Appends a data block record unless the log would grow past the cartridge's capacity
  // (CapacityOr(capacity) bytes; OXL_E_TAPE_FULL then, and nothing is written). `header` gives
  // session, stream, volume, blockIndex, flags, lengths and payloadChecksum; the rest is filled
  // here. With a token the record is queued and the payload must stay unchanged until the release
  // function is told the token; without one it is written before the call returns. With `reserved`
  // the room was taken by Reserve before: the record is not refused for capacity and the
  // reservation ends. With `byWriter` (and a token) the cartridge's own writer thread, started by
  // the first such append, writes the queue out, and the append waits only for room in it: a caller
  // that holds a lock of its own (a parity device's rows) never holds it across the drive's write,
  // and each drive of the device streams on its own.
  Status AppendBlock(RecordHeader header, const void* payload, uint64_t capacity,
                     uint32_t token = kNoToken, bool reserved = false, bool byWriter = false);
  // Room for a record of `bytes` (header included) that AppendBlock will append: refused with
  // OXL_E_TAPE_FULL when the log and the rooms taken already would grow past the cartridge's
  // capacity (CapacityOr(capacity)), and
  // with the error of a failed queued write. Unreserve gives room back that is not used.
  // With `keep`, refused also unless that much room is left besides.
  Status Reserve(uint64_t bytes, uint64_t capacity, uint64_t keep = 0);
  void Unreserve(uint64_t bytes);
  void SetPayloadRelease(PayloadRelease release, void* context);
  void SetFailureNotice(FailureNotice notice, void* context);
  // Makes every appended record durable (fdatasync). A failure stays: see Failures above.
  Status Sync();
  // Reads the payload of the block at `at` into dest (room for at.storedLength bytes) and
  // checks that it is the block asked for and whole: OXL_E_MEDIA_ERROR otherwise, and for a
  // block indexed as lost.
  Status ReadBlock(const BlockLocation& at, uint16_t session, uint16_t stream, void* dest) const;
  // Puts a failed cartridge right (see Failures): cuts the log back to where it is known
  // whole (after a failed write, its last whole record, as a load does; after a failed sync,
  // the end of its last sync), indexes it anew, marks the session it was writing, when that
  // is left open, failed with a synced session end (kFlagFailed), and clears the failure.
  // OK at once when nothing failed; else the error of the cut, the mark or its sync, and the
  // failure stays.
  Status Heal();
  // Appends a parity record (`header` gives session, volume, unit as stream, position as
  // blockIndex, lengths and payloadChecksum), never refused for capacity: it protects blocks
  // taken already. The record is queued for the writer thread (see AppendBlock): the payload
  // must stay unchanged until Written() reaches *end (Flush makes it so).
  Status AppendParity(RecordHeader header, const void* payload, uint64_t* end);
  // File offset up to which the log is written; Flush writes out every record queued.
  uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  Status Flush();
  // Reads the whole payload of the parity record at `at` into dest (at.storedLength bytes) and
  // checks it: OXL_E_MEDIA_ERROR when it is not that record or not whole.
  Status ReadParity(const BlockLocation& at, uint16_t session, void* dest) const;
  // Reads only the row map of the parity record at `at`: `count` slots, checked by their own
  // CRC (OXL_E_MEDIA_ERROR when damaged or of another width).
  Status ReadRowMap(const BlockLocation& at, RowSlot* slots, size_t count) const;
  // Makes this cartridge a byte copy of `source` (rebuild of a mirror member); synced.
  Status CopyFrom(const Cartridge& source);
  // The cartridge's file is no longer the cartridge (a rebuilt one took its name): every later
  // append, room reservation, sync and rewrite answers `why`, for good; reads go on.
  void Retire(const Status& why);

 private:
  explicit Cartridge(std::unique_ptr<StorageFile> file)
      : path_(file->path()), file_(std::move(file)) {
    queue_.reserve(kQueuedRecords);
    writing_.reserve(kQueuedRecords);
  }
  Status Load(LoadReport* report);
  Status LoadLocked(LoadReport* report);  // mu_ held; the index must be empty
  // The parts up to checkpoint `best` from their end records' summaries, none indexed yet
  // (mu_ held, the index empty); false, with the index left empty, when its chain of end
  // records does not lead back whole to the log's start. *logEnd: where the log goes on after
  // them.
  bool LoadCheckpointLocked(const LogCheckpoint& best, uint64_t size, uint64_t* logEnd);
  // Writes the checkpoint of the last end record (mu_ held), once it is synced.
  void WriteCheckpointLocked();
  // The block lists of a part loaded from its summary: the records of [begin, end) read
  // without the lock (they never change once the part has its end record). A stretch that
  // holds no whole record, or counts that are not the summary's, mark it damaged.
  Status IndexPart(uint64_t begin, uint64_t end, SessionPart* part,
                   std::vector<DamagedStretch>* stretches) const;
  // Marks the parts that `stretch` may have held records of as damaged (mu_ held): that of
  // the record before it unless that record ended it, and that of the record after it. Which
  // blocks they lack is for their readers to find (their placement, their extents).
  void MarkDamagedLocked(const RecordHeader* before, const RecordHeader* after);
  // Reads `bytes` of the payload of the record at `at` from `skip` on, once they are written.
  Status ReadPayload(const BlockLocation& at, uint64_t skip, void* dest, size_t bytes) const;
  // Updates the index (mu_ held); `claimed` of the record's room is counted in claimed_
  // already (its reservation). `payload` is a control record's (read or written).
  void Apply(const RecordHeader& h, uint64_t offset, uint64_t claimed = 0,
             std::span<const uint8_t> payload = {});
  // The part of `session` (mu_ held), made when its start record was lost: it begins at
  // `offset`, the record at hand.
  SessionPart* PartFor(uint16_t session, uint64_t offset);
  // Adds the location of the data block or parity record `h` at `offset` to `p`'s lists.
  static void AddLocation(SessionPart* p, const RecordHeader& h, uint64_t offset);
  using Lock = std::unique_lock<std::mutex>;
  Status WriteLabel(Lock& lock, CartridgeLabel* label);    // mu_ held
  void MoveEndLocked(uint64_t end, uint64_t claimed = 0);  // sets end_, claimed_ with it
  // Appends a record whose room claimed_ counts `claimed` of (mu_ held; may let go of it).
  // A queued record waits while the queue holds kQueuedRecords records: with `byWriter` for
  // the writer thread to take them (see AppendBlock), else by writing them out.
  Status AppendLocked(Lock& lock, const RecordHeader& h, const void* payload, uint32_t token,
                      uint64_t claimed, bool byWriter = false);
  Status AppendControlLocked(Lock& lock, RecordType type, uint16_t session, uint16_t volume,
                             uint32_t count, const ControlInfo& info);
  void SetQueueErrorLocked(Status s);  // sets queueError_ and failed_
  // A rewrite of the whole file failed (mu_ held): the cartridge stays failed until a rewrite
  // succeeds or Heal loads the file as it is.
  void FailLocked(const Status& s);
  uint64_t TakeReserved(uint64_t bytes);  // reserved_ down by up to `bytes`: what it took
  // Writes out every record queued (mu_ held; let go while the file is written).
  Status FlushLocked(Lock& lock);
  // Makes room in the queue for one more record (mu_ held; may let go of it): by writing the
  // queue out, or with `byWriter` by waiting for the writer thread to take it (the thread is
  // started here when it is not running).
  Status MakeRoomLocked(Lock& lock, bool byWriter = false);
  void WriterLoop();        // the writer thread
  void WakeWriterLocked();  // mu_ held: tells the writer thread when the queue is a batch
  // Writes the queue out while the lock is let go, so that other writers queue their records
  // meanwhile; one such write is under way at a time (flushing_ set).
  Status WriteQueueLocked(Lock& lock);
  void WaitForFlushLocked(Lock& lock);  // until no queue write is under way
  void StartWriteback(uint64_t end);    // by the queue's writer
  void DropQueueLocked();               // mu_ held

  struct Queued {
    RecordHeader header;
    const void* payload;
    uint32_t token;
  };

  const std::string path_;
  const std::unique_ptr<StorageFile> file_;
  mutable std::mutex mu_;
  CartridgeLabel label_{};             // guarded by mu_
  std::atomic<uint64_t> capacity_{0};  // label_.capacity, set with it, read without the lock
  uint64_t end_ = kLabelSize;          // guarded by mu_: file offset of the next record
  uint64_t records_ = 0;               // guarded by mu_
  uint64_t lastEnd_ = 0;  // guarded by mu_: offset of the last end or continuation record
  // The room is counted without the lock, so that writers of other streams reserve and give
  // back room while one of them writes the queue out: claimed_ is the log past the label plus
  // the room reserved, reserved_ the latter. An append hands its reservation to the log and
  // changes claimed_ only by what the record takes beyond it, so claimed_ is never below the
  // truth and a reservation that fits in it fits on the tape.
  std::atomic<uint64_t> claimed_{0};
  std::atomic<uint64_t> reserved_{0};
  std::atomic<bool> failed_{false};  // queueError_ is set
  // The index, guarded by mu_, in log order; filled in lazily for parts loaded from their
  // summaries (FindPart, const), hence mutable.
  mutable std::vector<SessionPart> parts_;
  mutable std::vector<DamagedStretch> damaged_;  // guarded by mu_, in log order
  uint64_t generation_ = 0;          // guarded by mu_: bumped whenever the index is made anew
  uint64_t lastEndEnd_ = 0;          // guarded by mu_: where the last end record ends
  uint64_t checkpointed_ = 0;        // guarded by mu_: the lastEnd_ the checkpoint holds
  uint64_t checkpointSequence_ = 0;  // guarded by mu_
  // Guarded by mu_: the highest session number a checkpoint of this label recorded, which a
  // log damaged since may no longer show.
  uint16_t numberedTo_ = 0;
  std::vector<Queued> queue_;  // guarded by mu_; capacity kQueuedRecords, never grows
  // The records being written while the lock is let go: held by the thread that writes them,
  // with flushing_ set; nobody else touches them meanwhile.
  std::vector<Queued> writing_;
  bool flushing_ = false;            // guarded by mu_
  std::condition_variable flushed_;  // told when flushing_ is cleared
  // The writer thread (see AppendBlock): started under mu_ when a write needs it, ended by
  // itself once it had nothing to write for kWriterIdle (a cartridge written no more, one in a
  // magazine slot, keeps no thread), stopped and joined on destruction. It writes the queue out
  // whenever it holds kQueuedRecords records and no write is under way.
  std::thread writer_;
  bool writerRunning_ = false;  // guarded by mu_: writer_ serves the queue
  bool stopWriter_ = false;     // guarded by mu_
  static constexpr std::chrono::seconds kWriterIdle{2};
  std::condition_variable writerWake_;         // told when the writer may have work or must stop
  std::condition_variable roomMade_;           // told when a write takes the queue, or fails
  std::atomic<uint64_t> written_{kLabelSize};  // file offset up to which the log is written
  // The file is handed to the disk up to here; only the queue's writer (flushing_ set) uses it.
  uint64_t writebackFrom_ = 0;
  static constexpr uint64_t kWritebackStretch = 8 << 20;
  Status queueError_;             // guarded by mu_: a failed flush, sticky
  bool syncFailed_ = false;       // guarded by mu_: queueError_ came from a sync
  bool retired_ = false;          // guarded by mu_: see Retire
  uint64_t synced_ = kLabelSize;  // guarded by mu_: the log is durable up to here
  FailureNotice notice_ = nullptr;
  void* noticeContext_ = nullptr;
  PayloadRelease release_ = nullptr;
  void* releaseContext_ = nullptr;
};

}  // namespace tapeengine
