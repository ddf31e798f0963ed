// ScsiInquiry over sysfs: /sys/bus/scsi/devices/H:C:T:L/ for every unit of every host.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_file.h"
#include "platform/scsi_inquiry.h"

namespace platform {
namespace {

// "H:C:T:L" with four decimal numbers, nothing else (the directory also lists hosts and
// targets under other names).
bool ParseUnitName(const char* name, uint32_t out[4]) {
  const char* p = name;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    if (errno != 0 || v > UINT32_MAX) return false;
    out[i] = static_cast<uint32_t>(v);
    p = end;
    if (i < 3) {
      if (*p != ':') return false;
      ++p;
    }
  }
  return *p == '\0';
}

// A text attribute with its line end dropped; false when it cannot be read.
bool ReadTextAttribute(const std::string& path, std::string* out) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return false;
  *out = std::move(*text);
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return true;
}

// Copies `text` into `field` blank padded (inquiry identification fields are so padded).
void PutField(std::vector<uint8_t>& inquiry, size_t offset, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) {
    inquiry[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  }
}

// The inquiry data of the unit in `dir`; false when neither the raw data nor the text
// attributes can be read.
bool ReadInquiry(const std::string& dir, std::vector<uint8_t>* out) {
  Result<std::string> raw = ReadWholeFile(dir + "/inquiry");
  if (raw.ok() && !raw->empty()) {
    out->assign(raw->begin(), raw->end());
    return true;
  }
  std::string type, vendor, model, rev;
  if (!ReadTextAttribute(dir + "/type", &type) || !ReadTextAttribute(dir + "/vendor", &vendor) ||
      !ReadTextAttribute(dir + "/model", &model) || !ReadTextAttribute(dir + "/rev", &rev)) {
    return false;
  }
  char* end = nullptr;
  unsigned long t = std::strtoul(type.c_str(), &end, 10);
  if (end == type.c_str()) return false;
  out->assign(36, 0);
  (*out)[0] = static_cast<uint8_t>(t);
  PutField(*out, 8, 8, vendor);
  PutField(*out, 16, 16, model);
  PutField(*out, 32, 4, rev);
  return true;
}

}  // namespace

std::string SysfsRoot() {
  const char* root = std::getenv("TRT_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

Result<std::vector<ScsiLogicalUnit>> ScsiInquiry(uint16_t port, std::string_view sysfs_root) {
  const std::string devices = std::string(sysfs_root) + "/bus/scsi/devices";
  DIR* d = ::opendir(devices.c_str());
  if (d == nullptr) return PosixError("list SCSI devices " + devices, errno);
  std::vector<ScsiLogicalUnit> units;
  while (const dirent* e = ::readdir(d)) {
    uint32_t hctl[4];
    if (!ParseUnitName(e->d_name, hctl) || hctl[0] != port) continue;
    const std::string dir = devices + "/" + e->d_name;
    ScsiLogicalUnit u;
    u.bus = hctl[1];
    u.target = hctl[2];
    u.lun = hctl[3];
    if (!ReadInquiry(dir, &u.inquiry)) continue;
    struct stat st {};
    u.claimed = ::lstat((dir + "/driver").c_str(), &st) == 0;
    units.push_back(std::move(u));
  }
  ::closedir(d);
  if (units.empty()) {
    return Status(ErrorCode::kNotFound, "no SCSI units on host " + std::to_string(port), ENOENT);
  }
  std::sort(units.begin(), units.end(), [](const ScsiLogicalUnit& a, const ScsiLogicalUnit& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.target != b.target) return a.target < b.target;
    return a.lun < b.lun;
  });
  return units;
}

}  // namespace platform
