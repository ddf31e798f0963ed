/* The RAID setup library before its key store exists: every operation fails. */
#include "raidadmin/ostrane.h"

/* Each function returns OSTRANE_E_STORE at once, whatever its arguments are. Output pointers are
   neither read nor written, so a caller's variables keep the values they had, and the (void) casts
   only mark the parameters as unused. No state is kept, so the calls need no order, and
   OstraneInitialize fails like the rest. */
uint16_t OstraneInitialize(void) { return OSTRANE_E_STORE; }
uint16_t OstraneGetDeviceCount(uint16_t* c) { (void)c; return OSTRANE_E_STORE; }
uint16_t OstraneGetDeviceInfo(uint32_t i, OstraneDeviceInfo* d) { (void)i; (void)d; return OSTRANE_E_STORE; }
uint16_t OstraneGetRaidCount(uint16_t* c) { (void)c; return OSTRANE_E_STORE; }
uint16_t OstraneGetRaidInfo(uint32_t r, OstraneRaidInfo* i) { (void)r; (void)i; return OSTRANE_E_STORE; }
uint16_t OstraneAssignDevice(uint32_t r, uint32_t d, uint32_t c) { (void)r; (void)d; (void)c; return OSTRANE_E_STORE; }
uint16_t OstraneRemoveDevice(uint32_t r, uint32_t d) { (void)r; (void)d; return OSTRANE_E_STORE; }
uint16_t OstraneCreateRaid(uint32_t l, uint32_t p, uint16_t* r) { (void)l; (void)p; (void)r; return OSTRANE_E_STORE; }
uint16_t OstraneRemoveRaid(uint32_t r) { (void)r; return OSTRANE_E_STORE; }
uint16_t OstraneSetRaidLevel(uint32_t r, uint32_t l) { (void)r; (void)l; return OSTRANE_E_STORE; }
uint16_t OstraneSetLinkPosition(uint32_t r, uint32_t p) { (void)r; (void)p; return OSTRANE_E_STORE; }
