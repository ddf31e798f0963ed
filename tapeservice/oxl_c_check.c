/* Compiles the tape service header as C, so its static asserts hold for C callers too. */
#include "tapeservice/oxl.h"

size_t OxlHandleParamsSizeForC(void) { return sizeof(OXLHandleParams); }
