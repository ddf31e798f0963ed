/* The tape service library when no tape service exists: every operation fails with
 * OXL_E_SERVICE_NOT_RUNNING, so a tool's probe fails honestly. */
#include "tapeservice/oxl.h"

/* Answers the tape service calls with one fixed error code and does nothing else. The functions
   keep no state and share only this macro, so they can be called in any order and from any thread.
   They neither follow their pointers nor store through them: null is accepted, and output
   variables keep what the caller put there. The casts to void only mark the parameters as used,
   which keeps compilers quiet about them. */
#define NOT_RUNNING return OXL_E_SERVICE_NOT_RUNNING

/* The handle is left unset, so a caller must go by the returned code and not by the value in *h. */
int32_t OXLCreateHandle(OXLHandle* h, OXLHandleParams p) { (void)h; (void)p; NOT_RUNNING; }
/* Gives the same code for every handle value, as the in-process port does when it has no engine. */
int32_t OXLCloseHandle(OXLHandle h) { (void)h; NOT_RUNNING; }
int32_t OXLGetVersion(OXLHandle h, ServiceVersionRecord* v) { (void)h; (void)v; NOT_RUNNING; }
/* Neither count is set to 0: a caller that ignores the code reads back its own starting values. */
int32_t OXLGetDeviceCount(OXLHandle h, uint16_t* c, uint16_t* m, uint32_t f) {
  (void)h; (void)c; (void)m; (void)f; NOT_RUNNING;
}
int32_t OXLGetDeviceInfo(OXLHandle h, uint32_t i, ServiceDeviceRecord* d) {
  (void)h; (void)i; (void)d; NOT_RUNNING;
}
int32_t OXLSetDebugLevel(OXLHandle h, uint32_t l, uint32_t f) { (void)h; (void)l; (void)f; NOT_RUNNING; }
int32_t OXLSelectGroup(OXLHandle h, const char* g, uint32_t a) { (void)h; (void)g; (void)a; NOT_RUNNING; }
int32_t OXLReleaseGroup(OXLHandle h) { (void)h; NOT_RUNNING; }
int32_t OXLGetGroupType(OXLHandle h, const char* g, uint16_t* t) { (void)h; (void)g; (void)t; NOT_RUNNING; }
int32_t OXLEnumTape(OXLHandle h, OXLTapeEnumRecord* r) { (void)h; (void)r; NOT_RUNNING; }
int32_t OXLConnectToTape(OXLHandle h, uint32_t r, OXLTapeBuffer* t, uint32_t* i, uint32_t m) {
  (void)h; (void)r; (void)t; (void)i; (void)m; NOT_RUNNING;
}
int32_t OXLDisconnectTape(OXLHandle h) { (void)h; NOT_RUNNING; }
int32_t OXLGotoNewSession(OXLHandle h, int32_t* s) { (void)h; (void)s; NOT_RUNNING; }
int32_t OXLGotoSession(OXLHandle h, uint32_t s) { (void)h; (void)s; NOT_RUNNING; }
int32_t OXLStartSession(OXLHandle h, uint32_t s, uint32_t n, uint16_t* f) {
  (void)h; (void)s; (void)n; (void)f; NOT_RUNNING;
}
int32_t OXLStartReadSession(OXLHandle h, uint32_t s, uint32_t q, uint32_t c, const uint16_t* t,
                            uint16_t* n) {
  (void)h; (void)s; (void)q; (void)c; (void)t; (void)n; NOT_RUNNING;
}
int32_t OXLRAIDGotoNewStream(OXLHandle h, uint16_t* s) { (void)h; (void)s; NOT_RUNNING; }
int32_t OXLRAIDGotoStream(OXLHandle h, uint32_t f, uint32_t t) { (void)h; (void)f; (void)t; NOT_RUNNING; }
int32_t OXLCloseSession(OXLHandle h) { (void)h; NOT_RUNNING; }
int32_t OXLEndSession(OXLHandle h, const OXLSessionEndBlock* b) { (void)h; (void)b; NOT_RUNNING; }
int32_t OXLContinueBlock(OXLHandle h) { (void)h; NOT_RUNNING; }
int32_t OXLContinueSession(OXLHandle h, uint32_t s) { (void)h; (void)s; NOT_RUNNING; }
/* No buffer is handed out and *b is unchanged, so the caller has nothing to fill after this code. */
int32_t OXLGetFreeBuffers(OXLHandle h, void** b, uint32_t c, uint32_t* a) {
  (void)h; (void)b; (void)c; (void)a; NOT_RUNNING;
}
/* Returning an error instead of dropping the block keeps a tool from counting lost data as
   written. */
int32_t OXLRAIDWriteBlockDaemon(OXLHandle h, void* b, uint32_t s) { (void)h; (void)b; (void)s; NOT_RUNNING; }
/* This never returns OXL_E_END_OF_STREAM, so a read loop must stop on other errors too or it would
   run forever. */
int32_t OXLRAIDReadBlockDaemon(OXLHandle h, void** b, uint32_t* l, uint32_t s) {
  (void)h; (void)b; (void)l; (void)s; NOT_RUNNING;
}
int32_t OXLReleaseBuffers(OXLHandle h, void* b, uint32_t c) { (void)h; (void)b; (void)c; NOT_RUNNING; }
/* The entries of r are not filled in, so the return code is the only result to read. */
int32_t OXLFormatTape(OXLHandle h, uint32_t d, const OXLFormatParams* p, void* w,
                      OXLDeviceResult* r) {
  (void)h; (void)d; (void)p; (void)w; (void)r; NOT_RUNNING;
}
int32_t OXLRAIDGetDeviceCount(OXLHandle h, uint16_t* c, uint16_t* m, uint32_t f) {
  (void)h; (void)c; (void)m; (void)f; NOT_RUNNING;
}
int32_t OXLRAIDGetInfo(OXLHandle h, uint32_t r, OXLRAIDInfo* i) { (void)h; (void)r; (void)i; NOT_RUNNING; }
int32_t OXLRAIDGetTapeInfo(OXLHandle h, uint32_t r, OXLRAIDTapeInfo* i) {
  (void)h; (void)r; (void)i; NOT_RUNNING;
}
/* No tape is touched, and d says nothing about any device. */
int32_t OXLRAIDErase(OXLHandle h, uint32_t r, uint32_t m, OXLDeviceResult* d) {
  (void)h; (void)r; (void)m; (void)d; NOT_RUNNING;
}
int32_t OXLRAIDSetCompression(OXLHandle h, uint32_t r, int32_t o, OXLDeviceResult* d) {
  (void)h; (void)r; (void)o; (void)d; NOT_RUNNING;
}
int32_t OXLRAIDEject(OXLHandle h, uint32_t r, OXLDeviceResult* d) { (void)h; (void)r; (void)d; NOT_RUNNING; }
int32_t OXLRAIDRebuild(OXLHandle h, uint32_t r, uint16_t* b, uint16_t* s) {
  (void)h; (void)r; (void)b; (void)s; NOT_RUNNING;
}
/* Fails at once like the rest; no rebuild is started that a caller would have to wait for. */
int32_t OXLRAIDRebuildMedia(OXLHandle h, uint32_t r, uint32_t b, uint32_t s, OXLDeviceResult* d) {
  (void)h; (void)r; (void)b; (void)s; (void)d; NOT_RUNNING;
}
