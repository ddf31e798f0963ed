/* The tape service interface: every operation of the tape service library and every record
 * that crosses it. Plain C, bound at load time from liboxl.so. */
#ifndef TAPESERVICE_OXL_H_
#define TAPESERVICE_OXL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OXL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define OXL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Every operation returns 0 for success or one of the error numbers below. Device, RAID,
 * session and stream numbers are 16-bit and travel in 32-bit arguments whose low 16 bits
 * count. Records are packed, little-endian, owned and zero-filled by the caller. */

typedef uint32_t OXLHandle;

/* Size of one block buffer handed out by OXLGetFreeBuffers and OXLRAIDReadBlockDaemon. */
#define OXL_BLOCK_SIZE 65536

/* OXLHandleParams.openMode */
#define OXL_OPEN_SESSION 1 /* work on sessions: writing and reading data */
#define OXL_OPEN_ADMIN 8   /* device and administration work */

/* OXLSelectGroup access */
#define OXL_ACCESS_BACKUP 1
#define OXL_ACCESS_READ 2
#define OXL_ACCESS_VERIFY 3

/* OXLConnectToTape mode */
#define OXL_CONNECT_WRITE 1
#define OXL_CONNECT_READ 2

/* OXLGetGroupType result */
#define OXL_GROUP_PLAIN 0
#define OXL_GROUP_RAID 1

/* Error numbers. Each is returned by the operations named and by no other failure. */
enum {
  OXL_OK = 0,
  OXL_E_INVALID_HANDLE = 150,      /* the handle is not open (closed, never opened, or lost) */
  OXL_E_INVALID_ARGUMENT = 151,    /* an argument is out of range or a pointer is null */
  OXL_E_NO_SUCH_GROUP = 152,       /* the group name names no group of this service */
  OXL_E_GROUP_BUSY = 153,          /* another handle holds the group for writing */
  OXL_E_NO_TAPE = 154,             /* enumeration found no cartridge: the magazine is empty */
  OXL_E_NOT_CONNECTED = 155,       /* the operation needs a connected tape set */
  OXL_E_NO_SUCH_SESSION = 156,     /* the session is not on the connected tape set */
  OXL_E_NO_SUCH_STREAM = 157,      /* the stream is not part of the session or read list */
  OXL_E_SEQUENCE = 158,            /* the operation is not allowed in the handle's state */
  OXL_E_NO_FREE_BUFFER = 159,      /* every block buffer of the handle is in use */
  OXL_E_BAD_BUFFER = 160,          /* the buffer was not handed out by this handle */
  OXL_E_END_OF_STREAM = 161,       /* the stream has no more blocks in this session */
  OXL_E_END_OF_DATA = 162,         /* the tape set holds no more recorded data */
  OXL_E_CONTINUATION_BLOCK = 163,  /* read reached the continuation block: change tapes */
  OXL_E_DRIVE_FAILED = 164,        /* a drive of the tape set has failed */
  OXL_E_MEDIA_ERROR = 165,         /* a recorded block failed its checksum */
  OXL_E_NO_SUCH_DEVICE = 166,      /* the device number names no device */
  OXL_E_NO_SUCH_RAID = 167,        /* the RAID device number names no RAID device */
  OXL_E_WRONG_MODE = 168,          /* write on a tape set connected for reading, or back */
  OXL_E_IO = 169,                  /* the host failed to read or write a cartridge file */
  OXL_E_TAPE_FULL = 170,           /* the tape set is full: write a continuation block */
  OXL_E_SERVICE_NOT_RUNNING = 171, /* no tape service answers */
  OXL_E_PROTOCOL = 172,            /* the tape service sent an answer that makes no sense */
  OXL_E_ACCESS_DENIED = 173,       /* the tape service refused this caller */
  OXL_E_TOO_MANY_HANDLES = 174,    /* the tape service holds as many handles as it can */
  OXL_E_NOT_RAID_GROUP = 175,      /* a RAID operation on a group that is not a RAID group */
  OXL_E_UNSUPPORTED = 176,         /* the service does not implement this operation */
  OXL_E_NOTHING_TO_REBUILD = 177,  /* every member of the RAID device is in step */
  OXL_E_NO_REDUNDANCY = 178,       /* a striped RAID device keeps no copy to rebuild from */
  OXL_E_RAID_UNUSABLE = 179,       /* the RAID device cannot be driven: status tells why */
  OXL_E_SESSION_FAILED = 180       /* read past what a session holds that failed or was cut off
                                      while it was written (never ended by its writer) */
};

#pragma pack(push, 1)

/* Handed by value to OXLCreateHandle. */
typedef struct OXLHandleParams {
  uint32_t openMode;       /* OXL_OPEN_SESSION or OXL_OPEN_ADMIN */
  char serverName[64];     /* NUL-terminated; " " names the local service */
  char clientName[52];     /* NUL-terminated name of the caller */
  uint32_t connectionKind; /* 1: local connection */
  uint8_t reserved[80];
} OXLHandleParams;
OXL_STATIC_ASSERT(offsetof(OXLHandleParams, openMode) == 0, "openMode");
OXL_STATIC_ASSERT(offsetof(OXLHandleParams, serverName) == 4, "serverName");
OXL_STATIC_ASSERT(offsetof(OXLHandleParams, clientName) == 68, "clientName");
OXL_STATIC_ASSERT(offsetof(OXLHandleParams, connectionKind) == 120, "connectionKind");
OXL_STATIC_ASSERT(sizeof(OXLHandleParams) == 204, "OXLHandleParams is 204 bytes");

/* Filled by OXLGetDeviceInfo. */
typedef struct ServiceDeviceRecord {
  uint8_t reserved0[9];
  uint8_t scsiId;
  uint8_t lun;
  uint8_t bus;
  uint8_t reserved1[12];
  char inquiry[32]; /* NUL-terminated */
  uint32_t deviceClass;
  uint16_t board;
  uint8_t reserved2[410];
} ServiceDeviceRecord;
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, scsiId) == 9, "scsiId");
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, lun) == 10, "lun");
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, bus) == 11, "bus");
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, inquiry) == 24, "inquiry");
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, deviceClass) == 56, "deviceClass");
OXL_STATIC_ASSERT(offsetof(ServiceDeviceRecord, board) == 60, "board");
OXL_STATIC_ASSERT(sizeof(ServiceDeviceRecord) == 472, "ServiceDeviceRecord is 472 bytes");

/* Device classes of ServiceDeviceRecord.deviceClass and OstraneDeviceInfo.DeviceType. */
#define OXL_CLASS_DISK 2
#define OXL_CLASS_TAPE 5
#define OXL_CLASS_CHANGER 17
#define OXL_CLASS_CDROM 258

/* Filled by OXLGetVersion. */
typedef struct ServiceVersionRecord {
  uint8_t reserved0[4];
  char libraryName[48];
  char oemText[10];
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t revision;
  char revisionDate[12];
  char revisionTime[10];
  char description[41];
} ServiceVersionRecord;
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, libraryName) == 4, "libraryName");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, oemText) == 52, "oemText");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, majorVersion) == 62, "majorVersion");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, minorVersion) == 63, "minorVersion");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, revision) == 64, "revision");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, revisionDate) == 65, "revisionDate");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, revisionTime) == 77, "revisionTime");
OXL_STATIC_ASSERT(offsetof(ServiceVersionRecord, description) == 87, "description");
OXL_STATIC_ASSERT(sizeof(ServiceVersionRecord) == 128, "ServiceVersionRecord is 128 bytes");

/* Given to OXLEnumTape with word0 = 0 and word1 = 1. */
typedef struct OXLTapeEnumRecord {
  uint32_t word0;
  uint32_t word1;
  uint8_t reserved[204];
} OXLTapeEnumRecord;
OXL_STATIC_ASSERT(sizeof(OXLTapeEnumRecord) == 212, "OXLTapeEnumRecord is 212 bytes");

/* Filled by OXLConnectToTape. */
typedef struct OXLTapeBuffer {
  uint8_t bytes[144];
} OXLTapeBuffer;
OXL_STATIC_ASSERT(sizeof(OXLTapeBuffer) == 144, "OXLTapeBuffer is 144 bytes");

/* Given to OXLEndSession, zero-filled. */
typedef struct OXLSessionEndBlock {
  uint8_t bytes[256];
} OXLSessionEndBlock;

/* Given to OXLFormatTape. */
typedef struct OXLFormatParams {
  uint8_t reserved0[19];
  uint8_t formatMode; /* 1 operator format, 2 test tape */
  uint8_t reserved1[26];
  char tapeName[24];  /* NUL-terminated */
  uint16_t sessionNo; /* session the tape continues, 0 for none */
  uint8_t reserved2[299];
  uint32_t expirationDate; /* calendar time in seconds, unaligned */
  uint8_t reserved3[137];
} OXLFormatParams;
OXL_STATIC_ASSERT(offsetof(OXLFormatParams, formatMode) == 19, "formatMode");
OXL_STATIC_ASSERT(offsetof(OXLFormatParams, tapeName) == 46, "tapeName");
OXL_STATIC_ASSERT(offsetof(OXLFormatParams, sessionNo) == 70, "sessionNo");
OXL_STATIC_ASSERT(offsetof(OXLFormatParams, expirationDate) == 371, "expirationDate");
OXL_STATIC_ASSERT(sizeof(OXLFormatParams) == 512, "OXLFormatParams is 512 bytes");

/* The work buffer passed beside OXLFormatParams. */
#define OXL_FORMAT_WORK_SIZE 512

/* One entry of the 256-byte device result list (32 entries). */
typedef struct OXLDeviceResult {
  int32_t Ret;     /* result of the operation on that device */
  uint16_t LDN;    /* device the entry reports on */
  uint8_t present; /* 1 when the entry is filled */
  uint8_t reserved;
} OXLDeviceResult;
OXL_STATIC_ASSERT(offsetof(OXLDeviceResult, Ret) == 0, "Ret");
OXL_STATIC_ASSERT(offsetof(OXLDeviceResult, LDN) == 4, "LDN");
OXL_STATIC_ASSERT(offsetof(OXLDeviceResult, present) == 6, "present");
OXL_STATIC_ASSERT(sizeof(OXLDeviceResult) == 8, "OXLDeviceResult is 8 bytes");
#define OXL_DEVICE_RESULTS 32

/* Filled by OXLRAIDGetInfo. */
typedef struct OXLRAIDInfo {
  uint8_t reserved0[9];
  uint8_t level;
  uint16_t deviceCount;
  uint8_t reserved1[2];
  uint16_t devices[19];
  uint32_t tapeFlag;
  uint32_t capFlag;
  uint8_t stripSize;
  uint8_t reserved2[3];
} OXLRAIDInfo;
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, level) == 9, "level");
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, deviceCount) == 10, "deviceCount");
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, devices) == 14, "devices");
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, tapeFlag) == 52, "tapeFlag");
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, capFlag) == 56, "capFlag");
OXL_STATIC_ASSERT(offsetof(OXLRAIDInfo, stripSize) == 60, "stripSize");
OXL_STATIC_ASSERT(sizeof(OXLRAIDInfo) == 64, "OXLRAIDInfo is 64 bytes");

/* Filled by OXLRAIDGetTapeInfo. */
typedef struct OXLRAIDTapeInfo {
  char tapeName[24];
  int32_t randomId;
  int32_t sequence;
  uint16_t formatCode;
  uint8_t mediaType;
  uint8_t densityCode;
  int32_t expirationDate;
  int32_t blockSize;
  uint8_t reserved[36];
} OXLRAIDTapeInfo;
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, randomId) == 24, "randomId");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, sequence) == 28, "sequence");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, formatCode) == 32, "formatCode");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, mediaType) == 34, "mediaType");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, densityCode) == 35, "densityCode");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, expirationDate) == 36, "expirationDate");
OXL_STATIC_ASSERT(offsetof(OXLRAIDTapeInfo, blockSize) == 40, "blockSize");
OXL_STATIC_ASSERT(sizeof(OXLRAIDTapeInfo) == 80, "OXLRAIDTapeInfo is 80 bytes");

#pragma pack(pop)

/* Handles. */
int32_t OXLCreateHandle(OXLHandle* handle, OXLHandleParams params);
int32_t OXLCloseHandle(OXLHandle handle);

/* Service and device queries. */
int32_t OXLGetVersion(OXLHandle handle, ServiceVersionRecord* version);
int32_t OXLGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum, uint32_t filter);
int32_t OXLGetDeviceInfo(OXLHandle handle, uint32_t index, ServiceDeviceRecord* device);
int32_t OXLSetDebugLevel(OXLHandle handle, uint32_t level, uint32_t flags);

/* Groups, tapes and sessions. */
int32_t OXLSelectGroup(OXLHandle handle, const char* groupName, uint32_t access);
int32_t OXLReleaseGroup(OXLHandle handle);
int32_t OXLGetGroupType(OXLHandle handle, const char* groupName, uint16_t* groupType);
int32_t OXLEnumTape(OXLHandle handle, OXLTapeEnumRecord* record);
int32_t OXLConnectToTape(OXLHandle handle, uint32_t reserved, OXLTapeBuffer* tape,
                         uint32_t* connectInfo, uint32_t mode);
int32_t OXLDisconnectTape(OXLHandle handle);
int32_t OXLGotoNewSession(OXLHandle handle, int32_t* session);
int32_t OXLGotoSession(OXLHandle handle, uint32_t session);
/* Write side: opens `streams` streams; the first one's number goes to *firstStream. */
int32_t OXLStartSession(OXLHandle handle, uint32_t session, uint32_t streams,
                        uint16_t* firstStream);
/* Read side. `sequentialStreams` streams are read one after the other (moved between with
 * OXLRAIDGotoStream); `concurrentStreams` are read at once, each reader asking for its own
 * stream. One of the two is 1. The stream table lists the streams in reading order. */
int32_t OXLStartReadSession(OXLHandle handle, uint32_t session, uint32_t sequentialStreams,
                            uint32_t concurrentStreams, const uint16_t* streamTable,
                            uint16_t* totalStreams);
int32_t OXLRAIDGotoNewStream(OXLHandle handle, uint16_t* stream);
int32_t OXLRAIDGotoStream(OXLHandle handle, uint32_t fromStream, uint32_t toStream);
int32_t OXLCloseSession(OXLHandle handle);
int32_t OXLEndSession(OXLHandle handle, const OXLSessionEndBlock* block);
int32_t OXLContinueBlock(OXLHandle handle);
int32_t OXLContinueSession(OXLHandle handle, uint32_t session);

/* Blocks. Safe to call from several threads on one handle at once. A buffer from
 * OXLGetFreeBuffers belongs to the caller until OXLRAIDWriteBlockDaemon takes it; a buffer
 * from OXLRAIDReadBlockDaemon until OXLReleaseBuffers gives it back. */
int32_t OXLGetFreeBuffers(OXLHandle handle, void** buffer, uint32_t count, uint32_t* available);
int32_t OXLRAIDWriteBlockDaemon(OXLHandle handle, void* buffer, uint32_t stream);
int32_t OXLRAIDReadBlockDaemon(OXLHandle handle, void** buffer, uint32_t* length, uint32_t stream);
int32_t OXLReleaseBuffers(OXLHandle handle, void* buffer, uint32_t count);

/* RAID devices. `results` is a device result list of OXL_DEVICE_RESULTS entries. */
int32_t OXLFormatTape(OXLHandle handle, uint32_t device, const OXLFormatParams* params, void* work,
                      OXLDeviceResult* results);
int32_t OXLRAIDGetDeviceCount(OXLHandle handle, uint16_t* count, uint16_t* maximum,
                              uint32_t filter);
int32_t OXLRAIDGetInfo(OXLHandle handle, uint32_t raid, OXLRAIDInfo* info);
int32_t OXLRAIDGetTapeInfo(OXLHandle handle, uint32_t raid, OXLRAIDTapeInfo* info);
int32_t OXLRAIDErase(OXLHandle handle, uint32_t raid, uint32_t mode, OXLDeviceResult* results);
int32_t OXLRAIDSetCompression(OXLHandle handle, uint32_t raid, int32_t on,
                              OXLDeviceResult* results);
int32_t OXLRAIDEject(OXLHandle handle, uint32_t raid, OXLDeviceResult* results);
int32_t OXLRAIDRebuild(OXLHandle handle, uint32_t raid, uint16_t* buildDevice,
                       uint16_t* rebuildDevice);
int32_t OXLRAIDRebuildMedia(OXLHandle handle, uint32_t raid, uint32_t buildDevice,
                            uint32_t rebuildDevice, OXLDeviceResult* results);

#ifdef __cplusplus
}
#endif

#endif /* TAPESERVICE_OXL_H_ */
