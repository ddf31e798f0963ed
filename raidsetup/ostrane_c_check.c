/* Compiles the RAID setup header as C, so its static asserts hold for C callers too. */
#include "raidsetup/ostrane.h"

size_t OstraneRaidInfoSizeForC(void) { return sizeof(OstraneRaidInfo); }
