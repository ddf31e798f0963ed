// Device names of the remote tape server.
#include "rmtserver/device_name.h"

namespace rmtserver {
namespace {

bool TakePrefix(std::string_view* s, std::string_view prefix) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// "RGROUP" or "TAPE" followed by a decimal number of 1 to 5 digits.
bool IsGroup(std::string_view name) {
  if (!TakePrefix(&name, "RGROUP") && !TakePrefix(&name, "TAPE")) return false;
  if (name.empty() || name.size() > 5) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string GroupOfDevice(std::string_view device) {
  if (!TakePrefix(&device, "/dev/")) TakePrefix(&device, "/");
  return IsGroup(device) ? std::string(device) : std::string();
}

}  // namespace rmtserver
