// What the tape tests share: their banner, the process-wide tape enumeration record and
// session-end block, the span chunk number, and the steps that open a handle on the test
// group and connect its tape. Main thread only; every failure is logged where it happens.
#pragma once

#include <cstdint>

#include "tapeservice/oxl.h"

// 65 asterisks: the first and last line of every test banner and the end of every report.
extern const char kBannerRule[];

// Logs the rule, `title` and the rule again.
void LogBanner(const char* title);

// The enumeration record every OXLEnumTape gets, its first two words set to 0 and 1.
OXLTapeEnumRecord* TapeEnumRecord();
// The block every OXLEndSession gets: zeros, never filled or read.
extern const OXLSessionEndBlock kSessionEndBlock;
// The chunk number "TAPE SPANS HERE..at Chunk %d" shows; the backup tests set it to 0 when
// they start writing.
extern int32_t spanChunkNumber;

// Calendar time in seconds, as the tests hand it back to the run for its reports.
int32_t CalendarNow();

// A stream or batch that fails with errors other than tape full or continuation is run at
// most this many times in all; then the test gives up with LogGaveUp and that error.
constexpr int kMaxStreamPasses = 3;
void LogGaveUp(uint16_t stream, int32_t error);

// Creates a session handle for the test client and selects the test group with `access`.
// Returns 0 with *handle open; else -1 with the failure logged and no handle left open.
int32_t OpenTestGroup(uint32_t access, OXLHandle* handle);

// Enumerates the tape and connects it in `mode`. False with the failure logged; the caller
// decides what to close.
bool ConnectTestTape(OXLHandle handle, uint32_t mode);

// The closing of a read session: end it, disconnect the tape, release the group, close the
// handle; their results are not looked at.
void EndTestSession(OXLHandle handle);

// Ends a session the test wrote. The service acknowledges a block when it queues it, so a
// write that fails after the last acknowledgement (a full disk, say) is told only here: a
// failure is noted and logged, and its error returned (0 when the session ended).
int32_t EndWriteSession(OXLHandle handle);
// The closing of a written session: EndWriteSession, then disconnect the tape, release the
// group and close the handle whatever it answered. Returns EndWriteSession's result.
int32_t CloseWriteSession(OXLHandle handle);

// The smaller of `remaining` and concurrentStreams, with concurrentStreams taken as 1 to
// kMaxBatchStreams (the settings check refuses anything else before a run).
uint16_t BatchSize(uint16_t remaining);
