// The C functions of the tape service interface, answered by FakeOxl.
#include <cstring>
#include <string>

#include "tests/fakes/fake_oxl.h"

using fakes::FakeOxl;

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }
// A std::string cannot be built from a null pointer, so null is recorded as "(null)".
std::string Str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// The caller must hold the fake's mutex, since this reads the script. Copying stops at the shorter
// of the scripted list and OXL_DEVICE_RESULTS; entries past that keep what the caller had in them.
void CopyResults(const fakes::OxlScript& s, OXLDeviceResult* results) {
  if (!results) return;
  for (size_t i = 0; i < s.deviceResults.size() && i < OXL_DEVICE_RESULTS; ++i) {
    results[i] = s.deviceResults[i];
  }
}

}  // namespace

extern "C" {

// The parameters are recorded before the result is chosen, so a test can inspect them for a
// refused handle too.
int32_t OXLCreateHandle(OXLHandle* handle, OXLHandleParams params) {
  FakeOxl& f = FakeOxl::Get();
  f.RecordHandleParams(params);
  // The name may fill its whole array with no terminator; the extra zero byte ends the string in
  // that case.
  char client[sizeof params.clientName + 1] = {};
  std::memcpy(client, params.clientName, sizeof params.clientName);
  int32_t r = f.Call("OXLCreateHandle", Num(params.openMode) + " " + client);
  if (r == 0) {
    // Call has released the mutex by now, so it is taken again to read the script. The other
    // functions with out values follow the same pattern: record, get the result, then lock and
    // write on 0.
    std::lock_guard<std::mutex> lock(f.mu());
    *handle = f.script().handle;
  }
  return r;
}

int32_t OXLCloseHandle(OXLHandle) { return FakeOxl::Get().Call("OXLCloseHandle", ""); }

int32_t OXLGetVersion(OXLHandle, ServiceVersionRecord* version) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGetVersion", "");
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *version = f.script().version;
  }
  return r;
}

// Both out values come from the scripted deviceCount, which is independent of the devices list:
// with a count of 3 and two devices, index 2 is counted but OXLGetDeviceInfo fails for it.
int32_t OXLGetDeviceCount(OXLHandle, uint16_t* count, uint16_t* maximum, uint32_t filter) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGetDeviceCount", Num(filter));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *count = f.script().deviceCount;
    *maximum = f.script().deviceCount;
  }
  return r;
}

int32_t OXLGetDeviceInfo(OXLHandle, uint32_t index, ServiceDeviceRecord* device) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGetDeviceInfo", Num(index));
  if (r != 0) return r;
  std::lock_guard<std::mutex> lock(f.mu());
  // Reached when the scripted result is 0, so a scripted error wins over the range check. The call
  // is in the record either way.
  if (index >= f.script().devices.size()) return OXL_E_NO_SUCH_DEVICE;
  *device = f.script().devices[index];
  return 0;
}

int32_t OXLSetDebugLevel(OXLHandle, uint32_t level, uint32_t flags) {
  return FakeOxl::Get().Call("OXLSetDebugLevel", Num(level) + " " + Num(flags));
}

int32_t OXLSelectGroup(OXLHandle, const char* groupName, uint32_t access) {
  return FakeOxl::Get().Call("OXLSelectGroup", Str(groupName) + " " + Num(access));
}

int32_t OXLReleaseGroup(OXLHandle) { return FakeOxl::Get().Call("OXLReleaseGroup", ""); }

int32_t OXLGetGroupType(OXLHandle, const char* groupName, uint16_t* groupType) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGetGroupType", Str(groupName));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *groupType = f.script().groupType;
  }
  return r;
}

// The record is read for the arguments and not written: words 0 and 1 give "OXLEnumTape 0 1".
int32_t OXLEnumTape(OXLHandle, OXLTapeEnumRecord* record) {
  return FakeOxl::Get().Call("OXLEnumTape",
                             record ? Num(record->word0) + " " + Num(record->word1) : "(null)");
}

// The tape buffer and the pointer after it are neither written nor recorded, so a caller finds
// them unchanged after a success.
int32_t OXLConnectToTape(OXLHandle, uint32_t reserved, OXLTapeBuffer*, uint32_t*, uint32_t mode) {
  return FakeOxl::Get().Call("OXLConnectToTape", Num(reserved) + " " + Num(mode));
}

int32_t OXLDisconnectTape(OXLHandle) { return FakeOxl::Get().Call("OXLDisconnectTape", ""); }

int32_t OXLGotoNewSession(OXLHandle, int32_t* session) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGotoNewSession", "");
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    auto& q = f.script().newSessions;
    // With newSessions {41} and nextSession 1, successive successful calls give 41, 1, 2. A failed
    // call uses up neither the queue nor the counter.
    if (!q.empty()) {
      *session = q.front();
      q.pop_front();
    } else {
      *session = f.script().nextSession++;
    }
  }
  return r;
}

int32_t OXLGotoSession(OXLHandle, uint32_t session) {
  return FakeOxl::Get().Call("OXLGotoSession", Num(session));
}

int32_t OXLStartSession(OXLHandle, uint32_t session, uint32_t streams, uint16_t* firstStream) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLStartSession", Num(session) + " " + Num(streams));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *firstStream = f.script().firstStream;
  }
  return r;
}

// Session 5 with 2 sequential and 1 concurrent streams and the table {3, 4} is recorded as
// "OXLStartReadSession 5 2 1 [3,4]". Without a table the brackets are left out.
int32_t OXLStartReadSession(OXLHandle, uint32_t session, uint32_t sequentialStreams,
                            uint32_t concurrentStreams, const uint16_t* streamTable,
                            uint16_t* totalStreams) {
  FakeOxl& f = FakeOxl::Get();
  std::string args = Num(session) + " " + Num(sequentialStreams) + " " + Num(concurrentStreams);
  // The table is read up to the larger of the two counts, so the caller's table must hold that
  // many entries, up to the cap of 512 below.
  uint32_t shown = sequentialStreams > concurrentStreams ? sequentialStreams : concurrentStreams;
  if (streamTable) {
    args += " [";
    for (uint32_t i = 0; i < shown && i < 512; ++i) args += (i ? "," : "") + Num(streamTable[i]);
    args += "]";
  }
  int32_t r = f.Call("OXLStartReadSession", args);
  if (r == 0 && totalStreams) {
    std::lock_guard<std::mutex> lock(f.mu());
    *totalStreams = f.script().totalStreams;
  }
  return r;
}

int32_t OXLRAIDGotoNewStream(OXLHandle, uint16_t* stream) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLRAIDGotoNewStream", "");
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    auto& q = f.script().newStreams;
    // Same rule as for sessions, with a queue and counter of its own: a failed call leaves both as
    // they were.
    if (!q.empty()) {
      *stream = q.front();
      q.pop_front();
    } else {
      *stream = f.script().nextStream++;
    }
  }
  return r;
}

int32_t OXLRAIDGotoStream(OXLHandle, uint32_t fromStream, uint32_t toStream) {
  return FakeOxl::Get().Call("OXLRAIDGotoStream", Num(fromStream) + " " + Num(toStream));
}

int32_t OXLCloseSession(OXLHandle) { return FakeOxl::Get().Call("OXLCloseSession", ""); }
// The contents of the end block are not recorded, so a test can check that the session was ended
// but not with what.
int32_t OXLEndSession(OXLHandle, const OXLSessionEndBlock*) {
  return FakeOxl::Get().Call("OXLEndSession", "");
}
int32_t OXLContinueBlock(OXLHandle) { return FakeOxl::Get().Call("OXLContinueBlock", ""); }
int32_t OXLContinueSession(OXLHandle, uint32_t session) {
  return FakeOxl::Get().Call("OXLContinueSession", Num(session));
}

// The scripted result comes first, so a scripted error takes nothing from the pool. A success
// hands out one buffer whatever count asks for, and count shows up in the record alone.
int32_t OXLGetFreeBuffers(OXLHandle, void** buffer, uint32_t count, uint32_t* available) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLGetFreeBuffers", Num(count), true);
  if (r != 0) return r;
  if (available) *available = 1;
  return f.TakeBuffer(buffer);
}

int32_t OXLRAIDWriteBlockDaemon(OXLHandle, void* buffer, uint32_t stream) {
  FakeOxl& f = FakeOxl::Get();
  // The sink must see the block before it is given back: once on the free list, another thread
  // could take the buffer and overwrite it. Both steps come before the scripted result, so the
  // sink also sees blocks whose write then reports an error.
  f.WriteBlock(stream, buffer);
  f.GiveBack(buffer);  // the buffer belongs to the service now, whatever the result
  return f.Call("OXLRAIDWriteBlockDaemon", Num(stream), true);
}

int32_t OXLRAIDReadBlockDaemon(OXLHandle, void** buffer, uint32_t* length, uint32_t stream) {
  FakeOxl& f = FakeOxl::Get();
  // A scripted error ends the call before the block source is asked, so the source does not lose a
  // block to it. After a scripted 0 the outcome is the source's, or OXL_E_END_OF_DATA if none is
  // set.
  int32_t r = f.Call("OXLRAIDReadBlockDaemon", Num(stream), true);
  if (r != 0) return r;
  r = f.ReadBlock(stream, buffer);
  if (r == 0 && length) *length = OXL_BLOCK_SIZE;
  return r;
}

int32_t OXLReleaseBuffers(OXLHandle, void* buffer, uint32_t count) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLReleaseBuffers", Num(count), true);
  // The buffer goes back even when the scripted result is an error, so such a test leaves none
  // outstanding. If both fail, the scripted error is the one returned.
  int32_t g = f.GiveBack(buffer);
  return r != 0 ? r : g;
}

int32_t OXLFormatTape(OXLHandle, uint32_t device, const OXLFormatParams* params, void*,
                      OXLDeviceResult* results) {
  FakeOxl& f = FakeOxl::Get();
  // Copied before the result is known, so the parameters of a failed format can be checked as
  // well.
  if (params) f.RecordFormatParams(*params);
  int32_t r = f.Call("OXLFormatTape", Num(device));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    CopyResults(f.script(), results);
  }
  return r;
}

int32_t OXLRAIDGetDeviceCount(OXLHandle, uint16_t* count, uint16_t* maximum, uint32_t filter) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLRAIDGetDeviceCount", Num(filter));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *count = f.script().raidCount;
    *maximum = f.script().raidMaximum;
  }
  return r;
}

int32_t OXLRAIDGetInfo(OXLHandle, uint32_t raid, OXLRAIDInfo* info) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLRAIDGetInfo", Num(raid));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *info = f.script().raidInfo;
  }
  return r;
}

int32_t OXLRAIDGetTapeInfo(OXLHandle, uint32_t raid, OXLRAIDTapeInfo* info) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLRAIDGetTapeInfo", Num(raid));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    *info = f.script().tapeInfo;
  }
  return r;
}

// Common path of the RAID operations whose one output is the list of device results: the list is
// filled on success and left untouched on an error.
static int32_t WithResults(const char* op, const std::string& args, OXLDeviceResult* results) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call(op, args);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(f.mu());
    CopyResults(f.script(), results);
  }
  return r;
}

int32_t OXLRAIDErase(OXLHandle, uint32_t raid, uint32_t mode, OXLDeviceResult* results) {
  return WithResults("OXLRAIDErase", Num(raid) + " " + Num(mode), results);
}

int32_t OXLRAIDSetCompression(OXLHandle, uint32_t raid, int32_t on, OXLDeviceResult* results) {
  // The flag is signed, so it is formatted directly; Num would turn -1 into 18446744073709551615.
  return WithResults("OXLRAIDSetCompression", Num(raid) + " " + std::to_string(on), results);
}

int32_t OXLRAIDEject(OXLHandle, uint32_t raid, OXLDeviceResult* results) {
  return WithResults("OXLRAIDEject", Num(raid), results);
}

int32_t OXLRAIDRebuild(OXLHandle, uint32_t raid, uint16_t* buildDevice, uint16_t* rebuildDevice) {
  FakeOxl& f = FakeOxl::Get();
  int32_t r = f.Call("OXLRAIDRebuild", Num(raid));
  if (r == 0) {
    // Both device numbers are read under one lock, and on an error neither is written.
    std::lock_guard<std::mutex> lock(f.mu());
    *buildDevice = f.script().buildDevice;
    *rebuildDevice = f.script().rebuildDevice;
  }
  return r;
}

int32_t OXLRAIDRebuildMedia(OXLHandle, uint32_t raid, uint32_t buildDevice,
                            uint32_t rebuildDevice, OXLDeviceResult* results) {
  return WithResults("OXLRAIDRebuildMedia",
                     Num(raid) + " " + Num(buildDevice) + " " + Num(rebuildDevice), results);
}

}  // extern "C"
