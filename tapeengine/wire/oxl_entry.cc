// The tape service interface's C functions: arguments checked and turned into the request
// record of their operation, the reply record turned back into the out arguments.
#include "tapeengine/wire/oxl_entry.h"

#include <algorithm>
#include <cstring>

namespace tapeengine::wire {
namespace {

// A null out pointer of an open handle is the caller's mistake; of a handle that is not
// open, the handle is.
int32_t NullArgument(OXLHandle handle) {
  return ThisPort().IsOpen(handle) ? OXL_E_INVALID_ARGUMENT : OXL_E_INVALID_HANDLE;
}

// strnlen stops at kNameBytes, so the copy can't overrun text: a name of 300 characters goes out
// as its first 255. No terminator is stored, so a reader must go by length, as view() does.
Name NameOf(const char* text) {
  Name n;
  n.length = static_cast<uint32_t>(strnlen(text, Name::kNameBytes));
  std::memcpy(n.text, text, n.length);
  return n;
}

// Copies the whole array, not just the entries in use, so the caller's array must have room for
// OXL_DEVICE_RESULTS entries. Null means the caller wants no results.
void CopyResults(const Results& r, OXLDeviceResult* results) {
  if (results != nullptr) std::memcpy(results, r.entry, sizeof r.entry);
}

// Shared by the operations that answer with a device result list. q must already carry
// wantResults, because the results pointer itself is not part of the request.
template <typename Op>
int32_t WithResults(OXLHandle handle, const typename Op::Request& q, OXLDeviceResult* results) {
  // Zeroed so that entries the call leaves unfilled reach the caller as zeros and not as stray
  // stack bytes.
  Results r{};
  const int32_t code = Call<Op>(handle, q, &r);
  // Copied before the code is looked at, so the caller's list is overwritten on a failing code
  // too. The single out arguments of the functions below change only on OXL_OK.
  CopyResults(r, results);
  return code;
}

// For operations whose request and reply are both Empty: the code is the entire answer, and r
// exists only because Call needs somewhere to put a reply.
template <typename Op>
int32_t Plain(OXLHandle handle) {
  Empty r;
  return Call<Op>(handle, {}, &r);
}

// Request records are filled with braces, which refuse an implicit narrowing from uint32_t to
// uint16_t, so the conversion has to be spelled out.
uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

}  // namespace
}  // namespace tapeengine::wire

using namespace tapeengine::wire;

extern "C" {

int32_t OXLCreateHandle(OXLHandle* handle, OXLHandleParams params) {
  if (handle == nullptr) return OXL_E_INVALID_ARGUMENT;
  return ThisPort().CreateHandle(handle, params);
}

int32_t OXLCloseHandle(OXLHandle handle) { return ThisPort().CloseHandle(handle); }

int32_t OXLGetVersion(OXLHandle handle, ServiceVersionRecord* version) {
  if (version == nullptr) return NullArgument(handle);
  // The caller's struct is itself the operation's reply type, so Call gets it directly and no copy
  // follows.
  return Call<ops::GetVersion>(handle, {}, version);
}

int32_t OXLGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  if (count == nullptr || maximum == nullptr) return NullArgument(handle);
  ops::GetDeviceCount::Reply r{};
  const int32_t code = Call<ops::GetDeviceCount>(handle, {}, &r);
  // On failure both out arguments keep what the caller had in them, rather than the zeros r
  // started with.
  if (code == OXL_OK) {
    *count = r.count;
    *maximum = r.maximum;
  }
  return code;
}

int32_t OXLGetDeviceInfo(OXLHandle handle, uint32_t index, ServiceDeviceRecord* device) {
  if (device == nullptr) return NullArgument(handle);
  return Call<ops::GetDeviceInfo>(handle, {index}, device);
}

int32_t OXLSetDebugLevel(OXLHandle handle, uint32_t level, uint32_t) {
  Empty r;
  return Call<ops::SetDebugLevel>(handle, {level}, &r);
}

int32_t OXLSelectGroup(OXLHandle handle, const char* groupName, uint32_t access) {
  if (groupName == nullptr) return NullArgument(handle);
  Empty r;
  return Call<ops::SelectGroup>(handle, {NameOf(groupName), access}, &r);
}

int32_t OXLReleaseGroup(OXLHandle handle) { return Plain<ops::ReleaseGroup>(handle); }

int32_t OXLGetGroupType(OXLHandle handle, const char* groupName, uint16_t* groupType) {
  if (groupName == nullptr || groupType == nullptr) return NullArgument(handle);
  ops::GetGroupType::Reply r{};
  const int32_t code = Call<ops::GetGroupType>(handle, {NameOf(groupName)}, &r);
  if (code == OXL_OK) *groupType = r.type;
  return code;
}

int32_t OXLEnumTape(OXLHandle handle, OXLTapeEnumRecord*) { return Plain<ops::EnumTape>(handle); }

// Both out pointers are optional here, so null is not an error and each is tested on its own
// before it is written.
int32_t OXLConnectToTape(OXLHandle handle, uint32_t, OXLTapeBuffer* tape, uint32_t* connectInfo,
                         uint32_t mode) {
  ops::ConnectToTape::Reply r{};
  const int32_t code = Call<ops::ConnectToTape>(handle, {mode}, &r);
  if (code == OXL_OK) {
    if (tape != nullptr) *tape = r.tape;
    if (connectInfo != nullptr) *connectInfo = r.info;
  }
  return code;
}

int32_t OXLDisconnectTape(OXLHandle handle) { return Plain<ops::DisconnectTape>(handle); }

int32_t OXLGotoNewSession(OXLHandle handle, int32_t* session) {
  if (session == nullptr) return NullArgument(handle);
  ops::GotoNewSession::Reply r{};
  const int32_t code = Call<ops::GotoNewSession>(handle, {}, &r);
  if (code == OXL_OK) *session = r.session;
  return code;
}

int32_t OXLGotoSession(OXLHandle handle, uint32_t session) {
  Empty r;
  return Call<ops::GotoSession>(handle, {U16(session)}, &r);
}

int32_t OXLStartSession(OXLHandle handle, uint32_t session, uint32_t streams,
                        uint16_t* firstStream) {
  if (firstStream == nullptr) return NullArgument(handle);
  ops::StartSession::Reply r{};
  const int32_t code = Call<ops::StartSession>(handle, {U16(session), U16(streams)}, &r);
  if (code == OXL_OK) *firstStream = r.firstStream;
  return code;
}

int32_t OXLStartReadSession(OXLHandle handle, uint32_t session, uint32_t sequentialStreams,
                            uint32_t concurrentStreams, const uint16_t* streamTable,
                            uint16_t* totalStreams) {
  // Zeroing sets hasTable to 0, which stands for no table, and clears the table entries that the
  // copy below doesn't reach.
  ops::StartReadSession::Request q{};
  q.session = U16(session);
  q.sequential = U16(sequentialStreams);
  q.concurrent = U16(concurrentStreams);
  if (streamTable != nullptr) {
    // Taken from the narrowed fields, not from the arguments, so the number of entries copied
    // agrees with the counts the record carries. With 3 sequential and 5 concurrent streams, 5
    // entries (10 bytes) are copied, and streamTable must hold at least that many.
    const uint32_t listed = std::max(q.sequential, q.concurrent);
    // Must come before the copy, since q.table has room for kStreamTableEntries: 2048 entries just
    // fit, 2049 are refused without a request being made. Without a table the counts are not
    // limited here.
    if (listed > kStreamTableEntries) return OXL_E_INVALID_ARGUMENT;
    q.hasTable = 1;
    std::memcpy(q.table, streamTable, listed * sizeof(uint16_t));
  }
  ops::StartReadSession::Reply r{};
  const int32_t code = Call<ops::StartReadSession>(handle, q, &r);
  // totalStreams is optional: a null one doesn't stop the session from being started.
  if (code == OXL_OK && totalStreams != nullptr) *totalStreams = r.totalStreams;
  return code;
}

int32_t OXLRAIDGotoNewStream(OXLHandle handle, uint16_t* stream) {
  if (stream == nullptr) return NullArgument(handle);
  ops::GotoNewStream::Reply r{};
  const int32_t code = Call<ops::GotoNewStream>(handle, {}, &r);
  if (code == OXL_OK) *stream = r.stream;
  return code;
}

int32_t OXLRAIDGotoStream(OXLHandle handle, uint32_t fromStream, uint32_t toStream) {
  Empty r;
  return Call<ops::GotoStream>(handle, {U16(fromStream), U16(toStream)}, &r);
}

int32_t OXLCloseSession(OXLHandle handle) { return Plain<ops::CloseSession>(handle); }

int32_t OXLEndSession(OXLHandle handle, const OXLSessionEndBlock*) {
  return Plain<ops::EndSession>(handle);
}

int32_t OXLContinueBlock(OXLHandle handle) { return Plain<ops::ContinueBlock>(handle); }

int32_t OXLContinueSession(OXLHandle handle, uint32_t session) {
  Empty r;
  return Call<ops::ContinueSession>(handle, {U16(session)}, &r);
}

int32_t OXLGetFreeBuffers(OXLHandle handle, void** buffer, uint32_t count, uint32_t* available) {
  // Buffers are handed out one per call, so a count of 0 or 2 is refused. It goes through
  // NullArgument as well, so a handle that is not open is still reported as such first.
  if (buffer == nullptr || count != 1) return NullArgument(handle);
  return ThisPort().GetFreeBuffer(handle, buffer, available);
}

int32_t OXLRAIDWriteBlockDaemon(OXLHandle handle, void* buffer, uint32_t stream) {
  return ThisPort().WriteBlock(handle, buffer, stream);
}

int32_t OXLRAIDReadBlockDaemon(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) {
  if (buffer == nullptr) return NullArgument(handle);
  return ThisPort().ReadBlock(handle, buffer, length, stream);
}

int32_t OXLReleaseBuffers(OXLHandle handle, void* buffer, uint32_t count) {
  // One buffer per call, as in OXLGetFreeBuffers.
  if (count != 1) return NullArgument(handle);
  return ThisPort().ReleaseBuffer(handle, buffer);
}

int32_t OXLFormatTape(OXLHandle handle, uint32_t device, const OXLFormatParams* params, void*,
                      OXLDeviceResult* results) {
  // Checked first because the next line copies *params by value into the request.
  if (params == nullptr) return NullArgument(handle);
  // The bool becomes wantResults, 1 or 0, which tells the serving side whether a list is asked
  // for. FormatTape is marked Wait::kUntilDone, so this call can block for as long as the format
  // takes.
  return WithResults<ops::FormatTape>(handle, {U16(device), results != nullptr, *params}, results);
}

int32_t OXLRAIDGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  if (count == nullptr || maximum == nullptr) return NullArgument(handle);
  ops::RaidGetDeviceCount::Reply r{};
  const int32_t code = Call<ops::RaidGetDeviceCount>(handle, {}, &r);
  if (code == OXL_OK) {
    *count = r.count;
    *maximum = r.maximum;
  }
  return code;
}

int32_t OXLRAIDGetInfo(OXLHandle handle, uint32_t raid, OXLRAIDInfo* info) {
  if (info == nullptr) return NullArgument(handle);
  return Call<ops::RaidGetInfo>(handle, {U16(raid)}, info);
}

int32_t OXLRAIDGetTapeInfo(OXLHandle handle, uint32_t raid, OXLRAIDTapeInfo* info) {
  if (info == nullptr) return NullArgument(handle);
  return Call<ops::RaidGetTapeInfo>(handle, {U16(raid)}, info);
}

int32_t OXLRAIDErase(OXLHandle handle, uint32_t raid, uint32_t mode, OXLDeviceResult* results) {
  // The braces fill the request by position, so their order must match the fields of
  // ops::RaidErase::Request. Swapping mode and the results flag would still compile.
  return WithResults<ops::RaidErase>(handle, {U16(raid), mode, results != nullptr}, results);
}

int32_t OXLRAIDSetCompression(OXLHandle handle, uint32_t raid, int32_t on,
                              OXLDeviceResult* results) {
  return WithResults<ops::RaidSetCompression>(
      handle, {U16(raid), on != 0 ? 1u : 0u, results != nullptr}, results);
}

int32_t OXLRAIDEject(OXLHandle handle, uint32_t raid, OXLDeviceResult* results) {
  return WithResults<ops::RaidEject>(handle, {U16(raid), results != nullptr}, results);
}

// The two device numbers come back in the order in which OXLRAIDRebuildMedia takes them, build
// first.
int32_t OXLRAIDRebuild(OXLHandle handle, uint32_t raid, uint16_t* buildDevice,
                       uint16_t* rebuildDevice) {
  if (buildDevice == nullptr || rebuildDevice == nullptr) return NullArgument(handle);
  ops::RaidRebuild::Reply r{};
  const int32_t code = Call<ops::RaidRebuild>(handle, {U16(raid)}, &r);
  if (code == OXL_OK) {
    *buildDevice = r.build;
    *rebuildDevice = r.rebuild;
  }
  return code;
}

int32_t OXLRAIDRebuildMedia(OXLHandle handle, uint32_t raid, uint32_t buildDevice,
                            uint32_t rebuildDevice, OXLDeviceResult* results) {
  // Like the format, this is marked Wait::kUntilDone, while RaidRebuild keeps the default bounded
  // wait.
  return WithResults<ops::RaidRebuildMedia>(
      handle, {U16(raid), U16(buildDevice), U16(rebuildDevice), results != nullptr}, results);
}

}  // extern "C"
