// The tape semantics of a group against the engine in this process: files and records as
// written come back as written; positioning by files and records as a Linux tape drive
// does it; the position kept between opens; a tape set that fills up loses nothing.
#include "rmtserver/tape_drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rmtserver/rmt_testing.h"
#include "tapeengine/core/engine.h"
#include "tapeengine/core/engine_config.h"
#include "tapeengine/inprocess/oxl_inprocess.h"

namespace rmtserver {
namespace {

using testing::RecordBytes;
using testing::VectorSource;

class TapeDriveTest : public ::testing::Test {
 protected:
  void StartEngine(uint64_t capacity = 64ull << 30) {
    tapeengine::EngineConfig config = tapeengine::DefaultLibrary(dir_.path() + "/home");
    config.settings.cartridgeCapacity = capacity;
    tapeengine::Status s = tapeengine::Engine::Open(std::move(config), &engine_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    tapeengine::SetInprocessEngine(engine_.get());
  }
  void TearDown() override {
    drive_.reset();
    tapeengine::SetInprocessEngine(nullptr);
  }
  TapeDrive& Drive() {
    if (!drive_) drive_ = std::make_unique<TapeDrive>(dir_.path() + "/rmt");
    return *drive_;
  }
  // A new server process: the drive object goes, its kept state stays.
  void NewProcess() { drive_.reset(); }

  void Open(int flags) {
    TapeError e = Drive().Open("/dev/RGROUP0", flags);
    ASSERT_TRUE(e.ok()) << e.err << " " << e.text;
  }
  void Op(int op, int32_t count, int wantErr = 0) {
    TapeError e = Drive().Operation(op, count);
    EXPECT_EQ(e.err, wantErr) << "operation " << op << " " << count << ": " << e.text;
  }
  void Write(const std::vector<uint8_t>& bytes, int wantErr = 0) {
    VectorSource s;
    s.bytes = &bytes;
    uint32_t consumed = 0;
    TapeError e = Drive().Write(static_cast<uint32_t>(bytes.size()), &s, &consumed);
    ASSERT_EQ(e.err, wantErr) << e.text;
  }
  // Reads one record with a buffer of `count` bytes: what the client would get.
  std::vector<uint8_t> Read(uint32_t count = kMaxRecord, int wantErr = 0) {
    RecordView view;
    TapeError e = Drive().Read(count, &view);
    EXPECT_EQ(e.err, wantErr) << e.text;
    std::vector<uint8_t> r;
    for (const iovec& p : view.pieces) {
      auto* b = static_cast<uint8_t*>(p.iov_base);
      r.insert(r.end(), b, b + p.iov_len);
    }
    if (r.size() > count) r.resize(count);
    return r;
  }
  struct mtget Status() {
    struct mtget s;
    EXPECT_TRUE(Drive().Status(&s).ok());
    return s;
  }
  // Writes file of `records` records (numbered from `first`) and closes.
  void WriteFile(uint32_t first, uint32_t records, uint32_t length) {
    Open(O_WRONLY);
    for (uint32_t i = 0; i < records; ++i) Write(RecordBytes(first + i, length + i));
    TapeError e = Drive().Close();
    ASSERT_TRUE(e.ok()) << e.text;
  }
  void ExpectFile(uint32_t first, uint32_t records, uint32_t length) {
    for (uint32_t i = 0; i < records; ++i) {
      ASSERT_TRUE(Read() == RecordBytes(first + i, length + i)) << "record " << first + i;
    }
    EXPECT_TRUE(Read().empty()) << "the file mark after record " << first + records - 1;
  }

  testing::TempDir dir_;
  std::unique_ptr<tapeengine::Engine> engine_;
  std::unique_ptr<TapeDrive> drive_;
};

TEST_F(TapeDriveTest, FilesWrittenOneAfterTheOtherReadBackAcrossOpens) {
  StartEngine();
  WriteFile(0, 30, 10240);  // tar's records
  NewProcess();
  WriteFile(100, 5, 300000);  // records longer than a block
  NewProcess();
  Open(O_RDONLY);
  struct mtget s = Status();
  EXPECT_EQ(s.mt_fileno, 2);
  EXPECT_TRUE(GMT_EOD(s.mt_gstat));
  Op(MTREW, 1);
  s = Status();
  EXPECT_TRUE(GMT_BOT(s.mt_gstat));
  EXPECT_EQ(s.mt_fileno, 0);
  EXPECT_EQ(s.mt_blkno, 0);
  ExpectFile(0, 30, 10240);
  s = Status();
  EXPECT_EQ(s.mt_fileno, 1);
  EXPECT_EQ(s.mt_blkno, 0);
  EXPECT_TRUE(GMT_EOF(s.mt_gstat));
  ExpectFile(100, 5, 300000);
  // The end of recorded data: a blank check.
  Read(kMaxRecord, EIO);
  EXPECT_TRUE(GMT_EOD(Status().mt_gstat));
}

TEST_F(TapeDriveTest, PositioningByFilesAndRecordsAsATapeDriverDoes) {
  StartEngine();
  WriteFile(0, 4, 1000);
  NewProcess();
  WriteFile(10, 4, 2000);
  NewProcess();
  WriteFile(20, 4, 3000);
  NewProcess();
  Open(O_RDONLY);
  struct Step {
    const char* name;
    int op;
    int32_t count;
    int err;
    int file, block;     // the status afterwards
    int32_t nextRecord;  // what the next read returns: a record number, -1 the file mark,
                         // -2 the end of data
  };
  const Step kSteps[] = {
      {"rewind", MTREW, 1, 0, 0, 0, 0},
      {"forward a file", MTFSF, 1, 0, 1, 0, 10},
      {"forward two records", MTFSR, 2, 0, 1, 2, 12},
      {"forward no files: it stays", MTFSF, 0, 0, 1, 2, 12},
      {"back no files: it stays", MTBSF, 0, 0, 1, 2, 12},
      {"back a record", MTBSR, 1, 0, 1, 1, 11},
      {"back over a file mark: the end of file 0", MTBSF, 1, 0, 0, -1, -1},
      {"forward a record onto the mark", MTFSR, 1, EIO, 1, 0, 10},
      {"to the end of data", MTEOM, 1, 0, 3, 0, -2},
      {"back two file marks", MTBSF, 2, 0, 1, -1, -1},
      {"back a mark, forward over it", MTBSFM, 1, 0, 1, 0, 10},
      {"back past the beginning", MTBSF, 9, EIO, 0, 0, 0},
      {"forward past the end", MTFSF, 9, EIO, 3, 0, -2},
      {"rewind, then forward three files", MTREW, 1, 0, 0, 0, 0},
      {"forward a file mark, stay before it", MTFSFM, 2, 0, 1, -1, -1},
  };
  for (const Step& step : kSteps) {
    Op(step.op, step.count, step.err);
    struct mtget s = Status();
    EXPECT_EQ(s.mt_fileno, step.file) << step.name;
    EXPECT_EQ(s.mt_blkno, step.block) << step.name;
    std::vector<uint8_t> r = Read(kMaxRecord, step.nextRecord == -2 ? EIO : 0);
    if (step.nextRecord >= 0) {
      const uint32_t n = static_cast<uint32_t>(step.nextRecord);
      EXPECT_TRUE(r == RecordBytes(n, (n / 10 + 1) * 1000 + n % 10)) << step.name;
    } else {
      EXPECT_TRUE(r.empty()) << step.name;
    }
    // Each step starts where the read left it: put it back.
    if (step.nextRecord >= 0) Op(MTBSR, 1);
    if (step.nextRecord == -1) Op(MTBSF, 1);
  }
}

TEST_F(TapeDriveTest, WritingAfterPositioningEndsTheTapeThere) {
  StartEngine();
  WriteFile(0, 3, 500);
  NewProcess();
  WriteFile(10, 3, 500);
  NewProcess();
  WriteFile(20, 3, 500);
  NewProcess();
  Open(O_RDWR);
  Op(MTREW, 1);
  Op(MTFSF, 1);
  Write(RecordBytes(90, 77));
  Op(MTWEOF, 2);  // the file's mark and an empty file after it
  EXPECT_EQ(Status().mt_fileno, 3);
  EXPECT_TRUE(GMT_EOD(Status().mt_gstat));
  Op(MTREW, 1);
  ExpectFile(0, 3, 500);
  EXPECT_TRUE(Read() == RecordBytes(90, 77));
  EXPECT_TRUE(Read().empty());
  EXPECT_TRUE(Read().empty()) << "the empty file";
  Read(kMaxRecord, EIO);  // the old third file is gone
  // Writing inside a file is refused: it starts at a file mark.
  Op(MTREW, 1);
  Op(MTFSR, 1);
  Write(RecordBytes(91, 10), EIO);
  // At the beginning the tape is erased.
  Op(MTREW, 1);
  Write(RecordBytes(92, 10));
  ASSERT_TRUE(Drive().Close().ok());
  Open(O_RDONLY);
  Op(MTREW, 1);
  EXPECT_TRUE(Read() == RecordBytes(92, 10));
  EXPECT_TRUE(Read().empty());
  Read(kMaxRecord, EIO);
}

// A read buffer shorter than the record: an error (ENOMEM, as a Linux tape driver answers in
// variable-block mode), never the record's first bytes passing for the whole; the record is
// passed over. A buffer as long as the record or longer gets it whole.
TEST_F(TapeDriveTest, AReadShorterThanTheRecordIsAnErrorAndPassesItOver) {
  StartEngine();
  WriteFile(0, 4, 100000);
  NewProcess();
  Open(O_RDONLY);
  Op(MTREW, 1);
  EXPECT_TRUE(Read(10240, ENOMEM).empty());
  EXPECT_EQ(Status().mt_blkno, 1);
  EXPECT_TRUE(Read(100001) == RecordBytes(1, 100001)) << "a buffer of the record's length";
  EXPECT_TRUE(Read(100001, ENOMEM).empty()) << "one byte short";
  EXPECT_TRUE(Read() == RecordBytes(3, 100003));
  EXPECT_EQ(Status().mt_blkno, 4);
}

TEST_F(TapeDriveTest, ModesAndNamesAreChecked) {
  StartEngine();
  EXPECT_EQ(Drive().Open("/dev/RGROUP7", O_RDONLY).err, ENOENT);
  EXPECT_EQ(Drive().Open("/dev/nst0", O_RDONLY).err, ENOENT);
  Open(O_RDONLY);
  Write(RecordBytes(0, 10), EBADF);
  Op(MTWEOF, 1, EACCES);
  ASSERT_TRUE(Drive().Close().ok());
  Open(O_WRONLY);
  Write(RecordBytes(0, 10));
  Read(10, EIO);  // while it is written
  ASSERT_TRUE(Drive().Close().ok());
  Read(10, EBADF);
}

// The client goes away inside a record: the record is not on tape (a short one), or the file
// reads as failed where it was cut (one whose first block was written); never padded out.
TEST_F(TapeDriveTest, ARecordCutOffByTheClientIsNotReadBackPaddedOut) {
  StartEngine();
  for (uint32_t length : {5000u, 300000u}) {
    Open(O_WRONLY);
    Op(MTREW, 1);
    Write(RecordBytes(0, 777));
    std::vector<uint8_t> part = RecordBytes(1, length);
    part.resize(length / 2);
    VectorSource s;
    s.bytes = &part;
    uint32_t consumed = 0;
    EXPECT_EQ(Drive().Write(length, &s, &consumed).err, EIO) << length;
    (void)Drive().Close();
    NewProcess();
    Open(O_RDONLY);
    Op(MTREW, 1);
    EXPECT_TRUE(Read() == RecordBytes(0, 777)) << length;
    if (length < OXL_BLOCK_SIZE) {
      EXPECT_TRUE(Read().empty()) << "the file mark after the record before the cut one";
    } else {
      Read(kMaxRecord, EIO);
    }
    ASSERT_TRUE(Drive().Close().ok());
    NewProcess();
  }
}

// A tape set of small cartridges fills up: the record that met the end and every one before
// it are on tape (the file goes on onto the next tape set of the magazines), the next write
// answers ENOSPC, and the next file is the first of the new tape set. Reading the first tape
// set's file goes on onto the second.
TEST_F(TapeDriveTest, ATapeSetThatFillsUpGoesOnToTheNextAndLosesNothing) {
  StartEngine(4ull << 20);
  Open(O_WRONLY);
  uint32_t written = 0;
  for (;; ++written) {
    std::vector<uint8_t> r = RecordBytes(written, 10240);
    VectorSource s;
    s.bytes = &r;
    uint32_t consumed = 0;
    TapeError e = Drive().Write(10240, &s, &consumed);
    if (e.err == ENOSPC) break;
    ASSERT_TRUE(e.ok()) << e.text;
    ASSERT_LT(written, 10000u) << "the tape set never filled up";
  }
  EXPECT_GT(written, 100u);
  EXPECT_TRUE(GMT_EOT(Status().mt_gstat));
  ASSERT_TRUE(Drive().Close().ok());
  NewProcess();
  // The next volume: file 0 of the tape set now in the drives.
  Open(O_WRONLY);
  EXPECT_EQ(Status().mt_fileno, 0);
  Write(RecordBytes(50000, 5000));
  ASSERT_TRUE(Drive().Close().ok());
  NewProcess();
  // A reader's rewind goes back to the first tape set; its file reads on onto the second,
  // whose first file follows.
  Open(O_RDONLY);
  Op(MTREW, 1);
  for (uint32_t i = 0; i < written; ++i) {
    ASSERT_TRUE(Read() == RecordBytes(i, 10240)) << "record " << i << " of " << written;
  }
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(Status().mt_fileno, 0);
  EXPECT_TRUE(Read() == RecordBytes(50000, 5000));
  EXPECT_TRUE(Read().empty());
  Read(kMaxRecord, EIO);
  ASSERT_TRUE(Drive().Close().ok());
}

}  // namespace
}  // namespace rmtserver
