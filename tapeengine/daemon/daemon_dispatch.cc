// One request of a connection: the service operations go to the engine's service, the block
// path (buffers as pool indexes, writes granted ahead, batched reads) is served here. Also the
// status text and the counter values.
#include <algorithm>
#include <cstring>
#include <span>

#include "platform/atomic_take.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/daemon/daemon.h"
#include "tapeengine/daemon/daemon_state.h"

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
      ops::GetFreeBuffer::Reply{s.ok() ? pool.IndexOf(buffer) : wire::kNoIndex, h.FreeBuffers()},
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
    // The client took a failed write (ahead, or failed after its answer) for written: it
    // hears of it now, with this block, which is not written after it.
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
    reply.freeBuffers = h->FreeBuffers();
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
    int32_t none = OXL_OK;
    c->aheadError.compare_exchange_strong(none, s.code(), std::memory_order_acq_rel);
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
  for (const DeviceConfig& d : engine_->Devices()) {
    Drive* drive = d.deviceClass == OXL_CLASS_TAPE ? engine_->FindDrive(d.number) : nullptr;
    if (drive == nullptr || v->driveStatCount >= kCounterDriveStats) continue;
    CounterDriveStats& s = v->driveStats[v->driveStatCount++];
    s.device = d.number;
    s.failed = drive->failed.load(std::memory_order_relaxed) ? 1 : 0;
    s.bytesWritten = drive->bytesWritten.load(std::memory_order_relaxed);
    s.bytesRead = drive->bytesRead.load(std::memory_order_relaxed);
    s.blocksWritten = drive->blocksWritten.load(std::memory_order_relaxed);
    s.blocksRead = drive->blocksRead.load(std::memory_order_relaxed);
    s.writeNanos = drive->writeNanos.load(std::memory_order_relaxed);
    s.writing = drive->writing.load(std::memory_order_relaxed);
    s.writeDelayMs = drive->writeDelayMs.load(std::memory_order_relaxed);
  }
  for (const auto& r : engine_->Raids()) {
    if (v->raidStatCount >= kCounterRaidStats) break;
    CounterRaidStats& s = v->raidStats[v->raidStatCount++];
    s.number = r->config.number;
    s.level = r->config.level;
    const uint64_t failed = r->FailedMembers();
    s.state = !r->layout->Tolerates(failed)           ? kRaidFailed
              : engine_->Rebuilding(r->config.number) ? kRaidRebuilding
              : failed != 0                           ? kRaidDegraded
                                                      : kRaidHealthy;
    for (const Drive* m : r->members) {
      for (uint32_t k = 0; k < v->driveStatCount; ++k) {
        if (v->driveStats[k].device == m->device.number) s.members |= uint32_t{1} << k;
      }
    }
    s.bytesWritten = r->dataBytesWritten.load(std::memory_order_relaxed);
    s.bytesRead = r->dataBytesRead.load(std::memory_order_relaxed);
    s.blocksWritten = r->dataBlocksWritten.load(std::memory_order_relaxed);
    s.blocksRead = r->dataBlocksRead.load(std::memory_order_relaxed);
  }
  v->pending = inFlight_.load(std::memory_order_relaxed);
}

void Daemon::StatusText(std::string* out) { *out += FormatStatusText(CollectState()); }

DaemonState Daemon::CollectState() {
  DaemonState st;
  st.home = home_;
  st.pid = ::getpid();
  if (counters_) {
    st.counters = counters_->name();
  } else {
    st.countersMissing = countersMissing_;
  }
  for (const DeviceConfig& d : engine_->Devices()) {
    DaemonState::Drive& out = st.drives.emplace_back();
    out.device = d.number;
    out.inquiry = d.inquiry;
    out.changer = d.deviceClass != OXL_CLASS_TAPE;
    if (out.changer) continue;
    std::string path;
    uint64_t bytes = 0;
    Drive* drive = engine_->FindDrive(d.number);
    if (engine_->LoadedCartridge(d.number, &path, &bytes)) {
      out.cartridge = path;
      out.bytes = bytes;
    }
    out.capacity = engine_->capacity();
    if (drive != nullptr) {
      out.blocksRead = drive->blocksRead.load(std::memory_order_relaxed);
      out.failed = drive->failed.load();
      out.failedSince = out.failed ? drive->failedSince.load(std::memory_order_relaxed) : 0;
      out.writeDelayMs = drive->writeDelayMs.load(std::memory_order_relaxed);
    }
  }
  uint16_t count = 0, maximum = 0;
  engine_->RaidCount(&count, &maximum);
  st.raidCount = count;
  for (uint16_t n = 0; n < maximum; ++n) {
    OXLRAIDInfo info{};
    if (!engine_->RaidInfo(n, &info).ok()) continue;
    DaemonState::Raid& r = st.raids.emplace_back();
    r.number = n;
    r.level = info.level;
    for (uint16_t m = 0; m < info.deviceCount && m < 19; ++m) r.drives.push_back(info.devices[m]);
    engine_->LastSession(n, &r.lastSession, &r.lastSessionState);
    RaidHealth health;
    if (engine_->Health(n, &health)) {
      for (const RaidHealth::Member& m : health.members) {
        r.members.push_back({m.device, m.failed, m.failedSince, m.lacking, m.rebuilding});
      }
      r.survives = health.survives;
      r.rebuildFrom = health.rebuildFrom;
      r.busy = health.busy;
      r.progress = health.progress;
    }
  }
  // The configured devices the engine runs without, each with why.
  for (const UnusableRaid& u : engine_->Unusable()) {
    st.unusable.push_back({u.number, u.why.context()});
  }
  // Clients are counted from their live connections: the first connection of a handle whose
  // client has not hung up. A handle open without one (its client gone, its close not begun)
  // and one being closed are listed as such.
  std::vector<uint32_t> connected;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : connections_) {
      const uint32_t id = c->handle.load();
      if (c->attached || id == 0 || c->done.load() || HungUp(c->fd.get())) continue;
      connected.push_back(id);
    }
  }
  st.clients = connected.size();
  const BlockPool& pool = engine_->pool();
  const uint32_t quota = engine_->settings().buffersPerHandle;
  auto client = [&](const Handle& h, bool live, bool closing) {
    const uint32_t held = h.held();
    return DaemonState::Client{
        h.id(), h.clientName(), held, held < quota ? quota - held : 0, pool.PinnedCount(h.slice()),
        live,   closing};
  };
  for (const auto& h : engine_->OpenHandles()) {
    const bool live = std::find(connected.begin(), connected.end(), h->id()) != connected.end();
    st.handles.push_back(client(*h, live, false));
  }
  for (const auto& h : engine_->ClosingHandles()) st.handles.push_back(client(*h, false, true));
  st.buffersPerClient = quota;
  st.buffersWaiting = pool.PinnedCount();
  return st;
}

}  // namespace tapeengine
