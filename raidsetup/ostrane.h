/* The RAID setup interface: the operations of the RAID setup library and its records.
 * Plain C, bound at load time from libostrane.so. */
#ifndef RAIDADMIN_OSTRANE_H_
#define RAIDADMIN_OSTRANE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OSTRANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define OSTRANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Every operation returns a 16-bit code: 0 for success, else one of the codes below.
 * Numbers (indexes, RAID and device numbers, level, link position) are 16-bit and travel in
 * 32-bit arguments whose low 16 bits count. */
enum {
  OSTRANE_OK = 0,
  OSTRANE_E_STORE = 0x0101,            /* the key store cannot be read or replaced */
  OSTRANE_E_ACCESS = 0x0102,           /* the caller may not write the key store */
  OSTRANE_E_INVALID_ARGUMENT = 0x0103, /* a null pointer or a value out of range */
  OSTRANE_E_STORE_CORRUPT = 0x0104,    /* the key store's text or a stored value cannot be used */
  OSTRANE_E_NO_SUCH_INDEX = 0x0201,    /* the device index is past the last device */
  OSTRANE_E_NO_SUCH_DEVICE = 0x0202,   /* the device number names no device */
  OSTRANE_E_NO_SUCH_RAID = 0x0203,     /* the RAID number names no RAID device */
  OSTRANE_E_NOT_RAID_CAPABLE = 0x0301, /* check: the device is no tape drive or changer */
  OSTRANE_E_IN_OTHER_RAID = 0x0302,    /* check: the device belongs to another RAID device */
  OSTRANE_E_ALREADY_MEMBER = 0x0303,   /* the device is a member of this RAID device already */
  OSTRANE_E_RAID_FULL = 0x0304,        /* the RAID device holds 32 members already */
  OSTRANE_E_NOT_MEMBER = 0x0305,       /* the device is no member of this RAID device */
  OSTRANE_E_TOO_MANY_RAIDS = 0x0401,   /* every RAID number is taken */
  OSTRANE_E_BAD_LEVEL = 0x0402         /* the RAID level is not one the engine supports */
};

/* Members a RAID device can hold. */
#define OSTRANE_MAX_MEMBERS 32

#pragma pack(push, 1)

/* Filled by OstraneGetDeviceInfo. Callers pass at least these 108 bytes, cleared; the
 * library writes no byte past them. */
typedef struct OstraneDeviceInfo {
  uint16_t DeviceNo;
  uint16_t Board;
  uint16_t Bus;
  uint16_t ScsiID;
  uint16_t LUN;
  uint16_t DeviceType; /* 2 disk, 5 tape, 17 changer, 258 CD-ROM */
  uint8_t reserved[2];
  char InquiryData[94]; /* NUL-terminated */
} OstraneDeviceInfo;
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, DeviceNo) == 0, "DeviceNo");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, Board) == 2, "Board");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, Bus) == 4, "Bus");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, ScsiID) == 6, "ScsiID");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, LUN) == 8, "LUN");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, DeviceType) == 10, "DeviceType");
OSTRANE_STATIC_ASSERT(offsetof(OstraneDeviceInfo, InquiryData) == 14, "InquiryData");
OSTRANE_STATIC_ASSERT(sizeof(OstraneDeviceInfo) == 108, "OstraneDeviceInfo is 108 bytes");

/* Filled by OstraneGetRaidInfo; callers pass the whole 160 bytes. */
typedef struct OstraneRaidInfo {
  uint16_t RaidNo;
  uint16_t DeviceCount;
  uint16_t Devices[OSTRANE_MAX_MEMBERS];
  uint8_t StripeSize;
  uint8_t Level;
  uint8_t LinkPosition;
  uint8_t TapeSize;
  uint8_t reserved[88];
} OstraneRaidInfo;
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, RaidNo) == 0, "RaidNo");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, DeviceCount) == 2, "DeviceCount");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, Devices) == 4, "Devices");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, StripeSize) == 68, "StripeSize");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, Level) == 69, "Level");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, LinkPosition) == 70, "LinkPosition");
OSTRANE_STATIC_ASSERT(offsetof(OstraneRaidInfo, TapeSize) == 71, "TapeSize");
OSTRANE_STATIC_ASSERT(sizeof(OstraneRaidInfo) == 160, "OstraneRaidInfo is 160 bytes");

#pragma pack(pop)

uint16_t OstraneInitialize(void);
uint16_t OstraneGetDeviceCount(uint16_t* count);
uint16_t OstraneGetDeviceInfo(uint32_t index, OstraneDeviceInfo* info);
uint16_t OstraneGetRaidCount(uint16_t* count);
uint16_t OstraneGetRaidInfo(uint32_t raid, OstraneRaidInfo* info);
/* check 1 refuses what a careful administrator would refuse; 0 forces the assignment. */
uint16_t OstraneAssignDevice(uint32_t raid, uint32_t device, uint32_t check);
uint16_t OstraneRemoveDevice(uint32_t raid, uint32_t device);
uint16_t OstraneCreateRaid(uint32_t level, uint32_t linkPosition, uint16_t* raid);
uint16_t OstraneRemoveRaid(uint32_t raid);
uint16_t OstraneSetRaidLevel(uint32_t raid, uint32_t level);
uint16_t OstraneSetLinkPosition(uint32_t raid, uint32_t linkPosition);

#ifdef __cplusplus
}
#endif

#endif /* RAIDADMIN_OSTRANE_H_ */
