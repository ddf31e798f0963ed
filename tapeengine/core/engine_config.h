// What an engine is made of: its home, the device inventory, the RAID devices, the settings
// (capacity, magazines, compression and the faults a test can set on purpose) and the storage
// its files live on. Plain records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tapeengine/core/storage.h"
#include "tapeservice/oxl.h"

namespace tapeengine {

struct DeviceConfig {
  uint16_t number = 0;  // logical device number
  uint16_t board = 0;
  uint8_t bus = 0;
  uint8_t scsiId = 0;
  uint8_t lun = 0;
  uint32_t deviceClass = OXL_CLASS_TAPE;  // only tape drives get a magazine
  std::string inquiry;
};

struct RaidConfig {
  uint16_t number = 0;       // RAID device n is group RGROUP<n>
  uint8_t level = 0;         // 0 striping, 1 mirroring, 5 and 6 parity
  uint16_t stripeSize = 64;  // KiB striped to one member before the next (levels 0, 5, 6)
  // Device numbers: tape drives, and changers, which serve the device and hold no tape.
  std::vector<uint16_t> members;
};

// Makes blocks of a stream come back changed (the checksum is taken after the change, so the
// engine delivers the changed block as recorded): block numbers count from 0, the stream
// header included. session 0 matches any session.
struct CorruptBlockFault {
  uint16_t raid = 0;
  uint16_t session = 0;
  uint16_t stream = 0;
  uint32_t block = 0;
};

struct EngineSettings {
  uint64_t cartridgeCapacity = 64ull << 30;  // log bytes per cartridge, stored size
  uint32_t cartridgesPerMagazine = 4;
  bool compressionDefault = false;
  // Each handle has block buffers of its own (a slice of the pool): at most buffersPerHandle
  // held by its client at once, the rest of its sliceBuffers for its blocks on their way to
  // a cartridge. The memory of buffersPerHandle of them is made with the handle, the rest's
  // as they are first used.
  uint32_t buffersPerHandle = 256;
  uint32_t sliceBuffers = 512;
  // Each drive streams at most this many bytes a second, as a real drive does (see
  // paced_storage.h); 0: as fast as the storage under the cartridges.
  uint64_t driveBytesPerSecond = 0;
  std::vector<uint16_t> emptyMagazines;  // drives whose magazine holds no cartridge
  std::vector<uint16_t> failedDrives;
  std::vector<CorruptBlockFault> corruptBlocks;
};

struct EngineConfig {
  std::string home;  // cartridges live in home/cartridges
  std::vector<DeviceConfig> devices;
  std::vector<RaidConfig> raids;
  EngineSettings settings;
  // Compression of a RAID device (by number) as it was last switched, where it was kept; a
  // device not named here starts with the settings' default.
  std::map<uint16_t, bool> keptCompression;
  // Where the cartridge files and magazines.state are written; not owned, must outlive the
  // engine. Tests put a fault-injecting wrapper here.
  Storage* storage = &PosixStorage();
  // Keeps a RAID device's compression switch where the next start finds it (the daemon: its
  // key store). Called before the switch takes effect; an error leaves the switch as it was.
  // Empty: the switch lasts as long as the engine.
  std::function<Status(uint16_t raid, bool on)> keepCompression;
  // Whether the client of handle `handle` is gone already (its connection hung up) while the
  // handle is still open: a selection that finds its group held by such a handle closes it
  // and goes on. Called without any engine lock held, from any thread. Empty: never.
  std::function<bool(uint32_t handle)> clientGone;
  // Told when a cartridge fails to write or sync (once per failure, the error naming the file
  // and the cause), for a log; called from the failing thread with the cartridge's lock held.
  // Empty: nobody is told beyond the operations that fail.
  std::function<void(const Status& failure)> cartridgeFailed;
};

// The library a new home gets: one changer and four tape drives on board 0, bus 0 (devices 0
// to 4, the changer first), and RAID device 0 striped over drives 1 and 2.
EngineConfig DefaultLibrary(const std::string& home);

}  // namespace tapeengine
