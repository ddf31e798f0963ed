// tapeengine_check FILE...: reports what each cartridge file holds and where it is damaged.
// Exit status 0 when every file is whole, 1 when one is damaged or torn, 2 when one is unreadable.
#include <cstdio>

#include "tapeengine/core/cartridge_check.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CARTRIDGE-FILE...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    tapeengine::CartridgeCheck check;
    tapeengine::Status s = tapeengine::CheckCartridge(argv[i], &check);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      status = 2;
      continue;
    }
    std::printf("%s:\n%s", argv[i], tapeengine::FormatCartridgeCheck(check).c_str());
    if (!tapeengine::CheckIsClean(check) && status == 0) status = 1;
  }
  return status;
}
