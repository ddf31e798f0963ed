// A group of the tape engine as a tape drive, with the semantics of a Linux tape device
// (st, variable-block mode): files separated by file marks, each file one session of one
// stream of the engine; records of any length up to kMaxRecord, each read returning one
// record; positioning by files and records; the position kept between opens (DriveState).
// A client of the tape service interface (tapeservice/oxl.h) only. Not thread safe.
#pragma once

#include <sys/mtio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix_file.h"
#include "rmtserver/drive_state.h"
#include "rmtserver/record_blocks.h"
#include "tapeservice/oxl.h"

namespace rmtserver {

// An operation's failure as the client sees it: the errno a tape driver would give and a text
// that says what failed (with the service's error number where one came from the service).
struct TapeError {
  int err = 0;
  std::string text;
  bool ok() const { return err == 0; }
};

class TapeDrive {
 public:
  // Device states are kept in `stateDir`.
  explicit TapeDrive(std::string stateDir);
  ~TapeDrive();
  TapeDrive(const TapeDrive&) = delete;
  TapeDrive& operator=(const TapeDrive&) = delete;

  bool isOpen() const { return handle_ != 0; }

  // Opens `device` (a group name) with open(2) flags; a device open already is closed first.
  TapeError Open(std::string_view device, int flags);
  // Closes the device: a file being written ends with its file mark.
  TapeError Close();

  // Writes one record of `length` bytes from `source`; *consumed gets how many bytes of the
  // request were taken from the source (the caller passes over the rest).
  TapeError Write(uint32_t length, ByteSource* source, uint32_t* consumed);
  // Reads the next record: on success *view holds it (its length; the caller sends at most
  // `count` bytes of it, see Read in the protocol) until the next call; a file mark reads as
  // a record of length 0.
  TapeError Read(uint32_t count, RecordView* view);

  // A tape operation (MTIOCTOP) as numbered by Linux <linux/mtio.h>.
  TapeError Operation(int op, int32_t count);
  // The status record (MTIOCGET).
  TapeError Status(struct mtget* status);

 private:
  enum class Mode { kIdle, kReading, kWriting };
  // The block calls of the open session; a read that meets a continuation block follows the
  // session onto the next tape set.
  class SessionPort : public OxlBlockPort {
   public:
    SessionPort(TapeDrive* drive, OXLHandle handle, uint16_t stream)
        : OxlBlockPort(handle, stream), drive_(drive) {}
    int32_t ReadBlock(void** buffer) override;

   private:
    TapeDrive* drive_;
  };

  TapeFiles& Tape();  // the files of the tape set in the drives
  TapeError ServiceError(std::string_view what, int32_t code) const;
  TapeError NeedOpen() const;
  TapeError EndRead();
  // Ends the file being written with its file mark; the position goes past it.
  TapeError EndWrite();
  // Ends whatever session is open (reading or writing).
  TapeError Settle();
  // Starts a new file at the position (the tape ends there): formats the tape set at its
  // beginning, then a new session with its file entry.
  TapeError BeginFile();
  TapeError WriteFileMarks(int32_t count);
  // Opens a read session on the file at the position and reads up to its record.
  TapeError Position();
  TapeError SpaceRecords(int32_t count);
  TapeError SpaceFiles(int32_t count);
  TapeError SaveState();
  // After a write that met the end of the tape set: writes a continuation block, has the next
  // tape set of the magazines loaded and goes on with the session there.
  TapeError SpanToNextTape(ByteSource* source, uint32_t* consumed);
  // On a read that met a continuation block: the session is read on on the next tape set.
  int32_t FollowToNextTape();
  void StartReadSession();
  std::string NewTapeName();

  const std::string stateDir_;
  std::string group_;
  std::string device_;
  OXLHandle handle_ = 0;
  bool writable_ = false;
  std::optional<platform::FileLock> lock_;
  std::string tape_;  // name of the tape set in the drives
  DriveState state_;  // position: state_.file, state_.record
  Mode mode_ = Mode::kIdle;
  uint16_t session_ = 0;  // of the open session
  uint16_t stream_ = 0;
  bool atFileMark_ = false;   // the last operation passed a file mark
  bool endOfMedium_ = false;  // the tape set filled while this file was written
  uint32_t blockSize_ = 0;    // set by MTSETBLK; 0: variable
  uint32_t readRecord_ = 0;   // records the read session has read of its file
  bool markPending_ = false;  // the read session met its file's mark, the position is before it
  bool spanned_ = false;      // the open session went on onto the tape set now in the drives
  bool brokenFile_ = false;   // a block of the file being written is lost (told at close)
  std::string brokenWhy_;
  std::unique_ptr<SessionPort> port_;
  RecordWriter writer_;
  RecordReader reader_;
};

}  // namespace rmtserver
