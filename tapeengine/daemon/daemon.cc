// Daemon life: the home's lock, socket and pid file, the accept loop, and the workers of each
// connection (greeting, requests, the handle's end when the connection drops).
#include "tapeengine/daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/engine_home.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/daemon/peer_access.h"

namespace tapeengine {
namespace {

// One line on standard error (the log file of a started daemon). A line the log cannot take
// (its disk is full, say) goes to the system log instead, so that the journal has it.
void Log(const char* fmt, const std::string& a, long n = 0) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char text[1024];
  std::snprintf(text, sizeof text, fmt, a.c_str(), n);
  std::clearerr(stderr);
  std::fprintf(stderr, "%s tapeengine[%d]: %s\n", when, static_cast<int>(::getpid()), text);
  std::fflush(stderr);
  if (std::ferror(stderr)) {
    std::clearerr(stderr);
    ::syslog(LOG_DAEMON | LOG_ERR, "tapeengine[%d]: %s", static_cast<int>(::getpid()), text);
  }
}

uint64_t NewToken() {
  std::random_device rd;
  return uint64_t{rd()} << 32 | rd();
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

std::string PidFilePath(const std::string& home) { return home + "/tapeengine.pid"; }
std::string LockFilePath(const std::string& home) { return home + "/tapeengine.lock"; }
std::string LogFilePath(const std::string& home) { return home + "/tapeengine.log"; }

pid_t RunningDaemon(const std::string& home) {
  platform::UniqueFd fd(::open(LockFilePath(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return 0;
  if (platform::RetryOnEintr([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) == 0) {
    return 0;  // nobody holds it: no daemon (closing the descriptor drops our lock)
  }
  // A link at the pid file's name is not followed: no pid then, as for a missing file.
  char text[32] = {};
  platform::UniqueFd pidFd(
      ::open(PidFilePath(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (pidFd.valid()) {
    (void)!platform::RetryOnEintr([&] { return ::read(pidFd.get(), text, sizeof text - 1); });
  }
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;  // -1: runs, pid unknown yet
}

Status Daemon::Open(const std::string& home, const SettingOverrides& overrides,
                    std::unique_ptr<Daemon>* out) {
  // The home is checked on its descriptor, and every file of it opened relative to that.
  auto homeDir = platform::HomeDir::Open(home, "tape engine home");
  if (!homeDir.ok()) return Error(OXL_E_ACCESS_DENIED, homeDir.error().message());
  auto lock = homeDir->OpenAt("tapeengine.lock", O_RDWR | O_CREAT, 0600, "open lock file");
  if (!lock.ok()) return Error(OXL_E_IO, lock.error().message());
  if (platform::RetryOnEintr([&] { return ::flock(lock->get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) {
      pid_t pid = RunningDaemon(home);
      return Error(OXL_E_GROUP_BUSY, "a tape engine daemon already runs in " + home +
                                         (pid > 0 ? " (pid " + std::to_string(pid) + ")" : ""));
    }
    return PosixError("lock " + LockFilePath(home), errno);
  }
  std::unique_ptr<Daemon> d(new Daemon(home, std::move(*homeDir), std::move(*lock)));
  if (overrides.clientGroup) {
    gid_t gid = 0;
    if (Status s = FindGroup(*overrides.clientGroup, &gid); !s.ok()) return s;
    d->clientGroup_ = gid;
    // Its members reach the socket through the home: the home is theirs to search (not to
    // list or write).
    struct stat st {};
    const int fd = d->homeDir_.fd();
    if (::fstat(fd, &st) != 0 ||
        (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) ||
        ((st.st_mode & S_IXGRP) == 0 && ::fchmod(fd, (st.st_mode & 07777) | S_IXGRP) != 0)) {
      return PosixError(
          "give the home " + home + " to the client group " + *overrides.clientGroup + " to search",
          errno);
    }
  }
  if (platform::Status ps = d->homeDir_.MakeDirAt("cartridges", 0700, "cartridge directory");
      !ps.ok()) {
    return Error(OXL_E_ACCESS_DENIED, ps.message());
  }
  d->storage_ = NewHomeStorage(d->homeDir_);

  EngineConfig config;
  if (Status s = LoadEngineConfig(home, overrides, &config); !s.ok()) return s;
  config.storage = d->storage_.get();
  Daemon* self = d.get();
  config.clientGone = [self](uint32_t handle) { return self->ClientGone(handle); };
  config.cartridgeFailed = [](const Status& failure) {
    Log("cartridge failed: %s", failure.ToString());
  };
  if (Status s = Engine::Open(std::move(config), &d->engine_); !s.ok()) return s;
  for (const UnusableRaid& u : d->engine_->Unusable()) {
    Log("%s", "RAID device " + std::to_string(u.number) + " is unusable: " + u.why.ToString());
  }
  d->service_ = std::make_unique<EngineService>(d->engine_.get(), "tapeengine daemon");

  // Whatever socket and pid file are here were left by a daemon that is gone: we hold the lock.
  const std::string sockPath = wire::SocketPath(home);
  sockaddr_un addr;
  if (!FillAddress(sockPath, &addr)) {
    return Error(OXL_E_INVALID_ARGUMENT, "socket path " + sockPath + " is longer than " +
                                             std::to_string(sizeof addr.sun_path - 1) + " bytes");
  }
  ::unlink(sockPath.c_str());
  d->listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!d->listen_.valid()) return PosixError("create socket", errno);
  // Created 0600 from the start: no moment where another user could connect.
  mode_t old = ::umask(0177);
  int rc = ::bind(d->listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (rc != 0) return PosixError("bind socket " + sockPath, err);
  if (::chmod(sockPath.c_str(), 0600) != 0) return PosixError("chmod socket " + sockPath, errno);
  if (d->clientGroup_ && (::fchownat(d->homeDir_.fd(), "tapeengine.sock", static_cast<uid_t>(-1),
                                     *d->clientGroup_, AT_SYMLINK_NOFOLLOW) != 0 ||
                          ::chmod(sockPath.c_str(), 0660) != 0)) {
    return PosixError("give the socket " + sockPath + " to the client group", errno);
  }
  if (struct stat st{}; d->homeDir_.StatAt("tapeengine.sock", &st).ok()) {
    d->socketInode_ = st.st_ino;
  }
  if (::listen(d->listen_.get(), 64) != 0) return PosixError("listen on " + sockPath, errno);

  std::string pidText = std::to_string(::getpid()) + "\n";
  platform::Status ps =
      d->homeDir_.ReplaceFileAt("tapeengine.pid", "tapeengine.pid.tmp", pidText, 0644);
  if (!ps.ok()) return Error(OXL_E_IO, ps.message());

  d->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d->stopFd_.valid()) return PosixError("create eventfd", errno);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  d->signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!d->signalFd_.valid()) return PosixError("create signalfd", errno);

  // Counters are for watching: a daemon that cannot publish them (every name taken, by other
  // users too) serves all the same, and says so here and in its status.
  Status s = Counters::Create([self](CounterValues* v) { self->FillCounters(v); }, &d->counters_);
  if (!s.ok()) {
    d->countersMissing_ = s.context();
    Log("publishes no counters: %s", s.context());
  }
  d->sampler_ = std::make_unique<SessionSampler>(d->engine_.get(), d->homeDir_);
  Log("serving %s",
      home + " on " + sockPath + ", counters " + (d->counters_ ? d->counters_->name() : "none"));
  *out = std::move(d);
  return Status();
}

Daemon::~Daemon() {
  listen_.reset();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      ::shutdown(c->fd.get(), SHUT_RDWR);
      wire::WakeAll(c->channel.load());  // its worker, asleep on the channel, sees the end now
    }
  }
  Reap(true);
  sampler_.reset();  // the sessions that the handles' ends ended are written now
  counters_.reset();
  if (engine_) {
    ::unlink(wire::SocketPath(home_).c_str());
    (void)homeDir_.UnlinkAt("tapeengine.pid");
    Log("stopped serving %s", home_);
  }
  service_.reset();
  engine_.reset();
  // lock_ goes last: `stop` waits for it, so everything above is done when it returns.
}

void Daemon::RequestStop() {
  uint64_t one = 1;
  if (stopFd_.valid()) (void)!::write(stopFd_.get(), &one, sizeof one);
}

Status Daemon::Run() {
  pollfd fds[3] = {
      {listen_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {signalFd_.get(), POLLIN, 0}};
  // A service manager that waits for readiness (NOTIFY_SOCKET set) learns that the socket
  // serves now; without one this does nothing.
  (void)sd_notify(0, "READY=1");
  Status result;
  auto homeChecked = std::chrono::steady_clock::now();
  for (;;) {
    int n = ::poll(fds, 3, 500);
    if (n < 0 && errno != EINTR) return PosixError("poll", errno);
    if (const auto now = std::chrono::steady_clock::now(); now - homeChecked >= kHomeCheckEvery) {
      homeChecked = now;
      if (const std::string gone = HomeGone(); !gone.empty()) {
        Log("%s: stopping", gone);
        result = Error(OXL_E_IO, gone + ": the daemon stopped");
        break;
      }
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      signalfd_siginfo si{};
      (void)!::read(signalFd_.get(), &si, sizeof si);
      Log("signal %s: stopping", std::to_string(si.ssi_signo));
      break;
    }
    if (fds[0].revents != 0) Accept();
    Reap(false);
  }
  (void)sd_notify(0, "STOPPING=1");
  return result;
}

std::string Daemon::HomeGone() const {
  struct stat st {};
  if (::fstat(homeDir_.fd(), &st) == 0 && st.st_nlink == 0) {
    return "the home " + home_ + " was removed";
  }
  if (::fstat(lock_.get(), &st) == 0 && st.st_nlink == 0) {
    return "the lock file of " + home_ + " was removed";
  }
  // Another file at the socket's name is no socket of this daemon's either.
  platform::Status s = homeDir_.StatAt("tapeengine.sock", &st);
  if ((!s.ok() && s.code() == platform::ErrorCode::kNotFound) ||
      (s.ok() && st.st_ino != socketInode_)) {
    return "the socket " + wire::SocketPath(home_) + " was removed";
  }
  return "";
}

void Daemon::Accept() {
  int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      Log("accept failed: %s (errno %ld)", std::strerror(errno), errno);
    }
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd.reset(fd);
  c->workers = 1;
  Connection* raw = c.get();
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(c));
  raw->first = std::thread([this, raw] { Greet(raw); });
}

void Daemon::Greet(Connection* c) {
  wire::Request q;
  wire::Reply r;
  bool serve = false;
  int sliceFd = -1;  // the memfd of the new handle's buffers (the pool owns it)
  if (wire::ReceiveRequest(c->fd.get(), &q) == 0) {
    r.tag = q.tag;
    Peer peer;
    const Status known = ReadPeer(c->fd.get(), &peer);
    const PeerAccess access =
        known.ok() ? AccessOf(peer, ::geteuid(), clientGroup_) : PeerAccess::kRefused;
    wire::ops::Control::Request command{};
    const bool control = q.op == wire::ops::Control::kInfo.number;
    const bool decoded = control && wire::Decode(q, &command);
    // The state as JSON is the status; every other command is an operator's.
    const bool operatorOnly = control && !(decoded && command.command.view() == "status-json");
    if (access == PeerAccess::kRefused || (operatorOnly && access != PeerAccess::kOperator)) {
      r.code = OXL_E_ACCESS_DENIED;
      Log("refused %s of uid %ld",
          !known.ok()                     ? "a client (" + known.ToString() + ")"
          : access == PeerAccess::kClient ? std::string("an operator command")
                                          : std::string("a client"),
          static_cast<long>(peer.uid));
    } else if (q.op == wire::ops::StatusText::kInfo.number) {
      std::string text;
      StatusText(&text);
      auto reply = std::make_unique<wire::ops::StatusText::Reply>();
      reply->length = static_cast<uint32_t>(std::min(text.size(), sizeof reply->text));
      std::memcpy(reply->text, text.data(), reply->length);
      wire::EncodeReply(*reply, &r);
    } else if (control) {
      std::string text;
      Status s = decoded ? Control(command.command.view(), &text)
                         : Error(OXL_E_PROTOCOL, "a command that does not parse");
      if (!s.ok()) text = s.context() + "\n";
      // The state asked for as JSON is no operator's action: it is not logged.
      if (command.command.view() != "status-json")
        Log("operator command %s", "\"" + std::string(command.command.view()) +
                                       "\": " + text.substr(0, text.find_last_not_of('\n') + 1));
      auto reply = std::make_unique<wire::ops::Control::Reply>();
      reply->length = static_cast<uint32_t>(std::min(text.size(), sizeof reply->text));
      std::memcpy(reply->text, text.data(), reply->length);
      wire::EncodeReply(*reply, &r);
      r.code = s.code();
    } else if (wire::ops::Attach::Request a; q.op == wire::ops::Attach::kInfo.number &&
                                             wire::Decode(q, &a) && a.version == wire::kVersion) {
      r.code = OXL_E_INVALID_HANDLE;
      std::lock_guard lock(mu_);
      for (const auto& other : connections_) {
        if (!other->attached && other->handle.load() == a.handle && other->token == a.token &&
            a.handle != 0) {
          c->attached = true;
          c->handle = a.handle;
          r.code = OXL_OK;
          serve = true;
          break;
        }
      }
    } else if (wire::ops::Hello::Request h; q.op != wire::ops::Hello::kInfo.number ||
                                            !wire::Decode(q, &h) || h.version != wire::kVersion) {
      r.code = OXL_E_PROTOCOL;
    } else {
      char name[sizeof h.clientName + 1] = {};
      std::memcpy(name, h.clientName, sizeof h.clientName);
      uint32_t id = 0;
      // A client says who it is: a handle without a name could not be told from any other
      // in the status and the log.
      Status s = name[0] != '\0' ? engine_->CreateHandle(h.openMode, name, &id)
                                 : Error(OXL_E_INVALID_ARGUMENT, "a client without a name");
      if (!s.ok()) Log("refused a client: %s", s.ToString());
      r.code = s.code();
      if (s.ok()) {
        // Nothing closes the handle before its connection serves it (nothing knows of it).
        const BlockPool& pool = engine_->pool();
        const uint32_t slice = engine_->FindHandle(id)->slice();
        c->token = NewToken();
        c->handle = id;
        sliceFd = pool.SliceFd(slice);
        wire::EncodeReply(wire::ops::Hello::Reply{id, pool.perSlice(), c->token,
                                                  pool.FirstOf(slice), pool.warm()},
                          &r);
        serve = true;
        Log("client \"%s\" connected: handle %ld", name, id);
      }
    }
    platform::UniqueFd channel;
    if (serve) {
      wire::Channel* made = nullptr;
      channel.reset(wire::CreateChannel(&made));
      c->channel.store(made);
      if (!channel.valid()) {
        Log("cannot make the channel of a connection: %s (errno %ld)", std::strerror(errno), errno);
        r.code = OXL_E_IO;
        serve = false;
      }
    }
    // The first connection of a handle gets the handle's own block buffers, then its channel;
    // an attached one gets its channel.
    if (serve) Link(c, c->handle.load());
    int fd = serve && !c->attached ? sliceFd : channel.get();
    if (wire::SendReply(c->fd.get(), r, fd) != 0) serve = false;
    if (serve && !c->attached) {
      wire::Reply second;
      second.tag = r.tag;
      wire::EncodeReply(wire::Empty{}, &second);
      if (wire::SendReply(c->fd.get(), second, channel.get()) != 0) serve = false;
    }
  }
  if (!serve) {
    ::shutdown(c->fd.get(), SHUT_RDWR);
    Finish(c);
    return;
  }
  c->workers.store(kWorkersPerConnection);
  for (int i = 1; i < kWorkersPerConnection; ++i) c->threads.emplace_back([this, c] { Serve(c); });
  Serve(c);
}

void Daemon::Serve(Connection* c) {
  static_assert(kWorkersPerConnection == 1, "a channel has one reader");
  // Messages live on the heap: the workers' stacks stay small.
  auto q = std::make_unique<wire::Request>();
  auto r = std::make_unique<wire::Reply>();
  auto after = std::make_unique<AfterReply>();
  wire::Channel& ch = *c->channel.load();
  const int fd = c->fd.get();
  uint32_t tail = 0;
  for (;;) {
    if (c->cut.load(std::memory_order_acquire)) break;
    if (ch.head.load(std::memory_order_acquire) == tail &&
        wire::WaitFor(fd, ch.head, tail, &ch.daemonSleeps) != 0) {
      break;
    }
    if (ch.head.load(std::memory_order_acquire) - tail > wire::kRingSlots) break;  // scribbled
    // Copied out before it is looked at: the client may write the slot at any time.
    const wire::Request& slot = ch.ring[tail % wire::kRingSlots];
    std::memcpy(static_cast<void*>(q.get()), &slot, wire::kRequestHeader);
    if (q->size > wire::kMaxData) break;
    std::memcpy(q->data, slot.data, q->size);
    ch.tail.store(++tail, std::memory_order_seq_cst);
    // A client waiting for room is woken once half the ring is free, not for every slot: a
    // client that writes ahead fills it again at once.
    if (ch.head.load(std::memory_order_relaxed) - tail <= wire::kRingSlots / 2) {
      wire::Doorbell(&ch.tail, &ch.clientWaitsForRoom);
    }
    const bool ahead = q->op == wire::ops::WriteAhead::kInfo.number;
    if (!ahead) c->settled.store(tail, std::memory_order_release);
    const wire::OpInfo* info = wire::FindOp(q->op);
    const bool gated = info != nullptr && info->gate == wire::Gate::kGated;
    const int32_t aheadFailed = gated ? Hold(c) : OXL_OK;

    inFlight_.fetch_add(1, std::memory_order_relaxed);
    r->tag = q->tag;
    r->code = OXL_OK;
    r->size = 0;
    Dispatch(c, *q, r.get(), after.get());
    if (ahead) c->settled.store(tail, std::memory_order_release);  // it holds the handle now
    if (gated) LetGo(c);
    // A write ahead that failed is told with the next operation that waits for it (the session
    // end, say), which the client can tell from its own failures by the number.
    if (aheadFailed != OXL_OK && r->code == OXL_OK) r->code = aheadFailed;
    // The client wants no answer when the tag is 0.
    if (q->tag != 0) {
      std::memcpy(static_cast<void*>(&ch.reply), r.get(), wire::kReplyHeader + r->size);
      ch.replied.fetch_add(1, std::memory_order_seq_cst);
      wire::Doorbell(&ch.replied, &ch.clientSleeps);
    }
    // A block the client handed over is written even when it is gone by now. Meanwhile the
    // client polls on (see Channel::finishing) rather than sleep through it.
    if (after->handle) {
      ch.finishing.store(1, std::memory_order_relaxed);
      if (Status s = after->Run(); !s.ok()) {
        // Kept for the connection's next write or the handle's next gated operation, the
        // first failure first.
        int32_t none = OXL_OK;
        c->aheadError.compare_exchange_strong(none, s.code(), std::memory_order_acq_rel);
      }
      ch.finishing.store(0, std::memory_order_relaxed);
    }
    if (after->grant) Grant(c, after.get());
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
  }
  c->ended.store(true, std::memory_order_release);
  ::shutdown(fd, SHUT_RDWR);
  wire::WakeAll(&ch);  // a client thread asleep on the channel sees the end now
  if (c->workers.fetch_sub(1) == 1) Finish(c);
}

void Daemon::Finish(Connection* c) {
  Unlink(c);
  // The connection keeps the handle's number until the engine has closed it: a selection that
  // finds the group held meanwhile sees the handle as being closed (or its client as gone),
  // and waits for the close instead of answering busy.
  if (const uint32_t id = c->handle.load(); id != 0 && !c->attached) {
    engine_->CloseHandle(id);
    Log("client of handle %s gone: handle closed", std::to_string(id));
  }
  c->handle.store(0);
  c->done.store(true);
}

bool Daemon::HungUp(int fd) {
  // The kernel hangs the socket up as soon as the client's end is closed (the process
  // killed); the worker may not have looked yet.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool Daemon::ClientGone(uint32_t handle) {
  std::lock_guard lock(mu_);
  for (const auto& c : connections_) {
    if (c->attached || c->handle.load() != handle) continue;
    return HungUp(c->fd.get());
  }
  return false;
}

void Daemon::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        gone.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) {
    c->first.join();
    for (auto& t : c->threads) t.join();
  }
}

}  // namespace tapeengine
