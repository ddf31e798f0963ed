// The SCSI port inventory table: header, rule, one row per logical unit, rule.
#include "shell/scsi_inventory.h"

#include <cstdio>
#include <string>

#include "platform/scsi_inquiry.h"

namespace {

constexpr char kRule[] =
    "----------------------------------------------------------------------------\n";
static_assert(sizeof kRule == 76 + 2);

// Standard inquiry data ends its identification (vendor, product, revision) at byte 36; what
// follows is vendor specific and often binary, so it is not shown.
constexpr size_t kIdentificationStart = 8;
constexpr size_t kIdentificationEnd = 36;

// The identification text: from byte 8 up to a NUL or the end of the data.
std::string Identification(const std::vector<uint8_t>& inquiry) {
  std::string text;
  const size_t end = inquiry.size() < kIdentificationEnd ? inquiry.size() : kIdentificationEnd;
  for (size_t i = kIdentificationStart; i < end && inquiry[i] != 0; ++i) {
    text += static_cast<char>(inquiry[i]);
  }
  return text;
}

}  // namespace

void PrintScsiTable(std::string_view sysfs_root) {
  std::printf("Board  Bus  ScsiID  LUN  DeviceType  Claimed InquiryData\n");
  std::printf("%s", kRule);
  for (uint16_t port = 0; port <= 7; ++port) {
    platform::Result<std::vector<platform::ScsiLogicalUnit>> units =
        platform::ScsiInquiry(port, sysfs_root);
    if (!units.ok()) continue;
    for (const platform::ScsiLogicalUnit& u : *units) {
      const int type = u.inquiry.empty() ? 0 : (u.inquiry[0] & 0x0F);
      std::printf("%-7d%-5d%-8d%-5d%-12d%-8s%s\n", static_cast<int>(port), static_cast<int>(u.bus),
                  static_cast<int>(u.target), static_cast<int>(u.lun), type, u.claimed ? "Y" : "N",
                  Identification(u.inquiry).c_str());
    }
  }
  std::printf("%s", kRule);
}

int32_t ListScsiDevices() {
  PrintScsiTable(platform::SysfsRoot());
  return 0;
}
