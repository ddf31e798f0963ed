// Management menu probe: morvane's RAID device management menu (with the real merge test) over
// the scripted fake tape service, so that a terminal test can drive every selection as a
// person does. The fake's script is fixed here; `fail:OP:N` arguments make operation OP answer
// N. When the program ends (selection 15, or the end of input, which exits with 255 as morvane
// does), the fake's calls are written one per line to the file named by $MENU_PROBE_CALLS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "raidadmin/raid_device_menu.h"
#include "tapetests/merge.h"
#include "tests/fakes/fake_oxl.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

void WriteCalls() {
  const char* path = std::getenv("MENU_PROBE_CALLS");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  for (const std::string& c : fakes::FakeOxl::Get().Calls()) std::fprintf(f, "%s\n", c.c_str());
  for (const OXLFormatParams& p : fakes::FakeOxl::Get().FormatParams()) {
    char name[sizeof p.tapeName + 1] = {};
    std::memcpy(name, p.tapeName, sizeof p.tapeName);
    std::fprintf(f, "format params: [%s] mode %d session %d\n", name, p.formatMode, p.sessionNo);
  }
  std::fclose(f);
}

OXLDeviceResult Entry(uint16_t device, int32_t ret) {
  OXLDeviceResult r;
  std::memset(&r, 0, sizeof r);
  r.Ret = ret;
  r.LDN = device;
  r.present = 1;
  return r;
}

void Script(fakes::FakeOxl& f) {
  fakes::OxlScript& s = f.script();
  s.raidCount = 1;
  s.raidMaximum = 32;
  s.raidInfo.level = 1;
  s.raidInfo.deviceCount = 2;
  s.raidInfo.devices[0] = 1;
  s.raidInfo.devices[1] = 2;
  s.raidInfo.stripSize = 64;
  s.raidInfo.tapeFlag = 3;
  s.raidInfo.capFlag = 1;
  std::strcpy(s.tapeInfo.tapeName, "WEEKLY 01");
  s.tapeInfo.randomId = 4242;
  s.tapeInfo.sequence = 1;
  s.tapeInfo.formatCode = 1;
  s.tapeInfo.mediaType = 1;
  s.tapeInfo.densityCode = 88;
  s.tapeInfo.expirationDate = 1800000000;
  s.tapeInfo.blockSize = 65536;
  s.buildDevice = 1;
  s.rebuildDevice = 2;
  s.groupType = 1;
  s.totalStreams = 2;
  // Entry 16 is filled but never shown: only the first 16 entries are printed.
  s.deviceResults.assign(17, OXLDeviceResult{});
  s.deviceResults[0] = Entry(1, 0);
  s.deviceResults[1] = Entry(2, 0);
  s.deviceResults[16] = Entry(9, 0);
  // Each stream of the merge test holds one block, then ends.
  f.SetBlockSource([given = 0u](uint32_t stream, uint8_t* block) mutable -> int32_t {
    if ((given & (1u << stream)) != 0) return OXL_E_END_OF_STREAM;
    given |= 1u << stream;
    block[0] = '1';
    return OXL_OK;
  });
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetEndOfInputExitStatus(255);
  std::atexit(WriteCalls);
  fakes::FakeOxl& f = fakes::FakeOxl::Get();
  Script(f);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("fail:", 0) != 0) continue;
    const size_t colon = a.find(':', 5);
    if (colon == std::string::npos) continue;
    f.SetResult(a.substr(5, colon - 5), std::atoi(a.c_str() + colon + 1));
  }
  std::snprintf(testConfig.serverName, sizeof testConfig.serverName, " ");
  testConfig.connectionKind = 1;
  LogInit();
  RaidDeviceManagementMenu(MergeTapeTest);
  return 0;
}
