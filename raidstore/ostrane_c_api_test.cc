// Tests of libostrane.so through its C interface, as the tools call it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/key_store_file.h"
#include "raidsetup/ostrane.h"
#include "raidstore/raid_config.h"
#include "raidstore/test_home.h"

namespace raidstore {
namespace {

using platform::KeyAccess;
using platform::KeyStore;
using platform::KeyStoreFile;
using platform::Status;

// EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a value.
// When the call fails, the cleared record gives an empty list. The cap at 32 keeps the copy inside
// Devices whatever the count says.
std::vector<uint16_t> Members(uint32_t raid) {
  OstraneRaidInfo info{};
  uint16_t rc = OstraneGetRaidInfo(raid, &info);
  EXPECT_EQ(rc, OSTRANE_OK) << "RAID " << raid;
  return std::vector<uint16_t>(info.Devices, info.Devices + std::min<int>(info.DeviceCount, 32));
}

// Looks for the key in the store file itself, so that a removal is proved without relying on the
// library's own answer.
bool RaidKeyExists(const TestHome& home, uint16_t raid) {
  return KeyStoreFile(home.path()).OpenKey(RaidKeyPath(raid), KeyAccess::kFullAccess).ok();
}

// Adds devices to the default library by hand, as a person editing the store would.
void AddDevice(const TestHome& home, const DeviceConfig& device) {
  // Puts the default library into the store first, so the new device joins devices 0 to 4. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_EQ(OstraneInitialize(), OSTRANE_OK);
  // The device is written through the key store because the C interface has no operation that adds
  // one.
  ASSERT_TRUE(
      KeyStoreFile(home.path()).Update([&](KeyStore& s) { return WriteDevice(s, device); }).ok());
}

TEST(OstraneTest, DefaultLibraryThroughTheInterface) {
  TestHome home;
  // No OstraneInitialize: the tools' commands do not call it.
  uint16_t count = 0;
  ASSERT_EQ(OstraneGetDeviceCount(&count), OSTRANE_OK);
  ASSERT_EQ(count, 5);
  for (uint16_t i = 0; i < count; ++i) {
    OstraneDeviceInfo info{};
    ASSERT_EQ(OstraneGetDeviceInfo(i, &info), OSTRANE_OK);
    EXPECT_EQ(info.DeviceNo, i);
    // Device 0 is the changer (17); devices 1 to 4 are tape drives (5).
    EXPECT_EQ(info.DeviceType, i == 0 ? 17 : 5);
    EXPECT_GT(std::strlen(info.InquiryData), 0u);
  }
  OstraneDeviceInfo past{};
  // Indexes start at 0, so the count itself is the first index past the end.
  EXPECT_EQ(OstraneGetDeviceInfo(count, &past), OSTRANE_E_NO_SUCH_INDEX);
  EXPECT_EQ(OstraneGetDeviceInfo(0x10000 + 1, &past), OSTRANE_OK);  // low 16 bits count
  EXPECT_EQ(past.DeviceNo, 1);

  ASSERT_EQ(OstraneGetRaidCount(&count), OSTRANE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Members(0), (std::vector<uint16_t>{1, 2}));
  // Initializing is also accepted after the store has been used.
  EXPECT_EQ(OstraneInitialize(), OSTRANE_OK);
}

// A missing home named by TAPEENGINE_HOME is made private where its parent directory is; one
// whose parent is missing (a mistyped name) is refused, and nothing is made.
TEST(OstraneTest, MissingHomeIsCreatedPrivateOnlyWhereItsParentIs) {
  TestHome base;
  std::string home = base.path() + "/home";
  ::setenv("TAPEENGINE_HOME", home.c_str(), 1);  // TestHome restores the variable
  ASSERT_EQ(OstraneInitialize(), OSTRANE_OK);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::access((home + "/keystore.ini").c_str(), R_OK), 0);

  std::string nested = base.path() + "/a/b/home";
  ::setenv("TAPEENGINE_HOME", nested.c_str(), 1);
  EXPECT_NE(OstraneInitialize(), OSTRANE_OK);
  // Looking for the topmost missing directory shows that not even part of the path was made.
  EXPECT_NE(::stat((base.path() + "/a").c_str(), &st), 0);
}

// pellicor passes exactly 108 bytes; nothing past them may change, however long the inquiry
// text in the store is.
TEST(OstraneTest, DeviceRecordWritesNoBytePast108) {
  TestHome home;
  AddDevice(home, {9, 1, 2, 3, 4, 5, std::string(200, 'Q')});
  // The 108-byte record sits between two 64-byte guards, at bytes 64 to 171 of the buffer. A write
  // outside it changes a 0xA5.
  constexpr size_t kGuard = 64;
  std::vector<unsigned char> buffer(kGuard + 108 + kGuard, 0xA5);
  auto* info = reinterpret_cast<OstraneDeviceInfo*>(buffer.data() + kGuard);
  // Clears only the record, as the interface asks of its callers, and leaves both guards filled.
  std::memset(info, 0, 108);
  ASSERT_EQ(OstraneGetDeviceInfo(5, info), OSTRANE_OK);  // index 5 is device 9

  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " before the record";
    ASSERT_EQ(buffer[kGuard + 108 + i], 0xA5) << "byte " << 108 + i << " of the record";
  }
  EXPECT_EQ(info->DeviceNo, 9);
  EXPECT_EQ(info->Board, 1);
  EXPECT_EQ(info->Bus, 2);
  EXPECT_EQ(info->ScsiID, 3);
  EXPECT_EQ(info->LUN, 4);
  EXPECT_EQ(info->DeviceType, 5);
  EXPECT_EQ(std::string(info->InquiryData), std::string(93, 'Q'));  // cut, NUL-terminated
}

TEST(OstraneTest, RaidRecordIsFilledWhole) {
  TestHome home;
  // With the buffer full of 0xA5, the zeros expected below can only come from the library.
  std::vector<unsigned char> buffer(160, 0xA5);  // the caller does not clear it
  auto* info = reinterpret_cast<OstraneRaidInfo*>(buffer.data());
  ASSERT_EQ(OstraneGetRaidInfo(0, info), OSTRANE_OK);
  EXPECT_EQ(info->RaidNo, 0);
  EXPECT_EQ(info->DeviceCount, 2);
  EXPECT_EQ(info->Devices[0], 1);
  EXPECT_EQ(info->Devices[1], 2);
  // The slots after the two members must be zero, not left over from the caller.
  for (int i = 2; i < OSTRANE_MAX_MEMBERS; ++i) EXPECT_EQ(info->Devices[i], 0) << i;
  EXPECT_EQ(info->Level, 0);
  EXPECT_EQ(info->StripeSize, kDefaultStripeSize);
  EXPECT_EQ(info->LinkPosition, 0);
  EXPECT_EQ(info->TapeSize, kDefaultTapeSize);
  EXPECT_EQ(OstraneGetRaidInfo(1, info), OSTRANE_E_NO_SUCH_RAID);
}

// Each case starts from the default library plus a disk (5), a CD-ROM (6) and an empty
// RAID device 1, tries the careful assignment, then the forced one.
TEST(OstraneTest, AssignRefusesWhatACarefulAdministratorWouldAndForceOverrides) {
  // The two results belong to consecutive calls on the same store, so the forced one depends on
  // what the careful one did. A free drive is assigned by the careful call, and the forced call
  // then finds it a member already.
  struct Case {
    const char* name;
    uint32_t raid;
    uint32_t device;
    uint16_t careful;  // result with check flag 1
    uint16_t forced;   // result with check flag 0, after the careful try
  };
  // Force overrides the device type, membership in another RAID device and even a missing device,
  // but not a missing RAID device or a repeated member. For drive 1 of RAID 0, the careful call
  // leaves RAID 1 empty and the forced one makes it {1}.
  const Case kCases[] = {
      {"free tape drive", 1, 3, OSTRANE_OK, OSTRANE_E_ALREADY_MEMBER},
      {"changer", 1, 0, OSTRANE_OK, OSTRANE_E_ALREADY_MEMBER},
      {"disk", 1, 5, OSTRANE_E_NOT_RAID_CAPABLE, OSTRANE_OK},
      {"CD-ROM", 1, 6, OSTRANE_E_NOT_RAID_CAPABLE, OSTRANE_OK},
      {"drive of RAID 0", 1, 1, OSTRANE_E_IN_OTHER_RAID, OSTRANE_OK},
      {"no such device", 1, 99, OSTRANE_E_NO_SUCH_DEVICE, OSTRANE_OK},
      {"member already", 0, 2, OSTRANE_E_ALREADY_MEMBER, OSTRANE_E_ALREADY_MEMBER},
      {"no such RAID", 7, 3, OSTRANE_E_NO_SUCH_RAID, OSTRANE_E_NO_SUCH_RAID},
      {"numbers in low 16 bits", 0x10001, 0x10000 + 4, OSTRANE_OK, OSTRANE_E_ALREADY_MEMBER},
  };
  for (const Case& c : kCases) {
    // A fresh home for each case keeps one case's assignments out of the next.
    TestHome home;
    AddDevice(home, {5, 0, 1, 0, 0, 2, "DISKCO   PLAIN DISK       2.1"});
    AddDevice(home, {6, 0, 1, 1, 0, 258, "DISKCO   PLAIN CDROM      2.1"});
    // Starts at a number the create should not return, so the check for 1 proves that the result
    // was written.
    uint16_t created = 0xFFFF;
    ASSERT_EQ(OstraneCreateRaid(1, 0, &created), OSTRANE_OK) << c.name;
    ASSERT_EQ(created, 1) << c.name;
    // The expected lists hold the low 16 bits, as the library should store them: 0x10001 becomes
    // RAID 1 and 0x10004 becomes device 4.
    uint16_t raid = static_cast<uint16_t>(c.raid);
    uint16_t device = static_cast<uint16_t>(c.device);
    // Members expects its RAID device to exist, so it is not called for the case whose RAID number
    // names none.
    std::vector<uint16_t> before =
        c.careful == OSTRANE_E_NO_SUCH_RAID ? std::vector<uint16_t>() : Members(raid);

    EXPECT_EQ(OstraneAssignDevice(c.raid, c.device, 1), c.careful) << c.name;
    if (c.careful == OSTRANE_OK) {
      // A new member is expected at the end of the list, so the comparison checks the order too.
      before.push_back(device);
    }
    // Also compared after a refusal, to show that the refused call left the membership alone.
    if (c.careful != OSTRANE_E_NO_SUCH_RAID) {
      EXPECT_EQ(Members(raid), before) << c.name;
    }

    EXPECT_EQ(OstraneAssignDevice(c.raid, c.device, 0x10000), c.forced) << c.name;  // flag 0
    if (c.forced == OSTRANE_OK) before.push_back(device);
    if (c.forced != OSTRANE_E_NO_SUCH_RAID) {
      EXPECT_EQ(Members(raid), before) << c.name;
    }
    EXPECT_EQ(Members(0), (std::vector<uint16_t>{1, 2})) << c.name;  // forcing takes nothing
  }
}

TEST(OstraneTest, AssignStopsAt32Members) {
  TestHome home;
  // The 30 devices 100 to 129 join default members 1 and 2 to make 32. They are not in the store,
  // so only the forced assignment takes them.
  for (uint32_t device = 100; device < 130; ++device) {
    ASSERT_EQ(OstraneAssignDevice(0, device, 0), OSTRANE_OK) << device;
  }
  EXPECT_EQ(Members(0).size(), 32u);
  // Force does not lift the limit. Device 3 is a free tape drive, so the full RAID device is the
  // only ground for refusal, and the same device is accepted once a place is free.
  EXPECT_EQ(OstraneAssignDevice(0, 3, 0), OSTRANE_E_RAID_FULL);
  EXPECT_EQ(OstraneAssignDevice(0, 3, 1), OSTRANE_E_RAID_FULL);
  EXPECT_EQ(OstraneRemoveDevice(0, 100), OSTRANE_OK);
  EXPECT_EQ(OstraneAssignDevice(0, 3, 1), OSTRANE_OK);
}

TEST(OstraneTest, CreateTakesTheLowestFreeNumberAndRemoveDeletesTheKey) {
  TestHome home;
  uint16_t n = 0xFFFF;
  // RAID 0 is part of the default library, so the first free numbers are 1, 2 and 3.
  for (uint16_t want : {1, 2, 3}) {
    ASSERT_EQ(OstraneCreateRaid(1, 4, &n), OSTRANE_OK);
    EXPECT_EQ(n, want);
    EXPECT_TRUE(RaidKeyExists(home, want));
  }
  ASSERT_EQ(OstraneRemoveRaid(1), OSTRANE_OK);
  EXPECT_FALSE(RaidKeyExists(home, 1));
  EXPECT_TRUE(RaidKeyExists(home, 2));
  EXPECT_EQ(OstraneRemoveRaid(1), OSTRANE_E_NO_SUCH_RAID);
  OstraneRaidInfo info{};
  EXPECT_EQ(OstraneGetRaidInfo(1, &info), OSTRANE_E_NO_SUCH_RAID);
  // Even the default RAID device can be removed. With 0 and 1 gone, 2 and 3 remain, hence the
  // count of 2 below.
  ASSERT_EQ(OstraneRemoveRaid(0), OSTRANE_OK);

  uint16_t count = 0;
  ASSERT_EQ(OstraneGetRaidCount(&count), OSTRANE_OK);
  EXPECT_EQ(count, 2);
  // The gaps are filled from the bottom, 0 and then 1, before a number above 3 is used.
  ASSERT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_OK);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_OK);
  EXPECT_EQ(n, 1);
  // RAID 3 still has the level 1 and link position 4 it was created with, so removing and reusing
  // other numbers did not disturb it.
  ASSERT_EQ(OstraneGetRaidInfo(3, &info), OSTRANE_OK);
  EXPECT_EQ(info.Level, 1);
  EXPECT_EQ(info.LinkPosition, 4);
  EXPECT_EQ(info.DeviceCount, 0);

  // Up to the last number, then every number is taken.
  for (uint16_t want = 4; want < kMaxRaidDevices; ++want) {
    ASSERT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_OK);
    ASSERT_EQ(n, want);
  }
  // A recognizable value that a failed create must leave in place.
  n = 0xBEEF;
  EXPECT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_E_TOO_MANY_RAIDS);
  EXPECT_EQ(n, 0xBEEF);  // written only on success
  ASSERT_EQ(OstraneGetRaidCount(&count), OSTRANE_OK);
  EXPECT_EQ(count, kMaxRaidDevices);
}

TEST(OstraneTest, ChangesShowInTheNextReads) {
  TestHome home;
  ASSERT_EQ(OstraneSetRaidLevel(0, 1), OSTRANE_OK);
  // 255 is the highest link position accepted; 256 is refused in RefusesValuesOutOfRange.
  ASSERT_EQ(OstraneSetLinkPosition(0, 255), OSTRANE_OK);
  ASSERT_EQ(OstraneRemoveDevice(0, 1), OSTRANE_OK);
  ASSERT_EQ(OstraneAssignDevice(0, 4, 1), OSTRANE_OK);
  OstraneRaidInfo info{};
  ASSERT_EQ(OstraneGetRaidInfo(0, &info), OSTRANE_OK);
  EXPECT_EQ(info.Level, 1);
  EXPECT_EQ(info.LinkPosition, 255);
  // Removing 1 from {1, 2} and then adding 4 gives {2, 4}: the remaining member keeps its place
  // and the new one follows it.
  EXPECT_EQ(Members(0), (std::vector<uint16_t>{2, 4}));
  // A device taken out of a RAID device is free for another.
  uint16_t n = 0;
  ASSERT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_OK);
  // The careful check would answer 0x0302 if device 1 still counted as a member of RAID 0.
  EXPECT_EQ(OstraneAssignDevice(n, 1, 1), OSTRANE_OK);

  // A second process sees the same.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OstraneRaidInfo child{};
    // RAID 1 is the device created above, since 0 was taken. The child reports through its exit
    // status because a failed gtest check in it would not reach the parent's results; _exit also
    // skips the exit handlers inherited from the parent.
    bool same = OstraneGetRaidInfo(1, &child) == OSTRANE_OK && child.DeviceCount == 1 &&
                child.Devices[0] == 1;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so WIFEXITED is needed to count a crash as a
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OstraneTest, ParityLevelsAreTakenWhenCreatedAndSet) {
  TestHome home;
  // Both ways of choosing a level are tried: creating gives RAID 1 for level 5 and RAID 2 for
  // level 6, while setting changes the default RAID 0.
  for (uint16_t level : {5, 6}) {
    uint16_t n = 0;
    ASSERT_EQ(OstraneCreateRaid(level, 0, &n), OSTRANE_OK) << "level " << level;
    OstraneRaidInfo info{};
    ASSERT_EQ(OstraneGetRaidInfo(n, &info), OSTRANE_OK);
    EXPECT_EQ(info.Level, level);
    ASSERT_EQ(OstraneSetRaidLevel(0, level), OSTRANE_OK) << "level " << level;
    ASSERT_EQ(OstraneGetRaidInfo(0, &info), OSTRANE_OK);
    EXPECT_EQ(info.Level, level);
  }
}

TEST(OstraneTest, RefusesValuesOutOfRange) {
  TestHome home;
  uint16_t n = 0;
  OstraneRaidInfo info{};
  uint16_t count = 0;
  struct Case {
    const char* name;
    uint16_t got;
    uint16_t want;
  };
  // The calls run in the order written while the table is being initialized, before the loop
  // compares them. They share one store, so a call that wrongly changed it would also show in the
  // checks after the loop. The create with level 256 guards against a cut to 8 bits, which would
  // make it the valid level 0.
  const Case kCases[] = {
      {"create level 4", OstraneCreateRaid(4, 0, &n), OSTRANE_E_BAD_LEVEL},
      {"create level 7", OstraneCreateRaid(7, 0, &n), OSTRANE_E_BAD_LEVEL},
      {"create level 256", OstraneCreateRaid(256, 0, &n), OSTRANE_E_BAD_LEVEL},
      {"create link 256", OstraneCreateRaid(0, 256, &n), OSTRANE_E_INVALID_ARGUMENT},
      {"create null", OstraneCreateRaid(0, 0, nullptr), OSTRANE_E_INVALID_ARGUMENT},
      {"set level 2", OstraneSetRaidLevel(0, 2), OSTRANE_E_BAD_LEVEL},
      {"set level, no RAID", OstraneSetRaidLevel(9, 1), OSTRANE_E_NO_SUCH_RAID},
      {"set link 300", OstraneSetLinkPosition(0, 300), OSTRANE_E_INVALID_ARGUMENT},
      {"set link, no RAID", OstraneSetLinkPosition(9, 1), OSTRANE_E_NO_SUCH_RAID},
      {"remove non-member", OstraneRemoveDevice(0, 3), OSTRANE_E_NOT_MEMBER},
      {"remove from no RAID", OstraneRemoveDevice(9, 1), OSTRANE_E_NO_SUCH_RAID},
      {"device count null", OstraneGetDeviceCount(nullptr), OSTRANE_E_INVALID_ARGUMENT},
      {"device info null", OstraneGetDeviceInfo(0, nullptr), OSTRANE_E_INVALID_ARGUMENT},
      {"RAID count null", OstraneGetRaidCount(nullptr), OSTRANE_E_INVALID_ARGUMENT},
      {"RAID info null", OstraneGetRaidInfo(0, nullptr), OSTRANE_E_INVALID_ARGUMENT},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
  // None of them changed anything.
  ASSERT_EQ(OstraneGetRaidCount(&count), OSTRANE_OK);
  // Still one RAID device, so none of the refused creates left a key behind.
  EXPECT_EQ(count, 1);
  ASSERT_EQ(OstraneGetRaidInfo(0, &info), OSTRANE_OK);
  EXPECT_EQ(info.Level, 0);
  EXPECT_EQ(info.LinkPosition, 0);
  EXPECT_EQ(Members(0), (std::vector<uint16_t>{1, 2}));
}

TEST(OstraneTest, UnparsableStoreFailsEveryCallAndSaysWhere) {
  TestHome home;
  // The bad value is on the second line, which is the line number the message has to name.
  std::ofstream(home.store_path()) << "[HKEY_LOCAL_MACHINE\\SOFTWARE]\nLevel = dword:x\n";
  uint16_t count = 0;
  uint16_t n = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OstraneGetDeviceCount(&count), OSTRANE_E_STORE_CORRUPT);
  EXPECT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_E_STORE_CORRUPT);
  // Initializing must refuse the damaged store too, and not replace it with the default library.
  EXPECT_EQ(OstraneInitialize(), OSTRANE_E_STORE_CORRUPT);
  std::string said = ::testing::internal::GetCapturedStderr();
  // 260 is 0x0104, the corrupt-store code in decimal.
  EXPECT_NE(said.find("OstraneCreateRaid failed with 260 (0x0104): "), std::string::npos) << said;
  EXPECT_NE(said.find(home.store_path() + ":2: dword value"), std::string::npos) << said;
  // The store is left for a person to fix.
  std::ifstream in(home.store_path());
  std::string first;
  std::getline(in, first);
  // The first line has to survive the refused create and initialize.
  EXPECT_EQ(first, "[HKEY_LOCAL_MACHINE\\SOFTWARE]");
}

// A store whose text parses but whose values make no configuration, or hold a setting the tape
// engine does not start on: a create or assign refuses it (0x0104, the cause on standard
// error) and leaves it as it was for a person to fix; removing a RAID device stays possible,
// so a bad one can be taken out.
TEST(OstraneTest, CreateAndAssignRefuseAStoreWhoseValuesMakeNoConfiguration) {
  const std::string raid1 = std::string(kEngineKey) + "\\RAID1";
  const std::string settings = std::string(kEngineKey) + "\\Settings";
  const std::string device = DeviceKeyPath(3);
  const struct {
    const char* name;
    // Damages the store inside a KeyStoreFile update, below the RAID setup library, which offers
    // no way to write such values.
    std::function<Status(KeyStore&)> spoil;
    const char* said;        // part of the cause told
    // Only the first case makes a RAID device 1, so only there can the removal succeed. In the
    // others 0x0203 still shows that removal gets past the bad value, where create and assign
    // answer 0x0104.
    uint16_t removeRaidOne;  // what removing RAID device 1 answers afterwards
  } kCases[] = {
      {"members that are no numbers",
       [&](KeyStore& s) {
         s.CreateKey(raid1);
         // The other values are well-formed dwords, so the member list is the one thing wrong with
         // this RAID device.
         for (const char* v : {"Level", "LinkPosition", "StripeSize", "TapeSize"}) {
           s.SetValue(raid1, v, uint32_t{0});
         }
         return s.SetValue(raid1, "Members", std::string("1,x"));
       },
       "Members holds \"x\"", OSTRANE_OK},
      {"a level that is text",
       [&](KeyStore& s) { return s.SetValue(RaidKeyPath(0), "Level", std::string("one")); },
       "value Level is not a dword", OSTRANE_E_NO_SUCH_RAID},
      {"a device without its type",
       [&](KeyStore& s) {
         s.DeleteValue(device, "DeviceType");
         return Status();
       },
       "value DeviceType is missing", OSTRANE_E_NO_SUCH_RAID},
      {"a cartridge capacity the engine does not start on",
       [&](KeyStore& s) {
         s.CreateKey(settings);
         // This is the largest dword and lies above the setting's limit of 1073741824, so the type
         // is right and only the range is wrong.
         return s.SetValue(settings, "CartridgeCapacityMiB", uint32_t{4294967295u});
       },
       "value CartridgeCapacityMiB holds \"4294967295\"", OSTRANE_E_NO_SUCH_RAID},
      {"a drive list of the wrong type",
       [&](KeyStore& s) {
         s.CreateKey(settings);
         // Device lists are stored as text, so a dword is refused for its type before its value is
         // looked at.
         return s.SetValue(settings, "FailedDrives", uint32_t{2});
       },
       "value FailedDrives is not an sz", OSTRANE_E_NO_SUCH_RAID},
  };
  for (const auto& c : kCases) {
    TestHome home;
    // Writes the default library, so that there is a valid store to damage.
    ASSERT_EQ(OstraneInitialize(), OSTRANE_OK);
    ASSERT_TRUE(KeyStoreFile(home.path()).Update(c.spoil).ok()) << c.name;
    std::ifstream before_in(home.store_path());
    // The whole file is kept, so the comparison after the refused calls catches any changed byte.
    const std::string before((std::istreambuf_iterator<char>(before_in)), {});
    uint16_t n = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OstraneCreateRaid(1, 0, &n), OSTRANE_E_STORE_CORRUPT) << c.name;
    // RAID 0 exists and drive 4 is free, so the arguments are good and the refusal must come from
    // the store's values. Forcing does not get round it either.
    EXPECT_EQ(OstraneAssignDevice(0, 4, 0), OSTRANE_E_STORE_CORRUPT) << c.name;
    EXPECT_EQ(OstraneAssignDevice(0, 4, 1), OSTRANE_E_STORE_CORRUPT) << c.name;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    std::ifstream after_in(home.store_path());
    const std::string after((std::istreambuf_iterator<char>(after_in)), {});
    EXPECT_EQ(after, before) << c.name;
    // Runs after the file comparison because a successful removal changes the store.
    EXPECT_EQ(OstraneRemoveRaid(1), c.removeRaidOne) << c.name;
  }
}

// A store file far larger than any configuration is refused before it is parsed, with its
// size in the cause; nothing is written over it.
TEST(OstraneTest, AStoreAbove16MiBIsRefusedUnread) {
  TestHome home;
  ASSERT_EQ(OstraneInitialize(), OSTRANE_OK);
  {
    // The inner block closes the stream, which flushes it before the size is taken.
    std::ofstream out(home.store_path(), std::ios::app);
    // One line is 1 MiB plus 3 bytes, so 17 of them add 17825843 bytes, past the limit of
    // 16777216.
    const std::string comment = "; " + std::string(1 << 20, 'x') + "\n";
    for (int i = 0; i < 17; ++i) out << comment;
  }
  struct stat before {};
  ASSERT_EQ(::stat(home.store_path().c_str(), &before), 0);
  ASSERT_GT(before.st_size, 16 << 20);
  uint16_t count = 0;
  uint16_t n = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OstraneGetDeviceCount(&count), OSTRANE_E_STORE_CORRUPT);
  EXPECT_EQ(OstraneCreateRaid(0, 0, &n), OSTRANE_E_STORE_CORRUPT);
  EXPECT_EQ(OstraneAssignDevice(0, 3, 0), OSTRANE_E_STORE_CORRUPT);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(home.store_path() + " holds " + std::to_string(before.st_size) +
                      " bytes or more, more than the 16777216 it may hold"),
            std::string::npos)
      << said.substr(0, 2000);
  struct stat after {};
  ASSERT_EQ(::stat(home.store_path().c_str(), &after), 0);
  // Neither the size nor the write time may move; the time would also reveal a rewrite of the same
  // length.
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Root may write any file, so as root the calls run in a child that has switched to the
// unprivileged user 65534 (skipped where that is not allowed).
TEST(OstraneTest, ReadOnlyStoreCanBeReadButNotChanged) {
  TestHome home;
  ASSERT_EQ(OstraneInitialize(), OSTRANE_OK);
  // The owner keeps write permission on the file itself, so the refusals expected below come from
  // the directory, which is made read-only further down.
  ASSERT_EQ(::chmod(home.store_path().c_str(), 0644), 0);
  // A store is only ever used by its owner: as root the home goes to the user the checks run
  // as, and its directory is read-only to that user either way.
  const bool root = ::geteuid() == 0;
  // Done while still root, since the unprivileged user could not take over the files itself.
  if (root && (::chown(home.path().c_str(), 65534, 65534) != 0 ||
               ::chown(home.store_path().c_str(), 65534, 65534) != 0)) {
    GTEST_SKIP() << "running as root and cannot give the home to user 65534";
  }
  ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);

  // Carries the child's one-character verdict to the parent, which then knows which step failed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 'S' stays when the switch of user fails and makes the parent skip the test; '0' is success
    // and '1' to '3' name the failed call.
    char verdict = 'S';
    // The group is changed first, because after setuid the process would no longer have the right
    // to do it.
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      uint16_t count = 0;
      uint16_t n = 0;
      ::testing::internal::CaptureStderr();
      // Reading has to work and find the default RAID device before the refused changes mean
      // anything.
      if (OstraneGetRaidCount(&count) != OSTRANE_OK || count != 1) {
        verdict = '1';
      } else if (OstraneCreateRaid(0, 0, &n) != OSTRANE_E_ACCESS) {
        verdict = '2';
      } else if (OstraneAssignDevice(0, 3, 0) != OSTRANE_E_ACCESS) {
        verdict = '3';
      } else {
        verdict = '0';
      }
      (void)::testing::internal::GetCapturedStderr();
    }
    (void)!::write(fds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char verdict = '?';
  // The parent has closed its own write end, so if the child dies without a verdict this read
  // returns 0 and fails the test instead of waiting forever.
  ASSERT_EQ(::read(fds[0], &verdict, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // Root takes the home back because the Members call at the end runs as root, and a store is used
  // only by its owner.
  if (root) {
    EXPECT_EQ(::chown(home.path().c_str(), 0, 0), 0);
    EXPECT_EQ(::chown(home.store_path().c_str(), 0, 0), 0);
  }
  // Makes the directory writable again, before the possible skip, so that the home can be cleaned
  // up on either path.
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
  if (verdict == 'S') GTEST_SKIP() << "running as root and cannot switch to user 65534";
  EXPECT_EQ(verdict, '0');
  // The refused create and assign left the default members in place.
  EXPECT_EQ(Members(0), (std::vector<uint16_t>{1, 2}));
}

}  // namespace
}  // namespace raidstore
