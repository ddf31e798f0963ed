// Device names of the remote tape server: a group name of the engine (RGROUP<n>, TAPE<n>), with
// or without a leading "/" or "/dev/".
#pragma once

#include <string>
#include <string_view>

namespace rmtserver {

// The group that `device` names, its number without leading zeros (so that "TAPE03" is the
// device "TAPE3", with its one lock and kept position), or an empty string when it names none
// of the forms above.
std::string GroupOfDevice(std::string_view device);

}  // namespace rmtserver
