// The operations between a tape service client and the engine, each described once: its
// number, its name, whether it waits for the writes granted ahead, and its request and reply
// with named, typed fields. The client library, the daemon and the in-process library all
// encode and decode from these records; the engine serves them through TapeService (service.h).
// Every record is trivially copyable and travels as its bytes; numbers never change meaning
// within one protocol version (kVersion in protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "tapeservice/oxl.h"

namespace tapeengine::wire {

// Bytes of a request's or reply's record at most.
inline constexpr size_t kMaxData = 4160;
// Blocks of a stream one ReadBlocks request reads at most, and buffer indexes one
// ReleaseBuffers request carries at most.
inline constexpr uint32_t kReadBatch = 32;
inline constexpr uint32_t kReleaseBatch = 16;
// Entries of a read session's stream table at most.
inline constexpr uint32_t kStreamTableEntries = 2048;
inline constexpr uint32_t kNoIndex = UINT32_MAX;

// Who serves an operation. kService: the engine's TapeService, the same in the daemon and in
// process. kBlock: the block path, which moves pool indexes and lives beside the channel (the
// daemon's worker, the client's queues). kGreeting: the socket, before any channel exists.
enum class Path : uint8_t { kService, kBlock, kGreeting };

// kGated: the writes granted ahead on every connection of the handle are taken back and
// waited for before it is served (writes_ahead.h), because it may change the session or the
// tape set, or read what those writes wrote.
enum class Gate : uint8_t { kFree, kGated };
// How long a client waits for the answer: kBounded, the reply limit (writes_ahead.h); kUntilDone,
// as long as the operation takes (a rebuild or format of whole cartridges), while the daemon
// lives.
enum class Wait : uint8_t { kBounded, kUntilDone };

struct OpInfo {
  uint32_t number;
  std::string_view name;
  Path path;
  Gate gate;
  Wait wait = Wait::kBounded;
};

// A name as the interface passes it (a group name): at most kNameBytes bytes, not terminated.
struct Name {
  static constexpr uint32_t kNameBytes = 255;
  uint32_t length = 0;
  char text[kNameBytes];
  std::string_view view() const { return {text, length < kNameBytes ? length : kNameBytes}; }
};

// A device result list, filled only when the caller asked for one.
struct Results {
  uint32_t wanted = 0;
  OXLDeviceResult entry[OXL_DEVICE_RESULTS];
};

struct Empty {};

namespace ops {

// --- The greeting, on the socket ---------------------------------------------------------

struct Hello {  // opens a handle; the reply comes with the memfd of the handle's own block
                // buffers, then a second reply (Empty) with the channel's memfd
  static constexpr OpInfo kInfo{1, "Hello", Path::kGreeting, Gate::kFree};
  struct Request {
    uint32_t openMode, version;
    char clientName[sizeof(OXLHandleParams::clientName)];  // not empty
  };
  struct Reply {
    // The memfd holds buffers first .. first + buffers - 1 of the engine's pool, in order:
    // every buffer index the handle is handed lies among them. The pages of the first `warm`
    // of them are made already (those handed out first).
    uint32_t handle, buffers;
    uint64_t token;  // what another connection of the handle shows (Attach)
    uint32_t first, warm;
  };
};

struct Attach {  // another connection of an open handle, for another client thread; the reply
                 // comes with its channel's memfd
  static constexpr OpInfo kInfo{2, "Attach", Path::kGreeting, Gate::kFree};
  struct Request {
    uint32_t handle, version;
    uint64_t token;
  };
  using Reply = Empty;
};

struct StatusText {  // the daemon's state as text; then the connection ends
  static constexpr OpInfo kInfo{3, "StatusText", Path::kGreeting, Gate::kFree};
  using Request = Empty;
  struct Reply {
    uint32_t length;
    char text[kMaxData - sizeof(uint32_t)];
  };
};

// An operator's command to the running daemon, as text ("fail-drive 2"); the reply is its one
// line of result (or, for a list, its lines), the code its error number; then the connection
// ends. Served only to the daemon's own user, like every greeting.
struct Control {
  static constexpr OpInfo kInfo{4, "Control", Path::kGreeting, Gate::kFree};
  struct Request {
    Name command;
  };
  using Reply = StatusText::Reply;
};

// --- The block path ----------------------------------------------------------------------

struct GetFreeBuffer {
  static constexpr OpInfo kInfo{10, "GetFreeBuffer", Path::kBlock, Gate::kFree};
  using Request = Empty;
  struct Reply {
    uint32_t index, freeBuffers;
  };
};

struct WriteBlock {
  static constexpr OpInfo kInfo{11, "WriteBlock", Path::kBlock, Gate::kFree};
  static constexpr uint32_t kWantsBuffer = 1;  // reply with the thread's next free buffer
  static constexpr uint32_t kWantsAhead = 2;   // grant writes ahead of this stream if it can
  struct Request {
    uint32_t index, stream, flags;
  };
  struct Reply {
    uint32_t nextIndex, freeBuffers;  // nextIndex kNoIndex: none
  };
};

// A write granted ahead (writes_ahead.h), never answered: one that fails anyway is told by the
// connection's next WriteBlock, else by the handle's next gated operation.
struct WriteAhead {
  static constexpr OpInfo kInfo{12, "WriteAhead", Path::kBlock, Gate::kFree};
  struct Request {
    uint32_t index, stream;
  };
  using Reply = Empty;
};

// Reads up to `wanted` blocks of a stream in one round trip. The code is that of the read that
// ended the run (OK: all read).
struct ReadBlocks {
  static constexpr OpInfo kInfo{13, "ReadBlocks", Path::kBlock, Gate::kFree};
  struct Request {
    uint32_t stream, wanted;
  };
  struct Reply {
    uint32_t count, start, generation;  // blocks read; the stream's position before them; the
                                        // read lists' generation
    uint32_t index[kReadBatch];
    uint32_t length[kReadBatch];
  };
};

// Gives back blocks read ahead and not taken: the stream goes back to `position`. Answered
// once it is back.
struct UnreadBlocks {
  static constexpr OpInfo kInfo{14, "UnreadBlocks", Path::kBlock, Gate::kFree};
  struct Request {
    uint32_t stream, position, generation, count;
    uint32_t index[kReadBatch];
  };
  using Reply = Empty;
};

struct ReleaseBuffers {  // never answered
  static constexpr OpInfo kInfo{15, "ReleaseBuffers", Path::kBlock, Gate::kFree};
  struct Request {
    uint32_t count;
    uint32_t index[kReleaseBatch];
  };
  using Reply = Empty;
};

// --- The service -------------------------------------------------------------------------

struct CloseHandle {  // the connection then only closes
  static constexpr OpInfo kInfo{20, "CloseHandle", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct GetVersion {
  static constexpr OpInfo kInfo{21, "GetVersion", Path::kService, Gate::kFree};
  using Request = Empty;
  using Reply = ServiceVersionRecord;
};

struct GetDeviceCount {
  static constexpr OpInfo kInfo{22, "GetDeviceCount", Path::kService, Gate::kFree};
  using Request = Empty;
  struct Reply {
    uint16_t count, maximum;
  };
};

struct GetDeviceInfo {
  static constexpr OpInfo kInfo{23, "GetDeviceInfo", Path::kService, Gate::kFree};
  struct Request {
    uint32_t index;
  };
  using Reply = ServiceDeviceRecord;
};

struct SetDebugLevel {
  static constexpr OpInfo kInfo{24, "SetDebugLevel", Path::kService, Gate::kFree};
  struct Request {
    uint32_t level;
  };
  using Reply = Empty;
};

struct SelectGroup {
  static constexpr OpInfo kInfo{25, "SelectGroup", Path::kService, Gate::kGated};
  struct Request {
    Name group;
    uint32_t access;
  };
  using Reply = Empty;
};

struct ReleaseGroup {
  static constexpr OpInfo kInfo{26, "ReleaseGroup", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct GetGroupType {
  static constexpr OpInfo kInfo{27, "GetGroupType", Path::kService, Gate::kFree};
  struct Request {
    Name group;
  };
  struct Reply {
    uint16_t type;
  };
};

struct EnumTape {
  static constexpr OpInfo kInfo{28, "EnumTape", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct ConnectToTape {
  static constexpr OpInfo kInfo{29, "ConnectToTape", Path::kService, Gate::kGated};
  struct Request {
    uint32_t mode;
  };
  struct Reply {
    uint32_t info;
    OXLTapeBuffer tape;
  };
};

struct DisconnectTape {
  static constexpr OpInfo kInfo{30, "DisconnectTape", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct GotoNewSession {
  static constexpr OpInfo kInfo{31, "GotoNewSession", Path::kService, Gate::kGated};
  using Request = Empty;
  struct Reply {
    int32_t session;
  };
};

struct GotoSession {
  static constexpr OpInfo kInfo{32, "GotoSession", Path::kService, Gate::kGated};
  struct Request {
    uint16_t session;
  };
  using Reply = Empty;
};

struct StartSession {
  static constexpr OpInfo kInfo{33, "StartSession", Path::kService, Gate::kGated};
  struct Request {
    uint16_t session, streams;
  };
  struct Reply {
    uint16_t firstStream;
  };
};

struct StartReadSession {
  static constexpr OpInfo kInfo{34, "StartReadSession", Path::kService, Gate::kGated};
  struct Request {
    uint16_t session, sequential, concurrent;
    uint16_t hasTable;  // 0: no table; else the first max(sequential, concurrent) entries
    uint16_t table[kStreamTableEntries];
  };
  struct Reply {
    uint16_t totalStreams;
  };
};

struct GotoNewStream {
  static constexpr OpInfo kInfo{35, "GotoNewStream", Path::kService, Gate::kGated};
  using Request = Empty;
  struct Reply {
    uint16_t stream;
  };
};

struct GotoStream {
  static constexpr OpInfo kInfo{36, "GotoStream", Path::kService, Gate::kGated};
  struct Request {
    uint16_t from, to;
  };
  using Reply = Empty;
};

struct CloseSession {
  static constexpr OpInfo kInfo{37, "CloseSession", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct EndSession {
  static constexpr OpInfo kInfo{38, "EndSession", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct ContinueBlock {
  static constexpr OpInfo kInfo{39, "ContinueBlock", Path::kService, Gate::kGated};
  using Request = Empty;
  using Reply = Empty;
};

struct ContinueSession {
  static constexpr OpInfo kInfo{40, "ContinueSession", Path::kService, Gate::kGated};
  struct Request {
    uint16_t session;
  };
  using Reply = Empty;
};

struct FormatTape {
  static constexpr OpInfo kInfo{41, "FormatTape", Path::kService, Gate::kGated, Wait::kUntilDone};
  struct Request {
    uint16_t device;
    uint32_t wantResults;
    OXLFormatParams params;
  };
  using Reply = Results;
};

struct RaidGetDeviceCount {
  static constexpr OpInfo kInfo{42, "RaidGetDeviceCount", Path::kService, Gate::kFree};
  using Request = Empty;
  struct Reply {
    uint16_t count, maximum;
  };
};

struct RaidGetInfo {
  static constexpr OpInfo kInfo{43, "RaidGetInfo", Path::kService, Gate::kFree};
  struct Request {
    uint16_t raid;
  };
  using Reply = OXLRAIDInfo;
};

struct RaidGetTapeInfo {
  static constexpr OpInfo kInfo{44, "RaidGetTapeInfo", Path::kService, Gate::kFree};
  struct Request {
    uint16_t raid;
  };
  using Reply = OXLRAIDTapeInfo;
};

struct RaidErase {
  static constexpr OpInfo kInfo{45, "RaidErase", Path::kService, Gate::kGated, Wait::kUntilDone};
  struct Request {
    uint16_t raid;
    uint32_t mode, wantResults;
  };
  using Reply = Results;
};

struct RaidSetCompression {
  static constexpr OpInfo kInfo{46, "RaidSetCompression", Path::kService, Gate::kGated};
  struct Request {
    uint16_t raid;
    uint32_t on, wantResults;
  };
  using Reply = Results;
};

struct RaidEject {
  static constexpr OpInfo kInfo{47, "RaidEject", Path::kService, Gate::kGated};
  struct Request {
    uint16_t raid;
    uint32_t wantResults;
  };
  using Reply = Results;
};

struct RaidRebuild {
  static constexpr OpInfo kInfo{48, "RaidRebuild", Path::kService, Gate::kGated};
  struct Request {
    uint16_t raid;
  };
  struct Reply {
    uint16_t build, rebuild;
  };
};

struct RaidRebuildMedia {
  static constexpr OpInfo kInfo{49, "RaidRebuildMedia", Path::kService, Gate::kGated,
                                Wait::kUntilDone};
  struct Request {
    uint16_t raid, build, rebuild;
    uint32_t wantResults;
  };
  using Reply = Results;
};

}  // namespace ops

template <typename... Ops>
struct OpList {
  static constexpr size_t kCount = sizeof...(Ops);
};

// Every operation, once. The daemon's dispatch, the in-process library and the client's
// encoding are built from this list.
using AllOps =
    OpList<ops::Hello, ops::Attach, ops::StatusText, ops::Control, ops::GetFreeBuffer,
           ops::WriteBlock, ops::WriteAhead, ops::ReadBlocks, ops::UnreadBlocks,
           ops::ReleaseBuffers, ops::CloseHandle, ops::GetVersion, ops::GetDeviceCount,
           ops::GetDeviceInfo, ops::SetDebugLevel, ops::SelectGroup, ops::ReleaseGroup,
           ops::GetGroupType, ops::EnumTape, ops::ConnectToTape, ops::DisconnectTape,
           ops::GotoNewSession, ops::GotoSession, ops::StartSession, ops::StartReadSession,
           ops::GotoNewStream, ops::GotoStream, ops::CloseSession, ops::EndSession,
           ops::ContinueBlock, ops::ContinueSession, ops::FormatTape, ops::RaidGetDeviceCount,
           ops::RaidGetInfo, ops::RaidGetTapeInfo, ops::RaidErase, ops::RaidSetCompression,
           ops::RaidEject, ops::RaidRebuild, ops::RaidRebuildMedia>;

// Operation numbers are below this.
inline constexpr uint32_t kOpLimit = 64;

// What is known of an operation by its number (from AllOps); nullptr when none has it.
const OpInfo* FindOp(uint32_t number);

namespace detail {

template <typename Op>
constexpr bool Fits() {
  return std::is_trivially_copyable_v<typename Op::Request> &&
         std::is_trivially_copyable_v<typename Op::Reply> &&
         sizeof(typename Op::Request) <= kMaxData && sizeof(typename Op::Reply) <= kMaxData &&
         Op::kInfo.number > 0 && Op::kInfo.number < kOpLimit;
}

template <typename... Ops>
constexpr bool AllFit(OpList<Ops...>) {
  return (Fits<Ops>() && ...);
}

template <typename... Ops>
constexpr bool NumbersUnique(OpList<Ops...>) {
  const uint32_t numbers[] = {Ops::kInfo.number...};
  for (size_t i = 0; i < sizeof...(Ops); ++i) {
    for (size_t j = i + 1; j < sizeof...(Ops); ++j) {
      if (numbers[i] == numbers[j]) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(detail::AllFit(AllOps{}), "every record is plain bytes that fit a message");
static_assert(detail::NumbersUnique(AllOps{}), "every operation has a number of its own");

}  // namespace tapeengine::wire
