// The tape operations and the status of a TapeDrive: file marks, spacing by files and
// records, rewinding, and the MTIOCGET record.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rmtserver/tape_drive.h"

namespace rmtserver {
namespace {

// Write file marks in immediate mode: <linux/mtio.h> has it, <sys/mtio.h> not.
constexpr int kWriteFileMarksImmediate = 35;

}  // namespace

// A mark exists only as the end of a file. The first one ends the file being written, if there is
// one, and each further mark is a file without records: a count of 2 while writing ends the file
// and adds an empty one. A count of 0 just ends the open session.
TapeError TapeDrive::WriteFileMarks(int32_t count) {
  if (!writable_) return {EACCES, device_ + " is open for reading"};
  if (count == 0) return Settle();
  if (mode_ == Mode::kWriting) {
    if (TapeError e = EndWrite(); !e.ok()) return e;
    --count;
  } else if (mode_ == Mode::kReading) {
    const uint32_t at = readRecord_;
    EndRead();
    // The place really reached replaces the wanted one, so that BeginFile refuses marks in the
    // middle of a file.
    state_.record = at;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (TapeError e = BeginFile(); !e.ok()) return e;
    if (TapeError e = EndWrite(); !e.ok()) return e;
  }
  return {};
}

// Only the position is computed; no tape moves until the next read opens the file there.
TapeError TapeDrive::SpaceFiles(int32_t count) {
  if (TapeError e = Settle(); !e.ok()) return e;
  // Spacing over no file marks moves nothing ("mt fsf 0" before the first archive).
  if (count == 0) return {};
  // Signed 64-bit values keep the sum from wrapping: nine back from file 1 is -8, not a huge file
  // number.
  const int64_t files = static_cast<int64_t>(Tape().sessions.size());
  const int64_t target = static_cast<int64_t>(state_.file) + count;
  atFileMark_ = true;
  // Equal to files is allowed, as the end of recorded data. With three files, one forward from
  // file 2 gives 3, while nine forward stops at 3 with an error.
  if (target > files) {
    state_.file = static_cast<uint32_t>(files);
    state_.record = 0;
    return {EIO, "end of recorded data on " + device_ + " after file " + std::to_string(files)};
  }
  if (target < 0) {
    state_.file = 0;
    state_.record = 0;
    atFileMark_ = false;
    return {EIO, "beginning of the tape in " + device_};
  }
  state_.file = static_cast<uint32_t>(target);
  // Going back stops on the near side of the mark, which is the end of the earlier file: one back
  // from file 1 is the end of file 0, not its start.
  state_.record = count > 0 ? 0 : kEndOfFile;
  return {};
}

TapeError TapeDrive::SpaceRecords(int32_t count) {
  if (mode_ == Mode::kWriting) {
    if (TapeError e = EndWrite(); !e.ok()) return e;
  }
  if (count < 0) {
    // kEndOfFile is no number to subtract from, so the file is read through to count its records.
    // In a file of four, one back from the end is record 3.
    if (state_.record == kEndOfFile) {
      if (TapeError e = Position(); !e.ok()) return e;
      state_.record = readRecord_;
    }
    const int64_t target = static_cast<int64_t>(state_.record) + count;
    state_.record = target < 0 ? 0 : static_cast<uint32_t>(target);
    if (target < 0) {
      atFileMark_ = true;
      return {EIO, "a file mark before record 0 of file " + std::to_string(state_.file)};
    }
    return {};
  }
  if (TapeError e = Position(); !e.ok()) return e;
  // Records are passed by reading them at full length. Read reports a mark as success, so
  // atFileMark_ has to be checked, and by then the position is record 0 of the next file.
  for (int32_t i = 0; i < count; ++i) {
    RecordView view;
    if (TapeError e = Read(kMaxRecord, &view); !e.ok()) return e;
    if (atFileMark_) return {EIO, "a file mark met spacing forward on " + device_};
  }
  return {};
}

TapeError TapeDrive::Operation(int op, int32_t count) {
  if (TapeError e = NeedOpen(); !e.ok()) return e;
  // With negative counts refused, the negations below cannot overflow.
  if (count < 0) return {EINVAL, "tape operation " + std::to_string(op) + " with a count below 0"};
  switch (op) {
    case MTREW:
      if (!writable_) {
        // A reader rewinds to the first tape set of the ones this device filled one after
        // the other, so that a volume written over several reads back from its start.
        if (TapeError e = Settle(); !e.ok()) return e;
        // One step back per pass: the set whose last file has this set's lead as its session is
        // the one before it. The limit ends the search even if the remembered sets point at each
        // other in a circle.
        for (int hops = 0; hops < static_cast<int>(kRememberedTapes); ++hops) {
          const uint16_t lead = Tape().lead;
          if (lead == 0) break;
          const TapeFiles* previous = nullptr;
          for (const TapeFiles& t : state_.tapes) {
            if (!t.sessions.empty() && t.sessions.back() == lead) previous = &t;
          }
          if (previous == nullptr) break;
          tape_ = previous->tape;
        }
        state_.tape = tape_;
      }
      [[fallthrough]];
    case MTRESET:
    case MTRETEN:
    case MTOFFL:
    case MTLOAD:
    case MTUNLOAD: {
      // The position goes to the beginning even if ending the file failed, and that failure is
      // reported ahead of one from saving.
      TapeError e = Settle();
      state_.file = 0;
      state_.record = 0;
      atFileMark_ = false;
      endOfMedium_ = false;
      TapeError saved = SaveState();
      return e.ok() ? saved : e;
    }
    case MTWEOF:
    case kWriteFileMarksImmediate:
      return WriteFileMarks(count);
    case MTFSF:
      return SpaceFiles(count);
    case MTBSF:
      return SpaceFiles(-count);
    case MTFSFM: {
      if (count == 0) return {};
      TapeError e = SpaceFiles(count);
      if (e.ok()) {
        // Steps back before the last mark passed: a count of 2 from file 0 reaches file 2 and
        // settles at the end of file 1. The count is at least 1 here, so the file number cannot
        // drop below 0.
        --state_.file;
        state_.record = kEndOfFile;
      }
      return e;
    }
    case MTBSFM: {
      if (count == 0) return {};
      TapeError e = SpaceFiles(-count);
      if (e.ok()) {
        // Steps forward over the last mark passed: a count of 1 from file 1 reaches the end of
        // file 0, then the start of file 1.
        ++state_.file;
        state_.record = 0;
      }
      return e;
    }
    case MTFSR:
      return SpaceRecords(count);
    case MTBSR:
      return SpaceRecords(-count);
    case MTNOP:
      return {};
    case MTEOM: {
      // Has to come before the files are counted, because ending a file can move on to another
      // tape set with its own list.
      TapeError e = Settle();
      state_.file = static_cast<uint32_t>(Tape().sessions.size());
      state_.record = 0;
      return e;
    }
    case MTERASE: {
      if (!writable_) return {EACCES, device_ + " is open for reading"};
      if (TapeError e = Settle(); !e.ok()) return e;
      if (state_.record != 0) {
        return {EIO, "erase inside file " + std::to_string(state_.file) + " of " + device_};
      }
      // Shortens the list of files and formats nothing. With five files and the position at file
      // 2, files 0 and 1 remain.
      Tape().sessions.resize(std::min<size_t>(state_.file, Tape().sessions.size()));
      return SaveState();
    }
    case MTSETBLK:
      if (static_cast<uint32_t>(count) > kMaxRecord) {
        return {EINVAL, "block size " + std::to_string(count) + " is more than " +
                            std::to_string(kMaxRecord)};
      }
      blockSize_ = static_cast<uint32_t>(count);
      return {};
    case MTSETDENSITY:
    case MTSETDRVBUFFER:
    case MTCOMPRESSION:
    case MTLOCK:
    case MTUNLOCK:
      return {};
    default:
      return {EINVAL, "tape operation " + std::to_string(op) + " is not supported"};
  }
}

// The record is zeroed before the open check, so it holds defined values even when an error is
// returned.
TapeError TapeDrive::Status(struct mtget* s) {
  std::memset(s, 0, sizeof *s);
  if (TapeError e = NeedOpen(); !e.ok()) return e;
  s->mt_type = MT_ISSCSI2;
  s->mt_dsreg = static_cast<long>((blockSize_ & MT_ST_BLKSIZE_MASK) |
                                  (uint32_t{0x58} << MT_ST_DENSITY_SHIFT));
  const uint32_t files = static_cast<uint32_t>(Tape().sessions.size());
  const uint32_t record = state_.record;
  // The GMT_ macros mask their argument with one flag, so passing all ones yields the flag itself.
  unsigned long gstat = GMT_ONLINE(~0ul) | GMT_IM_REP_EN(~0ul);
  if (state_.file == 0 && record == 0 && mode_ != Mode::kWriting) gstat |= GMT_BOT(~0ul);
  if (atFileMark_) gstat |= GMT_EOF(~0ul);
  // After a move to the next tape set, state_.file still counts on the old set while files counts
  // on the new one, so the two are not compared during a write.
  if (state_.file >= files && mode_ != Mode::kWriting) gstat |= GMT_EOD(~0ul);
  if (endOfMedium_) gstat |= GMT_EOT(~0ul);
  if (!writable_) gstat |= GMT_WR_PROT(~0ul);
  s->mt_gstat = static_cast<long>(gstat);
  s->mt_fileno = static_cast<__daddr_t>(state_.file);
  // At kEndOfFile the number of records before the mark is not known, and -1 says so.
  s->mt_blkno = record == kEndOfFile ? -1 : static_cast<__daddr_t>(record);
  return {};
}

}  // namespace rmtserver
