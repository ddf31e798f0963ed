// The tape service as C++: one method per operation of the service path (ops.h), served by the
// engine (core/engine_service.h) and called by the daemon for a request off the wire and by
// the in-process library for a call, so that what an operation does is written once.
// The first argument names the operation (its records may be those of another).
// Contract: `handle` is the caller's engine handle; the method answers an OXL error number and
// fills the reply only as the operation says (a reply is zeroed before the call).
// Thread safety: the implementation is called from many threads at once.
#pragma once

#include <cstdint>
#include <cstring>

#include "tapeengine/wire/ops.h"

namespace tapeengine::wire {

class TapeService {
 public:
  virtual ~TapeService() = default;

#define TAPE_SERVICE_OP(Op) \
  virtual int32_t Serve(ops::Op, uint32_t handle, const ops::Op::Request& q, ops::Op::Reply* r) = 0;
  TAPE_SERVICE_OP(CloseHandle)
  TAPE_SERVICE_OP(GetVersion)
  TAPE_SERVICE_OP(GetDeviceCount)
  TAPE_SERVICE_OP(GetDeviceInfo)
  TAPE_SERVICE_OP(SetDebugLevel)
  TAPE_SERVICE_OP(SelectGroup)
  TAPE_SERVICE_OP(ReleaseGroup)
  TAPE_SERVICE_OP(GetGroupType)
  TAPE_SERVICE_OP(EnumTape)
  TAPE_SERVICE_OP(ConnectToTape)
  TAPE_SERVICE_OP(DisconnectTape)
  TAPE_SERVICE_OP(GotoNewSession)
  TAPE_SERVICE_OP(GotoSession)
  TAPE_SERVICE_OP(StartSession)
  TAPE_SERVICE_OP(StartReadSession)
  TAPE_SERVICE_OP(GotoNewStream)
  TAPE_SERVICE_OP(GotoStream)
  TAPE_SERVICE_OP(CloseSession)
  TAPE_SERVICE_OP(EndSession)
  TAPE_SERVICE_OP(ContinueBlock)
  TAPE_SERVICE_OP(ContinueSession)
  TAPE_SERVICE_OP(FormatTape)
  TAPE_SERVICE_OP(RaidGetDeviceCount)
  TAPE_SERVICE_OP(RaidGetInfo)
  TAPE_SERVICE_OP(RaidGetTapeInfo)
  TAPE_SERVICE_OP(RaidErase)
  TAPE_SERVICE_OP(RaidSetCompression)
  TAPE_SERVICE_OP(RaidEject)
  TAPE_SERVICE_OP(RaidRebuild)
  TAPE_SERVICE_OP(RaidRebuildMedia)
#undef TAPE_SERVICE_OP
};

// Serves the service-path operation `op` whose request record is `request` (exactly the
// request's size: anything else is OXL_E_PROTOCOL) and writes its reply record to `reply`
// (kMaxData bytes of room) and its size to *replySize. Answers the operation's error number;
// OXL_E_PROTOCOL for a number that is not a service-path operation.
int32_t ServeRecord(TapeService& service, uint32_t handle, uint32_t op, const void* request,
                    uint32_t requestSize, void* reply, uint32_t* replySize);

// Typed call of one operation, for the in-process library and tests.
template <typename Op>
int32_t Serve(TapeService& service, uint32_t handle, const typename Op::Request& q,
              typename Op::Reply* r) {
  static_assert(Op::kInfo.path == Path::kService);
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  return service.Serve(Op{}, handle, q, r);
}

}  // namespace tapeengine::wire
