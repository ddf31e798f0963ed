// liboxl.so: the tape service interface over the daemon's socket. Each handle is one daemon
// session with its client name, over one connection per thread that uses it (the first made by
// OXLCreateHandle, the others attached on first use), plus the block pool mapped from the memfd
// the daemon sends at the greeting. After the greeting each connection's messages go through
// its shared-memory channel; buffers cross as pool indexes.
// No daemon answering: OXLCreateHandle fails at once (connect to a missing or dead socket
// fails immediately; nothing retries) with OXL_E_SERVICE_NOT_RUNNING.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/engine_home.h"
#include "platform/atomic_take.h"
#include "tapeengine/wire/channel.h"
#include "tapeengine/wire/protocol.h"
#include "tapeservice/oxl.h"

namespace {

using tapeengine::wire::Reply;
using tapeengine::wire::Request;
namespace wire = tapeengine::wire;

constexpr uint32_t kNoBuffer = UINT32_MAX;

int32_t Connect(const std::string& path, int* out);

// One handle: the daemon session, its block pool mapping, and the connections of the threads
// that use it. A thread takes a connection on its first use of the handle, so each connection
// has one caller at a time and its replies go straight to it: one that a thread before it left
// (the first one is the greeting's), else it attaches a new one. A thread that ends leaves its
// connections to the threads after it, so threads that come and go (a batch of streams after
// another) do not pile up connections and daemon workers for the handle's life.
class Connection {
 public:
  Connection(std::string socketPath, int fd, wire::Channel* channel, uint8_t* base,
             uint32_t buffers, uint32_t daemonId, uint64_t token, uint64_t serial)
      : socketPath_(std::move(socketPath)),
        fd_(fd),
        channel_(channel),
        base_(base),
        buffers_(buffers),
        daemonId_(daemonId),
        token_(token),
        serial_(serial),
        held_((buffers + 63) / 64) {
    left_.push_back(Link{serial_, fd_, channel_, kNoBuffer, 0});
  }
  ~Connection() {
    if (base_ != nullptr) ::munmap(base_, size_t{buffers_} * OXL_BLOCK_SIZE);
    for (auto [fd, channel] : extra_) {
      wire::UnmapChannel(channel);
      ::close(fd);
    }
    wire::UnmapChannel(channel_);
    ::close(fd_);
  }

  // The calling thread's link to the daemon: its connection and the buffer it got ahead.
  struct Link {
    uint64_t serial = 0;  // of the Connection; 0: unused
    int fd = -1;
    wire::Channel* ch = nullptr;
    uint32_t spare = kNoBuffer;  // a free buffer the daemon handed ahead, held by the handle
    uint32_t tag = 0;
  };
  // Null when no connection could be made (the daemon is gone).
  Link* ThisThread();
  // Takes back `link` from a thread that no longer uses it, for the next thread.
  void Leave(const Link& link) {
    std::lock_guard lock(mu_);
    left_.push_back(link);
  }

  // Sends `q` on the link and waits for its reply. OXL_E_SERVICE_NOT_RUNNING once the daemon
  // is gone.
  static int32_t Call(Link* link, Request& q, Reply* r);
  // Sends `q` without waiting for a reply (false: the daemon is gone).
  static bool Post(Link* link, Request& q) {
    q.tag = 0;
    return Put(link, q);
  }
  // Puts `q` into the link's ring, waiting for room.
  static bool Put(Link* link, const Request& q);

  void* Buffer(uint32_t index) const {
    return index < buffers_ ? base_ + size_t{index} * OXL_BLOCK_SIZE : nullptr;
  }
  uint32_t Index(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    if (b < base_ || b >= base_ + size_t{buffers_} * OXL_BLOCK_SIZE) return kNoBuffer;
    size_t off = static_cast<size_t>(b - base_);
    return off % OXL_BLOCK_SIZE == 0 ? static_cast<uint32_t>(off / OXL_BLOCK_SIZE) : kNoBuffer;
  }
  // The buffers the caller holds, as the daemon counts them for this handle.
  void Hold(uint32_t index) {
    held_[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_relaxed);
  }
  bool Drop(uint32_t index) {  // false when the caller does not hold it
    if (index >= buffers_) return false;
    const uint64_t bit = uint64_t{1} << (index % 64);
    return held_[index / 64].fetch_and(~bit, std::memory_order_relaxed) & bit;
  }
  void Shutdown();
  std::atomic<uint32_t> lastFree{0};

  // Blocks of one stream read ahead and not taken yet, in stream order: items [head, count)
  // then, when hasCode, the result that ended the run. `mu` is held while a thread takes from
  // the queue or refills it, so the stream's blocks go out in the order they were read.
  struct Ahead {
    std::mutex mu;
    uint16_t stream = 0;
    uint32_t head = 0, count = 0;
    bool hasCode = false;
    int32_t code = OXL_OK;
    uint32_t start = 0, generation = 0;  // stream position of item 0, read lists' generation
    uint32_t index[wire::kReadBatch];
    uint32_t length[wire::kReadBatch];
  };
  Ahead* AheadOf(uint16_t stream);
  // Gives back, over `link`, the buffers released here and not yet told to the daemon and
  // every block read ahead and not taken. `wait` false: queues busy in another thread (or
  // `skip`) are left alone.
  void GiveBack(Link* link, bool wait, const Ahead* skip = nullptr);
  // Notes a released buffer; tells the daemon once kReleaseBatch have gathered.
  void Release(Link* link, uint32_t index);
  // An operation other than the four block operations: what was read ahead goes back first.
  int32_t Op(Link* link, Request& q, Reply* r) {
    GiveBack(link, true);
    return Call(link, q, r);
  }

 private:
  const std::string socketPath_;
  const int fd_;
  wire::Channel* const channel_;
  uint8_t* const base_;
  const uint32_t buffers_;
  const uint32_t daemonId_;
  const uint64_t token_;
  const uint64_t serial_;
  std::vector<std::atomic<uint64_t>> held_;
  std::mutex mu_;
  // guarded by mu_: the attached connections and their channels (the first is fd_, channel_),
  // and the links that no thread uses
  std::vector<std::pair<int, wire::Channel*>> extra_;
  std::vector<Link> left_;
  // Read-ahead queues by stream, made on a stream's first read and kept with the handle.
  std::unique_ptr<std::atomic<Ahead*>[]> ahead_ { new std::atomic<Ahead*>[65536] {} };
  std::mutex aheadMu_;
  std::vector<std::unique_ptr<Ahead>> aheadAll_;  // guarded by aheadMu_
  std::mutex releaseMu_;
  uint32_t released_[wire::kReleaseBatch];  // guarded by releaseMu_
  uint32_t releasedCount_ = 0;              // guarded by releaseMu_
};

// Links of this thread, to the handles it used last. A handle's serial is never reused, so a
// stale entry never matches; its descriptor belongs to the Connection.
thread_local Connection::Link t_links[8];
thread_local unsigned t_nextLink = 0;

// Gives `link` back to its handle, if the handle is still open.
void LeaveLink(const Connection::Link& link);

// Registered on a thread's first link (its destructor runs when the thread ends): hands the
// thread's links back to their handles. Apart from t_links, so that looking up a link stays a
// plain thread-local access.
struct LinksAtExit {
  ~LinksAtExit() {
    for (Connection::Link& l : t_links) {
      if (l.serial != 0) LeaveLink(l);
      l.serial = 0;
    }
  }
};
thread_local LinksAtExit t_linksAtExit;

Connection::Link* Connection::ThisThread() {
  for (Link& l : t_links) {
    if (l.serial == serial_) return &l;
  }
  Link taken{};
  {
    std::lock_guard lock(mu_);
    if (!left_.empty()) {
      taken = left_.back();
      left_.pop_back();
    }
  }
  if (taken.serial == 0) {
    int fd = -1;
    wire::Channel* ch = nullptr;
    if (Connect(socketPath_, &fd) != OXL_OK) return nullptr;
    Request q;
    q.op = wire::kAttach;
    q.a[0] = daemonId_;
    q.a[1] = wire::kVersion;
    q.a[2] = static_cast<uint32_t>(token_);
    q.a[3] = static_cast<uint32_t>(token_ >> 32);
    auto r = std::make_unique<Reply>();
    int chfd = -1;
    if (wire::SendRequest(fd, q) == 0 && wire::ReceiveReply(fd, r.get(), &chfd) == 0 &&
        r->code == OXL_OK && chfd >= 0) {
      ch = wire::MapChannel(chfd);
    }
    if (chfd >= 0) ::close(chfd);
    if (ch == nullptr) {
      ::close(fd);
      return nullptr;
    }
    std::lock_guard lock(mu_);
    extra_.emplace_back(fd, ch);
    taken = Link{serial_, fd, ch, kNoBuffer, 0};
  }
  (void)&t_linksAtExit;  // odr-use: registers its destructor for this thread
  Link& l = t_links[t_nextLink++ % 8];
  // A thread that uses more handles than it keeps links for gives the oldest one back.
  if (l.serial != 0) LeaveLink(l);
  l = taken;
  return &l;
}

Connection::Ahead* Connection::AheadOf(uint16_t stream) {
  Ahead* a = ahead_[stream].load(std::memory_order_acquire);
  if (a != nullptr) return a;
  std::lock_guard lock(aheadMu_);
  a = ahead_[stream].load(std::memory_order_relaxed);
  if (a == nullptr) {
    aheadAll_.push_back(std::make_unique<Ahead>());
    a = aheadAll_.back().get();
    a->stream = stream;
    ahead_[stream].store(a, std::memory_order_release);
  }
  return a;
}

void Connection::Release(Link* link, uint32_t index) {
  Request q;
  {
    std::lock_guard lock(releaseMu_);
    released_[releasedCount_++] = index;
    if (releasedCount_ < wire::kReleaseBatch) return;
    q.size = releasedCount_ * sizeof(uint32_t);
    std::memcpy(q.data, released_, q.size);
    releasedCount_ = 0;
  }
  q.op = wire::kReleaseBuffers;
  Post(link, q);
}

void Connection::GiveBack(Link* link, bool wait, const Ahead* skip) {
  Request q;
  {
    std::lock_guard lock(releaseMu_);
    q.size = releasedCount_ * sizeof(uint32_t);
    std::memcpy(q.data, released_, q.size);
    releasedCount_ = 0;
  }
  if (q.size > 0) {
    q.op = wire::kReleaseBuffers;
    Post(link, q);
  }
  std::vector<Ahead*> all;
  {
    std::lock_guard lock(aheadMu_);
    if (aheadAll_.empty()) return;
    for (auto& a : aheadAll_) all.push_back(a.get());
  }
  for (Ahead* a : all) {
    if (a == skip) continue;
    std::unique_lock lock(a->mu, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    if (a->head == a->count && !a->hasCode) continue;
    q.op = wire::kUnreadBlocks;
    q.a[0] = a->stream;
    q.a[1] = a->start + a->head;
    q.a[2] = a->generation;
    q.size = (a->count - a->head) * sizeof(uint32_t);
    std::memcpy(q.data, a->index + a->head, q.size);
    for (uint32_t i = a->head; i < a->count; ++i) Drop(a->index[i]);
    a->head = a->count = 0;
    a->hasCode = false;
    // Answered before the queue's lock goes: the stream's next read, which may come on
    // another connection served by another worker, then starts where these blocks were.
    Reply r;
    (void)Call(link, q, &r);
  }
}

void Connection::Shutdown() {
  // The daemon's workers, asleep on the channels, see the end at once.
  ::shutdown(fd_, SHUT_RDWR);
  wire::WakeAll(channel_);
  std::lock_guard lock(mu_);
  for (auto [fd, channel] : extra_) {
    ::shutdown(fd, SHUT_RDWR);
    wire::WakeAll(channel);
  }
}

bool Connection::Put(Link* link, const Request& q) {
  wire::Channel& ch = *link->ch;
  const uint32_t head = ch.head.load(std::memory_order_relaxed);  // only this thread writes it
  for (;;) {
    const uint32_t tail = ch.tail.load(std::memory_order_acquire);
    if (head - tail < wire::kRingSlots) break;
    if (wire::WaitFor(link->fd, ch.tail, tail, &ch.clientWaitsForRoom) != 0) return false;
  }
  std::memcpy(static_cast<void*>(&ch.ring[head % wire::kRingSlots]), &q,
              wire::kRequestHeader + q.size);
  ch.head.store(head + 1, std::memory_order_seq_cst);
  wire::Doorbell(&ch.head, &ch.daemonSleeps);
  return true;
}

int32_t Connection::Call(Link* link, Request& q, Reply* r) {
  if (++link->tag == 0) link->tag = 1;  // tag 0 asks for no reply
  q.tag = link->tag;
  wire::Channel& ch = *link->ch;
  const uint32_t replied = ch.replied.load(std::memory_order_acquire);
  if (!Put(link, q)) return OXL_E_SERVICE_NOT_RUNNING;
  if (wire::WaitFor(link->fd, ch.replied, replied, &ch.clientSleeps, &ch.finishing) != 0) {
    return OXL_E_SERVICE_NOT_RUNNING;
  }
  std::memcpy(static_cast<void*>(r), &ch.reply, wire::kReplyHeader);
  if (r->size > wire::kMaxData || r->tag != q.tag) return OXL_E_PROTOCOL;
  std::memcpy(r->data, ch.reply.data, r->size);
  return r->code;
}

// A buffer from the channel's stock, kNoBuffer when it is empty. The daemon may take the stock
// back at the same time: each entry goes to whoever moves stockTail past it.
uint32_t TakeStock(wire::Channel& ch) {
  uint32_t tail = ch.stockTail.load(std::memory_order_acquire);
  while (tail != ch.stockHead.load(std::memory_order_acquire)) {
    const uint32_t index = ch.stock[tail % wire::kStockSlots];
    if (ch.stockTail.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) {
      return index;
    }
  }
  return kNoBuffer;
}

// Handles of this process. Numbers are never reused within the process. Never destroyed: a
// thread that ends while the process exits still looks its links' handles up here.
std::shared_mutex& g_mu = *new std::shared_mutex;
std::unordered_map<OXLHandle, std::shared_ptr<Connection>>& g_handles =
    *new std::unordered_map<OXLHandle, std::shared_ptr<Connection>>;
OXLHandle g_next = 1;

std::shared_ptr<Connection> Find(OXLHandle h) {
  std::shared_lock lock(g_mu);
  auto it = g_handles.find(h);
  return it == g_handles.end() ? nullptr : it->second;
}

void LeaveLink(const Connection::Link& link) {
  if (std::shared_ptr<Connection> c = Find(static_cast<OXLHandle>(link.serial))) c->Leave(link);
}

int32_t Connect(const std::string& path, int* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return OXL_E_SERVICE_NOT_RUNNING;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return OXL_E_SERVICE_NOT_RUNNING;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return err == EACCES || err == EPERM ? OXL_E_ACCESS_DENIED : OXL_E_SERVICE_NOT_RUNNING;
  }
  *out = fd;
  return OXL_OK;
}

// A request with its handle looked up; the macros end the operation on failure.
#define CONNECTION_OR_FAIL                               \
  std::shared_ptr<Connection> c = Find(handle);          \
  if (!c) return OXL_E_INVALID_HANDLE;                   \
  Connection::Link* link = c->ThisThread();              \
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING; \
  Request q;                                             \
  Reply r

template <typename T>
bool Take(const Reply& r, T* out) {
  if (out == nullptr) return true;
  if (r.size != sizeof *out) return false;
  std::memcpy(out, r.data, sizeof *out);
  return true;
}

int32_t Simple(OXLHandle handle, uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
  CONNECTION_OR_FAIL;
  q.op = op;
  q.a[0] = a0;
  q.a[1] = a1;
  q.a[2] = a2;
  return c->Op(link, q, &r);
}

// The device result list of a reply, when the caller asked for it and the reply holds it whole.
void PutResults(const Reply& r, OXLDeviceResult* results) {
  if (results != nullptr && r.size == sizeof(OXLDeviceResult) * OXL_DEVICE_RESULTS) {
    std::memcpy(results, r.data, r.size);
  }
}

// Operations that answer a count and a maximum.
int32_t CountAndMaximum(OXLHandle handle, uint32_t op, uint16_t* count, uint16_t* maximum) {
  CONNECTION_OR_FAIL;
  if (count == nullptr || maximum == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = op;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) {
    *count = static_cast<uint16_t>(r.a[0]);
    *maximum = static_cast<uint16_t>(r.a[1]);
  }
  return code;
}

// Operations that answer one record.
template <typename T>
int32_t RecordOf(OXLHandle handle, uint32_t op, uint32_t a0, T* out) {
  CONNECTION_OR_FAIL;
  if (out == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = op;
  q.a[0] = a0;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK && !Take(r, out)) return OXL_E_PROTOCOL;
  return code;
}

// Operations with a device result list.
int32_t WithResults(OXLHandle handle, uint32_t op, uint32_t a0, uint32_t a1, uint32_t a2,
                    OXLDeviceResult* results) {
  CONNECTION_OR_FAIL;
  q.op = op;
  q.a[0] = a0;
  q.a[1] = a1;
  q.a[2] = a2;
  q.a[3] = results != nullptr;
  int32_t code = c->Op(link, q, &r);
  PutResults(r, results);
  return code;
}

int32_t WithName(OXLHandle handle, uint32_t op, const char* name, uint32_t a0, Reply* out) {
  std::shared_ptr<Connection> c = Find(handle);
  if (!c) return OXL_E_INVALID_HANDLE;
  if (name == nullptr) return OXL_E_INVALID_ARGUMENT;
  Connection::Link* link = c->ThisThread();
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
  Request q;
  q.op = op;
  q.a[0] = a0;
  q.size = static_cast<uint32_t>(strnlen(name, 255));
  std::memcpy(q.data, name, q.size);
  return c->Op(link, q, out);
}

}  // namespace

extern "C" {

int32_t OXLCreateHandle(OXLHandle* handle, OXLHandleParams params) {
  if (handle == nullptr) return OXL_E_INVALID_ARGUMENT;
  auto home = platform::EngineHomePath();
  if (!home.ok()) return OXL_E_SERVICE_NOT_RUNNING;
  const std::string path = wire::SocketPath(*home);
  int fd = -1;
  if (int32_t rc = Connect(path, &fd); rc != OXL_OK) return rc;
  Request q;
  q.op = wire::kHello;
  q.a[0] = params.openMode;
  q.a[1] = wire::kVersion;
  q.size = static_cast<uint32_t>(strnlen(params.clientName, sizeof params.clientName));
  std::memcpy(q.data, params.clientName, q.size);
  auto r = std::make_unique<Reply>();
  int memfd = -1;
  if (wire::SendRequest(fd, q) != 0 || wire::ReceiveReply(fd, r.get(), &memfd) != 0) {
    // A daemon that closes at once refused us (another user) or is going away.
    ::close(fd);
    return OXL_E_SERVICE_NOT_RUNNING;
  }
  if (r->code != OXL_OK) {
    if (memfd >= 0) ::close(memfd);
    ::close(fd);
    return r->code;
  }
  const uint32_t buffers = r->a[1];
  void* base = MAP_FAILED;
  if (memfd >= 0 && buffers > 0) {
    // Populated at once: faulting the pages in one by one would slow the first blocks.
    base = ::mmap(nullptr, size_t{buffers} * OXL_BLOCK_SIZE, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_POPULATE, memfd, 0);
  }
  if (memfd >= 0) ::close(memfd);
  if (base == MAP_FAILED) {
    ::close(fd);
    return OXL_E_PROTOCOL;
  }
  const uint64_t token = r->a[2] | uint64_t{r->a[3]} << 32;
  const uint32_t daemonId = r->a[0];
  int chfd = -1;
  wire::Channel* channel = nullptr;
  if (wire::ReceiveReply(fd, r.get(), &chfd) == 0 && chfd >= 0) channel = wire::MapChannel(chfd);
  if (chfd >= 0) ::close(chfd);
  if (channel == nullptr) {
    ::munmap(base, size_t{buffers} * OXL_BLOCK_SIZE);
    ::close(fd);
    return OXL_E_PROTOCOL;
  }
  std::unique_lock lock(g_mu);
  const OXLHandle id = g_next++;
  g_handles.emplace(id, std::make_shared<Connection>(path, fd, channel, static_cast<uint8_t*>(base),
                                                     buffers, daemonId, token, id));
  *handle = id;
  return OXL_OK;
}

int32_t OXLCloseHandle(OXLHandle handle) {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lock(g_mu);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return OXL_E_INVALID_HANDLE;
    c = std::move(it->second);
    g_handles.erase(it);
  }
  int32_t code = OXL_E_SERVICE_NOT_RUNNING;
  if (Connection::Link* link = c->ThisThread(); link != nullptr) {
    Request q;
    q.op = wire::kCloseHandle;
    auto r = std::make_unique<Reply>();
    code = Connection::Call(link, q, r.get());
  }
  c->Shutdown();
  // A daemon that went away has ended the handle itself.
  return code == OXL_E_SERVICE_NOT_RUNNING ? OXL_OK : code;
}

int32_t OXLGetVersion(OXLHandle handle, ServiceVersionRecord* version) {
  return RecordOf(handle, wire::kGetVersion, 0, version);
}

int32_t OXLGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  return CountAndMaximum(handle, wire::kGetDeviceCount, count, maximum);
}

int32_t OXLGetDeviceInfo(OXLHandle handle, uint32_t index, ServiceDeviceRecord* device) {
  return RecordOf(handle, wire::kGetDeviceInfo, index, device);
}

int32_t OXLSetDebugLevel(OXLHandle handle, uint32_t level, uint32_t) {
  return Simple(handle, wire::kSetDebugLevel, level);
}

int32_t OXLSelectGroup(OXLHandle handle, const char* groupName, uint32_t access) {
  Reply r;
  return WithName(handle, wire::kSelectGroup, groupName, access, &r);
}

int32_t OXLReleaseGroup(OXLHandle handle) { return Simple(handle, wire::kReleaseGroup); }

int32_t OXLGetGroupType(OXLHandle handle, const char* groupName, uint16_t* groupType) {
  if (groupType == nullptr && Find(handle)) return OXL_E_INVALID_ARGUMENT;
  Reply r;
  int32_t code = WithName(handle, wire::kGetGroupType, groupName, 0, &r);
  if (code == OXL_OK) *groupType = static_cast<uint16_t>(r.a[0]);
  return code;
}

int32_t OXLEnumTape(OXLHandle handle, OXLTapeEnumRecord*) {
  return Simple(handle, wire::kEnumTape);
}

int32_t OXLConnectToTape(OXLHandle handle, uint32_t, OXLTapeBuffer* tape, uint32_t* connectInfo,
                         uint32_t mode) {
  CONNECTION_OR_FAIL;
  q.op = wire::kConnectToTape;
  q.a[0] = mode;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) {
    if (!Take(r, tape)) return OXL_E_PROTOCOL;
    if (connectInfo != nullptr) *connectInfo = r.a[0];
  }
  return code;
}

int32_t OXLDisconnectTape(OXLHandle handle) { return Simple(handle, wire::kDisconnectTape); }

int32_t OXLGotoNewSession(OXLHandle handle, int32_t* session) {
  CONNECTION_OR_FAIL;
  if (session == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = wire::kGotoNewSession;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) *session = static_cast<int32_t>(r.a[0]);
  return code;
}

int32_t OXLGotoSession(OXLHandle handle, uint32_t session) {
  return Simple(handle, wire::kGotoSession, session);
}

int32_t OXLStartSession(OXLHandle handle, uint32_t session, uint32_t streams,
                        uint16_t* firstStream) {
  CONNECTION_OR_FAIL;
  if (firstStream == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = wire::kStartSession;
  q.a[0] = session;
  q.a[1] = streams;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) *firstStream = static_cast<uint16_t>(r.a[0]);
  return code;
}

int32_t OXLStartReadSession(OXLHandle handle, uint32_t session, uint32_t sequentialStreams,
                            uint32_t concurrentStreams, const uint16_t* streamTable,
                            uint16_t* totalStreams) {
  CONNECTION_OR_FAIL;
  q.op = wire::kStartReadSession;
  q.a[0] = session;
  q.a[1] = sequentialStreams;
  q.a[2] = concurrentStreams;
  const uint32_t listed = std::max(sequentialStreams & 0xFFFF, concurrentStreams & 0xFFFF);
  if (streamTable != nullptr) {
    if (listed * sizeof(uint16_t) > wire::kMaxData) return OXL_E_INVALID_ARGUMENT;
    q.a[3] = 1;
    q.size = static_cast<uint32_t>(listed * sizeof(uint16_t));
    std::memcpy(q.data, streamTable, q.size);
  }
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK && totalStreams != nullptr) *totalStreams = static_cast<uint16_t>(r.a[0]);
  return code;
}

int32_t OXLRAIDGotoNewStream(OXLHandle handle, uint16_t* stream) {
  CONNECTION_OR_FAIL;
  if (stream == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = wire::kGotoNewStream;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) *stream = static_cast<uint16_t>(r.a[0]);
  return code;
}

int32_t OXLRAIDGotoStream(OXLHandle handle, uint32_t fromStream, uint32_t toStream) {
  return Simple(handle, wire::kGotoStream, fromStream, toStream);
}

int32_t OXLCloseSession(OXLHandle handle) { return Simple(handle, wire::kCloseSession); }

int32_t OXLEndSession(OXLHandle handle, const OXLSessionEndBlock*) {
  return Simple(handle, wire::kEndSession);
}

int32_t OXLContinueBlock(OXLHandle handle) { return Simple(handle, wire::kContinueBlock); }

int32_t OXLContinueSession(OXLHandle handle, uint32_t session) {
  return Simple(handle, wire::kContinueSession, session);
}

// The block operations keep their messages on the stack: no allocation per block. A write
// asks the daemon for the thread's next buffer in the same round trip, and for writes ahead:
// while the daemon grants them (credit in the channel, room reserved on the tapes), writes of
// that stream go into the ring without waiting and their buffers come from the channel's
// stock, so the thread fills its next block while the daemon writes the last. Reads come
// kReadBatch blocks of a stream per round trip through the stream's queue, and releases are
// checked here against what the daemon handed out and told kReleaseBatch at a time without an
// answer.
int32_t OXLGetFreeBuffers(OXLHandle handle, void** buffer, uint32_t count, uint32_t* available) {
  std::shared_ptr<Connection> c = Find(handle);
  if (!c) return OXL_E_INVALID_HANDLE;
  if (buffer == nullptr || count != 1) return OXL_E_INVALID_ARGUMENT;
  Connection::Link* link = c->ThisThread();
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
  uint32_t index = link->spare;
  int32_t code = OXL_OK;
  if (index != kNoBuffer) {
    link->spare = kNoBuffer;
  } else if (uint32_t stocked = TakeStock(*link->ch); stocked != kNoBuffer) {
    index = stocked;
  } else {
    Request q;
    Reply r;
    q.op = wire::kGetFreeBuffer;
    code = Connection::Call(link, q, &r);
    if (code == OXL_E_NO_FREE_BUFFER) {
      // Buffers that this handle released or read ahead may be what is missing.
      c->GiveBack(link, true);
      code = Connection::Call(link, q, &r);
    }
    if (code == OXL_E_SERVICE_NOT_RUNNING) return code;
    c->lastFree.store(r.a[1], std::memory_order_relaxed);
    index = r.a[0];
  }
  if (available != nullptr) *available = c->lastFree.load(std::memory_order_relaxed);
  if (code != OXL_OK) return code;
  *buffer = c->Buffer(index);
  if (*buffer == nullptr) return OXL_E_PROTOCOL;
  c->Hold(index);
  return OXL_OK;
}

int32_t OXLRAIDWriteBlockDaemon(OXLHandle handle, void* buffer, uint32_t stream) {
  std::shared_ptr<Connection> c = Find(handle);
  if (!c) return OXL_E_INVALID_HANDLE;
  const uint32_t index = c->Index(buffer);
  if (index == kNoBuffer || !c->Drop(index)) return OXL_E_BAD_BUFFER;
  Connection::Link* link = c->ThisThread();
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
  Request q;
  Reply r;
  q.a[0] = index;
  q.a[1] = stream;
  wire::Channel& ch = *link->ch;
  if (ch.creditStream.load(std::memory_order_relaxed) == stream) {
    // Say so before taking a credit: the daemon takes the credit left back and then waits
    // until nobody posts (see Channel::credit).
    ch.posting.store(1, std::memory_order_seq_cst);
    if (tapeengine::TakeUpTo(ch.credit, 1u, std::memory_order_seq_cst) > 0) {
      q.op = wire::kWriteAhead;
      const bool put = Connection::Post(link, q);
      ch.posting.store(0, std::memory_order_seq_cst);
      return put ? OXL_OK : OXL_E_SERVICE_NOT_RUNNING;
    }
    ch.posting.store(0, std::memory_order_seq_cst);
  }
  q.op = wire::kWriteBlock;
  q.a[2] = (link->spare == kNoBuffer ? 1u : 0u) | 2u;
  int32_t code = Connection::Call(link, q, &r);
  if (code == OXL_OK && (q.a[2] & 1) != 0 && r.a[2] != kNoBuffer && c->Buffer(r.a[2]) != nullptr) {
    link->spare = r.a[2];
    c->lastFree.store(r.a[1], std::memory_order_relaxed);
  }
  return code;
}

int32_t OXLRAIDReadBlockDaemon(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream) {
  std::shared_ptr<Connection> c = Find(handle);
  if (!c) return OXL_E_INVALID_HANDLE;
  if (buffer == nullptr) return OXL_E_INVALID_ARGUMENT;
  Connection::Link* link = c->ThisThread();
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
  // The daemon takes the stream number as 16 bits, so the queue does too.
  Connection::Ahead* a = c->AheadOf(static_cast<uint16_t>(stream));
  std::lock_guard lock(a->mu);
  if (a->head == a->count) {
    if (a->hasCode) {
      a->hasCode = false;
      return a->code;
    }
    Request q;
    Reply r;
    q.op = wire::kReadBlocks;
    q.a[0] = stream;
    q.a[1] = wire::kReadBatch;
    int32_t code = Connection::Call(link, q, &r);
    if (code == OXL_E_NO_FREE_BUFFER && r.a[0] == 0) {
      // Buffers that this handle released or read ahead elsewhere may be what is missing.
      // (With blocks read before the shortage, the answer carries them: they are the stream.)
      c->GiveBack(link, false, a);
      code = Connection::Call(link, q, &r);
    }
    if (code == OXL_E_SERVICE_NOT_RUNNING) return code;
    const uint32_t n = r.a[0];
    if (n == 0) return code;
    if (n > wire::kReadBatch || r.size != n * 2 * sizeof(uint32_t)) return OXL_E_PROTOCOL;
    uint32_t pairs[2 * wire::kReadBatch];
    std::memcpy(pairs, r.data, r.size);
    for (uint32_t i = 0; i < n; ++i) {
      if (c->Buffer(pairs[2 * i]) == nullptr) return OXL_E_PROTOCOL;
      a->index[i] = pairs[2 * i];
      a->length[i] = pairs[2 * i + 1];
      c->Hold(a->index[i]);  // held by the handle from here; the queue hands it to a caller
    }
    a->head = 0;
    a->count = n;
    a->start = r.a[1];
    a->generation = r.a[2];
    // A shortage of buffers is not where the stream is: the next read asks again.
    a->hasCode = code != OXL_OK && code != OXL_E_NO_FREE_BUFFER;
    a->code = code;
  }
  const uint32_t i = a->head++;
  *buffer = c->Buffer(a->index[i]);
  if (length != nullptr) *length = a->length[i];
  return OXL_OK;
}

int32_t OXLReleaseBuffers(OXLHandle handle, void* buffer, uint32_t count) {
  std::shared_ptr<Connection> c = Find(handle);
  if (!c) return OXL_E_INVALID_HANDLE;
  if (count != 1) return OXL_E_INVALID_ARGUMENT;
  const uint32_t index = c->Index(buffer);
  if (index == kNoBuffer || !c->Drop(index)) return OXL_E_BAD_BUFFER;
  Connection::Link* link = c->ThisThread();
  if (link == nullptr) return OXL_E_SERVICE_NOT_RUNNING;
  c->Release(link, index);
  return OXL_OK;
}

int32_t OXLFormatTape(OXLHandle handle, uint32_t device, const OXLFormatParams* params, void*,
                      OXLDeviceResult* results) {
  CONNECTION_OR_FAIL;
  if (params == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = wire::kFormatTape;
  q.a[0] = device;
  q.a[3] = results != nullptr;
  q.size = sizeof *params;
  std::memcpy(q.data, params, sizeof *params);
  int32_t code = c->Op(link, q, &r);
  PutResults(r, results);
  return code;
}

int32_t OXLRAIDGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t) {
  return CountAndMaximum(handle, wire::kRaidGetDeviceCount, count, maximum);
}

int32_t OXLRAIDGetInfo(OXLHandle handle, uint32_t raid, OXLRAIDInfo* info) {
  return RecordOf(handle, wire::kRaidGetInfo, raid, info);
}

int32_t OXLRAIDGetTapeInfo(OXLHandle handle, uint32_t raid, OXLRAIDTapeInfo* info) {
  return RecordOf(handle, wire::kRaidGetTapeInfo, raid, info);
}

int32_t OXLRAIDErase(OXLHandle handle, uint32_t raid, uint32_t mode, OXLDeviceResult* results) {
  return WithResults(handle, wire::kRaidErase, raid, mode, 0, results);
}

int32_t OXLRAIDSetCompression(OXLHandle handle, uint32_t raid, int32_t on,
                              OXLDeviceResult* results) {
  return WithResults(handle, wire::kRaidSetCompression, raid, on != 0, 0, results);
}

int32_t OXLRAIDEject(OXLHandle handle, uint32_t raid, OXLDeviceResult* results) {
  return WithResults(handle, wire::kRaidEject, raid, 0, 0, results);
}

int32_t OXLRAIDRebuild(OXLHandle handle, uint32_t raid, uint16_t* buildDevice,
                       uint16_t* rebuildDevice) {
  CONNECTION_OR_FAIL;
  if (buildDevice == nullptr || rebuildDevice == nullptr) return OXL_E_INVALID_ARGUMENT;
  q.op = wire::kRaidRebuild;
  q.a[0] = raid;
  int32_t code = c->Op(link, q, &r);
  if (code == OXL_OK) {
    *buildDevice = static_cast<uint16_t>(r.a[0]);
    *rebuildDevice = static_cast<uint16_t>(r.a[1]);
  }
  return code;
}

int32_t OXLRAIDRebuildMedia(OXLHandle handle, uint32_t raid, uint32_t buildDevice,
                            uint32_t rebuildDevice, OXLDeviceResult* results) {
  return WithResults(handle, wire::kRaidRebuildMedia, raid, buildDevice, rebuildDevice, results);
}

}  // extern "C"
