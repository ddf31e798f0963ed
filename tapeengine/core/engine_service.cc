// Each operation of the tape service on the engine core.
#include "tapeengine/core/engine_service.h"

#include <algorithm>
#include <cstring>

#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace ops = wire::ops;

namespace {

OXLDeviceResult* Wanted(wire::Results* r, uint32_t wanted) {
  return wanted != 0 ? r->entry : nullptr;
}

}  // namespace

// The operations of one handle: it must be open.
#define HANDLE_OP(Op, body)                                                         \
  int32_t EngineService::Serve(ops::Op, uint32_t handle, const ops::Op::Request& q, \
                               ops::Op::Reply* r) {                                 \
    (void)q;                                                                        \
    (void)r;                                                                        \
    std::shared_ptr<Handle> h = engine_->FindHandle(handle);                        \
    if (!h) return OXL_E_INVALID_HANDLE;                                            \
    return (body).code();                                                           \
  }

HANDLE_OP(SelectGroup, h->SelectGroup(q.group.view(), q.access))
HANDLE_OP(ReleaseGroup, h->ReleaseGroup())
HANDLE_OP(GetGroupType, engine_->GetGroupType(q.group.view(), &r->type))
HANDLE_OP(EnumTape, h->EnumTape())
HANDLE_OP(ConnectToTape, h->ConnectToTape(q.mode, &r->tape, &r->info))
HANDLE_OP(DisconnectTape, h->DisconnectTape())
HANDLE_OP(GotoNewSession, h->GotoNewSession(&r->session))
HANDLE_OP(GotoSession, h->GotoSession(q.session))
HANDLE_OP(StartSession, h->StartSession(q.session, q.streams, &r->firstStream))
HANDLE_OP(GotoNewStream, h->GotoNewStream(&r->stream))
HANDLE_OP(GotoStream, h->GotoStream(q.from, q.to))
HANDLE_OP(CloseSession, h->CloseSession())
HANDLE_OP(EndSession, h->EndSession())
HANDLE_OP(ContinueBlock, h->ContinueBlock())
HANDLE_OP(ContinueSession, h->ContinueSession(q.session))
HANDLE_OP(FormatTape, h->FormatTape(q.device, q.params, Wanted(r, q.wantResults)))
HANDLE_OP(RaidGetDeviceCount, engine_->RaidCount(&r->count, &r->maximum))
HANDLE_OP(RaidGetInfo, engine_->RaidInfo(q.raid, r))
HANDLE_OP(RaidGetTapeInfo, engine_->TapeInfo(q.raid, r))
HANDLE_OP(RaidErase, engine_->Erase(q.raid, Wanted(r, q.wantResults)))
HANDLE_OP(RaidSetCompression, engine_->SetCompression(q.raid, q.on != 0, Wanted(r, q.wantResults)))
HANDLE_OP(RaidEject, engine_->Eject(q.raid, Wanted(r, q.wantResults)))
HANDLE_OP(RaidRebuild, engine_->Rebuild(q.raid, &r->build, &r->rebuild))
HANDLE_OP(RaidRebuildMedia,
          engine_->RebuildMedia(q.raid, q.build, q.rebuild, Wanted(r, q.wantResults)))
HANDLE_OP(SetDebugLevel,
          q.level <= 10 ? Status()
                        : Error(OXL_E_INVALID_ARGUMENT, "debug level " + std::to_string(q.level)))

#undef HANDLE_OP

int32_t EngineService::Serve(ops::CloseHandle, uint32_t handle, const ops::CloseHandle::Request&,
                             ops::CloseHandle::Reply*) {
  return engine_->CloseHandle(handle).code();
}

int32_t EngineService::Serve(ops::GetVersion, uint32_t handle, const ops::GetVersion::Request&,
                             ops::GetVersion::Reply* v) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  std::strncpy(v->libraryName, libraryName_.c_str(), sizeof v->libraryName - 1);
  std::strncpy(v->oemText, "TRT", sizeof v->oemText - 1);
  v->majorVersion = 1;
  std::strncpy(v->revisionDate, "2026-12-16", sizeof v->revisionDate - 1);
  std::strncpy(v->revisionTime, "00:00:00", sizeof v->revisionTime - 1);
  std::strncpy(v->description, "virtual tape RAID engine", sizeof v->description - 1);
  return OXL_OK;
}

int32_t EngineService::Serve(ops::GetDeviceCount, uint32_t handle,
                             const ops::GetDeviceCount::Request&, ops::GetDeviceCount::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  r->count = static_cast<uint16_t>(engine_->Devices().size());
  r->maximum = 256;
  return OXL_OK;
}

int32_t EngineService::Serve(ops::GetDeviceInfo, uint32_t handle,
                             const ops::GetDeviceInfo::Request& q, ops::GetDeviceInfo::Reply* d) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  const auto& devices = engine_->Devices();
  if (q.index >= devices.size()) return OXL_E_NO_SUCH_DEVICE;
  const DeviceConfig& c = devices[q.index];
  d->scsiId = c.scsiId;
  d->lun = c.lun;
  d->bus = c.bus;
  std::strncpy(d->inquiry, c.inquiry.c_str(), sizeof d->inquiry - 1);
  d->deviceClass = c.deviceClass;
  d->board = c.board;
  return OXL_OK;
}

int32_t EngineService::Serve(ops::StartReadSession, uint32_t handle,
                             const ops::StartReadSession::Request& q,
                             ops::StartReadSession::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  if (q.hasTable != 0 && std::max(q.sequential, q.concurrent) > wire::kStreamTableEntries) {
    return OXL_E_INVALID_ARGUMENT;
  }
  return h
      ->StartReadSession(q.session, q.sequential, q.concurrent, q.hasTable != 0 ? q.table : nullptr,
                         &r->totalStreams)
      .code();
}

}  // namespace tapeengine
