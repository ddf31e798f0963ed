// The engine as the tape service: each operation of the service path looked up on its handle
// and served by the engine core. The daemon serves requests off the wire through it and the
// in-process library serves calls through it.
// Thread safety: as the engine's (every method safe from many threads).
#pragma once

#include <string>

#include "tapeengine/core/engine.h"
#include "tapeengine/wire/service.h"

namespace tapeengine {

// Implements the tape service with one Serve overload for each operation, told apart by the
// operation's tag type in the first parameter. A call brings a handle number, a request to read
// and a reply to fill, and ends in an integer result code. The object keeps only the engine
// pointer and a library name, both fixed at construction, so what a session has reached lives in
// the engine and its handles, and calls share no changing state here. Since the overloads are
// marked override, one whose types no longer match the interface fails to compile.
class EngineService final : public wire::TapeService {
 public:
  // `libraryName` is what GetVersion names. The engine outlives the service.
  EngineService(Engine* engine, std::string libraryName)
      : engine_(engine), libraryName_(std::move(libraryName)) {}

  // Gives access to the engine beyond the service's operations. The reference is good for as long
  // as the engine lives, whatever becomes of the service.
  Engine& engine() { return *engine_; }

  // The one operation that does not look the handle up first; the number goes directly to the
  // engine.
  int32_t Serve(wire::ops::CloseHandle, uint32_t handle, const wire::ops::CloseHandle::Request& q,
                wire::ops::CloseHandle::Reply* r) override;
  int32_t Serve(wire::ops::GetVersion, uint32_t handle, const wire::ops::GetVersion::Request& q,
                wire::ops::GetVersion::Reply* r) override;
  // The count answered is also the bound for GetDeviceInfo: valid indexes run from 0 to one below
  // it.
  int32_t Serve(wire::ops::GetDeviceCount, uint32_t handle,
                const wire::ops::GetDeviceCount::Request& q,
                wire::ops::GetDeviceCount::Reply* r) override;
  int32_t Serve(wire::ops::GetDeviceInfo, uint32_t handle,
                const wire::ops::GetDeviceInfo::Request& q,
                wire::ops::GetDeviceInfo::Reply* r) override;
  int32_t Serve(wire::ops::SetDebugLevel, uint32_t handle,
                const wire::ops::SetDebugLevel::Request& q,
                wire::ops::SetDebugLevel::Reply* r) override;
  int32_t Serve(wire::ops::SelectGroup, uint32_t handle, const wire::ops::SelectGroup::Request& q,
                wire::ops::SelectGroup::Reply* r) override;
  int32_t Serve(wire::ops::ReleaseGroup, uint32_t handle, const wire::ops::ReleaseGroup::Request& q,
                wire::ops::ReleaseGroup::Reply* r) override;
  // Answers for the group named in the request, whether or not this handle has selected it.
  int32_t Serve(wire::ops::GetGroupType, uint32_t handle, const wire::ops::GetGroupType::Request& q,
                wire::ops::GetGroupType::Reply* r) override;
  int32_t Serve(wire::ops::EnumTape, uint32_t handle, const wire::ops::EnumTape::Request& q,
                wire::ops::EnumTape::Reply* r) override;
  // The engine tests arrive here through SelectGroup and then EnumTape on the same handle; keep
  // that order when writing a new caller.
  int32_t Serve(wire::ops::ConnectToTape, uint32_t handle,
                const wire::ops::ConnectToTape::Request& q,
                wire::ops::ConnectToTape::Reply* r) override;
  int32_t Serve(wire::ops::DisconnectTape, uint32_t handle,
                const wire::ops::DisconnectTape::Request& q,
                wire::ops::DisconnectTape::Reply* r) override;
  int32_t Serve(wire::ops::GotoNewSession, uint32_t handle,
                const wire::ops::GotoNewSession::Request& q,
                wire::ops::GotoNewSession::Reply* r) override;
  int32_t Serve(wire::ops::GotoSession, uint32_t handle, const wire::ops::GotoSession::Request& q,
                wire::ops::GotoSession::Reply* r) override;
  int32_t Serve(wire::ops::StartSession, uint32_t handle, const wire::ops::StartSession::Request& q,
                wire::ops::StartSession::Reply* r) override;
  // Can refuse a request by itself, before the handle is asked, when a stream table is present and
  // a count exceeds its entries.
  int32_t Serve(wire::ops::StartReadSession, uint32_t handle,
                const wire::ops::StartReadSession::Request& q,
                wire::ops::StartReadSession::Reply* r) override;
  int32_t Serve(wire::ops::GotoNewStream, uint32_t handle,
                const wire::ops::GotoNewStream::Request& q,
                wire::ops::GotoNewStream::Reply* r) override;
  int32_t Serve(wire::ops::GotoStream, uint32_t handle, const wire::ops::GotoStream::Request& q,
                wire::ops::GotoStream::Reply* r) override;
  int32_t Serve(wire::ops::CloseSession, uint32_t handle, const wire::ops::CloseSession::Request& q,
                wire::ops::CloseSession::Reply* r) override;
  int32_t Serve(wire::ops::EndSession, uint32_t handle, const wire::ops::EndSession::Request& q,
                wire::ops::EndSession::Reply* r) override;
  int32_t Serve(wire::ops::ContinueBlock, uint32_t handle,
                const wire::ops::ContinueBlock::Request& q,
                wire::ops::ContinueBlock::Reply* r) override;
  int32_t Serve(wire::ops::ContinueSession, uint32_t handle,
                const wire::ops::ContinueSession::Request& q,
                wire::ops::ContinueSession::Reply* r) override;
  // Runs on the handle, while the Raid operations below are passed to the engine once the handle
  // is known to be open.
  int32_t Serve(wire::ops::FormatTape, uint32_t handle, const wire::ops::FormatTape::Request& q,
                wire::ops::FormatTape::Reply* r) override;
  int32_t Serve(wire::ops::RaidGetDeviceCount, uint32_t handle,
                const wire::ops::RaidGetDeviceCount::Request& q,
                wire::ops::RaidGetDeviceCount::Reply* r) override;
  int32_t Serve(wire::ops::RaidGetInfo, uint32_t handle, const wire::ops::RaidGetInfo::Request& q,
                wire::ops::RaidGetInfo::Reply* r) override;
  int32_t Serve(wire::ops::RaidGetTapeInfo, uint32_t handle,
                const wire::ops::RaidGetTapeInfo::Request& q,
                wire::ops::RaidGetTapeInfo::Reply* r) override;
  int32_t Serve(wire::ops::RaidErase, uint32_t handle, const wire::ops::RaidErase::Request& q,
                wire::ops::RaidErase::Reply* r) override;
  int32_t Serve(wire::ops::RaidSetCompression, uint32_t handle,
                const wire::ops::RaidSetCompression::Request& q,
                wire::ops::RaidSetCompression::Reply* r) override;
  int32_t Serve(wire::ops::RaidEject, uint32_t handle, const wire::ops::RaidEject::Request& q,
                wire::ops::RaidEject::Reply* r) override;
  // First half of a rebuild: it answers which drive to copy from and which to write, and a caller
  // hands both to RaidRebuildMedia.
  int32_t Serve(wire::ops::RaidRebuild, uint32_t handle, const wire::ops::RaidRebuild::Request& q,
                wire::ops::RaidRebuild::Reply* r) override;
  // Second half of a rebuild. Because the pair comes in with the request, it can be sent without a
  // RaidRebuild just before it.
  int32_t Serve(wire::ops::RaidRebuildMedia, uint32_t handle,
                const wire::ops::RaidRebuildMedia::Request& q,
                wire::ops::RaidRebuildMedia::Reply* r) override;

 private:
  // Not owned: the destructor leaves the engine alone. The pointer itself never changes after
  // construction, so threads read it without a lock.
  Engine* const engine_;
  // Written once by the constructor and then only read, so GetVersion needs no lock for it. A name
  // longer than the reply's field is cut there, not here.
  const std::string libraryName_;
};

}  // namespace tapeengine
