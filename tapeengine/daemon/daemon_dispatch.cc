// One request of a connection onto the engine: the same mapping of operations as the
// in-process library, with buffers as pool indexes and records carried in the message data.
// Also the status text and the counter values.
#include <algorithm>
#include <cstring>

#include "platform/atomic_take.h"
#include "tapeengine/daemon/daemon.h"
#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

template <typename T>
void Put(wire::Reply* r, const T& record) {
  static_assert(sizeof(T) <= wire::kMaxData);
  std::memcpy(r->data, &record, sizeof record);
  r->size = sizeof record;
}

std::string Name(const wire::Request& q) {
  const char* p = reinterpret_cast<const char*>(q.data);
  return std::string(p, strnlen(p, q.size));
}

uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

}  // namespace

void Daemon::Dispatch(Connection* c, const wire::Request& q, wire::Reply* r, AfterReply* after) {
  const uint32_t id = c->handle.load(std::memory_order_relaxed);
  std::shared_ptr<Handle> h = engine_->FindHandle(id);
  if (!h) {
    r->code = OXL_E_INVALID_HANDLE;
    return;
  }
  BlockPool& pool = engine_->pool();
  Engine& e = *engine_;
  // Every OXLDeviceResult list travels whole; the client asked for it when a[3] is set.
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  OXLDeviceResult* res = q.a[3] != 0 ? results : nullptr;
  Status s;
  switch (q.op) {
    case wire::kCloseHandle:
      c->handle.store(0);
      s = e.CloseHandle(id);
      break;
    case wire::kGetFreeBuffer: {
      void* buffer = nullptr;
      s = h->GetFreeBuffer(&buffer);
      r->a[0] = s.ok() ? pool.IndexOf(buffer) : BlockPool::kNone;
      r->a[1] = pool.FreeCount();
      break;
    }
    case wire::kWriteBlock:
      r->a[2] = BlockPool::kNone;
      if (q.a[0] >= pool.count()) {
        s = Error(OXL_E_BAD_BUFFER, "no buffer " + std::to_string(q.a[0]));
        break;
      }
      if (int32_t failed = c->aheadError.exchange(0); failed != OXL_OK) {
        // The client took a failed write ahead for written: it hears of it now, with this
        // block, which is not written after it.
        (void)h->ReleaseBuffer(pool.Data(q.a[0]));
        s = Error(failed,
                  "a block written ahead of this one failed with error " + std::to_string(failed));
        break;
      }
      if (c->ahead.load(std::memory_order_relaxed) != 0) {
        // Granted room that the client will not use: it has no credit for it any more (taken
        // back near the end of the tapes), or the grant is another stream's (the thread went
        // on to another stream, or another thread took the connection over). Its writes ahead
        // all came before this one, so the rest is unused, and this stream may be granted.
        wire::Channel& ch = *c->channel.load();
        if (ch.credit.load(std::memory_order_relaxed) == 0 ||
            ch.creditStream.load(std::memory_order_relaxed) != q.a[1]) {
          ch.credit.exchange(0, std::memory_order_seq_cst);
          h->ReleaseAhead(c->ahead.exchange(0));
        }
      }
      s = h->BeginWrite(pool.Data(q.a[0]), U16(q.a[1]), &after->write);
      if (s.ok()) after->handle = h;
      if (s.ok() && (q.a[2] & 2) != 0 && c->ahead.load(std::memory_order_relaxed) == 0) {
        after->grant = h;
        after->stream = U16(q.a[1]);
        after->blocks = kAheadBlocks;
      }
      if (s.ok() && (q.a[2] & 1) != 0) {
        void* next = nullptr;
        if (h->GetFreeBuffer(&next).ok()) r->a[2] = pool.IndexOf(next);
        r->a[1] = pool.FreeCount();
      }
      break;
    case wire::kWriteAhead: {
      if (q.a[0] >= pool.count()) {
        s = Error(OXL_E_BAD_BUFFER, "no buffer " + std::to_string(q.a[0]));
        break;
      }
      const uint32_t left = TakeUpTo(c->ahead, 1u);
      // Beyond what was granted (a client that does not keep count) it is an ordinary write,
      // whose result nobody hears.
      s = left > 0 ? h->BeginAheadWrite(pool.Data(q.a[0]), U16(q.a[1]), &after->write)
                   : h->BeginWrite(pool.Data(q.a[0]), U16(q.a[1]), &after->write);
      if (s.ok()) {
        after->handle = h;
        // The grant is topped up as it is spent: with more granted than the ring holds, a
        // client that runs ahead waits for room in the ring, not for an answer.
        if (left > 0) {
          after->grant = h;
          after->stream = U16(q.a[1]);
          after->blocks = kAheadBlocks - (left - 1);
        }
      } else if (left > 0) {
        c->aheadError.store(s.code());
        c->channel.load()->credit.exchange(0, std::memory_order_seq_cst);
      }
      break;
    }
    case wire::kReadBlock: {
      void* buffer = nullptr;
      uint32_t length = 0;
      s = h->ReadBlock(&buffer, &length, U16(q.a[0]));
      r->a[0] = s.ok() ? pool.IndexOf(buffer) : BlockPool::kNone;
      r->a[1] = length;
      break;
    }
    case wire::kReleaseBuffer:
      if (q.a[0] >= pool.count()) {
        s = Error(OXL_E_BAD_BUFFER, "no buffer " + std::to_string(q.a[0]));
      } else {
        s = h->ReleaseBuffer(pool.Data(q.a[0]));
      }
      break;
    case wire::kReadBlocks: {
      uint32_t indexes[wire::kReadBatch], lengths[wire::kReadBatch];
      uint32_t n = 0, start = 0, generation = 0;
      // Reading ahead leaves most of the handle's buffers to its other streams and to writes.
      const uint32_t quota = e.settings().buffersPerHandle;
      const uint32_t held = h->held();
      const uint32_t room = std::max<uint32_t>(1, held < quota ? (quota - held) / 4 : 0);
      const uint32_t want = std::min({q.a[1], wire::kReadBatch, room});
      s = h->ReadBlocks(U16(q.a[0]), std::max<uint32_t>(want, 1), indexes, lengths, &n, &start,
                        &generation);
      r->a[0] = n;
      r->a[1] = start;
      r->a[2] = generation;
      uint32_t pairs[2 * wire::kReadBatch];
      for (uint32_t i = 0; i < n; ++i) {
        pairs[2 * i] = indexes[i];
        pairs[2 * i + 1] = lengths[i];
      }
      r->size = n * 2 * sizeof(uint32_t);
      std::memcpy(r->data, pairs, r->size);
      break;
    }
    case wire::kUnreadBlocks:
    case wire::kReleaseBuffers: {
      uint32_t indexes[wire::kMaxData / sizeof(uint32_t)];
      const uint32_t n = q.size / sizeof(uint32_t);
      std::memcpy(indexes, q.data, n * sizeof(uint32_t));
      for (uint32_t i = 0; i < n; ++i) {
        if (indexes[i] < pool.count()) (void)h->ReleaseBuffer(pool.Data(indexes[i]));
      }
      if (q.op == wire::kUnreadBlocks) h->RewindRead(U16(q.a[0]), q.a[1], q.a[2]);
      break;
    }
    case wire::kGetVersion: {
      ServiceVersionRecord v{};
      std::strncpy(v.libraryName, "tapeengine daemon", sizeof v.libraryName - 1);
      std::strncpy(v.oemText, "TRT", sizeof v.oemText - 1);
      v.majorVersion = 1;
      std::strncpy(v.revisionDate, "2026-12-16", sizeof v.revisionDate - 1);
      std::strncpy(v.revisionTime, "00:00:00", sizeof v.revisionTime - 1);
      std::strncpy(v.description, "virtual tape RAID engine", sizeof v.description - 1);
      Put(r, v);
      break;
    }
    case wire::kGetDeviceCount:
      r->a[0] = static_cast<uint32_t>(e.Devices().size());
      r->a[1] = 256;
      break;
    case wire::kGetDeviceInfo: {
      const auto& devices = e.Devices();
      if (q.a[0] >= devices.size()) {
        s = Error(OXL_E_NO_SUCH_DEVICE, "no device at index " + std::to_string(q.a[0]));
        break;
      }
      const DeviceConfig& d = devices[q.a[0]];
      ServiceDeviceRecord rec{};
      rec.scsiId = d.scsiId;
      rec.lun = d.lun;
      rec.bus = d.bus;
      std::strncpy(rec.inquiry, d.inquiry.c_str(), sizeof rec.inquiry - 1);
      rec.deviceClass = d.deviceClass;
      rec.board = d.board;
      Put(r, rec);
      break;
    }
    case wire::kSetDebugLevel:
      if (q.a[0] > 10) s = Error(OXL_E_INVALID_ARGUMENT, "debug level " + std::to_string(q.a[0]));
      break;
    case wire::kSelectGroup:
      s = h->SelectGroup(Name(q), q.a[0]);
      break;
    case wire::kReleaseGroup:
      s = h->ReleaseGroup();
      break;
    case wire::kGetGroupType: {
      uint16_t type = 0;
      s = e.GetGroupType(Name(q), &type);
      r->a[0] = type;
      break;
    }
    case wire::kEnumTape:
      s = h->EnumTape();
      break;
    case wire::kConnectToTape: {
      OXLTapeBuffer tape{};
      uint32_t info = 0;
      s = h->ConnectToTape(q.a[0], &tape, &info);
      r->a[0] = info;
      Put(r, tape);
      break;
    }
    case wire::kDisconnectTape:
      s = h->DisconnectTape();
      break;
    case wire::kGotoNewSession: {
      int32_t session = 0;
      s = h->GotoNewSession(&session);
      r->a[0] = static_cast<uint32_t>(session);
      break;
    }
    case wire::kGotoSession:
      s = h->GotoSession(U16(q.a[0]));
      break;
    case wire::kStartSession: {
      uint16_t first = 0;
      s = h->StartSession(U16(q.a[0]), U16(q.a[1]), &first);
      r->a[0] = first;
      break;
    }
    case wire::kStartReadSession: {
      uint16_t table[wire::kMaxData / sizeof(uint16_t)];
      std::memcpy(table, q.data, q.size);
      uint16_t total = 0;
      const uint16_t listed = std::max(U16(q.a[1]), U16(q.a[2]));
      if (q.a[3] != 0 && listed > q.size / sizeof(uint16_t)) {
        s = Error(OXL_E_INVALID_ARGUMENT, "stream table of " + std::to_string(listed) +
                                              " entries is longer than a request holds");
        break;
      }
      s = h->StartReadSession(U16(q.a[0]), U16(q.a[1]), U16(q.a[2]), q.a[3] != 0 ? table : nullptr,
                              &total);
      r->a[0] = total;
      break;
    }
    case wire::kGotoNewStream: {
      uint16_t stream = 0;
      s = h->GotoNewStream(&stream);
      r->a[0] = stream;
      break;
    }
    case wire::kGotoStream:
      s = h->GotoStream(U16(q.a[0]), U16(q.a[1]));
      break;
    case wire::kCloseSession:
      s = h->CloseSession();
      break;
    case wire::kEndSession:
      s = h->EndSession();
      break;
    case wire::kContinueBlock:
      s = h->ContinueBlock();
      break;
    case wire::kContinueSession:
      s = h->ContinueSession(U16(q.a[0]));
      break;
    case wire::kFormatTape: {
      OXLFormatParams params{};
      if (q.size != sizeof params) {
        s = Error(OXL_E_PROTOCOL, "format request of " + std::to_string(q.size) + " bytes");
        break;
      }
      std::memcpy(&params, q.data, sizeof params);
      s = h->FormatTape(U16(q.a[0]), params, res);
      break;
    }
    case wire::kRaidGetDeviceCount: {
      uint16_t count = 0, maximum = 0;
      s = e.RaidCount(&count, &maximum);
      r->a[0] = count;
      r->a[1] = maximum;
      break;
    }
    case wire::kRaidGetInfo: {
      OXLRAIDInfo info{};
      s = e.RaidInfo(U16(q.a[0]), &info);
      Put(r, info);
      break;
    }
    case wire::kRaidGetTapeInfo: {
      OXLRAIDTapeInfo info{};
      s = e.TapeInfo(U16(q.a[0]), &info);
      Put(r, info);
      break;
    }
    case wire::kRaidErase:
      s = e.Erase(U16(q.a[0]), res);
      break;
    case wire::kRaidSetCompression:
      s = e.SetCompression(U16(q.a[0]), q.a[1] != 0, res);
      break;
    case wire::kRaidEject:
      s = e.Eject(U16(q.a[0]), res);
      break;
    case wire::kRaidRebuild: {
      uint16_t build = 0, rebuild = 0;
      s = e.Rebuild(U16(q.a[0]), &build, &rebuild);
      r->a[0] = build;
      r->a[1] = rebuild;
      break;
    }
    case wire::kRaidRebuildMedia:
      s = e.RebuildMedia(U16(q.a[0]), U16(q.a[1]), U16(q.a[2]), res);
      break;
    default:
      s = Error(OXL_E_PROTOCOL, "unknown request " + std::to_string(q.op));
  }
  r->code = s.code();
  if (res != nullptr) Put(r, results);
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
  t += "counters: " + counters_->name() + "\n";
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
