// One request of a connection: the service operations go to the engine's service, the block
// path (buffers as pool indexes, writes granted ahead, batched reads) is served here. Also the
// status text and the counter values.
#include <algorithm>
#include <cstring>
#include <span>

#include "platform/atomic_take.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/daemon/daemon.h"

namespace tapeengine {
namespace ops = wire::ops;

namespace {

template <typename T>
T Take(const wire::Request& q) {
  T t{};
  std::memcpy(static_cast<void*>(&t), q.data, std::min<size_t>(q.size, sizeof t));
  return t;
}

}  // namespace

void Daemon::Dispatch(Connection* c, const wire::Request& q, wire::Reply* r, AfterReply* after) {
  const uint32_t id = c->handle.load(std::memory_order_relaxed);
  const wire::OpInfo* op = wire::FindOp(q.op);
  if (op == nullptr || op->path == wire::Path::kGreeting) {
    r->code = OXL_E_PROTOCOL;
    return;
  }
  if (op->path == wire::Path::kService) {
    if (q.op == ops::CloseHandle::kInfo.number) c->handle.store(0);
    r->code = wire::ServeRecord(*service_, id, q.op, q.data, q.size, r->data, &r->size);
    return;
  }
  std::shared_ptr<Handle> h = engine_->FindHandle(id);
  if (!h) {
    r->code = OXL_E_INVALID_HANDLE;
    return;
  }
  Status s;
  switch (q.op) {
    case ops::GetFreeBuffer::kInfo.number:
      s = GetFreeBuffer(*h, r);
      break;
    case ops::WriteBlock::kInfo.number:
      s = WriteBlock(c, h, Take<ops::WriteBlock::Request>(q), r, after);
      break;
    case ops::WriteAhead::kInfo.number:
      s = WriteAhead(c, h, Take<ops::WriteAhead::Request>(q), after);
      break;
    case ops::ReadBlocks::kInfo.number:
      s = ReadBlocks(*h, Take<ops::ReadBlocks::Request>(q), r);
      break;
    case ops::UnreadBlocks::kInfo.number: {
      const auto u = Take<ops::UnreadBlocks::Request>(q);
      GiveBack(*h, std::span(u.index, std::min<uint32_t>(u.count, wire::kReadBatch)));
      h->RewindRead(static_cast<uint16_t>(u.stream), u.position, u.generation);
      wire::EncodeReply(wire::Empty{}, r);
      break;
    }
    case ops::ReleaseBuffers::kInfo.number: {
      const auto u = Take<ops::ReleaseBuffers::Request>(q);
      GiveBack(*h, std::span(u.index, std::min<uint32_t>(u.count, wire::kReleaseBatch)));
      break;
    }
  }
  r->code = s.code();
}

Status Daemon::GetFreeBuffer(Handle& h, wire::Reply* r) {
  BlockPool& pool = engine_->pool();
  void* buffer = nullptr;
  Status s = h.GetFreeBuffer(&buffer);
  wire::EncodeReply(
      ops::GetFreeBuffer::Reply{s.ok() ? pool.IndexOf(buffer) : wire::kNoIndex, pool.FreeCount()},
      r);
  return s;
}

Status Daemon::WriteBlock(Connection* c, const std::shared_ptr<Handle>& h,
                          const ops::WriteBlock::Request& q, wire::Reply* r, AfterReply* after) {
  BlockPool& pool = engine_->pool();
  ops::WriteBlock::Reply reply{wire::kNoIndex, 0};
  wire::EncodeReply(reply, r);
  if (q.index >= pool.count())
    return Error(OXL_E_BAD_BUFFER, "no buffer " + std::to_string(q.index));
  const auto stream = static_cast<uint16_t>(q.stream);
  if (int32_t failed = c->aheadError.exchange(0); failed != OXL_OK) {
    // The client took a failed write ahead for written: it hears of it now, with this
    // block, which is not written after it.
    (void)h->ReleaseBuffer(pool.Data(q.index));
    return Error(failed,
                 "a block written ahead of this one failed with error " + std::to_string(failed));
  }
  if (c->ahead.load(std::memory_order_relaxed) != 0) {
    // Granted room that the client will not use: it has no credit for it any more (taken
    // back near the end of the tapes), or the grant is another stream's (the thread went
    // on to another stream, or another thread took the connection over). Its writes ahead
    // all came before this one, so the rest is unused, and this stream may be granted.
    wire::Channel& ch = *c->channel.load();
    if (ch.credit.load(std::memory_order_relaxed) == 0 ||
        ch.creditStream.load(std::memory_order_relaxed) != q.stream) {
      ch.credit.exchange(0, std::memory_order_seq_cst);
      h->ReleaseAhead(c->ahead.exchange(0));
    }
  }
  Status s = h->BeginWrite(pool.Data(q.index), stream, &after->write);
  if (!s.ok()) return s;
  after->handle = h;
  if ((q.flags & ops::WriteBlock::kWantsAhead) != 0 &&
      c->ahead.load(std::memory_order_relaxed) == 0) {
    after->grant = h;
    after->stream = stream;
    after->blocks = kAheadBlocks;
  }
  if ((q.flags & ops::WriteBlock::kWantsBuffer) != 0) {
    void* next = nullptr;
    if (h->GetFreeBuffer(&next).ok()) reply.nextIndex = pool.IndexOf(next);
    reply.freeBuffers = pool.FreeCount();
    wire::EncodeReply(reply, r);
  }
  return s;
}

Status Daemon::WriteAhead(Connection* c, const std::shared_ptr<Handle>& h,
                          const ops::WriteAhead::Request& q, AfterReply* after) {
  BlockPool& pool = engine_->pool();
  if (q.index >= pool.count())
    return Error(OXL_E_BAD_BUFFER, "no buffer " + std::to_string(q.index));
  const auto stream = static_cast<uint16_t>(q.stream);
  const uint32_t left = TakeUpTo(c->ahead, 1u);
  // Beyond what was granted (a client that does not keep count) it is an ordinary write,
  // whose result nobody hears.
  Status s = left > 0 ? h->BeginAheadWrite(pool.Data(q.index), stream, &after->write)
                      : h->BeginWrite(pool.Data(q.index), stream, &after->write);
  if (s.ok()) {
    after->handle = h;
    // The grant is topped up as it is spent: with more granted than the ring holds, a
    // client that runs ahead waits for room in the ring, not for an answer.
    if (left > 0) {
      after->grant = h;
      after->stream = stream;
      after->blocks = kAheadBlocks - (left - 1);
    }
  } else if (left > 0) {
    c->aheadError.store(s.code());
    c->channel.load()->credit.exchange(0, std::memory_order_seq_cst);
  }
  return s;
}

Status Daemon::ReadBlocks(Handle& h, const ops::ReadBlocks::Request& q, wire::Reply* r) {
  ops::ReadBlocks::Reply reply{};
  // Reading ahead leaves most of the handle's buffers to its other streams and to writes.
  const uint32_t quota = engine_->settings().buffersPerHandle;
  const uint32_t held = h.held();
  const uint32_t room = std::max<uint32_t>(1, held < quota ? (quota - held) / 4 : 0);
  const uint32_t want = std::min({q.wanted, wire::kReadBatch, room});
  Status s = h.ReadBlocks(static_cast<uint16_t>(q.stream), std::max<uint32_t>(want, 1), reply.index,
                          reply.length, &reply.count, &reply.start, &reply.generation);
  wire::EncodeReply(reply, r);
  return s;
}

void Daemon::GiveBack(Handle& h, std::span<const uint32_t> indexes) {
  BlockPool& pool = engine_->pool();
  for (uint32_t index : indexes) {
    if (index < pool.count()) (void)h.ReleaseBuffer(pool.Data(index));
  }
}

void Daemon::FillCounters(CounterValues* v) {
  std::vector<std::shared_ptr<Handle>> handles = engine_->OpenHandles();
  const uint32_t quota = engine_->settings().buffersPerHandle;
  v->clients = static_cast<uint32_t>(handles.size());
  for (size_t i = 0; i < handles.size() && i < kCounterClients; ++i) {
    const uint32_t held = handles[i]->held();
    v->freeCount[i] = held < quota ? quota - held : 0;
  }
  v->waiting = engine_->pool().PinnedCount();
  uint32_t j = 0;
  for (const DeviceConfig& d : engine_->Devices()) {
    if (d.deviceClass != OXL_CLASS_TAPE || j >= 4) continue;
    uint64_t bytes = 0;
    engine_->LoadedCartridge(d.number, nullptr, &bytes);
    v->drive[j++] = static_cast<uint32_t>(bytes >> 20);
  }
  v->pending = inFlight_.load(std::memory_order_relaxed);
}

void Daemon::StatusText(std::string* out) {
  std::string& t = *out;
  t += "home: " + home_ + "\n";
  t += "daemon pid: " + std::to_string(::getpid()) + "\n";
  t += counters_ ? "counters: " + counters_->name() + "\n"
                 : "counters: no counters published (" + countersMissing_ + ")\n";
  t += "drives:\n";
  for (const DeviceConfig& d : engine_->Devices()) {
    t += "  device " + std::to_string(d.number) + " (" + d.inquiry + ")";
    if (d.deviceClass != OXL_CLASS_TAPE) {
      t += " changer\n";
      continue;
    }
    std::string path;
    uint64_t bytes = 0;
    Drive* drive = engine_->FindDrive(d.number);
    if (engine_->LoadedCartridge(d.number, &path, &bytes)) {
      t += ": " + path + ", " + std::to_string(bytes >> 20) + " MiB";
    } else {
      t += ": no cartridge loaded";
    }
    if (drive != nullptr) {
      t +=
          ", " + std::to_string(drive->blocksRead.load(std::memory_order_relaxed)) + " blocks read";
    }
    if (drive != nullptr && drive->failed.load()) t += ", FAILED";
    t += "\n";
  }
  uint16_t count = 0, maximum = 0;
  engine_->RaidCount(&count, &maximum);
  t += "RAID devices: " + std::to_string(count) + "\n";
  for (uint16_t n = 0; n < maximum; ++n) {
    OXLRAIDInfo info{};
    if (!engine_->RaidInfo(n, &info).ok()) continue;
    t += "  RAID " + std::to_string(n) + ": level " + std::to_string(info.level) + ", drives";
    for (uint16_t m = 0; m < info.deviceCount && m < 19; ++m) {
      t += " " + std::to_string(info.devices[m]);
    }
    t += "\n";
  }
  // The configured devices the engine runs without, each with why.
  for (const UnusableRaid& u : engine_->Unusable()) {
    t += "  RAID " + std::to_string(u.number) + ": unusable: " + u.why.context() + "\n";
  }
  auto handles = engine_->OpenHandles();
  // A handle being ended counts until its group and tape set are given back.
  t += "clients: " + std::to_string(handles.size() + closing_.load()) + "\n";
  for (const auto& h : handles) {
    t += "  handle " + std::to_string(h->id()) + " \"" + h->clientName() + "\", " +
         std::to_string(h->held()) + " buffers held\n";
  }
  const BlockPool& pool = engine_->pool();
  t += "buffers: " + std::to_string(pool.count()) + ", free " + std::to_string(pool.FreeCount()) +
       ", waiting to be written " + std::to_string(pool.PinnedCount()) + "\n";
}

}  // namespace tapeengine
