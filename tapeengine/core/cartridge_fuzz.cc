// Fuzz target: any bytes as a cartridge file must load (or be refused) and check without a
// crash, and a cartridge that loads must hold only records that lie inside the file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/cartridge_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/cartridge_fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  tapeengine::CartridgeCheck check;
  (void)tapeengine::CheckCartridge(path, &check);
  std::unique_ptr<tapeengine::Cartridge> c;
  tapeengine::LoadReport report;
  if (tapeengine::Cartridge::Open(path, &c, &report).ok()) {
    if (report.validEnd > std::max<uint64_t>(size, tapeengine::kLabelSize)) abort();
    for (const tapeengine::PartSummary& p : c->Parts()) {
      tapeengine::SessionPart part;
      if (!c->FindPart(p.session, &part)) abort();
    }
  }
  c.reset();
  ::unlink(path);
  return 0;
}
