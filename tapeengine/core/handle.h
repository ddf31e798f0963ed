// A tape service handle: the group it selected, the tape set it connected, its write or read
// session with the streams, and the block buffers it holds. Each method is one operation of the
// tape service and returns the OXL error number with context.
// Thread safety: the block methods (GetFreeBuffer, WriteBlock, ReadBlock, ReleaseBuffer) are
// safe from many threads at once, also beside each other; the other methods take the handle
// exclusively and wait for block calls in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/engine.h"
#include "tapeengine/core/parity_read.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

class Handle {
 public:
  // `slice`: the slice of the block pool leased for it, given back when it closes.
  Handle(Engine* engine, uint32_t id, uint32_t openMode, std::string clientName, uint32_t slice);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  uint32_t id() const { return id_; }
  const std::string& clientName() const { return clientName_; }
  uint32_t held() const { return held_.load(std::memory_order_relaxed); }  // buffers held
  uint32_t slice() const { return slice_; }  // of the block pool: its buffers
  // How many more buffers its caller may take: what it may hold less what it holds, and no
  // more than its slice has free (the rest carry blocks on their way to a cartridge).
  uint32_t FreeBuffers() const;

  // Groups and tapes. A group held by handles whose clients are gone (the engine's
  // clientGone) is taken from them: those handles are closed first.
  Status SelectGroup(std::string_view groupName, uint32_t access);
  Status ReleaseGroup();
  Status EnumTape();
  Status ConnectToTape(uint32_t mode, OXLTapeBuffer* tape, uint32_t* connectInfo);
  Status DisconnectTape();
  // Formats the connected tape set, or the loaded tapes of RAID device `device` when none.
  Status FormatTape(uint16_t device, const OXLFormatParams& params, OXLDeviceResult* results);

  // Sessions and streams.
  Status GotoNewSession(int32_t* session);
  Status GotoSession(uint16_t session);
  Status StartSession(uint16_t session, uint16_t streams, uint16_t* firstStream);
  Status StartReadSession(uint16_t session, uint16_t sequentialStreams, uint16_t concurrentStreams,
                          const uint16_t* streamTable, uint16_t* totalStreams);
  // The lowest stream of the session that is neither handed out nor written to yet (streams
  // that StartSession opened beyond the first), else a new stream numbered next.
  Status GotoNewStream(uint16_t* stream);
  Status GotoStream(uint16_t fromStream, uint16_t toStream);
  Status CloseSession();
  Status EndSession();
  Status ContinueBlock();
  Status ContinueSession(uint16_t session);

  // Blocks. WriteBlock takes the buffer whatever its result (except OXL_E_BAD_BUFFER).
  Status GetFreeBuffer(void** buffer);
  Status WriteBlock(void* buffer, uint16_t stream);
  // WriteBlock in two steps, for a caller that answers its client in between: BeginWrite
  // decides the write's result (session and stream, the block's number, room on the tapes,
  // which it reserves) and FinishWrite does the rest (checksum, queueing the record), whose
  // only failures are those of writing to the cartridges, which later block calls report as
  // they do for queued records. After a BeginWrite that succeeded, FinishWrite must follow in
  // the same thread; in between the write holds the handle shared and its stream, so the
  // handle's other operations and the stream's next block wait for it.
  struct PendingWrite {
    std::shared_lock<std::shared_mutex> handleLock;
    std::unique_lock<std::mutex> streamLock;
    std::unique_lock<std::mutex> mirrorLock;
    uint32_t index = UINT32_MAX;  // pool index of the block's buffer
    RecordHeader header{};
    uint64_t members = 0;        // bit m: member m reserved room (a RAID device has at most 32)
    uint64_t assigned = 0;       // bit m: the layout gave the block to member m, healthy or not
    uint32_t* digest = nullptr;  // of the block's stream on this tape set (its lock held)
    bool checksummed = false;
    bool byRow = false;  // the block joins the device's open stripe row (ParityRows)
  };
  Status BeginWrite(void* buffer, uint16_t stream, PendingWrite* pending);
  Status FinishWrite(PendingWrite* pending);
  // Writes decided ahead, for a caller that tells its client that its next blocks of a stream
  // will be taken before they come. ReserveAhead takes the room of `blocks` blocks of the
  // largest size on every member of the tape set, for `stream` of the write session; it
  // refuses unless the stream is open, the tape set has not filled up and no member has failed
  // (OXL_E_SEQUENCE), and unless every member keeps room for `margin` such blocks besides
  // (OXL_E_TAPE_FULL, or the error of a failed queued write). BeginAheadWrite is
  // BeginWrite for a block whose room was taken so (it spends one block's room on every
  // member, whatever it returns); it is not refused for the tape set filling up meanwhile.
  // ReleaseAhead gives back the room of up to `blocks` blocks not written. Whatever is not
  // spent when the write session ends or the tape set goes is given back then.
  int32_t ReserveAhead(uint16_t stream, uint32_t blocks, uint32_t margin);
  void ReleaseAhead(uint32_t blocks);
  Status BeginAheadWrite(void* buffer, uint16_t stream, PendingWrite* pending);
  Status ReadBlock(void** buffer, uint32_t* length, uint16_t stream);
  Status ReleaseBuffer(void* buffer);
  // Up to `max` reads of `stream` in a row, as ReadBlock makes them: the buffers' pool indexes
  // and lengths go to indexes[] and lengths[], their number to *count; the result is that of
  // the read that ended the run (OK when `max` blocks were read). *start is the stream's
  // position before the first read, *generation the read lists' generation (see RewindRead).
  Status ReadBlocks(uint16_t stream, uint32_t max, uint32_t* indexes, uint32_t* lengths,
                    uint32_t* count, uint32_t* start, uint32_t* generation);
  // Puts the position of `stream` back to `pos` (blocks read ahead that nobody took), unless
  // the read lists changed since `generation` was handed out or the position is not past pos.
  void RewindRead(uint16_t stream, uint32_t pos, uint32_t generation);

  // What a sampler of running sessions sees of this handle, without waiting: kBusy when an
  // operation holds the handle right now, kNone when no session is written or read (a
  // session between two tapes still runs).
  enum class SampleState { kBusy, kNone, kRunning };
  struct SessionSample {
    uint16_t raid = 0;
    uint16_t session = 0;
    uint16_t volume = 0;
    bool writing = false;
    std::vector<uint16_t> drives;  // the RAID device's members
  };
  SampleState SampleSession(SessionSample* out) const;

  // Ends what is open (a write session is ended as on OXLEndSession), gives back the tape set,
  // the group and every buffer. Called when the handle closes.
  void Close();

 private:
  enum class TapeState { kNone, kEnumerated, kConnected };
  enum class SessionState {
    kNone,
    kNewPositioned,  // GotoNewSession done
    kPositioned,     // GotoSession done
    kWriting,
    kReading,
    kWriteSpanned,  // continuation block written, waiting for ContinueSession
    kReadSpanned,   // continuation block read and the session closed, waiting likewise
  };
  struct StreamWriter {
    std::mutex mu;
    uint32_t nextBlock = 0;  // guarded by mu
    bool inUse = false;      // guarded by mu: handed out or written to
    // The stream on this tape set, as its end or continuation record vouches for it: blocks
    // first .. nextBlock - 1, their payload checksums chained (session_extent.h).
    uint32_t first = 0;   // guarded by mu
    uint32_t digest = 0;  // guarded by mu
  };
  // Records the layout gave one member in this part of the write session; on a line of its own.
  struct alignas(64) MemberCount {
    std::atomic<uint32_t> blocks{0};
  };
  using ReadLocation = MemberBlock;
  // The read list of a stream: blocks, then tail once it is known. The list stays put while
  // readers use it (the tail is only ever added, once).
  struct StreamReader {
    std::vector<ReadLocation> blocks;  // this tape set's blocks of the stream, in order
    // Read around lost members of a parity device: the blocks after the last one that a
    // member read holds are named only by the row maps near the session's end, read when a
    // reader first comes to the end of `blocks` (under tailMu).
    bool tailPending = false;
    std::mutex tailMu;
    std::atomic<bool> tailKnown{false};
    std::vector<ReadLocation> tail;  // read once tailKnown
    std::atomic<uint32_t> pos{0};    // next entry of the list
    uint32_t nextBlock = 0;          // block number to resume at on the next tape set
    // The stream was read to its end on this tape set: on the next one it starts at nextBlock.
    bool startKnown = false;
    // Why no block of the list may be handed out (its blocks do not chain to what the
    // session's end recorded); OK for a list that may be read.
    Status refused;

    uint32_t size() const {
      return static_cast<uint32_t>(blocks.size() +
                                   (tailKnown.load(std::memory_order_acquire) ? tail.size() : 0));
    }
    const ReadLocation& at(uint32_t i) const {
      return i < blocks.size() ? blocks[i] : tail[i - blocks.size()];
    }
  };

  bool MemberHealthy(size_t m) const;
  uint64_t UnhealthyMembers() const;  // bit m: !MemberHealthy(m)
  // Ends the write session; `failed`: it ends without its writer (the handle closed, the tape
  // set let go mid-session), and is marked failed.
  Status EndWriteLocked(bool failed);
  // Ends the part of the write session on this tape set: gives a parity device's open row its
  // parity, syncs every healthy member, then appends a session end (marked failed when
  // `failed`) or continuation record with what the part holds to each and syncs them again;
  // the first error.
  Status AppendControlAndSync(RecordType type, uint32_t streams, bool failed = false);
  // What the writers of this part of the session give the end record to vouch for.
  SessionExtent WrittenExtent() const;
  // A part of the write session begins on the connected tape set: the streams and the counts
  // start afresh on it.
  void BeginPart();
  Status BuildRead(uint16_t session, int volume);  // volume -1: the part found first
  // The session id the parts of `parts` agree on (most of them; an older cartridge's parts
  // carry none); the parts of another id are another session of that number (a member that
  // missed it and was written since, a cartridge of another tape set), put in *other.
  static uint64_t AgreedSessionId(const std::vector<SessionPart>& parts, uint64_t skip,
                                  uint64_t* other);
  // Makes `list` (in block order) hold blocks first .. end - 1 of `stream`, each once: a block
  // that no entry names is looked for on every member read, else listed to be rebuilt from
  // its row (a parity device, offset 0) or as lost. *fromTapes: every entry is on a member.
  void CompleteList(uint32_t stream, uint64_t first, uint64_t end, std::vector<MemberBlock>* list,
                    bool* fromTapes) const;
  MemberBlock Missing(uint32_t stream, uint32_t block) const;
  void CarryReadPositions();
  Status EndOfStream(uint16_t stream) const;
  // `ahead`: the block's room was reserved by ReserveAhead (spent here whatever the result).
  Status BeginTaken(uint16_t stream, bool ahead, PendingWrite* p);
  Status BeginStart(void* buffer, uint16_t stream, bool ahead, PendingWrite* p);
  bool TakeAhead();                       // one block of ahead_, if there is one
  void UnreserveBlocks(uint32_t blocks);  // mu_ held: the room of that many, every member
  void EndPending(PendingWrite* p);       // lets go of the locks and the write's pin
  Status ReadLocked(StreamReader& r, uint16_t stream, uint32_t* index, uint32_t* length);
  void CountRead(uint32_t blocks, uint64_t bytes) const;  // in the group's data read
  // A read session is open and `stream` is in its read list (mu_ held).
  Status CheckReadable(uint16_t stream) const;
  // ReadBlocks as one read after another, and with the reads spread over helper threads.
  Status ReadInTurn(StreamReader& r, uint16_t stream, uint32_t max, uint32_t* indexes,
                    uint32_t* lengths, uint32_t* count);
  static constexpr uint32_t kBlocksPerPart = 8;  // fewer reads are not worth a helper
  static constexpr uint32_t kMostShared = 64;
  Status ReadShared(StreamReader& r, uint16_t stream, uint32_t max, uint32_t* indexes,
                    uint32_t* lengths, uint32_t* count, uint32_t begin);
  // The stream's list as far as entry `want` - 1 can be known: its length (the tail is read
  // when `want` goes past blocks).
  uint32_t ListedUpTo(StreamReader& r, uint16_t stream, uint32_t want) const;
  // Reads the block of list entry `at` into dest; *rawLength gets its length.
  Status ReadAt(const ReadLocation& at, uint16_t stream, uint8_t* dest, uint32_t* rawLength) const;
  // The block at `at` rebuilt from the rest of its stripe row position (a parity device).
  Status ReadFromParity(const ReadLocation& at, uint16_t stream, uint8_t* dest,
                        uint32_t* rawLength) const;
  // The row maps of the read session's parity device, made with the read lists when a member
  // is lost, else on the first block that needs them; they are read as needed.
  ParityRead& OpenParityRead() const;
  Status ReadFrom(const Cartridge& c, const BlockLocation& loc, uint16_t stream,
                  uint8_t* dest) const;
  Status NeedConnected(bool write) const;
  void ForEachHealthy(const std::function<Status(Cartridge&)>& fn, Status* first);
  void DisconnectLocked();
  // One attempt of SelectGroup; when the group is busy, *holders gets the handles holding it.
  Status TrySelectGroup(std::string_view groupName, uint32_t access,
                        std::vector<uint32_t>* holders);
  void LeaveGroupLocked();  // mu_ and the engine's lock held, a group selected

  Engine* const engine_;
  const uint32_t id_;
  const uint32_t openMode_;
  const std::string clientName_;
  const uint32_t slice_;

  mutable std::shared_mutex mu_;  // exclusive for the operations, shared for block calls
  RaidDevice* raid_ = nullptr;    // guarded by mu_
  uint32_t access_ = 0;
  TapeState tape_ = TapeState::kNone;
  uint32_t mode_ = 0;
  std::vector<std::shared_ptr<Cartridge>> tapes_;  // the connected tape set, by member
  bool spent_ = false;  // the tape set got a continuation block or filled up
  SessionState session_ = SessionState::kNone;
  uint16_t sessionNo_ = 0;
  uint16_t volume_ = 0;     // volume of the session on the connected tape set
  uint64_t sessionId_ = 0;  // of the write session, in each of its control records
  std::vector<std::unique_ptr<StreamWriter>> writers_;  // by stream number
  std::unique_ptr<MemberCount[]> given_;                // by member, while writing
  std::atomic<bool> full_{false};
  std::vector<std::unique_ptr<StreamReader>> readers_;  // by stream number; null: not read
  // The streams the read session listed, by stream number: a listed stream that begins on a
  // later tape set is read there.
  std::vector<bool> readListed_;
  std::vector<SessionPart> memberParts_;  // the session on each member
  // Of a parity device's read session: the members read around (without the session; with
  // the members that had failed when the lists were made), and the row maps, made when first
  // needed. parity_ is reset whenever memberParts_ is remade (the handle held exclusively);
  // parityMu_ guards its making.
  uint64_t readLost_ = 0;
  uint64_t readAround_ = 0;
  mutable std::mutex parityMu_;
  mutable std::unique_ptr<ParityRead> parity_;
  uint32_t readStreamCount_ = 0;
  PartEnd readEnd_ = PartEnd::kOpen;
  // The session's end on this tape set vouches for each stream's blocks: a stream whose list
  // is done has ended there. Else (a cartridge written before, an end record lost) a damaged
  // part means a list may miss blocks at its end.
  bool readVouched_ = false;
  bool readDamaged_ = false;
  uint32_t readGeneration_ = 0;  // bumped whenever the read lists or positions are remade

  std::atomic<uint32_t> held_{0};  // buffers the caller holds
  // Blocks whose room ReserveAhead took on every member of tapes_ and no write spent yet.
  std::atomic<uint32_t> ahead_{0};
};

}  // namespace tapeengine
