// Device names: the groups of the engine, with or without /dev/.
#include "rmtserver/device_name.h"

#include <gtest/gtest.h>

namespace rmtserver {
namespace {

TEST(DeviceNameTest, NamesAGroupInEveryFormAndNothingElse) {
  struct Case {
    const char* device;
    const char* group;  // "" : no device
  };
  const Case kCases[] = {
      {"RGROUP0", "RGROUP0"},
      {"/RGROUP0", "RGROUP0"},
      {"/dev/RGROUP12", "RGROUP12"},
      {"TAPE3", "TAPE3"},
      {"/dev/TAPE3", "TAPE3"},
      // One device, one name: its lock and kept position are not to be had twice.
      {"TAPE03", "TAPE3"},
      {"/dev/RGROUP00", "RGROUP0"},
      {"RGROUP00010", "RGROUP10"},
      {"TAPE0", "TAPE0"},
      {"", ""},
      {"RGROUP", ""},
      {"TAPE", ""},
      {"/dev/", ""},
      {"rgroup0", ""},
      {"RGROUP0x", ""},
      {"RGROUP-1", ""},
      {"RGROUP123456", ""},
      {"/dev/st0", ""},
      {"//RGROUP0", ""},
      {"/dev//RGROUP0", ""},
      {"dev/RGROUP0", ""},
      {"/tmp/RGROUP0", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(GroupOfDevice(c.device), c.group) << c.device;
}

}  // namespace
}  // namespace rmtserver
