// The tape engine daemon: one per home (a lock file held while it runs), an engine over the
// home's configuration, a Unix socket (mode 0600, or 0660 for a client group; every peer's
// credentials checked, peer_access.h) whose every connection is
// one tape service handle, and the counters object (when one can be published). A connection that
// drops closes its handle through the engine (session ended, group released, buffers given back).
// Connections: a handle has one connection per client thread that uses it (the first made by
// the greeting, the others attached with the handle's token); each is served by its own thread,
// so the block operations of several client threads overlap. The handle ends with its first
// connection.
// Thread safety: Open, Run and the destructor from one thread; RequestStop from any thread or
// a signal handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/home_dir.h"
#include "platform/posix_file.h"
#include "tapeengine/core/engine.h"
#include "tapeengine/core/engine_service.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/daemon/counters.h"
#include "tapeengine/daemon/daemon_config.h"
#include "tapeengine/daemon/session_samples.h"
#include "tapeengine/wire/channel.h"
#include "tapeengine/wire/protocol.h"
#include "tapeengine/wire/writes_ahead.h"

namespace tapeengine {

struct DaemonState;  // daemon_state.h

// A client sends one request at a time per connection (each of its threads has its own).
inline constexpr int kWorkersPerConnection = 1;
using wire::kAheadBlocks;
using wire::kAheadMargin;

// Files of a home that the daemon keeps.
std::string PidFilePath(const std::string& home);   // home/tapeengine.pid
std::string LockFilePath(const std::string& home);  // home/tapeengine.lock
std::string LogFilePath(const std::string& home);   // home/tapeengine.log
// The pid of the daemon that holds the lock of `home`, 0 when none runs.
pid_t RunningDaemon(const std::string& home);

class Daemon {
 public:
  // Takes the home's lock (failing when a daemon runs there), replaces a stale socket and pid
  // file, opens the engine and starts listening and publishing counters.
  static Status Open(const std::string& home, const SettingOverrides& overrides,
                     std::unique_ptr<Daemon>* out);
  // Ends every connected client's handle, removes the socket, pid file and counters object.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves until RequestStop or SIGTERM/SIGINT (which the caller must have blocked in every
  // thread; Run takes them through a signalfd), or until its home is removed: nobody could
  // stop it then (`stop` finds no daemon where its home was), so it stops by itself within
  // kHomeCheckEvery and a poll, and answers an error that says so.
  Status Run();
  static constexpr auto kHomeCheckEvery = std::chrono::seconds(1);
  void RequestStop();

  Engine& engine() { return *engine_; }
  const Counters* counters() const { return counters_.get(); }  // null: none published
  const std::string& home() const { return home_; }

  struct Connection;

 private:
  // The connections of one handle, for what one of them does to all: before an operation
  // that may change the session or the tape set, the writes granted ahead on every connection
  // are taken back and waited for (Hold), and none is granted until it is done (gate).
  struct HandleLinks {
    std::mutex mu;
    std::vector<Connection*> all;  // guarded by mu
    std::atomic<uint32_t> gate{0};
    // Set when a grant found the tape set near its end: none is granted until an operation
    // that Hold comes before (it may bring a new tape set or session).
    std::atomic<bool> nearEnd{false};
  };

 public:
  // One client connection (daemon_ahead.cc works on them from outside the class).
  struct Connection {
    platform::UniqueFd fd;
    std::atomic<uint32_t> handle{0};   // engine handle, 0 before the greeting and after close
    uint64_t token = 0;                // what an attaching connection shows
    bool attached = false;             // not the handle's first connection: leaves it open
    std::atomic<int> workers{0};       // the last one to leave ends the handle
    std::atomic<bool> done{false};     // every worker left: ready to be joined
    std::thread first;                 // greets, then serves; started by Accept
    std::vector<std::thread> threads;  // the other workers, started by `first`
    // Made at the greeting; read by the daemon's stop while the greeting may still run.
    std::atomic<wire::Channel*> channel{nullptr};
    std::shared_ptr<HandleLinks> links;  // set at the greeting when it is served
    // Writes ahead: granted and not yet taken (their room is reserved on the tapes).
    std::atomic<uint32_t> ahead{0};
    std::atomic<uint32_t> granting{0};  // 1 while the worker grants (see Hold)
    // Requests taken from the ring, counted once a write ahead among them holds the handle
    // (so an operation that waits for them comes after it).
    std::atomic<uint32_t> settled{0};
    std::atomic<bool> ended{false};  // the worker left the ring
    std::atomic<bool> cut{false};    // cut off (writes_ahead.h): its ring is not served
    // Of a write whose client was answered before it failed (a write ahead, or the second
    // step of any write), not told yet.
    std::atomic<int32_t> aheadError{0};
    // The channel's stockHead as this daemon filled it (the worker moves it with release,
    // after the stock entries it covers; Hold reads it with acquire before reading them).
    std::atomic<uint32_t> stockHead{0};
    ~Connection() { wire::UnmapChannel(channel.load()); }
  };

 private:
  Daemon(std::string home, platform::HomeDir homeDir, platform::UniqueFd lock)
      : home_(std::move(home)), homeDir_(std::move(homeDir)), lock_(std::move(lock)) {}
  void Accept();
  void Greet(Connection* c);
  void Serve(Connection* c);
  void Finish(Connection* c);  // the last worker of c leaves
  // The part of a request done after its answer went out: the second step of a block write,
  // so that the client fills its next block while the daemon checksums and queues this one.
  struct AfterReply {
    std::shared_ptr<Handle> handle;  // set: FinishWrite(&write) is due
    Handle::PendingWrite write;
    std::shared_ptr<Handle> grant;  // set: grant writes ahead of `stream` if it can
    uint16_t stream = 0;
    uint32_t blocks = 0;  // how many to grant
    // The second step's result: its failure is the connection's to tell (aheadError), as
    // for a write ahead, since the client was answered already.
    Status Run() {
      Status s;
      if (handle) s = handle->FinishWrite(&write);
      handle.reset();
      return s;
    }
  };
  void Dispatch(Connection* c, const wire::Request& q, wire::Reply* r, AfterReply* after);
  // The block path (daemon_dispatch.cc).
  Status GetFreeBuffer(Handle& h, wire::Reply* r);
  Status WriteBlock(Connection* c, const std::shared_ptr<Handle>& h,
                    const wire::ops::WriteBlock::Request& q, wire::Reply* r, AfterReply* after);
  Status WriteAhead(Connection* c, const std::shared_ptr<Handle>& h,
                    const wire::ops::WriteAhead::Request& q, AfterReply* after);
  Status ReadBlocks(Handle& h, const wire::ops::ReadBlocks::Request& q, wire::Reply* r);
  void GiveBack(Handle& h, std::span<const uint32_t> indexes);
  // Writes ahead (daemon_ahead.cc).
  // Returns the error of a write ahead on any of them that failed and was not told yet (0:
  // none): the operation answers with it when it succeeds itself.
  int32_t Hold(Connection* c);
  void LetGo(Connection* c) {
    c->links->nearEnd.store(false, std::memory_order_seq_cst);
    c->links->gate.fetch_sub(1, std::memory_order_seq_cst);
  }
  // Near the end of the tapes: takes back what every connection of c's handle was granted, so
  // that the last blocks go to whoever writes them, as without writes ahead.
  void TakeBack(Connection* c, Handle& h);
  void Grant(Connection* c, AfterReply* after);
  void Link(Connection* c, uint32_t handle);  // joins the connections of `handle`
  void Unlink(Connection* c);                 // leaves them; gives back its room ahead
  void StatusText(std::string* out);
  DaemonState CollectState();  // what `tapeengine status` shows, in either form
  // An operator's command (daemon_control.cc): its result text, or its error.
  Status Control(std::string_view command, std::string* out);
  void FillCounters(CounterValues* v);
  void Reap(bool all);
  // Why the home is no longer this daemon's (its directory, lock file or socket removed),
  // empty while it is.
  std::string HomeGone() const;
  // Whether the client of `handle` hung its connection up (the engine's clientGone).
  bool ClientGone(uint32_t handle);
  static bool HungUp(int fd);  // the peer of socket `fd` closed its end

  const std::string home_;
  // The home as it was checked: every file of it is opened relative to this descriptor.
  const platform::HomeDir homeDir_;
  platform::UniqueFd lock_;
  std::unique_ptr<Storage> storage_;  // the engine's, over homeDir_
  std::optional<gid_t> clientGroup_;  // its members may connect as clients
  platform::UniqueFd listen_;
  ino_t socketInode_ = 0;        // of the socket bound at the home's socket name
  platform::UniqueFd stopFd_;    // eventfd: RequestStop
  platform::UniqueFd signalFd_;  // SIGTERM, SIGINT
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<EngineService> service_;
  std::unique_ptr<Counters> counters_;       // null when none could be published
  std::string countersMissing_;              // why not, then
  std::unique_ptr<SessionSampler> sampler_;  // recordings of the sessions, for charts
  std::atomic<uint32_t> inFlight_{0};

  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mu_
  std::mutex linksMu_;
  std::unordered_map<uint32_t, std::weak_ptr<HandleLinks>> links_;  // by handle; linksMu_
};

}  // namespace tapeengine
