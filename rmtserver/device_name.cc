// Device names of the remote tape server.
#include "rmtserver/device_name.h"

namespace rmtserver {
namespace {

bool TakePrefix(std::string_view* s, std::string_view prefix) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// "RGROUP" or "TAPE" followed by a decimal number of 1 to 5 digits: the group's name with
// the number written without leading zeros (the engine takes "TAPE03" for "TAPE3", and the
// lock and the kept position of a device go by this one name), or "" when it is none.
std::string CanonicalGroup(std::string_view name) {
  std::string_view prefix = name.substr(0, name.starts_with("RGROUP") ? 6 : 4);
  if (prefix != "RGROUP" && prefix != "TAPE") return {};
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 5) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(prefix) + std::string(digits);
}

}  // namespace

std::string GroupOfDevice(std::string_view device) {
  if (!TakePrefix(&device, "/dev/")) TakePrefix(&device, "/");
  return CanonicalGroup(device);
}

}  // namespace rmtserver
