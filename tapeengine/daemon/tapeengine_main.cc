// tapeengine: runs, starts, stops and reports the tape engine daemon of a home, and checks
// cartridge files. See Usage() for every command and setting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "generated/version.h"
#include "platform/engine_home.h"
#include "platform/home_dir.h"
#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/parity_check.h"
#include "tapeengine/daemon/chart_main.h"
#include "tapeengine/daemon/daemon.h"
#include "tapeengine/daemon/stat_main.h"

namespace {

using tapeengine::Daemon;
using tapeengine::SettingOverrides;
using tapeengine::Status;

// Prints the whole help to `out`: standard output when it was asked for, standard error when a
// command line was refused.
void Usage(FILE* out) {
  // The raw string is itself the format string and no arguments follow it, so a percent sign in
  // this text has to be doubled. The text ends at the first closing parenthesis followed directly
  // by a double quote.
  std::fprintf(out, R"(usage: tapeengine [--home DIR] [SETTINGS] COMMAND [ARGUMENTS]
       (the home and the settings may also follow the command)
Commands:
  run                 run the daemon in the foreground (log on standard error) until
                      SIGTERM or SIGINT
  start               start the daemon in the background (log appended to HOME/tapeengine.log);
                      returns once it answers on its socket
  stop                ask the running daemon to stop (SIGTERM) and wait until it is gone
  status [--json]     drives (cartridge fill, failed since when, slowed), RAID devices and
                      their health (healthy, degraded, rebuilding, failed; those it cannot
                      drive as unusable, with why), clients and their buffers, and counters
                      of the running daemon (--json: as one JSON document)
  stat [--json] [INTERVAL [COUNT]]
                      each drive's MB/s written and read, blocks, queue, write time and
                      failure, and each RAID device's data, every INTERVAL seconds (default
                      1) under the time, COUNT times or until interrupted (--json: one JSON
                      object per drive and RAID device and interval)
  chart [--raid N] [SESSION] [--output FILE]
                      an HTML page charting the group's and each drive's throughput and each
                      drive's write speed in the newest recorded session (of RAID device N,
                      or SESSION's), tape changes, failed drives and the end marked; needs no
                      running daemon
  check CARTRIDGE...  report what cartridge files hold and where they are damaged
                      (exit 1 when one is damaged or torn, 2 when one cannot be read)
  check --raid5 CARTRIDGE... / check --raid6 CARTRIDGE...
                      the same for the cartridges of one tape set of a RAID 5 or 6 device
                      (in member order), and every row position whose parity does not match
                      its data blocks
Operator commands, acting on the running daemon at once (its own user only); each prints its
result, or "tapeengine: COMMAND: error N: ..." and exits 1:
  fail-drive D        drive D fails: its reads and writes answer 164 until it is repaired
  repair-drive D      drive D works again; a rebuild writes back what it missed
  load-blank D        a new blank cartridge into drive D; the old one stays in its magazine slot
  magazines           each magazine's cartridges: label, sessions, bytes recorded and fill
  corrupt R:S:T:B,... arm corrupt-block faults (as --corrupt-blocks), replacing those armed
  clear-corrupt       clear every armed corrupt-block fault
  slow-drive D MS     every block written to drive D waits MS milliseconds first (0: none)
  new-volume GROUP    the next tape set of group GROUP (RGROUPn, TAPEn) made ready: a drive whose
                      magazine holds no cartridge after its current one gets a blank one (for
                      tar's --new-volume-script with tapeengine-rmt, see tapeengine-rmt(8))
  --help              this text
  --version           the version of the toolkit

Home: --home DIR, else $TAPEENGINE_HOME, else $XDG_STATE_HOME/tapeengine, else
  ~/.local/state/tapeengine. A home that does not exist is created with the default library
  (a changer and four tape drives, RAID device 0 striped over drives 1 and 2); one named by
  --home or TAPEENGINE_HOME only where its parent directory exists, the others with their
  missing parents. It holds the key store keystore.ini, the cartridges, tapeengine.sock (mode
  0600), tapeengine.pid, tapeengine.lock and tapeengine.log. One daemon runs per home.

Settings (for run and start). Each also lives in the key store under
SOFTWARE\Halvering\PendrakeIT\CurrentVersion\TapeEngine\Settings (value name in brackets); the
command line wins over the key store:
  --capacity-mib N          capacity of each new cartridge in MiB, stored size; a cartridge
                            keeps the capacity it was made with [CartridgeCapacityMiB, dword]
                            (default 65536)
  --cartridges N            cartridges per magazine [CartridgesPerMagazine, dword] (default 4)
  --compression on|off      compression of every RAID device at start [Compression, dword 0/1]
                            (default off)
  --drive-mbps N            each drive streams at most N MB/s (10^6 bytes), as a real drive
                            does: every record written, and every stretch of tape a read passes
                            over, takes its time; 0 for as fast as the disk [DriveMBps, dword]
                            (default 0)
Faults on purpose:
  --empty-magazines D,...   drives whose magazine holds no cartridge: enumeration finds no
                            tape [EmptyMagazines, sz]
  --fail-drives D,...       drives that have failed from the start [FailedDrives, sz]
  --corrupt-blocks R:S:T:B,...  blocks that come back changed: RAID device R, session S (0: any),
                            stream T, block B of the stream counting from 0 [CorruptBlocks, sz]

Access (for run and start; not kept in the key store):
  --client-group GROUP      members of GROUP (as primary or supplementary group) may connect
                            as clients and ask for the status; the daemon makes its home
                            searchable and its socket writable by GROUP. Everyone else but the
                            daemon's own user and root is refused with 173; the operator
                            commands stay theirs.

Clients reach the daemon through liboxl.so; with no daemon answering, OXLCreateHandle returns
171 (no tape service answers).
)");
}

// The options before the command: the home and the settings.
bool IsOption(const std::string& name) {
  // Names without their leading dashes. main takes these wherever they stand on the command line;
  // a name missing here is an unknown option before the command and is passed to the command after
  // it.
  static const char* const kOptions[] = {"home",        "capacity-mib",   "cartridges",
                                         "compression", "drive-mbps",     "empty-magazines",
                                         "fail-drives", "corrupt-blocks", "client-group"};
  for (const char* o : kOptions) {
    if (name == o) return true;
  }
  return false;
}

// Gives back exit status 1, so that a caller can report and leave in one statement: return
// Fail(...).
int Fail(const std::string& what) {
  std::fprintf(stderr, "tapeengine: %s\n", what.c_str());
  return 1;
}

// Must run before the daemon is opened: a thread inherits the signal mask of the one that creates
// it, so blocking first covers threads started later. A blocked SIGTERM or SIGINT stays pending
// instead of ending the process. With SIGPIPE ignored, writing to a peer that has gone fails with
// EPIPE instead of killing the process.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int Run(const std::string& home, const SettingOverrides& o) {
  BlockStopSignals();
  std::unique_ptr<Daemon> d;
  if (Status s = Daemon::Open(home, o, &d); !s.ok()) return Fail(s.ToString());
  Status s = d->Run();
  // The daemon is destroyed before its result is told, so an error message on standard error comes
  // after the teardown.
  d.reset();
  return s.ok() ? 0 : Fail(s.ToString());
}

// Forks twice and learns the outcome through a pipe. The first child only starts a new session and
// forks again; the caller reaps it at once. The second child becomes the daemon, writes "ok" or
// the reason it failed, and closes its end. The caller reads up to that end of file, for at most
// 30 seconds, and turns the text into its exit status.
int Start(const std::string& home, const SettingOverrides& o) {
  // Tests for nonzero rather than positive: a negative value stands for a daemon that holds the
  // home but has not written its pid file yet, and that one must stop a second start too.
  if (pid_t pid = tapeengine::RunningDaemon(home); pid != 0) {
    return Fail("a daemon already runs in " + home + " (pid " + std::to_string(pid) + ")");
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    if (::fork() != 0) _exit(0);  // the daemon is no session leader and has no parent to wait
    // Opened relative to the home checked on its descriptor: a link at the log's name (or a
    // home others may write in) is refused, never followed; the daemon does not start without
    // its log (nor keeps the caller's output open).
    int log = -1;
    {
      auto homeDir = platform::HomeDir::Open(home, "tape engine home");
      // O_APPEND keeps the log of earlier runs and puts each write at the end of the file.
      auto logFd = homeDir.ok() ? homeDir->OpenAt("tapeengine.log", O_WRONLY | O_CREAT | O_APPEND,
                                                  0600, "open log")
                                : platform::Result<platform::UniqueFd>(homeDir.error());
      // The log is not there to take this failure, so its message goes into the pipe, and the
      // caller prints it after "the daemon did not start: ".
      if (!logFd.ok()) {
        const std::string& msg = logFd.error().message();
        (void)!::write(ready[1], msg.data(), msg.size());
        _exit(1);
      }
      // Released because logFd closes its descriptor at the end of this block, while the log is
      // still needed for the two dup2 calls below.
      log = logFd->release();
    }
    // The order from here on matters. The log and this descriptor may themselves have landed on
    // number 3, so they are copied to 0, 1 and 2 before the pipe is moved onto 3. Only then can
    // everything from 4 up be closed, which includes the originals.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (null >= 0) ::dup2(null, 0);
    // Nothing else of the caller's stays open in the daemon (a pipe it reads to its end, say).
    ::dup2(ready[1], 3);
    ::close_range(4, ~0u, 0);
    // The old number was closed with the rest; later writes and the close must use 3.
    ready[1] = 3;
    BlockStopSignals();
    std::unique_ptr<Daemon> d;
    Status s = Daemon::Open(home, o, &d);
    // The caller compares the whole message with "ok", so nothing may be added to it on success.
    // Anything else is shown to the user as the reason for the failure.
    std::string msg = s.ok() ? "ok" : s.ToString();
    std::fprintf(stderr, "%s\n", s.ok() ? "started" : msg.c_str());
    (void)!::write(ready[1], msg.data(), msg.size());
    ::close(ready[1]);
    if (!s.ok()) _exit(1);
    // The pipe is closed by now and the caller may have returned, so an error from here on shows
    // only in the exit status and in what the daemon logs.
    s = d->Run();
    d.reset();
    // _exit skips the exit handlers and stdio buffers copied from the caller by fork, so output
    // the caller had pending is not written twice.
    _exit(s.ok() ? 0 : 1);
  }
  ::close(ready[1]);
  ::waitpid(child, nullptr, 0);
  std::string msg;
  char buf[512];
  pollfd p{ready[0], POLLIN, 0};
  // The steady clock keeps the limit at 30 seconds even when the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // End of file comes only once each copy of the write end is closed: the caller closed its own
  // above, the first child has exited, and the daemon closes its copy after the message. A daemon
  // that dies early closes it as well, so the caller need not sit out the time limit.
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0)
      return Fail("the daemon did not answer within 30 s; see " + tapeengine::LogFilePath(home));
    // Zero is a timeout and a negative result an interruption or error; both go round again, where
    // the time left is worked out anew.
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n > 0) {
      // A long message may come in several reads, so it is gathered until the end of file.
      msg.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(ready[0]);
  // An empty message means the daemon ended before it could write one, so the user is pointed to
  // the log instead.
  if (msg != "ok") {
    return Fail("the daemon did not start: " +
                (msg.empty() ? "it ended; see " + tapeengine::LogFilePath(home) : msg));
  }
  // The pid is looked up again because `child` is the first child, which has already exited; the
  // daemon is that child's child.
  std::printf("tapeengine: started in %s (pid %d), log %s\n", home.c_str(),
              static_cast<int>(tapeengine::RunningDaemon(home)),
              tapeengine::LogFilePath(home).c_str());
  return 0;
}

// Signals the daemon and then waits for it to be gone, so that a start issued right after a
// successful stop does not meet the old one.
int Stop(const std::string& home) {
  pid_t pid = tapeengine::RunningDaemon(home);
  if (pid == 0) return Fail("no daemon runs in " + home);
  // A negative pid must never reach kill, which would take it as a process group, or as every
  // process it may signal for -1.
  if (pid < 0) return Fail("the daemon in " + home + " has not written its pid file yet");
  if (::kill(pid, SIGTERM) != 0) {
    return Fail("signal daemon " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Asks about the home rather than the pid: the loop ends when no daemon runs there, checked
  // every 10 ms for up to 60 seconds.
  while (tapeengine::RunningDaemon(home) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("daemon " + std::to_string(pid) + " did not stop within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("tapeengine: stopped the daemon of %s (pid %d)\n", home.c_str(),
              static_cast<int>(pid));
  return 0;
}

// Sends one greeting request to the daemon of `home` and takes its text reply. Returns 0 with
// *text and *code set, else the exit status after the failure was told.
int AskDaemon(const std::string& home, const tapeengine::wire::Request& q, std::string* text,
              int32_t* code) {
  namespace wire = tapeengine::wire;
  const std::string path = wire::SocketPath(home);
  // SOCK_SEQPACKET keeps message boundaries, so one request and one reply are each a single
  // packet.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail("connect to " + path + ": " + std::strerror(err) + " (errno " +
                std::to_string(err) + ")");
  }
  auto r = std::make_unique<wire::Reply>();
  int err = wire::SendRequest(fd, q);
  if (err == 0) err = wire::ReceiveReply(fd, r.get());
  ::close(fd);
  // This covers only the transport. A daemon that refuses still makes this function return 0, so
  // callers must look at *code as well.
  if (err != 0) return Fail("request to " + path + " failed: errno " + std::to_string(err));
  *code = r->code;
  auto reply = std::make_unique<wire::ops::StatusText::Reply>();
  // An error reply without a body cannot be decoded as text. It is passed on as an empty text with
  // its code, and the caller words the refusal.
  if (r->size == 0 && r->code != OXL_OK) {
    text->clear();  // refused before any text (another user, say)
    return 0;
  }
  // The length was written by the other process, so it is held against the size of the array
  // before that many bytes are copied out. Both kinds of request sent through here are answered in
  // the StatusText layout.
  if (!wire::Decode(*r, reply.get()) || reply->length > sizeof reply->text) {
    return Fail("the reply of " + path + " came in " + std::to_string(r->size) + " bytes");
  }
  text->assign(reply->text, reply->length);
  return 0;
}

// Set when the home is another user's: a daemon there answers only that user, and this one
// cannot tell whether it runs.
std::string AnotherUsersHome(const std::string& home) {
  // Two signs are tried: the owner of the directory, then a lock file that may not be read. A home
  // that does not exist passes both, because a missing lock file gives ENOENT rather than EACCES,
  // and the result is empty.
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return home + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (::access(tapeengine::LockFilePath(home).c_str(), R_OK) != 0 && errno == EACCES) {
    return home + " is another user's: " + std::strerror(EACCES);
  }
  return "";
}

// Whether a daemon accepts connections on the socket of `home` from this user.
bool SocketAccepts(const std::string& home) {
  // Connects and hangs up without sending a request; only whether the connection is accepted
  // counts.
  const std::string path = tapeengine::wire::SocketPath(home);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool accepted = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return accepted;
}

int StatusCommand(const std::string& home, const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--json")) {
    return Fail("unexpected argument " + args[0]);
  }
  const bool json = !args.empty();
  // Zero means no daemon was found and a negative value one whose pid is not known. For another
  // user's home zero is not yet an answer, so the socket is tried below; when it accepts, -1 marks
  // a daemon that runs under an unknown pid.
  pid_t pid = tapeengine::RunningDaemon(home);
  const std::string other = AnotherUsersHome(home);
  // A daemon that lets this user's group in answers on its socket all the same.
  if (pid == 0 && !other.empty() && SocketAccepts(home)) pid = -1;
  if (pid == 0 && !other.empty()) {
    return Fail("cannot tell whether a daemon runs: " + other +
                ", and its daemon answers only that user");
  }
  if (pid == 0) {
    std::printf("no daemon runs in %s\n", home.c_str());
    // Exit status 3 lets a script tell "no daemon runs" from a failure, which is 1.
    return 3;
  }
  namespace wire = tapeengine::wire;
  auto q = std::make_unique<wire::Request>();
  if (json) {
    // The JSON form travels as an operator command word, the plain form as a request of its own.
    // The word is sent with its length and no terminating zero.
    wire::ops::Control::Request request{};
    const std::string_view word = "status-json";
    request.command.length = static_cast<uint32_t>(word.size());
    std::memcpy(request.command.text, word.data(), word.size());
    wire::Encode<wire::ops::Control>(request, q.get());
  } else {
    wire::Encode<wire::ops::StatusText>({}, q.get());
  }
  std::string text;
  int32_t code = 0;
  if (int status = AskDaemon(home, *q, &text, &code); status != 0) return status;
  if (code == OXL_E_ACCESS_DENIED) {
    return Fail("the daemon of " + home + " (pid " + std::to_string(pid) +
                ") belongs to another user and answers only that user: error " +
                std::to_string(code));
  }
  if (code != OXL_OK) {
    // The trailing newlines are cut because Fail adds one: "busy\n" is kept up to index 3, so 4
    // characters remain. For an empty text the search gives npos, and npos + 1 is 0, so nothing is
    // taken.
    return Fail("status refused: error " + std::to_string(code) + (text.empty() ? "" : ": ") +
                text.substr(0, text.find_last_not_of('\n') + 1));
  }
  if (json) {
    // Parsing without exceptions marks bad input as discarded, which becomes an ordinary failure
    // here instead of ending the program.
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Fail("the daemon's state is no JSON document");
    // Indented by two spaces for reading. The replace handler substitutes bytes that are not valid
    // UTF-8, where the default would throw.
    text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// What a word of an operator's command must be; checked before the daemon is asked, so that a
// mistyped number is named as such.
enum class Word { kDrive, kMilliseconds, kFaults, kGroup };

// The operator's commands that act on the running daemon, with the words each takes.
struct ControlCommand {
  const char* name;
  // How many entries of `word` count, at most 2. The unused entries are zero-initialized and so
  // read as kDrive; they must not be looked at.
  size_t words;
  Word word[2];
};
// A name listed here is sent to the daemon by main before the other command names are compared,
// except for check, which is tested earlier. A new entry also needs its lines in Usage.
const ControlCommand kControlCommands[] = {{"fail-drive", 1, {Word::kDrive}},
                                           {"repair-drive", 1, {Word::kDrive}},
                                           {"load-blank", 1, {Word::kDrive}},
                                           {"magazines", 0, {}},
                                           {"corrupt", 1, {Word::kFaults}},
                                           {"clear-corrupt", 0, {}},
                                           {"slow-drive", 2, {Word::kDrive, Word::kMilliseconds}},
                                           {"new-volume", 1, {Word::kGroup}}};

// True for plain decimal digits up to `max`. Nine digits at most keep the value at 999999999 or
// below, which fits an unsigned long, so stoul cannot throw. The digit test also refuses what
// stoul would let through, such as "-1", "+5" or "12x"; leading zeros are accepted, so "007" is 7.
bool DecimalUpTo(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 9) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return std::stoul(text) <= max;
}

// Why `text` cannot be the word `w`, empty when it can.
std::string BadWord(Word w, const std::string& text) {
  // Filled only because the parser needs somewhere to put its result; the daemon gets the text as
  // it was typed.
  std::vector<tapeengine::CorruptBlockFault> faults;
  switch (w) {
    case Word::kDrive:
      return DecimalUpTo(text, 65535)
                 ? ""
                 : "the drive D is a number from 0 to 65535, not \"" + text + "\"";
    case Word::kMilliseconds:
      return DecimalUpTo(text, 60000)
                 ? ""
                 : "MS is a number of milliseconds from 0 to 60000, not \"" + text + "\"";
    case Word::kGroup:
      return "";  // the daemon names a group it does not know
    case Word::kFaults:
      return tapeengine::ParseCorruptBlocks(text, &faults)
                 ? ""
                 : "R:S:T:B,... are numbers (RAID device, session, stream, block), not \"" + text +
                       "\"";
  }
  return "";
}

// Returns null for a name not in the table, which main uses to tell operator commands from the
// rest. The pointer refers to the static table and stays valid.
const ControlCommand* FindControl(const std::string& name) {
  for (const ControlCommand& c : kControlCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Precondition: `command` is in the table, as main has checked, since the entry is used without a
// test for null.
int ControlCommandRun(const std::string& home, const std::string& command,
                      const std::vector<std::string>& args) {
  const ControlCommand* c = FindControl(command);
  // Checked before the words are, because the loop below indexes c->word by argument and relies on
  // there being no more than the entry describes.
  if (args.size() != c->words) {
    return Fail(command + " takes " + std::to_string(c->words) + " argument(s); see --help");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (const std::string why = BadWord(c->word[i], args[i]); !why.empty()) {
      // The daemon's number for an argument it cannot take.
      std::fprintf(stderr, "tapeengine: %s: error %d: %s\n", command.c_str(),
                   static_cast<int>(OXL_E_INVALID_ARGUMENT), why.c_str());
      return 1;
    }
  }
  // The command goes as one line with single spaces: slow-drive with 2 and 500 becomes "slow-drive
  // 2 500", 16 bytes. The size test below has to come before the copy into the fixed array.
  std::string line = command;
  for (const std::string& a : args) line += " " + a;
  namespace wire = tapeengine::wire;
  wire::ops::Control::Request request{};
  if (line.size() > sizeof request.command.text) return Fail("command too long: " + line);
  request.command.length = static_cast<uint32_t>(line.size());
  std::memcpy(request.command.text, line.data(), line.size());
  auto q = std::make_unique<wire::Request>();
  wire::Encode<wire::ops::Control>(request, q.get());
  std::string text;
  int32_t code = 0;
  if (int status = AskDaemon(home, *q, &text, &code); status != 0) return status;
  if (code != OXL_OK) {
    // A refusal may come without text, as AskDaemon leaves it for a reply with no body. The format
    // adds no newline of its own, so the substitute brings one.
    if (text.empty()) text = "refused\n";
    std::fprintf(stderr, "tapeengine: %s: error %d: %s", command.c_str(), static_cast<int>(code),
                 text.c_str());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Takes the list by value because a leading --raid5 or --raid6 is removed from it; what is left
// are the files, in the order given. The flag counts only in first place.
int Check(std::vector<std::string> files) {
  // Parity blocks per row: 1 for --raid5, 2 for --raid6, and 0 when the rows are not to be
  // checked.
  size_t parityUnits = 0;
  if (!files.empty() && (files[0] == "--raid5" || files[0] == "--raid6")) {
    parityUnits = files[0] == "--raid5" ? 1 : 2;
    files.erase(files.begin());
  }
  if (files.empty()) return Fail("check needs a cartridge file");
  // Holds the worst result so far: 0 for no damage found, 1 for damage, 2 for a file that could
  // not be checked. Damage sets 1 only over 0, so files that are damaged, unreadable and damaged
  // again give 1, 2 and 2.
  int status = 0;
  for (const std::string& f : files) {
    // A FIFO or a device would block the check or read without end: only files are checked.
    struct stat st {};
    // A path that stat cannot reach is not refused here; CheckCartridge gets it and reports the
    // error.
    if (::stat(f.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "tapeengine: %s is not a regular file: not checked\n", f.c_str());
      status = 2;
      continue;
    }
    tapeengine::CartridgeCheck check;
    Status s = tapeengine::CheckCartridge(f, &check);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      status = 2;
      continue;
    }
    std::printf("%s:\n%s", f.c_str(), tapeengine::FormatCartridgeCheck(check).c_str());
    if (!tapeengine::CheckIsClean(check) && status == 0) status = 1;
  }
  // Runs after the files have been checked one by one and takes the complete list, even when some
  // of them failed, because a file's place in it is its member position.
  if (parityUnits > 0) {
    tapeengine::ParityRowsCheck rows;
    Status s = tapeengine::CheckParityRows(files, parityUnits, &rows);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 2;
    }
    std::printf("rows of the tape set:\n%s", tapeengine::FormatParityRowsCheck(rows).c_str());
    if (!rows.problems.empty() && status == 0) status = 1;
  }
  return status;
}

}  // namespace

// Sorts the arguments into home, settings, command and the command's own words, then dispatches.
// The home is resolved only after the command is known, since check needs none and only run and
// start go through EnsureEngineHome.
int main(int argc, char** argv) {
  std::string home, command;
  std::vector<std::string> rest;
  SettingOverrides o;
  std::string firstSetting;  // the first setting given, for commands that take none
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("tapeengine %s\n", TRT_VERSION);
      return 0;
    }
    // The home and the settings go before or after the command; a command's own options
    // (status --json, chart --output) are the command's.
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2), value;
      const size_t eq = name.find('=');
      // Without an equals sign eq is npos, and substr then gives the whole name.
      if (!IsOption(name.substr(0, eq))) {
        if (command.empty()) {
          Usage(stderr);
          // eq counts from after the two dashes, hence the 2: for "--foo=1" it is 3, and the first
          // 5 characters are "--foo". The value is left out of the message.
          return Fail("unknown option " + a.substr(0, eq == std::string::npos ? a.size() : eq + 2));
        }
        rest.push_back(a);
        continue;
      }
      if (eq != std::string::npos) {
        // The value must be taken before the name is cut: "--home=/x" gives eq 4, value "/x" and
        // then name "home".
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Fail("--" + name + " needs a value");
      }
      if (name == "home") {
        // A repeated --home replaces the one before. It is not noted as a setting, so it may go
        // with any command.
        home = value;
        continue;
      }
      std::string error;
      // Each setting is parsed as it is met, so a bad value ends the program before any command
      // runs.
      if (!tapeengine::ParseSetting(name, value, &o, &error)) {
        Usage(stderr);
        return Fail(error);
      }
      if (firstSetting.empty()) firstSetting = "--" + name;
      continue;
    }
    if (command.empty()) {
      command = a;
    } else {
      rest.push_back(a);
    }
  }
  if (command.empty()) {
    Usage(stderr);
    return 2;
  }
  // Comes before the dispatch so that no command silently ignores a setting it was given.
  if (!firstSetting.empty() && command != "run" && command != "start") {
    return Fail("the setting " + firstSetting + " is for run and start, not for " + command);
  }
  if (command == "check") return Check(rest);
  if (FindControl(command) != nullptr) {
    if (home.empty()) {
      auto h = platform::EngineHomePath();
      if (!h.ok()) return Fail("engine home: " + h.error().message());
      home = *h;
    }
    return ControlCommandRun(home, command, rest);
  }
  if (command == "status" || command == "stat" || command == "chart") {
    if (home.empty()) {
      auto h = platform::EngineHomePath();
      if (!h.ok()) return Fail("engine home: " + h.error().message());
      home = *h;
    }
    if (command == "stat") return tapeengine::StatCommand(home, rest);
    if (command == "chart") return tapeengine::ChartCommand(home, rest);
    return StatusCommand(home, rest);
  }
  if (command != "run" && command != "start" && command != "stop") {
    Usage(stderr);
    return Fail("unknown command " + command);
  }
  if (!rest.empty()) {
    // An option after the command that main did not know was put in `rest` in case the command
    // wanted it. run, start and stop take none, so it is refused here, named without its value.
    if (rest[0].rfind("--", 0) == 0) {
      Usage(stderr);
      return Fail("unknown option " + rest[0].substr(0, rest[0].find('=')));
    }
    return Fail("unexpected argument " + rest[0]);
  }
  // stop with --home uses the path as given. The other cases need a lookup, and run and start go
  // through it even with --home, so that the home is made ready first.
  if (home.empty() || command == "run" || command == "start") {
    // EnsureEngineHome takes no argument, so the chosen home is handed over in the environment;
    // the 1 makes --home win over a value already set there.
    if (!home.empty()) ::setenv("TAPEENGINE_HOME", home.c_str(), 1);
    auto h = command == "run" || command == "start" ? platform::EnsureEngineHome()
                                                    : platform::EngineHomePath();
    if (!h.ok()) return Fail("engine home: " + h.error().message());
    home = *h;
  }
  if (command == "run") return Run(home, o);
  if (command == "start") return Start(home, o);
  return Stop(home);
}
