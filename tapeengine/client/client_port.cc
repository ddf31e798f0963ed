// liboxl.so: the tape service interface over the daemon. The entry points (wire/oxl_entry.h)
// come here for handles, the block path and every other operation's round trip.
// No daemon answering: OXLCreateHandle fails at once (connect to a missing or dead socket
// fails immediately; nothing retries) with OXL_E_SERVICE_NOT_RUNNING.
//
// The block operations keep their messages on the stack: no allocation per block. A write
// asks the daemon for the thread's next buffer in the same round trip, and for writes ahead:
// while the daemon grants them (credit in the channel, room reserved on the tapes), writes of
// that stream go into the ring without waiting and their buffers come from the channel's
// stock, so the thread fills its next block while the daemon writes the last
// (wire/writes_ahead.h). Reads come kReadBatch blocks of a stream per round trip through the
// stream's queue (read_ahead.h), and releases are checked here against what the daemon handed
// out and told kReleaseBatch at a time without an answer.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/atomic_take.h"
#include "platform/engine_home.h"
#include "tapeengine/client/handle_table.h"
#include "tapeengine/wire/oxl_entry.h"

namespace tapeengine::client {
namespace {

namespace ops = wire::ops;

// The handle and the calling thread's link to it, or the error that ends the operation.
struct Bound {
  std::shared_ptr<ClientHandle> handle;
  Link* link = nullptr;
  int32_t error = OXL_OK;
};

Bound Bind(OXLHandle handle) {
  Bound b;
  b.handle = FindHandle(handle);
  if (!b.handle) {
    b.error = OXL_E_INVALID_HANDLE;
  } else if ((b.link = b.handle->ThisThread()) == nullptr) {
    b.error = OXL_E_SERVICE_NOT_RUNNING;
  }
  return b;
}

class DaemonPort final : public wire::Port {
 public:
  int32_t Exchange(OXLHandle handle, const wire::OpInfo& op, const void* request,
                   size_t requestSize, void* reply, size_t replySize) override {
    Bound b = Bind(handle);
    if (b.error != OXL_OK) return b.error;
    // What was read ahead goes back before any other operation of the handle.
    b.handle->GiveBack(b.link, true);
    wire::Request q;
    q.op = op.number;
    q.size = static_cast<uint32_t>(requestSize);
    std::memcpy(q.data, request, requestSize);
    wire::Reply r;
    const int32_t code = CallOn(b.link, q, &r);
    if (code == OXL_E_SERVICE_NOT_RUNNING) return code;
    if (r.size != replySize) return code != OXL_OK ? code : OXL_E_PROTOCOL;
    std::memcpy(reply, r.data, replySize);
    return code;
  }

  bool IsOpen(OXLHandle handle) override { return FindHandle(handle) != nullptr; }

  int32_t CreateHandle(OXLHandle* handle, const OXLHandleParams& params) override {
    auto home = platform::EngineHomePath();
    if (!home.ok()) return OXL_E_SERVICE_NOT_RUNNING;
    const std::string path = wire::SocketPath(*home);
    Connection c;
    if (int32_t rc = ConnectSocket(path, &c.socket); rc != OXL_OK) return rc;
    ops::Hello::Request hello{};
    hello.openMode = params.openMode;
    hello.version = wire::kVersion;
    std::memcpy(hello.clientName, params.clientName, sizeof hello.clientName);
    auto q = std::make_unique<wire::Request>();
    wire::Encode<ops::Hello>(hello, q.get());
    auto r = std::make_unique<wire::Reply>();
    int poolFd = -1;
    if (wire::SendRequest(c.socket.get(), *q) != 0 ||
        wire::ReceiveReply(c.socket.get(), r.get(), &poolFd) != 0) {
      // A daemon that closes at once refused us (another user) or is going away.
      return OXL_E_SERVICE_NOT_RUNNING;
    }
    platform::UniqueFd poolOwner(poolFd);
    if (r->code != OXL_OK) return r->code;
    ops::Hello::Reply greeted{};
    if (!wire::Decode(*r, &greeted) || !poolOwner.valid() || greeted.buffers == 0) {
      return OXL_E_PROTOCOL;
    }
    // The handle's own buffers. Those handed out first are mapped at once (the daemon made
    // their pages): faulting them in one by one would slow the first blocks.
    void* base = ::mmap(nullptr, size_t{greeted.buffers} * OXL_BLOCK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED, poolFd, 0);
    if (base == MAP_FAILED) return OXL_E_PROTOCOL;
    (void)::madvise(base, size_t{std::min(greeted.warm, greeted.buffers)} * OXL_BLOCK_SIZE,
                    MADV_POPULATE_WRITE);
    PoolMapping pool(static_cast<uint8_t*>(base), greeted.buffers, greeted.first);
    int channelFd = -1;
    if (wire::ReceiveReply(c.socket.get(), r.get(), &channelFd) == 0 && channelFd >= 0) {
      c.channel = ChannelMapping(wire::MapChannel(channelFd));
    }
    platform::UniqueFd channelOwner(channelFd);
    if (c.channel.get() == nullptr) return OXL_E_PROTOCOL;
    const OXLHandle id = NewHandleNumber();
    AddHandle(id, std::make_shared<ClientHandle>(path, std::move(c), std::move(pool),
                                                 greeted.handle, greeted.token, id));
    *handle = id;
    return OXL_OK;
  }

  int32_t CloseHandle(OXLHandle handle) override {
    std::shared_ptr<ClientHandle> h = RemoveHandle(handle);
    if (!h) return OXL_E_INVALID_HANDLE;
    int32_t code = OXL_E_SERVICE_NOT_RUNNING;
    if (Link* link = h->ThisThread(); link != nullptr) {
      wire::Empty r;
      code = CallOp<ops::CloseHandle>(link, {}, &r);
    }
    h->Shutdown();
    // A daemon that went away has ended the handle itself.
    return code == OXL_E_SERVICE_NOT_RUNNING ? OXL_OK : code;
  }

  int32_t GetFreeBuffer(OXLHandle handle, void** buffer, uint32_t* available) override {
    Bound b = Bind(handle);
    if (b.error != OXL_OK) return b.error;
    ClientHandle& c = *b.handle;
    uint32_t index = b.link->spare;
    int32_t code = OXL_OK;
    if (index != wire::kNoIndex) {
      b.link->spare = wire::kNoIndex;
    } else if (uint32_t stocked = TakeStock(*b.link->ch); stocked != wire::kNoIndex) {
      index = stocked;
    } else {
      ops::GetFreeBuffer::Reply r{};
      code = CallOp<ops::GetFreeBuffer>(b.link, {}, &r);
      if (code == OXL_E_NO_FREE_BUFFER) {
        // Buffers that this handle released or read ahead may be what is missing.
        c.GiveBack(b.link, true);
        code = CallOp<ops::GetFreeBuffer>(b.link, {}, &r);
      }
      if (code == OXL_E_SERVICE_NOT_RUNNING || code == OXL_E_PROTOCOL) return code;
      c.lastFree.store(r.freeBuffers, std::memory_order_relaxed);
      index = r.index;
    }
    if (available != nullptr) *available = c.lastFree.load(std::memory_order_relaxed);
    if (code != OXL_OK) return code;
    *buffer = c.pool().Buffer(index);
    if (*buffer == nullptr) return OXL_E_PROTOCOL;
    c.Hold(index);
    return OXL_OK;
  }

  int32_t WriteBlock(OXLHandle handle, void* buffer, uint32_t stream) override {
    std::shared_ptr<ClientHandle> c = FindHandle(handle);
    if (!c) return OXL_E_INVALID_HANDLE;
    const uint32_t index = c->pool().Index(buffer);
    if (index == wire::kNoIndex || !c->Drop(index)) return OXL_E_BAD_BUFFER;
    Link* link = c->ThisThread();
    if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    wire::Channel& ch = *link->ch;
    if (ch.creditStream.load(std::memory_order_relaxed) == stream) {
      // Say so before taking a credit: the daemon takes the credit left back and then waits
      // until nobody posts (wire/writes_ahead.h).
      ch.posting.store(1, std::memory_order_seq_cst);
      if (TakeUpTo(ch.credit, 1u, std::memory_order_seq_cst) > 0) {
        const bool put = PostOp<ops::WriteAhead>(link, {index, stream});
        ch.posting.store(0, std::memory_order_seq_cst);
        return put ? OXL_OK : OXL_E_SERVICE_NOT_RUNNING;
      }
      ch.posting.store(0, std::memory_order_seq_cst);
    }
    const bool wantsBuffer = link->spare == wire::kNoIndex;
    ops::WriteBlock::Request q{
        index, stream,
        (wantsBuffer ? ops::WriteBlock::kWantsBuffer : 0u) | ops::WriteBlock::kWantsAhead};
    ops::WriteBlock::Reply r{};
    const int32_t code = CallOp<ops::WriteBlock>(link, q, &r);
    if (code == OXL_OK && wantsBuffer && r.nextIndex != wire::kNoIndex &&
        c->pool().Buffer(r.nextIndex) != nullptr) {
      link->spare = r.nextIndex;
      c->lastFree.store(r.freeBuffers, std::memory_order_relaxed);
    }
    return code;
  }

  int32_t ReadBlock(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) override {
    Bound b = Bind(handle);
    if (b.error != OXL_OK) return b.error;
    ClientHandle& c = *b.handle;
    // The daemon takes the stream number as 16 bits, so the queue does too.
    ReadAhead* a = c.readAhead().Of(static_cast<uint16_t>(stream));
    std::lock_guard lock(a->mu);
    if (a->head == a->count) {
      if (a->hasCode) {
        a->hasCode = false;
        return a->code;
      }
      if (int32_t code = Refill(c, b.link, a, stream); code != OXL_OK) return code;
    }
    const uint32_t i = a->head++;
    *buffer = c.pool().Buffer(a->index[i]);
    if (length != nullptr) *length = a->length[i];
    return OXL_OK;
  }

  int32_t ReleaseBuffer(OXLHandle handle, void* buffer) override {
    std::shared_ptr<ClientHandle> c = FindHandle(handle);
    if (!c) return OXL_E_INVALID_HANDLE;
    const uint32_t index = c->pool().Index(buffer);
    if (index == wire::kNoIndex || !c->Drop(index)) return OXL_E_BAD_BUFFER;
    Link* link = c->ThisThread();
    if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
    c->Release(link, index);
    return OXL_OK;
  }

 private:
  // Reads the next run of the stream into its empty queue (a->mu held). OXL_OK when the queue
  // holds blocks now; else the code to answer.
  static int32_t Refill(ClientHandle& c, Link* link, ReadAhead* a, uint32_t stream) {
    ops::ReadBlocks::Reply r{};
    int32_t code = CallOp<ops::ReadBlocks>(link, {stream, wire::kReadBatch}, &r);
    if (code == OXL_E_NO_FREE_BUFFER && r.count == 0) {
      // Buffers that this handle released or read ahead elsewhere may be what is missing.
      // (With blocks read before the shortage, the answer carries them: they are the stream.)
      c.GiveBack(link, false, a);
      code = CallOp<ops::ReadBlocks>(link, {stream, wire::kReadBatch}, &r);
    }
    if (code == OXL_E_SERVICE_NOT_RUNNING) return code;
    if (r.count == 0) return code;
    if (r.count > wire::kReadBatch) return OXL_E_PROTOCOL;
    for (uint32_t i = 0; i < r.count; ++i) {
      if (c.pool().Buffer(r.index[i]) == nullptr) return OXL_E_PROTOCOL;
      a->index[i] = r.index[i];
      a->length[i] = r.length[i];
      c.Hold(a->index[i]);  // held by the handle from here; the queue hands it to a caller
    }
    a->head = 0;
    a->count = r.count;
    a->start = r.start;
    a->generation = r.generation;
    // A shortage of buffers is not where the stream is: the next read asks again.
    a->hasCode = code != OXL_OK && code != OXL_E_NO_FREE_BUFFER;
    a->code = code;
    return OXL_OK;
  }
};

}  // namespace
}  // namespace tapeengine::client

tapeengine::wire::Port& tapeengine::wire::ThisPort() {
  static client::DaemonPort& port = *new client::DaemonPort;  // never destroyed
  return port;
}
