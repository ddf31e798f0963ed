// The engine as the tape service: each operation of the service path looked up on its handle
// and served by the engine core. The daemon serves requests off the wire through it and the
// in-process library serves calls through it.
// Thread safety: as the engine's (every method safe from many threads).
#pragma once

#include <string>

#include "tapeengine/core/engine.h"
#include "tapeengine/wire/service.h"

namespace tapeengine {

class EngineService final : public wire::TapeService {
 public:
  // `libraryName` is what GetVersion names. The engine outlives the service.
  EngineService(Engine* engine, std::string libraryName)
      : engine_(engine), libraryName_(std::move(libraryName)) {}

  Engine& engine() { return *engine_; }

#define ENGINE_SERVICE_OP(Op)                                                    \
  int32_t Serve(wire::ops::Op, uint32_t handle, const wire::ops::Op::Request& q, \
                wire::ops::Op::Reply* r) override;
  ENGINE_SERVICE_OP(CloseHandle)
  ENGINE_SERVICE_OP(GetVersion)
  ENGINE_SERVICE_OP(GetDeviceCount)
  ENGINE_SERVICE_OP(GetDeviceInfo)
  ENGINE_SERVICE_OP(SetDebugLevel)
  ENGINE_SERVICE_OP(SelectGroup)
  ENGINE_SERVICE_OP(ReleaseGroup)
  ENGINE_SERVICE_OP(GetGroupType)
  ENGINE_SERVICE_OP(EnumTape)
  ENGINE_SERVICE_OP(ConnectToTape)
  ENGINE_SERVICE_OP(DisconnectTape)
  ENGINE_SERVICE_OP(GotoNewSession)
  ENGINE_SERVICE_OP(GotoSession)
  ENGINE_SERVICE_OP(StartSession)
  ENGINE_SERVICE_OP(StartReadSession)
  ENGINE_SERVICE_OP(GotoNewStream)
  ENGINE_SERVICE_OP(GotoStream)
  ENGINE_SERVICE_OP(CloseSession)
  ENGINE_SERVICE_OP(EndSession)
  ENGINE_SERVICE_OP(ContinueBlock)
  ENGINE_SERVICE_OP(ContinueSession)
  ENGINE_SERVICE_OP(FormatTape)
  ENGINE_SERVICE_OP(RaidGetDeviceCount)
  ENGINE_SERVICE_OP(RaidGetInfo)
  ENGINE_SERVICE_OP(RaidGetTapeInfo)
  ENGINE_SERVICE_OP(RaidErase)
  ENGINE_SERVICE_OP(RaidSetCompression)
  ENGINE_SERVICE_OP(RaidEject)
  ENGINE_SERVICE_OP(RaidRebuild)
  ENGINE_SERVICE_OP(RaidRebuildMedia)
#undef ENGINE_SERVICE_OP

 private:
  Engine* const engine_;
  const std::string libraryName_;
};

}  // namespace tapeengine
