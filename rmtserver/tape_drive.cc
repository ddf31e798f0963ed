// A group of the tape engine as a tape drive.
#include "rmtserver/tape_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "rmtserver/device_name.h"

namespace rmtserver {
namespace {

// Presents one group of the tape engine as a tape with files, records and a position that outlives
// the process. Open takes a lock, loads the kept state and connects to a tape set; sessions start
// later, when a write, a file mark or a read needs one. Each file is one engine session, and
// state_.file is an index into the session list kept for the tape set named by tape_. mode_ tells
// which kind of session is open, and that session has to be ended before another starts.
// state_.record is the wanted position, readRecord_ the place the read session has reached, and
// Position brings the two together.
const OXLSessionEndBlock kEndBlock = {};

const char* Meaning(int32_t code) {
  switch (code) {
    case OXL_E_NO_SUCH_GROUP:
      return "the tape engine has no such group";
    case OXL_E_GROUP_BUSY:
      return "the group is in use by another client or busy";
    case OXL_E_NO_TAPE:
      return "no tape is in the magazines";
    case OXL_E_DRIVE_FAILED:
      return "a drive of the tape set has failed";
    case OXL_E_MEDIA_ERROR:
      return "a recorded block failed its checksum";
    case OXL_E_IO:
      return "the host failed to read or write a cartridge";
    case OXL_E_TAPE_FULL:
      return "the tape set is full";
    case OXL_E_SERVICE_NOT_RUNNING:
      return "no tape engine answers (is tapeengine running?)";
    case OXL_E_ACCESS_DENIED:
      return "the tape engine refused this user";
    case OXL_E_TOO_MANY_HANDLES:
      return "the tape engine serves as many clients as it can";
    case OXL_E_RAID_UNUSABLE:
      return "the RAID device cannot be driven (see tapeengine status)";
    case OXL_E_SESSION_FAILED:
      return "the file was cut off while it was written";
    case OXL_E_CONTINUATION_BLOCK:
      return "the file goes on on a tape set that is not there";
    case OXL_E_NOT_RAID_GROUP:
      return "the tape engine keeps no tape set for a drive outside a RAID device (make the "
             "drive a RAID device of its own: level 0, one drive)";
    default:
      return "the tape engine failed";
  }
}

// Codes without a case of their own, a failed drive or a bad checksum among them, come out as EIO.
// A new code therefore needs a case here only if the client should be able to tell it apart.
int ErrnoOf(int32_t code) {
  switch (code) {
    case OXL_E_NO_SUCH_GROUP:
      return ENOENT;
    case OXL_E_GROUP_BUSY:
    case OXL_E_TOO_MANY_HANDLES:
      return EBUSY;
    case OXL_E_NO_TAPE:
      return ENOMEDIUM;
    case OXL_E_TAPE_FULL:
      return ENOSPC;
    case OXL_E_SERVICE_NOT_RUNNING:
    case OXL_E_NOT_RAID_GROUP:
      return ENXIO;
    case OXL_E_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

// The record is static and shared by all callers, so both words are set again on each call before
// the pointer is handed out.
OXLTapeEnumRecord* EnumRecord() {
  static OXLTapeEnumRecord record;
  record.word0 = 0;
  record.word1 = 1;
  return &record;
}

// The search for the terminator stops at kTapeNameBytes - 1, so a name that fills its field
// without one is not read past its end.
std::string NameOf(const OXLTapeBuffer& tape) {
  const char* p = reinterpret_cast<const char*>(tape.bytes);
  return std::string(p, strnlen(p, kTapeNameBytes - 1));
}

// How long a writer at the end of the tape set waits for the operator to load the next one:
// $TAPEENGINE_RMT_TAPE_WAIT seconds, 300 when unset.
int TapeWaitSeconds() {
  const char* text = std::getenv("TAPEENGINE_RMT_TAPE_WAIT");
  if (text == nullptr || *text == '\0') return 300;
  // atoi gives 0 for text that is no number, so "abc" means no wait at all, as does a negative
  // value.
  const int seconds = std::atoi(text);
  return seconds < 0 ? 0 : seconds;
}

// A source that has nothing: for the writes of what is already in the writer.
struct NoBytes : ByteSource {
  bool Fill(uint8_t*, size_t) override { return false; }
};

}  // namespace

// A continuation block is not passed to the reader: the drive moves on to the next tape set and
// the read is tried once more there. If that move fails, its code is returned in place of a block.
int32_t TapeDrive::SessionPort::ReadBlock(void** buffer) {
  int32_t r = OxlBlockPort::ReadBlock(buffer);
  if (r != OXL_E_CONTINUATION_BLOCK) return r;
  r = drive_->FollowToNextTape();
  return r != 0 ? r : OxlBlockPort::ReadBlock(buffer);
}

TapeDrive::TapeDrive(std::string stateDir) : stateDir_(std::move(stateDir)) {}

// An error from ending the last file is dropped here. A caller that has to know whether the file
// reached the tape calls Close itself first.
TapeDrive::~TapeDrive() { (void)Close(); }

// The text names device_, which is why Open sets that member before its first engine call.
TapeError TapeDrive::ServiceError(std::string_view what, int32_t code) const {
  return {ErrnoOf(code), std::string(what) + " on " + device_ + ": " + Meaning(code) + " (error " +
                             std::to_string(code) + ")"};
}

TapeError TapeDrive::NeedOpen() const {
  if (isOpen()) return {};
  return {EBADF, "no tape device is open"};
}

TapeFiles& TapeDrive::Tape() { return state_.FilesOf(tape_); }

// Two 32-bit draws make one 64-bit id, printed as 16 hex digits: an id of 0x1f gives
// RMT000000000000001f. That is 19 characters and a terminator, and a shorter kTapeNameBytes would
// cut off digits that keep names apart.
std::string TapeDrive::NewTapeName() {
  std::random_device random;
  uint64_t id = uint64_t{random()} << 32 | random();
  char name[kTapeNameBytes];
  std::snprintf(name, sizeof name, "RMT%016llx", static_cast<unsigned long long>(id));
  return name;
}

TapeError TapeDrive::SaveState() {
  platform::Status s = SaveDriveState(stateDir_, group_, state_);
  if (s.ok()) return {};
  return {EIO, "keep the position of " + device_ + ": " + s.message()};
}

// Until the engine has accepted the tape set, everything is held in locals, so a failed open
// leaves handle_ at 0 and the drive closed. Only device_ is set early, for the error texts.
TapeError TapeDrive::Open(std::string_view device, int flags) {
  if (isOpen()) (void)Close();
  device_ = std::string(device);
  const std::string group = GroupOfDevice(device);
  if (group.empty()) {
    return {ENOENT, "no tape device " + device_ +
                        ": the devices are the tape engine's groups, RGROUPn and TAPEn"};
  }
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
  // compared whole.
  const int access = flags & O_ACCMODE;
  const bool writable = access == O_WRONLY || access == O_RDWR;
  if (platform::Status s = platform::MakeDirectories(stateDir_, 0700); !s.ok()) {
    return {EIO, "open " + device_ + ": " + s.message()};
  }
  // The lock comes before the state is loaded, so no other client of this directory can change the
  // kept position between the load and the save in Close.
  platform::Result<platform::FileLock> lock =
      platform::FileLock::TryExclusive(stateDir_ + "/" + group + ".lock");
  if (!lock.ok()) {
    // EWOULDBLOCK alone means that someone else holds the lock; other errors are failures of the
    // file itself and must not be reported as a busy device.
    if (lock.error().sys_errno() == EWOULDBLOCK) {
      return {EBUSY, "tape device " + group + " is open by another client"};
    }
    return {EIO, "open " + device_ + ": " + lock.error().message()};
  }
  platform::Result<DriveState> state = LoadDriveState(stateDir_, group);
  if (!state.ok()) return {EIO, "open " + device_ + ": " + state.error().message()};

  OXLHandleParams params;
  std::memset(&params, 0, sizeof params);
  params.openMode = OXL_OPEN_SESSION;
  std::strcpy(params.serverName, " ");
  std::strcpy(params.clientName, "tapeengine-rmt");
  params.connectionKind = 1;
  OXLHandle handle = 0;
  int32_t r = OXLCreateHandle(&handle, params);
  if (r != 0) return ServiceError("open", r);
  r = OXLSelectGroup(handle, group.c_str(), writable ? OXL_ACCESS_BACKUP : OXL_ACCESS_READ);
  OXLTapeBuffer tape;
  std::memset(&tape, 0, sizeof tape);
  if (r == 0) r = OXLEnumTape(handle, EnumRecord());
  if (r == 0) {
    uint32_t info = 0;
    r = OXLConnectToTape(handle, 0, &tape, &info, writable ? OXL_CONNECT_WRITE : OXL_CONNECT_READ);
  }
  // handle is still a local here and Close would not know of it, so it has to be closed on this
  // path.
  if (r != 0) {
    OXLCloseHandle(handle);
    return ServiceError("open", r);
  }
  // From this line on isOpen() is true, and the members below have to describe the same device as
  // the handle.
  handle_ = handle;
  group_ = group;
  writable_ = writable;
  lock_.emplace(std::move(*lock));
  state_ = std::move(*state);
  tape_ = NameOf(tape);
  mode_ = Mode::kIdle;
  atFileMark_ = false;
  endOfMedium_ = false;
  brokenFile_ = false;
  // A tape set other than the one the position was kept for is in the drives. A reader stays
  // with the tape it was at, if this server wrote it (the library loads it again when it is
  // read); a writer writes on the tape set in the drives, which stands at its beginning.
  if (state_.tape != tape_) {
    if (!writable && !state_.tape.empty() && state_.Find(state_.tape) != nullptr) {
      tape_ = state_.tape;
    } else {
      state_.tape = tape_;
      state_.file = 0;
      state_.record = 0;
    }
  }
  // The kept position may lie beyond the files known for this tape set. With two files known, file
  // 5 becomes file 2, and file 2 with record 3 becomes file 2 with record 0, since nothing follows
  // the last mark. Record 3 of file 1 is left as it is.
  const TapeFiles* known = state_.Find(tape_);
  const uint32_t files = known != nullptr ? static_cast<uint32_t>(known->sessions.size()) : 0;
  if (state_.file > files || (state_.file == files && state_.record != 0)) {
    state_.file = files;
    state_.record = 0;
  }
  return {};
}

// The order matters: Settle may still write blocks and moves the position, so the state is saved
// after it, and the lock goes last, when the handle is closed and the state is on disk. If both
// steps fail, the error of the file is reported, not that of the state.
TapeError TapeDrive::Close() {
  if (!isOpen()) return {};
  TapeError e = Settle();
  TapeError saved = SaveState();
  OXLDisconnectTape(handle_);
  OXLReleaseGroup(handle_);
  OXLCloseHandle(handle_);
  handle_ = 0;
  port_.reset();
  lock_.reset();
  return e.ok() ? saved : e;
}

// Leaves state_ alone, so a caller that wants the place the session really reached copies it from
// readRecord_. markPending_ describes the session that ends here and must not carry over to the
// next one.
TapeError TapeDrive::EndRead() {
  if (mode_ != Mode::kReading) return {};
  reader_.Stop();
  OXLEndSession(handle_, &kEndBlock);
  mode_ = Mode::kIdle;
  markPending_ = false;
  return {};
}

// Finish can itself meet the end of the tape set, so the last block may need the same move to the
// next set as a block in the middle of a file. NoBytes is the source because only data already
// held by the writer is left to write.
TapeError TapeDrive::EndWrite() {
  if (mode_ != Mode::kWriting) return {};
  NoBytes none;
  uint32_t consumed = 0;
  int32_t r = writer_.Finish();
  // A failed move sets brokenFile_ and leaves the loop; the reason it recorded is returned further
  // down.
  while (r == OXL_E_TAPE_FULL && !brokenFile_) {
    TapeError e = SpanToNextTape(&none, &consumed);
    if (!e.ok()) break;
    r = writer_.Resubmit(port_.get(), &none, &consumed);
  }
  const int32_t end = OXLEndSession(handle_, &kEndBlock);
  mode_ = Mode::kIdle;
  if (spanned_) {
    // The file ended on the tape set it went on to, ahead of that tape set's first file.
    state_.file = 0;
    spanned_ = false;
  } else {
    ++state_.file;
  }
  state_.record = 0;
  atFileMark_ = true;
  // The position is saved before errors are looked at, so even a file that failed is passed and
  // counted after a restart.
  TapeError saved = SaveState();
  // The failure is told once and the flag cleared, so that it does not refuse the writes of the
  // next file.
  if (brokenFile_) {
    brokenFile_ = false;
    return {EIO, brokenWhy_};
  }
  if (r != 0) return ServiceError("write the last block of the file", r);
  if (end != 0) return ServiceError("end the file", end);
  return saved;
}

// With no session open this falls through to EndRead, which then does nothing, so it may be called
// at any time.
TapeError TapeDrive::Settle() {
  if (mode_ == Mode::kWriting) return EndWrite();
  return EndRead();
}

// No session may be open on entry. Any record other than 0 is refused, including kEndOfFile, the
// position before a file mark that spacing backward leaves.
TapeError TapeDrive::BeginFile() {
  if (state_.record != 0) {
    return {EIO, "write inside file " + std::to_string(state_.file) + " of " + device_ +
                     ": writing starts at a file mark (space there first)"};
  }
  int32_t r = 0;
  // A lead other than 0 is the session of a file that began on the previous tape set and ends on
  // this one. Erasing here would destroy that end, so file 0 is then put behind it.
  if (state_.file == 0 && Tape().lead == 0) {
    // Writing at the beginning of the tape: the tape set is erased and named anew, so that
    // the files this server keeps for it belong to this tape set alone.
    const std::string old = tape_;
    const std::string name = NewTapeName();
    OXLFormatParams format;
    std::memset(&format, 0, sizeof format);
    format.formatMode = 1;
    // No terminator is copied; the zeroed struct provides it.
    std::memcpy(format.tapeName, name.data(), name.size());
    OXLDeviceResult results[OXL_DEVICE_RESULTS];
    std::memset(results, 0, sizeof results);
    uint8_t work[OXL_FORMAT_WORK_SIZE];
    r = OXLFormatTape(handle_, 0, &format, work, results);
    if (r != 0) return ServiceError("erase the tape set at its beginning", r);
    // The old list is dropped only after the format succeeded, because until then its files are
    // still on the tape.
    std::erase_if(state_.tapes, [&](const TapeFiles& t) { return t.tape == old; });
    tape_ = name;
    state_.tape = name;
  }
  TapeFiles& tape = Tape();
  // The list is cut at the position: with five files and the position at file 2, files 0 and 1
  // stay and the new session becomes file 2. The clamp keeps resize from growing the list with
  // entries of session 0.
  if (state_.file > tape.sessions.size()) state_.file = static_cast<uint32_t>(tape.sessions.size());
  tape.sessions.resize(state_.file);
  int32_t session = 0;
  r = OXLGotoNewSession(handle_, &session);
  uint16_t first = 0;
  if (r == 0) r = OXLStartSession(handle_, static_cast<uint32_t>(session), 1, &first);
  if (r != 0) return ServiceError("begin file " + std::to_string(state_.file), r);
  session_ = static_cast<uint16_t>(session);
  stream_ = first;
  tape.sessions.push_back(session_);
  port_ = std::make_unique<SessionPort>(this, handle_, stream_);
  writer_.Start(port_.get(), tape_, state_.file);
  mode_ = Mode::kWriting;
  spanned_ = false;
  atFileMark_ = false;
  // Kept now: a file cut off by a crash is still known, and reads as failed where it ends.
  return SaveState();
}

// Returning success means the writer has taken the record, not that it is on tape: a late failure
// shows up at a following write or when the file is ended.
TapeError TapeDrive::Write(uint32_t length, ByteSource* source, uint32_t* consumed) {
  *consumed = 0;
  if (TapeError e = NeedOpen(); !e.ok()) return e;
  if (!writable_) return {EBADF, device_ + " is open for reading"};
  if (length > kMaxRecord) {
    return {EINVAL, "a record of " + std::to_string(length) + " bytes is longer than the " +
                        std::to_string(kMaxRecord) + " bytes a record may have"};
  }
  // Set by the move to the next tape set. The record that met the end still succeeds, and the
  // writes after it are refused until a rewind or a new open, which tells the client to change
  // volumes.
  if (endOfMedium_) {
    return {ENOSPC, "end of the tape set in " + device_ +
                        ": the next volume goes on the tape "
                        "set now in the drives"};
  }
  if (brokenFile_) return {EIO, brokenWhy_};
  // A record of no bytes could not be told from a file mark when read, so none is written.
  if (length == 0) return {};
  if (mode_ == Mode::kReading) {
    // Writing after a read: the tape ends here.
    const uint32_t at = readRecord_;
    if (TapeError e = EndRead(); !e.ok()) return e;
    // state_.record may hold kEndOfFile, so the real count is put in its place. Unless it is 0,
    // BeginFile refuses the write as one inside a file.
    state_.record = at;
  }
  if (mode_ != Mode::kWriting) {
    if (TapeError e = BeginFile(); !e.ok()) return e;
  }
  int32_t r = writer_.Write(length, source, consumed);
  // The writer still holds what did not fit, and Resubmit writes it on the new tape set, taking
  // the rest of the record from the source. A second full tape set is not followed here and breaks
  // the file below.
  if (r == OXL_E_TAPE_FULL) {
    if (TapeError e = SpanToNextTape(source, consumed); !e.ok()) return e;
    r = writer_.Resubmit(port_.get(), source, consumed);
  }
  if (r == -1) {
    // The client went away inside the record: it is not written, or, where its beginning is
    // on tape already, the file is broken there and reads as failed.
    if (!writer_.DropPartialRecord()) {
      // Later writes to this file are refused with the same text, and EndWrite reports it when the
      // file is ended.
      brokenFile_ = true;
      brokenWhy_ = "file " + std::to_string(state_.file) + " of " + device_ +
                   " ends inside record " + std::to_string(state_.record) +
                   ": its request ended before its bytes did";
    }
    return {EIO, "the request ended inside its record"};
  }
  if (r != 0) {
    brokenFile_ = true;
    brokenWhy_ = ServiceError("write file " + std::to_string(state_.file), r).text;
    return ServiceError("write", r);
  }
  ++state_.record;
  return {};
}

// Needs an open write session. The session keeps its number, handle and stream across the change,
// so port_ stays usable and the caller only has to resubmit. Until the new set has taken the
// session, tape_ and state_ still name the old one.
TapeError TapeDrive::SpanToNextTape(ByteSource* source, uint32_t* consumed) {
  (void)source;
  (void)consumed;
  // Keeps the reason for EndWrite as well as returning it, because the client may close without
  // another write.
  auto lost = [&](std::string_view step, int32_t code) {
    brokenFile_ = true;
    brokenWhy_ = ServiceError("the tape set filled up and " + std::string(step), code).text +
                 ": the end of file " + std::to_string(state_.file) + " is not on tape";
    return TapeError{ENOSPC, brokenWhy_};
  };
  const uint16_t lead = session_;
  int32_t r = OXLContinueBlock(handle_);
  if (r != 0) return lost("its continuation block could not be written", r);
  OXLDisconnectTape(handle_);
  r = OXLEnumTape(handle_, EnumRecord());
  if (r == OXL_E_NO_TAPE) {
    // The magazines hold no next tape set: the operator makes one (tapeengine new-volume, or
    // load-blank on each drive of the group) while the client waits, as at a drive asking for
    // a tape.
    const int wait = TapeWaitSeconds();
    std::fprintf(stderr,
                 "tapeengine-rmt: %s is full and the magazines hold no next tape set: load "
                 "one within %d s (tapeengine new-volume %s, or load-blank on each drive)\n",
                 device_.c_str(), wait, group_.c_str());
    // Ten tries a second: a wait of 300 makes up to 3000 of them. Any answer but "no tape" ends
    // the loop, an error too.
    for (int i = 0; i < wait * 10 && r == OXL_E_NO_TAPE; ++i) {
      ::usleep(100000);
      r = OXLEnumTape(handle_, EnumRecord());
    }
  }
  OXLTapeBuffer tape;
  std::memset(&tape, 0, sizeof tape);
  uint32_t info = 0;
  if (r == 0) r = OXLConnectToTape(handle_, 0, &tape, &info, OXL_CONNECT_WRITE);
  if (r != 0) return lost("no next tape set could be loaded", r);
  const std::string name = NewTapeName();
  OXLFormatParams format;
  std::memset(&format, 0, sizeof format);
  format.formatMode = 1;
  std::memcpy(format.tapeName, name.data(), name.size());
  format.sessionNo = lead;
  OXLDeviceResult results[OXL_DEVICE_RESULTS];
  std::memset(results, 0, sizeof results);
  uint8_t work[OXL_FORMAT_WORK_SIZE];
  r = OXLFormatTape(handle_, 0, &format, work, results);
  if (r == 0) r = OXLContinueSession(handle_, lead);
  if (r != 0) return lost("the next tape set could not take the file", r);
  // The file list is looked up by tape_, so the name has to change before Tape() is called for the
  // new set.
  tape_ = name;
  state_.tape = name;
  TapeFiles& next = Tape();
  next.sessions.clear();
  // The old set's list ends with this same session number, and a reader's rewind finds its way
  // back by that match.
  next.lead = lead;
  spanned_ = true;
  endOfMedium_ = true;
  return SaveState();
}

// The reading counterpart of SpanToNextTape: nothing is formatted and nobody is waited for.
// state_.file keeps the file's number on the old set until Read passes the mark.
int32_t TapeDrive::FollowToNextTape() {
  int32_t r = OXLCloseSession(handle_);
  if (r != 0) return r;
  OXLDisconnectTape(handle_);
  r = OXLEnumTape(handle_, EnumRecord());
  OXLTapeBuffer tape;
  std::memset(&tape, 0, sizeof tape);
  uint32_t info = 0;
  if (r == 0) {
    r = OXLConnectToTape(handle_, 0, &tape, &info,
                         writable_ ? OXL_CONNECT_WRITE : OXL_CONNECT_READ);
  }
  if (r == 0) r = OXLContinueSession(handle_, session_);
  // A missing tape is reported as the continuation block again, so the client is told that the
  // file goes on elsewhere and not merely that the magazines are empty.
  if (r != 0) return r == OXL_E_NO_TAPE ? OXL_E_CONTINUATION_BLOCK : r;
  tape_ = NameOf(tape);
  state_.tape = tape_;
  spanned_ = true;
  return 0;
}

// The engine session has to be started and stream_ set before this, and an earlier reader stopped,
// since its port is replaced here.
void TapeDrive::StartReadSession() {
  port_ = std::make_unique<SessionPort>(this, handle_, stream_);
  reader_.Start(port_.get(), tape_, state_.file);
  mode_ = Mode::kReading;
  readRecord_ = 0;
  markPending_ = false;
  spanned_ = false;
}

// Sessions are read forward only, so any other place is reached by opening the file again and
// counting from record 0. After five records, stepping back one makes want 4: the session is
// ended, reopened, and four records are read and dropped. Reading in sequence returns at the first
// test.
TapeError TapeDrive::Position() {
  const uint32_t want = state_.record;
  if (mode_ == Mode::kReading && (readRecord_ == want || (want == kEndOfFile && markPending_))) {
    return {};
  }
  if (TapeError e = Settle(); !e.ok()) return e;
  const TapeFiles& tape = Tape();
  // An index equal to the number of files is a valid position, the end of recorded data, but there
  // is no session to open there.
  if (state_.file >= tape.sessions.size()) {
    return {EIO,
            "end of recorded data on " + device_ + " (file " + std::to_string(state_.file) + ")"};
  }
  session_ = tape.sessions[state_.file];
  stream_ = 0;
  const uint16_t streams[1] = {0};
  uint16_t total = 0;
  int32_t r = OXLGotoSession(handle_, session_);
  if (r == 0) r = OXLStartReadSession(handle_, session_, 1, 1, streams, &total);
  if (r != 0) return ServiceError("read file " + std::to_string(state_.file), r);
  StartReadSession();
  RecordView view;
  // With want at kEndOfFile the loop ends at the file mark, and readRecord_ then holds the number
  // of records in the file.
  while (readRecord_ < want) {
    int32_t error = 0;
    std::string why;
    RecordReader::Result got = reader_.Next(&view, &error, &why);
    if (got == RecordReader::kFileMark) {
      markPending_ = true;
      break;
    }
    if (got == RecordReader::kError) {
      return error != 0 ? ServiceError("read file " + std::to_string(state_.file), error)
                        : TapeError{EIO, why};
    }
    ++readRecord_;
  }
  // The file is shorter than the position asked for. Wanting record 6 of a file with 4 leaves the
  // position at 4, just before the mark.
  if (markPending_ && want != kEndOfFile) {
    state_.record = readRecord_;
    return {EIO, "file " + std::to_string(state_.file) + " of " + device_ + " holds " +
                     std::to_string(readRecord_) + " records"};
  }
  return {};
}

TapeError TapeDrive::Read(uint32_t count, RecordView* view) {
  view->length = 0;
  view->pieces.clear();
  if (TapeError e = NeedOpen(); !e.ok()) return e;
  if (count > kMaxRecord) {
    return {EINVAL, "a read of " + std::to_string(count) + " bytes is more than the " +
                        std::to_string(kMaxRecord) + " bytes a record may have"};
  }
  if (count == 0) return {};
  if (mode_ == Mode::kWriting) {
    return {EIO, device_ + " is being written: rewind or space before reading"};
  }
  if (TapeError e = Position(); !e.ok()) return e;
  RecordReader::Result got = RecordReader::kFileMark;
  int32_t error = 0;
  std::string why;
  // A pending mark was already taken from the reader by Position, so it is delivered from here
  // without asking the reader again.
  if (!markPending_) got = reader_.Next(view, &error, &why);
  if (got == RecordReader::kRecord) {
    // Both counters move together, which lets the next Position find the session in place. They
    // move before the length check, so a record too long for the buffer is passed as well.
    ++readRecord_;
    state_.record = readRecord_;
    atFileMark_ = false;
    if (view->length > count) {
      // The length rule of variable-block mode: a buffer shorter than the record gets none of
      // it, and the record is passed over. Its first bytes alone would pass for a whole record.
      const uint32_t length = view->length;
      view->length = 0;
      view->pieces.clear();
      return {ENOMEM, "record " + std::to_string(readRecord_ - 1) + " of file " +
                          std::to_string(state_.file) + " on " + device_ + " is " +
                          std::to_string(length) + " bytes, more than the " +
                          std::to_string(count) +
                          " asked for: read with a buffer as long as the records (tar -b)"};
    }
    return {};
  }
  if (got == RecordReader::kError) {
    return error != 0 ? ServiceError("read file " + std::to_string(state_.file), error)
                      : TapeError{EIO, why};
  }
  // The file mark: read once as a record of no bytes, and passed.
  const bool spanned = spanned_;
  EndRead();
  // After a file that went over to another tape set, the next file is the first one of that set,
  // so counting starts again at 0.
  state_.file = spanned ? 0 : state_.file + 1;
  state_.record = 0;
  atFileMark_ = true;
  view->length = 0;
  return {};
}

}  // namespace rmtserver
