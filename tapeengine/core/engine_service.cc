// Each operation of the tape service on the engine core.
#include "tapeengine/core/engine_service.h"

#include <algorithm>
#include <cstring>

#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace ops = wire::ops;

namespace {

// Answers tape operations by looking up the handle number in the engine, calling the method that
// does the work and returning its status as a plain integer code. Operations on the caller's own
// group, session or stream run on the Handle object found; those on raids, devices and group types
// only require that the handle is open and then ask the engine. Output values go straight into the
// reply's fields. Per-device results are optional: a nonzero want flag in the request passes on
// the reply's own array, and zero passes null.
OXLDeviceResult* Wanted(wire::Results* r, uint32_t wanted) {
  return wanted != 0 ? r->entry : nullptr;
}

}  // namespace

// Every operation answers OXL_E_INVALID_HANDLE for a handle that is not open.

int32_t EngineService::Serve(ops::SelectGroup, uint32_t handle, const ops::SelectGroup::Request& q,
                             ops::SelectGroup::Reply*) {
  // The shared pointer is held until the call returns, so the Handle object stays alive even when
  // another thread closes the same number in the meantime.
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->SelectGroup(q.group.view(), q.access).code();
}

int32_t EngineService::Serve(ops::ReleaseGroup, uint32_t handle, const ops::ReleaseGroup::Request&,
                             ops::ReleaseGroup::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->ReleaseGroup().code();
}

int32_t EngineService::Serve(ops::GetGroupType, uint32_t handle,
                             const ops::GetGroupType::Request& q, ops::GetGroupType::Reply* r) {
  // Only the question whether the handle is open matters here. The pointer found is dropped at
  // once, and the engine answers for the group named in the request, not for the one selected on
  // the handle.
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  return engine_->GetGroupType(q.group.view(), &r->type).code();
}

int32_t EngineService::Serve(ops::EnumTape, uint32_t handle, const ops::EnumTape::Request&,
                             ops::EnumTape::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->EnumTape().code();
}

int32_t EngineService::Serve(ops::ConnectToTape, uint32_t handle,
                             const ops::ConnectToTape::Request& q, ops::ConnectToTape::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  // The handle receives the addresses of the reply's fields and writes into them itself; nothing
  // is copied afterwards, so the returned code is what tells the caller how the connect went.
  return h->ConnectToTape(q.mode, &r->tape, &r->info).code();
}

int32_t EngineService::Serve(ops::DisconnectTape, uint32_t handle,
                             const ops::DisconnectTape::Request&, ops::DisconnectTape::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->DisconnectTape().code();
}

int32_t EngineService::Serve(ops::GotoNewSession, uint32_t handle,
                             const ops::GotoNewSession::Request&, ops::GotoNewSession::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->GotoNewSession(&r->session).code();
}

int32_t EngineService::Serve(ops::GotoSession, uint32_t handle, const ops::GotoSession::Request& q,
                             ops::GotoSession::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->GotoSession(q.session).code();
}

int32_t EngineService::Serve(ops::StartSession, uint32_t handle,
                             const ops::StartSession::Request& q, ops::StartSession::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  // Takes the session and the number of streams from the request; the number of the first stream
  // comes back through the reply.
  return h->StartSession(q.session, q.streams, &r->firstStream).code();
}

int32_t EngineService::Serve(ops::GotoNewStream, uint32_t handle,
                             const ops::GotoNewStream::Request&, ops::GotoNewStream::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->GotoNewStream(&r->stream).code();
}

int32_t EngineService::Serve(ops::GotoStream, uint32_t handle, const ops::GotoStream::Request& q,
                             ops::GotoStream::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->GotoStream(q.from, q.to).code();
}

int32_t EngineService::Serve(ops::CloseSession, uint32_t handle, const ops::CloseSession::Request&,
                             ops::CloseSession::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->CloseSession().code();
}

int32_t EngineService::Serve(ops::EndSession, uint32_t handle, const ops::EndSession::Request&,
                             ops::EndSession::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->EndSession().code();
}

int32_t EngineService::Serve(ops::ContinueBlock, uint32_t handle,
                             const ops::ContinueBlock::Request&, ops::ContinueBlock::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->ContinueBlock().code();
}

int32_t EngineService::Serve(ops::ContinueSession, uint32_t handle,
                             const ops::ContinueSession::Request& q, ops::ContinueSession::Reply*) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  return h->ContinueSession(q.session).code();
}

int32_t EngineService::Serve(ops::FormatTape, uint32_t handle, const ops::FormatTape::Request& q,
                             ops::FormatTape::Reply* r) {
  std::shared_ptr<Handle> h = engine_->FindHandle(handle);
  if (!h) return OXL_E_INVALID_HANDLE;
  // Unlike erase and eject further down, formatting runs on the Handle object and not directly on
  // the engine, so the pointer has to be kept for the call and not merely tested.
  return h->FormatTape(q.device, q.params, Wanted(r, q.wantResults)).code();
}

int32_t EngineService::Serve(ops::RaidGetDeviceCount, uint32_t handle,
                             const ops::RaidGetDeviceCount::Request&,
                             ops::RaidGetDeviceCount::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // Both numbers come from the engine, whereas GetDeviceCount below answers its maximum with a
  // constant.
  return engine_->RaidCount(&r->count, &r->maximum).code();
}

int32_t EngineService::Serve(ops::RaidGetInfo, uint32_t handle, const ops::RaidGetInfo::Request& q,
                             ops::RaidGetInfo::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // The whole reply is handed over for the engine to fill, so the reply type has to stay the one
  // that RaidInfo takes. TapeInfo below is used the same way.
  return engine_->RaidInfo(q.raid, r).code();
}

int32_t EngineService::Serve(ops::RaidGetTapeInfo, uint32_t handle,
                             const ops::RaidGetTapeInfo::Request& q,
                             ops::RaidGetTapeInfo::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  return engine_->TapeInfo(q.raid, r).code();
}

int32_t EngineService::Serve(ops::RaidErase, uint32_t handle, const ops::RaidErase::Request& q,
                             ops::RaidErase::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  return engine_->Erase(q.raid, Wanted(r, q.wantResults)).code();
}

int32_t EngineService::Serve(ops::RaidSetCompression, uint32_t handle,
                             const ops::RaidSetCompression::Request& q,
                             ops::RaidSetCompression::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // The flag travels as an integer and any nonzero value means on, so 1 and 2 have the same
  // effect.
  return engine_->SetCompression(q.raid, q.on != 0, Wanted(r, q.wantResults)).code();
}

int32_t EngineService::Serve(ops::RaidEject, uint32_t handle, const ops::RaidEject::Request& q,
                             ops::RaidEject::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  return engine_->Eject(q.raid, Wanted(r, q.wantResults)).code();
}

int32_t EngineService::Serve(ops::RaidRebuild, uint32_t handle, const ops::RaidRebuild::Request& q,
                             ops::RaidRebuild::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // This only chooses the pair for a rebuild: `build` is the drive to copy from and `rebuild` the
  // drive to be written. The copying is done by RebuildMedia.
  return engine_->Rebuild(q.raid, &r->build, &r->rebuild).code();
}

int32_t EngineService::Serve(ops::RaidRebuildMedia, uint32_t handle,
                             const ops::RaidRebuildMedia::Request& q,
                             ops::RaidRebuildMedia::Reply* r) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // The caller passes both drive numbers back in. The service remembers nothing of the choice made
  // by Rebuild, so it is the engine that judges the pair.
  return engine_->RebuildMedia(q.raid, q.build, q.rebuild, Wanted(r, q.wantResults)).code();
}

int32_t EngineService::Serve(ops::SetDebugLevel, uint32_t handle,
                             const ops::SetDebugLevel::Request& q, ops::SetDebugLevel::Reply*) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // The highest level accepted is 10; 11 gets OXL_E_INVALID_ARGUMENT.
  return q.level <= 10 ? OXL_OK : OXL_E_INVALID_ARGUMENT;
}

int32_t EngineService::Serve(ops::CloseHandle, uint32_t handle, const ops::CloseHandle::Request&,
                             ops::CloseHandle::Reply*) {
  // There is no lookup here: the engine gets the number as it came, and its code is the answer for
  // an unknown handle too.
  return engine_->CloseHandle(handle).code();
}

int32_t EngineService::Serve(ops::GetVersion, uint32_t handle, const ops::GetVersion::Request&,
                             ops::GetVersion::Reply* v) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  // Each text is copied up to one byte less than its field, so a longer one is cut. The last byte
  // is not written here, which means the reply has to arrive zeroed for a cut text to end in a
  // null.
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
  // The size is narrowed to the 16 bits of the reply field, while the maximum below is a fixed
  // number that does not follow the configuration.
  r->count = static_cast<uint16_t>(engine_->Devices().size());
  r->maximum = 256;
  return OXL_OK;
}

int32_t EngineService::Serve(ops::GetDeviceInfo, uint32_t handle,
                             const ops::GetDeviceInfo::Request& q, ops::GetDeviceInfo::Reply* d) {
  if (!engine_->FindHandle(handle)) return OXL_E_INVALID_HANDLE;
  const auto& devices = engine_->Devices();
  // The index is a position in the configured list and not a drive number: with 4 devices, 0 to 3
  // are answered and 4 gets OXL_E_NO_SUCH_DEVICE, which is where a caller counting upwards can
  // stop.
  if (q.index >= devices.size()) return OXL_E_NO_SUCH_DEVICE;
  const DeviceConfig& c = devices[q.index];
  // The numeric fields are copied one by one from the configuration, so a field added to the reply
  // also needs a line here.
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
  // The handle is given a bare pointer and the two counts, so both must fit the fixed table of the
  // request before it is used. The larger one decides: a count equal to kStreamTableEntries passes
  // and one more is refused. Without a table this limit does not apply.
  if (q.hasTable != 0 && std::max(q.sequential, q.concurrent) > wire::kStreamTableEntries) {
    return OXL_E_INVALID_ARGUMENT;
  }
  // When the request carries no table the handle gets null, so whatever the array holds is not
  // taken for a list of streams.
  return h
      ->StartReadSession(q.session, q.sequential, q.concurrent, q.hasTable != 0 ? q.table : nullptr,
                         &r->totalStreams)
      .code();
}

}  // namespace tapeengine
