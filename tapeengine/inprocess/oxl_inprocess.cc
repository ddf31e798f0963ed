// The OXL operations over the engine core in this process: each resolves its handle and
// returns the number of the engine's Status.
#include "tapeengine/inprocess/oxl_inprocess.h"

#include <atomic>
#include <cstring>

#include "tapeengine/core/handle.h"
#include "tapeservice/oxl.h"

namespace tapeengine {
namespace {

std::atomic<Engine*> g_engine{nullptr};

}  // namespace

void SetInprocessEngine(Engine* engine) { g_engine.store(engine); }

}  // namespace tapeengine

using tapeengine::Engine;
using tapeengine::g_engine;
using tapeengine::Handle;

#define ENGINE_OR_FAIL              \
  Engine* engine = g_engine.load(); \
  if (engine == nullptr) return OXL_E_SERVICE_NOT_RUNNING

#define HANDLE_OR_FAIL                                    \
  ENGINE_OR_FAIL;                                         \
  std::shared_ptr<Handle> h = engine->FindHandle(handle); \
  if (!h) return OXL_E_INVALID_HANDLE

extern "C" {

int32_t OXLCreateHandle(OXLHandle* handle, OXLHandleParams params) {
  ENGINE_OR_FAIL;
  if (handle == nullptr) return OXL_E_INVALID_ARGUMENT;
  char name[sizeof params.clientName + 1] = {};
  std::memcpy(name, params.clientName, sizeof params.clientName);
  return engine->CreateHandle(params.openMode, name, handle).code();
}

int32_t OXLCloseHandle(OXLHandle handle) {
  ENGINE_OR_FAIL;
  return engine->CloseHandle(handle).code();
}

int32_t OXLGetVersion(OXLHandle handle, ServiceVersionRecord* v) {
  HANDLE_OR_FAIL;
  if (v == nullptr) return OXL_E_INVALID_ARGUMENT;
  std::memset(v, 0, sizeof *v);
  std::strncpy(v->libraryName, "tapeengine in-process", sizeof v->libraryName - 1);
  std::strncpy(v->oemText, "TRT", sizeof v->oemText - 1);
  v->majorVersion = 1;
  v->minorVersion = 0;
  v->revision = 0;
  std::strncpy(v->revisionDate, "2026-12-16", sizeof v->revisionDate - 1);
  std::strncpy(v->revisionTime, "00:00:00", sizeof v->revisionTime - 1);
  std::strncpy(v->description, "virtual tape RAID engine", sizeof v->description - 1);
  return OXL_OK;
}

int32_t OXLGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  HANDLE_OR_FAIL;
  if (count == nullptr || maximum == nullptr) return OXL_E_INVALID_ARGUMENT;
  *count = static_cast<uint16_t>(engine->Devices().size());
  *maximum = 256;
  return OXL_OK;
}

int32_t OXLGetDeviceInfo(OXLHandle handle, uint32_t index, ServiceDeviceRecord* d) {
  HANDLE_OR_FAIL;
  if (d == nullptr) return OXL_E_INVALID_ARGUMENT;
  const auto& devices = engine->Devices();
  if (index >= devices.size()) return OXL_E_NO_SUCH_DEVICE;
  const tapeengine::DeviceConfig& c = devices[index];
  std::memset(d, 0, sizeof *d);
  d->scsiId = c.scsiId;
  d->lun = c.lun;
  d->bus = c.bus;
  std::strncpy(d->inquiry, c.inquiry.c_str(), sizeof d->inquiry - 1);
  d->deviceClass = c.deviceClass;
  d->board = c.board;
  return OXL_OK;
}

int32_t OXLSetDebugLevel(OXLHandle handle, uint32_t level, uint32_t) {
  HANDLE_OR_FAIL;
  return level <= 10 ? OXL_OK : OXL_E_INVALID_ARGUMENT;
}

int32_t OXLSelectGroup(OXLHandle handle, const char* groupName, uint32_t access) {
  HANDLE_OR_FAIL;
  if (groupName == nullptr) return OXL_E_INVALID_ARGUMENT;
  return h->SelectGroup(groupName, access).code();
}

int32_t OXLReleaseGroup(OXLHandle handle) {
  HANDLE_OR_FAIL;
  return h->ReleaseGroup().code();
}

int32_t OXLGetGroupType(OXLHandle handle, const char* groupName, uint16_t* groupType) {
  HANDLE_OR_FAIL;
  if (groupName == nullptr || groupType == nullptr) return OXL_E_INVALID_ARGUMENT;
  return engine->GetGroupType(groupName, groupType).code();
}

int32_t OXLEnumTape(OXLHandle handle, OXLTapeEnumRecord*) {
  HANDLE_OR_FAIL;
  return h->EnumTape().code();
}

int32_t OXLConnectToTape(OXLHandle handle, uint32_t, OXLTapeBuffer* tape, uint32_t* info,
                         uint32_t mode) {
  HANDLE_OR_FAIL;
  return h->ConnectToTape(mode, tape, info).code();
}

int32_t OXLDisconnectTape(OXLHandle handle) {
  HANDLE_OR_FAIL;
  return h->DisconnectTape().code();
}

int32_t OXLGotoNewSession(OXLHandle handle, int32_t* session) {
  HANDLE_OR_FAIL;
  if (session == nullptr) return OXL_E_INVALID_ARGUMENT;
  return h->GotoNewSession(session).code();
}

int32_t OXLGotoSession(OXLHandle handle, uint32_t session) {
  HANDLE_OR_FAIL;
  return h->GotoSession(static_cast<uint16_t>(session)).code();
}

int32_t OXLStartSession(OXLHandle handle, uint32_t session, uint32_t streams, uint16_t* first) {
  HANDLE_OR_FAIL;
  if (first == nullptr) return OXL_E_INVALID_ARGUMENT;
  return h->StartSession(static_cast<uint16_t>(session), static_cast<uint16_t>(streams), first)
      .code();
}

int32_t OXLStartReadSession(OXLHandle handle, uint32_t session, uint32_t sequential,
                            uint32_t concurrent, const uint16_t* table, uint16_t* total) {
  HANDLE_OR_FAIL;
  uint16_t ignored = 0;
  return h
      ->StartReadSession(static_cast<uint16_t>(session), static_cast<uint16_t>(sequential),
                         static_cast<uint16_t>(concurrent), table,
                         total != nullptr ? total : &ignored)
      .code();
}

int32_t OXLRAIDGotoNewStream(OXLHandle handle, uint16_t* stream) {
  HANDLE_OR_FAIL;
  if (stream == nullptr) return OXL_E_INVALID_ARGUMENT;
  return h->GotoNewStream(stream).code();
}

int32_t OXLRAIDGotoStream(OXLHandle handle, uint32_t from, uint32_t to) {
  HANDLE_OR_FAIL;
  return h->GotoStream(static_cast<uint16_t>(from), static_cast<uint16_t>(to)).code();
}

int32_t OXLCloseSession(OXLHandle handle) {
  HANDLE_OR_FAIL;
  return h->CloseSession().code();
}

int32_t OXLEndSession(OXLHandle handle, const OXLSessionEndBlock*) {
  HANDLE_OR_FAIL;
  return h->EndSession().code();
}

int32_t OXLContinueBlock(OXLHandle handle) {
  HANDLE_OR_FAIL;
  return h->ContinueBlock().code();
}

int32_t OXLContinueSession(OXLHandle handle, uint32_t session) {
  HANDLE_OR_FAIL;
  return h->ContinueSession(static_cast<uint16_t>(session)).code();
}

int32_t OXLGetFreeBuffers(OXLHandle handle, void** buffer, uint32_t count, uint32_t* available) {
  HANDLE_OR_FAIL;
  if (buffer == nullptr || count != 1) return OXL_E_INVALID_ARGUMENT;
  int32_t r = h->GetFreeBuffer(buffer).code();
  if (available != nullptr) *available = engine->pool().FreeCount();
  return r;
}

int32_t OXLRAIDWriteBlockDaemon(OXLHandle handle, void* buffer, uint32_t stream) {
  HANDLE_OR_FAIL;
  return h->WriteBlock(buffer, static_cast<uint16_t>(stream)).code();
}

int32_t OXLRAIDReadBlockDaemon(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) {
  HANDLE_OR_FAIL;
  return h->ReadBlock(buffer, length, static_cast<uint16_t>(stream)).code();
}

int32_t OXLReleaseBuffers(OXLHandle handle, void* buffer, uint32_t count) {
  HANDLE_OR_FAIL;
  if (count != 1) return OXL_E_INVALID_ARGUMENT;
  return h->ReleaseBuffer(buffer).code();
}

int32_t OXLFormatTape(OXLHandle handle, uint32_t device, const OXLFormatParams* params, void*,
                      OXLDeviceResult* results) {
  HANDLE_OR_FAIL;
  if (params == nullptr) return OXL_E_INVALID_ARGUMENT;
  return h->FormatTape(static_cast<uint16_t>(device), *params, results).code();
}

int32_t OXLRAIDGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  HANDLE_OR_FAIL;
  if (count == nullptr || maximum == nullptr) return OXL_E_INVALID_ARGUMENT;
  return engine->RaidCount(count, maximum).code();
}

int32_t OXLRAIDGetInfo(OXLHandle handle, uint32_t raid, OXLRAIDInfo* info) {
  HANDLE_OR_FAIL;
  if (info == nullptr) return OXL_E_INVALID_ARGUMENT;
  return engine->RaidInfo(static_cast<uint16_t>(raid), info).code();
}

int32_t OXLRAIDGetTapeInfo(OXLHandle handle, uint32_t raid, OXLRAIDTapeInfo* info) {
  HANDLE_OR_FAIL;
  if (info == nullptr) return OXL_E_INVALID_ARGUMENT;
  return engine->TapeInfo(static_cast<uint16_t>(raid), info).code();
}

int32_t OXLRAIDErase(OXLHandle handle, uint32_t raid, uint32_t, OXLDeviceResult* results) {
  HANDLE_OR_FAIL;
  return engine->Erase(static_cast<uint16_t>(raid), results).code();
}

int32_t OXLRAIDSetCompression(OXLHandle handle, uint32_t raid, int32_t on,
                              OXLDeviceResult* results) {
  HANDLE_OR_FAIL;
  return engine->SetCompression(static_cast<uint16_t>(raid), on != 0, results).code();
}

int32_t OXLRAIDEject(OXLHandle handle, uint32_t raid, OXLDeviceResult* results) {
  HANDLE_OR_FAIL;
  return engine->Eject(static_cast<uint16_t>(raid), results).code();
}

int32_t OXLRAIDRebuild(OXLHandle handle, uint32_t raid, uint16_t* build, uint16_t* rebuild) {
  HANDLE_OR_FAIL;
  if (build == nullptr || rebuild == nullptr) return OXL_E_INVALID_ARGUMENT;
  return engine->Rebuild(static_cast<uint16_t>(raid), build, rebuild).code();
}

int32_t OXLRAIDRebuildMedia(OXLHandle handle, uint32_t raid, uint32_t build, uint32_t rebuild,
                            OXLDeviceResult* results) {
  HANDLE_OR_FAIL;
  return engine
      ->RebuildMedia(static_cast<uint16_t>(raid), static_cast<uint16_t>(build),
                     static_cast<uint16_t>(rebuild), results)
      .code();
}

}  // extern "C"
