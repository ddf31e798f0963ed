// The C entry points of the tape service interface (oxl.h), written once over a Port: the
// library that links them (liboxl.so over the daemon, the in-process library over the engine)
// supplies the port, which carries an operation's request record to the engine and its reply
// record back, and does what only it can: handles and the block path.
// Thread safety: the port is called from many threads at once, on one handle too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tapeengine/wire/ops.h"
#include "tapeservice/oxl.h"

namespace tapeengine::wire {

class Port {
 public:
  virtual ~Port() = default;

  // Serves operation `op` (of the service path) for `handle`: `request` holds its request
  // record, `reply` room for its reply record, which is filled on any answer from the engine.
  // Answers the OXL error number.
  virtual int32_t Exchange(OXLHandle handle, const OpInfo& op, const void* request,
                           size_t requestSize, void* reply, size_t replySize) = 0;

  // Handles and the block path, with the interface's own arguments (checked by the caller
  // where the interface says so).
  virtual int32_t CreateHandle(OXLHandle* handle, const OXLHandleParams& params) = 0;
  virtual int32_t CloseHandle(OXLHandle handle) = 0;
  virtual bool IsOpen(OXLHandle handle) = 0;
  virtual int32_t GetFreeBuffer(OXLHandle handle, void** buffer, uint32_t* available) = 0;
  virtual int32_t WriteBlock(OXLHandle handle, void* buffer, uint32_t stream) = 0;
  virtual int32_t ReadBlock(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) = 0;
  virtual int32_t ReleaseBuffer(OXLHandle handle, void* buffer) = 0;
};

// The port of this library; defined by the library that links the entry points.
Port& ThisPort();

template <typename Op>
int32_t Call(OXLHandle handle, const typename Op::Request& q, typename Op::Reply* r) {
  static_assert(Op::kInfo.path == Path::kService);
  return ThisPort().Exchange(handle, Op::kInfo, &q, sizeof q, r, sizeof *r);
}

}  // namespace tapeengine::wire
