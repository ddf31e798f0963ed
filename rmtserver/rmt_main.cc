// tapeengine-rmt: the remote tape protocol on standard input and output, serving the groups
// of the tape engine as tape devices (see tapeengine-rmt(8)).
#include <csignal>
#include <cstdio>
#include <cstring>

#include "rmtserver/drive_state.h"
#include "rmtserver/rmt_protocol.h"
#include "rmtserver/tape_drive.h"
#include "version.h"

int main(int argc, char** argv) {
  // Arguments are those a remote shell passes on (none, or what a client adds); only these
  // two are ours.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tapeengine-rmt %s\n", TRT_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: tapeengine-rmt\n"
        "Serves the remote tape protocol on standard input and output: the groups of the tape\n"
        "engine (RGROUPn, TAPEn) as tape devices for tar, cpio and mt. See tapeengine-rmt(8).\n");
    return 0;
  }
  // A client gone shows as a failed write, after which the device is closed properly.
  std::signal(SIGPIPE, SIG_IGN);
  platform::Result<std::string> dir = rmtserver::StateDirectory();
  if (!dir.ok()) {
    std::fprintf(stderr, "tapeengine-rmt: %s\n", dir.error().message().c_str());
    return 1;
  }
  rmtserver::TapeDrive drive(*dir);
  rmtserver::RmtServer server(0, 1, &drive);
  return server.Run();
}
