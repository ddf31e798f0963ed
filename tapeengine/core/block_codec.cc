// zstd level 1 with contexts kept per thread.
#include "tapeengine/core/block_codec.h"

#include <zstd.h>

#include <vector>

#include "tapeengine/core/cartridge_format.h"

namespace tapeengine {
namespace {

struct ThreadCodec {
  // Sized for the worst case, so a block of up to kMaxBlockSize fits even when it grows.
  ThreadCodec() : scratch(ZSTD_compressBound(kMaxBlockSize)) {}
  ~ThreadCodec() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
  }
  std::vector<uint8_t> scratch;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
};

ThreadCodec& Codec() {
  thread_local ThreadCodec codec;
  return codec;
}

}  // namespace

// The next CompressToScratch on this thread overwrites this buffer.
uint8_t* ThreadScratch() { return Codec().scratch.data(); }

size_t CompressToScratch(const void* src, size_t size) {
  ThreadCodec& c = Codec();
  size_t n = ZSTD_compressCCtx(c.cctx, c.scratch.data(), c.scratch.size(), src, size, 1);
  // A zstd error also gives 0, so it reads as no gain; so does an equal size, 4096 bytes in and
  // 4096 out.
  if (ZSTD_isError(n) || n >= size) return 0;
  return n;
}

Status Decompress(const void* src, size_t size, void* dest, size_t rawLength) {
  size_t n = ZSTD_decompressDCtx(Codec().dctx, dest, rawLength, src, size);
  // Output beyond rawLength is already a zstd error, so a mismatch here means too few bytes.
  if (ZSTD_isError(n) || n != rawLength) {
    return Error(OXL_E_MEDIA_ERROR, std::string("compressed block does not expand: ") +
                                        (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short"));
  }
  return Status();
}

}  // namespace tapeengine
