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

  virtual int32_t Serve(ops::CloseHandle, uint32_t handle, const ops::CloseHandle::Request& q,
                        ops::CloseHandle::Reply* r) = 0;
  virtual int32_t Serve(ops::GetVersion, uint32_t handle, const ops::GetVersion::Request& q,
                        ops::GetVersion::Reply* r) = 0;
  virtual int32_t Serve(ops::GetDeviceCount, uint32_t handle, const ops::GetDeviceCount::Request& q,
                        ops::GetDeviceCount::Reply* r) = 0;
  virtual int32_t Serve(ops::GetDeviceInfo, uint32_t handle, const ops::GetDeviceInfo::Request& q,
                        ops::GetDeviceInfo::Reply* r) = 0;
  virtual int32_t Serve(ops::SetDebugLevel, uint32_t handle, const ops::SetDebugLevel::Request& q,
                        ops::SetDebugLevel::Reply* r) = 0;
  virtual int32_t Serve(ops::SelectGroup, uint32_t handle, const ops::SelectGroup::Request& q,
                        ops::SelectGroup::Reply* r) = 0;
  virtual int32_t Serve(ops::ReleaseGroup, uint32_t handle, const ops::ReleaseGroup::Request& q,
                        ops::ReleaseGroup::Reply* r) = 0;
  virtual int32_t Serve(ops::GetGroupType, uint32_t handle, const ops::GetGroupType::Request& q,
                        ops::GetGroupType::Reply* r) = 0;
  virtual int32_t Serve(ops::EnumTape, uint32_t handle, const ops::EnumTape::Request& q,
                        ops::EnumTape::Reply* r) = 0;
  virtual int32_t Serve(ops::ConnectToTape, uint32_t handle, const ops::ConnectToTape::Request& q,
                        ops::ConnectToTape::Reply* r) = 0;
  virtual int32_t Serve(ops::DisconnectTape, uint32_t handle, const ops::DisconnectTape::Request& q,
                        ops::DisconnectTape::Reply* r) = 0;
  virtual int32_t Serve(ops::GotoNewSession, uint32_t handle, const ops::GotoNewSession::Request& q,
                        ops::GotoNewSession::Reply* r) = 0;
  virtual int32_t Serve(ops::GotoSession, uint32_t handle, const ops::GotoSession::Request& q,
                        ops::GotoSession::Reply* r) = 0;
  virtual int32_t Serve(ops::StartSession, uint32_t handle, const ops::StartSession::Request& q,
                        ops::StartSession::Reply* r) = 0;
  virtual int32_t Serve(ops::StartReadSession, uint32_t handle,
                        const ops::StartReadSession::Request& q,
                        ops::StartReadSession::Reply* r) = 0;
  virtual int32_t Serve(ops::GotoNewStream, uint32_t handle, const ops::GotoNewStream::Request& q,
                        ops::GotoNewStream::Reply* r) = 0;
  virtual int32_t Serve(ops::GotoStream, uint32_t handle, const ops::GotoStream::Request& q,
                        ops::GotoStream::Reply* r) = 0;
  virtual int32_t Serve(ops::CloseSession, uint32_t handle, const ops::CloseSession::Request& q,
                        ops::CloseSession::Reply* r) = 0;
  virtual int32_t Serve(ops::EndSession, uint32_t handle, const ops::EndSession::Request& q,
                        ops::EndSession::Reply* r) = 0;
  virtual int32_t Serve(ops::ContinueBlock, uint32_t handle, const ops::ContinueBlock::Request& q,
                        ops::ContinueBlock::Reply* r) = 0;
  virtual int32_t Serve(ops::ContinueSession, uint32_t handle,
                        const ops::ContinueSession::Request& q, ops::ContinueSession::Reply* r) = 0;
  virtual int32_t Serve(ops::FormatTape, uint32_t handle, const ops::FormatTape::Request& q,
                        ops::FormatTape::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidGetDeviceCount, uint32_t handle,
                        const ops::RaidGetDeviceCount::Request& q,
                        ops::RaidGetDeviceCount::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidGetInfo, uint32_t handle, const ops::RaidGetInfo::Request& q,
                        ops::RaidGetInfo::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidGetTapeInfo, uint32_t handle,
                        const ops::RaidGetTapeInfo::Request& q, ops::RaidGetTapeInfo::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidErase, uint32_t handle, const ops::RaidErase::Request& q,
                        ops::RaidErase::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidSetCompression, uint32_t handle,
                        const ops::RaidSetCompression::Request& q,
                        ops::RaidSetCompression::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidEject, uint32_t handle, const ops::RaidEject::Request& q,
                        ops::RaidEject::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidRebuild, uint32_t handle, const ops::RaidRebuild::Request& q,
                        ops::RaidRebuild::Reply* r) = 0;
  virtual int32_t Serve(ops::RaidRebuildMedia, uint32_t handle,
                        const ops::RaidRebuildMedia::Request& q,
                        ops::RaidRebuildMedia::Reply* r) = 0;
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
