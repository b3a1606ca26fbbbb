// Icon entries that hold a PNG stream.

#include "common/Decode.h"
#include "kernel/Codes.h"

// PNG-compressed entries are not decoded yet: a clear failure.
int32_t LoadPngEntry(LoadRequest*, const uint8_t*, int32_t) { return RC_UNSUPPORTED; }
