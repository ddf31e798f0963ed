/*
 * Checks the stream writer and reader, the block text formatter, the offset draw, the header count
 * hand-over and the batch starter. Worker tests build a context, run the worker on the calling
 * thread or in a batch, and compare the context, the log and the service calls with what the chunk
 * count implies. A recorded tape installed in the fake service keeps what a writer sent, and a
 * reader can then read it back. Errors are queued per service call, header call first.
 * MismatchedBlocks counts for the whole process, so tests compare it with a value taken
 * beforehand.
 */
#include "tapetests/stream_worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"

namespace {

using tapetest::RecordedTape;

class StreamWorkerTest : public tapetest::TapeTest {
 protected:
  // All other fields are zero. With chunksWritten at 0 the worker draws its own offset and sends a
  // header; a test that wants a resumed stream sets the counter and the offset itself.
  StreamContext Writer(uint16_t stream, uint32_t chunks) {
    StreamContext c{};
    c.streamChunks = chunks;
    c.streamNumber = stream;
    c.serviceHandle = 7;
    return c;
  }
  // Offset and chunk count stay 0 here, since a reader with chunksRead at 0 takes both from the
  // header.
  StreamContext Reader(uint16_t stream, uint16_t session) {
    StreamContext c{};
    c.streamNumber = stream;
    c.expectedSession = session;
    c.serviceHandle = 7;
    return c;
  }
  // Made with snprintf and not with FormatBlockText, so that an error in the formatter cannot hide
  // by appearing on both sides of a comparison.
  static std::string Text(int session, int stream, int block) {
    char text[kBlockTextSize];
    std::snprintf(text, sizeof text, "Session - %.3d Stream - %.3d Block - %.6d", session, stream,
                  block);
    return text;
  }
  RecordedTape tape_;
};

TEST(FormatBlockText, MatchesPrintf) {
  // The digit counts are minimums: 7 gives "007" while 1000 stays "1000". The sign is not counted,
  // so -1 gives "-001". INT32_MIN has no positive counterpart in 32 signed bits; the formatter
  // negates it as unsigned and gets 2147483648.
  struct {
    int32_t session, stream, block;
  } kCases[] = {{1, 0, 0},   {7, 1, 999},       {1000, 65535, 65534}, {0, 12, 123456},   {-1, 3, 4},
                {-42, 0, 0}, {INT32_MIN, 5, 6}, {INT32_MAX, 100, 1},  {999, 999, 999999}};
  for (const auto& c : kCases) {
    char want[kBlockTextSize], got[kBlockTextSize];
    int n = std::snprintf(want, sizeof want, "Session - %.3d Stream - %.3d Block - %.6d", c.session,
                          c.stream, c.block);
    // The length leaves out the NUL, as snprintf's does; the reader adds 1 to it to compare the
    // NUL as well.
    EXPECT_EQ(FormatBlockText(got, c.session, c.stream, c.block), static_cast<size_t>(n));
    EXPECT_STREQ(got, want);
  }
}

TEST(DrawTestOffset, StaysInsideTheChunkAndVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t offset = DrawTestOffset();
    ASSERT_LT(offset, kTestOffsetRange);
    seen.insert(offset);
  }
  // 2000 draws from 64,535 values repeat only about 30 times on average, so 1000 different ones
  // leaves a wide margin for chance.
  EXPECT_GT(seen.size(), 1000u);
}

TEST_F(StreamWorkerTest, ChunkCountOneWritesOnlyTheHeader) {
  tape_.Install(fake_);
  StreamContext c = Writer(1, 1);
  EXPECT_EQ(WriteTestStream(&c), 0);
  // The header is not counted: one chunk means 0 data blocks, and the counter stays at "not
  // started".
  EXPECT_EQ(c.chunksWritten, 0);
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"OXLGetFreeBuffers 1", "OXLRAIDWriteBlockDaemon 1"}));
  EXPECT_EQ(tape_.streams[1].header, std::to_string(c.testOffset) + " 1");
  EXPECT_TRUE(tape_.streams[1].blocks.empty());
  // Progress goes to the status row, so the offset line is the only one logged.
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Stream 1 : Test offset " + std::to_string(c.testOffset)}));
}

TEST_F(StreamWorkerTest, WriterFillsEveryBlockWithItsTextAtTheOffset) {
  tape_.Install(fake_);
  // Four digits, to show that the three-digit minimum in the block text does not cut a longer
  // session number.
  testConfig.sessionNumber = 1234;
  StreamContext c = Writer(3, 1000);
  EXPECT_EQ(WriteTestStream(&c), 0);
  EXPECT_EQ(c.chunksWritten, 999);
  const RecordedTape::Stream& s = tape_.streams[3];
  EXPECT_EQ(s.header, std::to_string(c.testOffset) + " 1000");
  // 1000 chunks are the header and the data blocks 0 to 998.
  ASSERT_EQ(s.blocks.size(), 999u);
  for (const auto& [number, block] : s.blocks) {
    ASSERT_EQ(block.offset, c.testOffset) << number;
    ASSERT_EQ(block.text, Text(1234, 3, number));
  }
  EXPECT_EQ(tape_.dirtyBlocks, 0);
  // The writer releases no buffer itself; each one it takes must have been handed to the block
  // daemon.
  EXPECT_EQ(fake_.BuffersOutstanding(), 0);
}

TEST_F(StreamWorkerTest, ResumedWriterKeepsItsOffsetAndWritesNoHeader) {
  tape_.Install(fake_);
  StreamContext c = Writer(1, 1000);
  // Any nonzero counter makes the writer skip both the offset draw and the header. It goes on at
  // block 500 and ends with 998, which is 499 blocks.
  c.chunksWritten = 500;
  c.testOffset = 777;
  EXPECT_EQ(WriteTestStream(&c), 0);
  EXPECT_EQ(tape_.streams[1].headersWritten, 0);
  EXPECT_EQ(tape_.streams[1].blocks.size(), 499u);
  EXPECT_EQ(tape_.streams[1].blocks.begin()->first, 500);
  EXPECT_EQ(tape_.streams[1].blocks.begin()->second.offset, 777u);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Stream 1 : Test offset 777"}));
}

TEST_F(StreamWorkerTest, WriterFailuresStopAtTheFailedBlockAndResumeThere) {
  struct {
    const char* name;
    const char* op;
    // For the buffer case, one 0 serves the header and three serve blocks 0 to 2, so 159 meets
    // block 3. For tape full, six zeros cover the header and blocks 0 to 4, so 170 meets block 5.
    // Once the queue is used up, calls succeed again and the second run can finish.
    std::vector<int32_t> results;  // the header's call first
    int32_t want;
    uint16_t stoppedAt;
    std::string line;
  } kCases[] = {
      {"no buffer",
       "OXLGetFreeBuffers",
       {0, 0, 0, 0, 159},
       159,
       3,
       "\nOXLGetFreeBuffers Stream 2 : Error 159"},
      {"tape full",
       "OXLRAIDWriteBlockDaemon",
       {0, 0, 0, 0, 0, 0, 170},
       170,
       5,
       "OXLRAIDWriteBlockDaemon Stream 2 : Error 170"},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    // A tape of its own for each case, so that header and block counts start at zero.
    RecordedTape tape;
    tape.Install(fake_);
    LogInit();
    fake_.QueueResults(k.op, k.results);
    StreamContext c = Writer(2, 20);
    EXPECT_EQ(WriteTestStream(&c), k.want) << k.name;
    EXPECT_EQ(c.chunksWritten, k.stoppedAt) << k.name;
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u) << k.name;
    EXPECT_EQ(lines[1], k.line) << k.name;

    uint32_t offset = c.testOffset;
    // The same context is run again, as after a tape change. It must repeat the failed block and
    // send neither a new offset nor a second header, which leaves all 19 blocks on the tape.
    EXPECT_EQ(WriteTestStream(&c), 0) << k.name;
    EXPECT_EQ(c.testOffset, offset) << k.name;
    EXPECT_EQ(tape.streams[2].headersWritten, 1) << k.name;
    EXPECT_EQ(tape.streams[2].blocks.size(), 19u) << k.name;
    // The writer does not release a buffer after a failed write either, so 0 requires that the
    // failing call counts as having taken it.
    EXPECT_EQ(fake_.BuffersOutstanding(), 0) << k.name;
  }
}

TEST_F(StreamWorkerTest, HeaderProblemsAreNotNoticed) {
  struct {
    const char* op;
    // A header is recorded when the write daemon is called, even if that call returns an error;
    // without a buffer the call is not made.
    int headersWritten;
  } kCases[] = {{"OXLGetFreeBuffers", 0}, {"OXLRAIDWriteBlockDaemon", 1}};
  for (const auto& k : kCases) {
    fake_.Reset();
    RecordedTape tape;
    tape.Install(fake_);
    LogInit();
    fake_.QueueResults(k.op, {159});  // only the header's call fails
    StreamContext c = Writer(1, 4);
    EXPECT_EQ(WriteTestStream(&c), 0) << k.op;
    EXPECT_EQ(tape.streams[1].headersWritten, k.headersWritten) << k.op;
    EXPECT_EQ(tape.streams[1].blocks.size(), 3u) << k.op;
    EXPECT_EQ(LogLines().size(), 1u) << k.op;  // the offset line only
  }
}

TEST_F(StreamWorkerTest, ReaderChecksEveryBlockAndLeavesTheChunkCountInItsContext) {
  tape_.Install(fake_);
  StreamContext w = Writer(1, 1000);
  ASSERT_EQ(WriteTestStream(&w), 0);
  LogInit();
  // Differs from the header's 1000, so a reader that stored the count itself would show up below.
  testConfig.chunkCount = 5;
  const uint32_t mismatches = MismatchedBlocks();
  // Drops the writer's calls, so that the exact counts below belong to the reader; the tape then
  // has to be installed again.
  fake_.Reset();
  tape_.Install(fake_);

  StreamContext r = Reader(1, 1);
  EXPECT_EQ(ReadTestStream(&r), 0);
  EXPECT_EQ(r.chunksRead, 999);
  EXPECT_EQ(r.streamChunks, 1000u);
  EXPECT_EQ(r.testOffset, w.testOffset);
  EXPECT_TRUE(r.headerRead);
  EXPECT_EQ(testConfig.chunkCount, 5);  // a worker never writes the settings
  TakeHeaderChunkCount(&r, 1);
  EXPECT_EQ(testConfig.chunkCount, 1000);
  EXPECT_FALSE(r.headerRead);
  EXPECT_EQ(MismatchedBlocks(), mismatches);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Stream 1 : Test Offset - " + std::to_string(w.testOffset) +
                                      ", Chunks to read 1000"}));
  // One header and 999 data blocks, each released once after use.
  EXPECT_EQ(fake_.CallsNamed("OXLRAIDReadBlockDaemon").size(), 1000u);
  EXPECT_EQ(fake_.CallsNamed("OXLReleaseBuffers").size(), 1000u);
  EXPECT_EQ(fake_.BuffersOutstanding(), 0);
}

TEST_F(StreamWorkerTest, MismatchIsLoggedOnceAndReadingGoesOn) {
  tape_.Install(fake_);
  StreamContext w = Writer(1, 30);
  ASSERT_EQ(WriteTestStream(&w), 0);
  tape_.Corrupt(1, 7);
  LogInit();
  const uint32_t mismatches = MismatchedBlocks();

  StreamContext r = Reader(1, 1);
  EXPECT_EQ(ReadTestStream(&r), 0);
  EXPECT_EQ(r.chunksRead, 29);
  EXPECT_EQ(MismatchedBlocks(), mismatches + 1);
  std::vector<std::string> lines = LogLinesStarting("Data Doesn't match");
  ASSERT_EQ(lines.size(), 1u);
  // The damaged block differs in the lowest bit of its last character: "000007" becomes "000006".
  // The log must show the text as read and the text as expected.
  std::string bad = Text(1, 1, 7);
  bad.back() ^= 1;
  EXPECT_EQ(lines[0], "Data Doesn't match, Read Data [" + bad +
                          "]\n\r                    Expected  [" + Text(1, 1, 7) + "]");
}

TEST_F(StreamWorkerTest, WrongSessionMismatchesEveryBlock) {
  tape_.Install(fake_);
  StreamContext w = Writer(0, 5);
  ASSERT_EQ(WriteTestStream(&w), 0);
  StreamContext r = Reader(0, 2);  // written in session 1
  EXPECT_EQ(ReadTestStream(&r), 0);
  // The header holds no session number and is accepted; the four data blocks of a five-chunk
  // stream each fail the comparison. Mismatches do not change the result, which stays 0.
  EXPECT_EQ(LogLinesStarting("Data Doesn't match").size(), 4u);
}

TEST_F(StreamWorkerTest, ReaderStopsAtTheTextEndOfTheChunk) {
  // A block whose text runs from offset 64,534 to the end of the chunk without a NUL.
  int reads = 0;
  fake_.SetBlockSource([&reads](uint32_t, uint8_t* block) {
    if (reads++ == 0) {
      // The highest offset allowed and a count of 2, which means one data block.
      std::strcpy(reinterpret_cast<char*>(block), "64534 2");
    } else {
      std::memset(block + 64534, 'A', kChunkBytes - 64534);
    }
    return 0;
  });
  StreamContext r = Reader(1, 1);
  EXPECT_EQ(ReadTestStream(&r), 0);
  std::vector<std::string> lines = LogLinesStarting("Data Doesn't match");
  ASSERT_EQ(lines.size(), 1u);
  // 65,536 - 64,534 = 1002 bytes are left in the chunk. The reader limits the logged text to that
  // room, as no NUL would stop it before the end of the buffer.
  EXPECT_EQ(lines[0], "Data Doesn't match, Read Data [" + std::string(1002, 'A') +
                          "]\n\r                    Expected  [" + Text(1, 1, 0) + "]");
}

TEST_F(StreamWorkerTest, HeaderCountZeroReadsNoBlock) {
  fake_.SetBlockSource([](uint32_t, uint8_t* block) {
    // A count of 0 is valid. The reader treats it apart from the usual count - 1, which would wrap
    // around in unsigned arithmetic and start a read of 65,535 blocks.
    std::strcpy(reinterpret_cast<char*>(block), "100 0");
    return 0;
  });
  StreamContext r = Reader(4, 1);
  EXPECT_EQ(ReadTestStream(&r), 0);
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"OXLRAIDReadBlockDaemon 4", "OXLReleaseBuffers 1"}));
  // The flag, not the count, tells that a header was read, so a count of 0 can still be handed
  // over.
  EXPECT_TRUE(r.headerRead);
  EXPECT_EQ(r.streamChunks, 0u);
}

TEST_F(StreamWorkerTest, UnusableHeadersEndTheReaderWithTheirOwnNumbers) {
  const std::string tail =
      " holds no test offset from 0 to 64534 and chunk count from 0 to 65536, "
      "Error 65534";
  // The cases stand just outside each limit: no number, only one number, offsets 64535 and -1,
  // counts 65537 and -1. The last one is just inside, with the top offset and a count of 1, so its
  // header is the only block read.
  struct {
    const char* header;
    int32_t want;
    std::string line;
  } kCases[] = {
      {"", kBadStreamHeader, "Stream 1 : Stream header []" + tail},
      {"abc", kBadStreamHeader, "Stream 1 : Stream header [abc]" + tail},
      {"12", kBadStreamHeader, "Stream 1 : Stream header [12]" + tail},
      {"64535 10", kBadStreamHeader, "Stream 1 : Stream header [64535 10]" + tail},
      {"-1 10", kBadStreamHeader, "Stream 1 : Stream header [-1 10]" + tail},
      {"5 65537", kBadStreamHeader, "Stream 1 : Stream header [5 65537]" + tail},
      {"5 -1", kBadStreamHeader, "Stream 1 : Stream header [5 -1]" + tail},
      {"64534 1", 0, "Stream 1 : Test Offset - 64534, Chunks to read 1"},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    LogInit();
    testConfig.chunkCount = 9;
    std::string header = k.header;
    fake_.SetBlockSource([header](uint32_t, uint8_t* block) {
      // The NUL is copied too; it ends the text for the parser and for the log line.
      std::memcpy(block, header.c_str(), header.size() + 1);
      return 0;
    });
    StreamContext r = Reader(1, 1);
    EXPECT_EQ(ReadTestStream(&r), k.want) << k.header;
    EXPECT_EQ(LogLines(), std::vector<std::string>{k.line}) << k.header;
    EXPECT_EQ(r.headerRead, k.want == 0) << k.header;
    TakeHeaderChunkCount(&r, 1);
    // A refused header must leave headerRead false, or the unusable stream would replace the
    // setting of 9.
    EXPECT_EQ(testConfig.chunkCount, k.want == 0 ? 1 : 9) << k.header;
    EXPECT_EQ(fake_.BuffersOutstanding(), 0) << k.header;
  }
}

TEST_F(StreamWorkerTest, ReadFailuresAreLoggedAndReturned) {
  tape_.Install(fake_);
  StreamContext w = Writer(1, 10);
  ASSERT_EQ(WriteTestStream(&w), 0);
  LogInit();

  // A header that cannot be read ends the stream with kHeaderUnreadable, unless the
  // continuation block stands in its place: the stream then starts on the next tape.
  struct {
    int32_t error, want;
  } kHeaderCases[] = {{165, kHeaderUnreadable}, {163, 163}};
  // One context serves all the failures: a failed header read leaves chunksRead at 0, so the next
  // run asks for the header again.
  StreamContext r = Reader(1, 1);
  for (const auto& k : kHeaderCases) {
    LogInit();
    fake_.QueueResults("OXLRAIDReadBlockDaemon", {k.error});
    EXPECT_EQ(ReadTestStream(&r), k.want) << k.error;
    EXPECT_EQ(r.chunksRead, 0) << k.error;
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"OXLReadBlockDaemon Error: " + std::to_string(k.error)}))
        << k.error;
  }

  LogInit();
  // The zeros cover the header and blocks 0 to 3, so the error meets block 4. For a data block the
  // service's number is returned unchanged, whereas the same 165 on the header became
  // kHeaderUnreadable.
  fake_.QueueResults("OXLRAIDReadBlockDaemon", {0, 0, 0, 0, 0, 165});
  EXPECT_EQ(ReadTestStream(&r), 165);
  EXPECT_EQ(r.chunksRead, 4);
  EXPECT_EQ(LogLines().back(), "OXLRAIDReadBlockDaemon 1 : Error 165 Chunks 4");
  // A failed read gives the reader no buffer to release, and the five successful ones were
  // released.
  EXPECT_EQ(fake_.BuffersOutstanding(), 0);
}

// Workers of the batch tests: the stream number says what the worker returns.
int32_t ReturnStreamNumber(StreamContext* c) {
  c->chunksWritten = 1;  // ran
  return c->streamNumber;
}

// Always ends with 0, so a nonzero batch result can only come from the starter itself.
int32_t MarkRan(StreamContext* c) {
  c->chunksWritten = 1;
  return 0;
}

TEST(RunStreamWorkers, TakesTheFirstNonzeroCodeInSlotOrder) {
  struct {
    // Exit codes by slot. Slot order decides, not which thread ends first or which code is larger:
    // 163 in slot 0 wins over 7 in slot 5. An empty batch starts no thread and gives 0 with slot
    // -1.
    std::vector<uint16_t> codes;
    int32_t want;
    int wantSlot;
  } kCases[] = {{{0, 170, 5}, 170, 1}, {{0, 0, 0}, 0, -1}, {{5}, 5, 0},
                {{0}, 0, -1},          {{}, 0, -1},        {{163, 0, 0, 0, 0, 7}, 163, 0}};
  for (const auto& k : kCases) {
    StreamContext contexts[kMaxBatchStreams] = {};
    for (size_t i = 0; i < k.codes.size(); ++i) contexts[i].streamNumber = k.codes[i];
    // A value no case expects, so an untouched slot is noticed.
    int slot = 99;
    uint16_t count = static_cast<uint16_t>(k.codes.size());
    EXPECT_EQ(RunStreamWorkers(ReturnStreamNumber, count, contexts, &slot), k.want);
    EXPECT_EQ(slot, k.wantSlot);
    // Every worker must have run, whatever code another one returned.
    for (size_t i = 0; i < k.codes.size(); ++i) EXPECT_EQ(contexts[i].chunksWritten, 1);
  }
}

TEST_F(StreamWorkerTest, BatchLargerThanTwentyIsRefused) {
  StreamContext contexts[kMaxBatchStreams + 1] = {};
  EXPECT_EQ(RunStreamWorkers(ReturnStreamNumber, kMaxBatchStreams + 1, contexts),
            kWorkerNotStarted);
  // The size is checked before any thread starts, so no context may be touched.
  for (const auto& c : contexts) EXPECT_EQ(c.chunksWritten, 0);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"A batch of 21 streams is more than the 20 one batch runs, "
                                      "Error -1"}));
  // Exactly the limit is accepted; the stream numbers are all 0 and so are the exit codes.
  StreamContext twenty[kMaxBatchStreams] = {};
  EXPECT_EQ(RunStreamWorkers(ReturnStreamNumber, kMaxBatchStreams, twenty), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(StreamWorkerTest, ThreadThatCannotStartEndsTheBatchAfterTheOthers) {
  if (kSanitized) GTEST_SKIP() << "an address space limit does not suit the sanitizers";
  // A child whose new threads get stacks larger than any the process keeps for reuse, and
  // whose address space leaves room for one of them.
  ChildRun run = RunInChild("", [] {
    constexpr size_t kStack = size_t{256} << 20;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    // std::thread offers no way to set a stack size, so the process default is changed. The
    // nonzero returns in this child mark a failed setup step, which the status check in the parent
    // reports.
    if (pthread_setattr_default_np(&attr) != 0) return 4;
    long pages = 0;
    // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // limits.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) return 2;
    struct rlimit limit;
    // Read first so that the hard limit is kept and only the soft one is lowered.
    getrlimit(RLIMIT_AS, &limit);
    // Room for 384 MiB more: the first 256 MiB stack fits, a second does not. The starter joins
    // only after its start loop, so the first stack stays in place even if that worker has already
    // finished.
    limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + kStack * 3 / 2;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    StreamContext contexts[3] = {};
    // Stream numbers 10 to 12 cannot be confused with slots 0 to 2: the log must name stream 11,
    // the result slot 1.
    for (uint16_t i = 0; i < 3; ++i) contexts[i].streamNumber = static_cast<uint16_t>(10 + i);
    int slot = -1;
    int32_t result = RunStreamWorkers(MarkRan, 3, contexts, &slot);
    std::printf("[result %d slot %d ran %d %d %d]", result, slot, contexts[0].chunksWritten,
                contexts[1].chunksWritten, contexts[2].chunksWritten);
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.out;
  // On Linux 11 is EAGAIN, which pthread_create returns when it lacks the resources for another
  // thread.
  EXPECT_NE(run.out.find("Cannot start the worker of stream 11, Error 11\n"), std::string::npos)
      << run.out;
  // Slot 1 could not start: slot 0 ran and was waited for, slot 2 never started.
  EXPECT_NE(run.out.find("[result -1 slot 1 ran 1 0 0]"), std::string::npos) << run.out;
}

TEST_F(StreamWorkerTest, ParallelWritersAndReadersRoundTrip) {
  tape_.Install(fake_);
  fake_.RecordBlockCalls(false);
  testConfig.sessionNumber = 12;
  StreamContext contexts[kMaxBatchStreams];
  for (uint16_t i = 0; i < 5; ++i) {
    contexts[i] = Writer(static_cast<uint16_t>(i + 1), 300);
    contexts[i].statusSlot = i;
  }
  ASSERT_EQ(RunStreamWorkers(WriteTestStream, 5, contexts), 0);
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tape_.streams[i + 1u].blocks.size(), 299u);
    // The writers' contexts can be replaced because the batch returns only after joining its
    // threads. The fresh readers know no offset or count and must get both from the headers.
    contexts[i] = Reader(static_cast<uint16_t>(i + 1), 12);
    contexts[i].statusSlot = i;
  }
  const uint32_t mismatches = MismatchedBlocks();
  EXPECT_EQ(RunStreamWorkers(ReadTestStream, 5, contexts), 0);
  EXPECT_EQ(MismatchedBlocks(), mismatches);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(contexts[i].chunksRead, 299);
  // One offset line from each of the five writers and one header line from each of the five
  // readers.
  EXPECT_EQ(LogLinesStarting("Stream ").size(), 10u);
  EXPECT_EQ(fake_.BuffersOutstanding(), 0);
}

}  // namespace

// The contexts are scanned from the last slot down, and the first one found with headerRead set
// supplies the count. A 0 from such a slot is taken like any other count, and 65536 must arrive
// whole although it does not fit in 16 bits.
TEST(TakeHeaderChunkCountTest, LastSlotThatReadItsHeaderWins) {
  struct {
    const char* name;
    std::vector<std::pair<bool, uint32_t>> slots;  // headerRead, streamChunks
    int32_t want;
  } kCases[] = {
      {"none read: the setting stays", {{false, 10}, {false, 20}}, 7},
      {"one read", {{false, 10}, {true, 20}, {false, 30}}, 20},
      {"the last slot of several", {{true, 10}, {true, 0}, {false, 30}}, 0},
      {"a count of 65536", {{true, 65536}}, 65536},
  };
  for (const auto& k : kCases) {
    std::vector<StreamContext> contexts(k.slots.size());
    for (size_t i = 0; i < k.slots.size(); ++i) {
      contexts[i].headerRead = k.slots[i].first;
      contexts[i].streamChunks = k.slots[i].second;
    }
    testConfig.chunkCount = 7;
    TakeHeaderChunkCount(contexts.data(), static_cast<uint16_t>(contexts.size()));
    EXPECT_EQ(testConfig.chunkCount, k.want) << k.name;
    // Taken once: a later call with no new header leaves the setting alone.
    testConfig.chunkCount = 7;
    // This also needs the flags of the slots that lost to be cleared: in the case of several, a
    // flag left on slot 0 would now store its 10.
    TakeHeaderChunkCount(contexts.data(), static_cast<uint16_t>(contexts.size()));
    EXPECT_EQ(testConfig.chunkCount, 7) << k.name;
  }
  // A plain test without the fixture, so it puts the shared settings back itself.
  ResetTestConfig();
}
