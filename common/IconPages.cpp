#include "common/Drivers.h"
#include "kernel/Codes.h"

// Page edits of icon files are not written yet.
// Results: RC_UNSUPPORTED.
int32_t SaveIconPage(SaveRequest*) { return RC_UNSUPPORTED; }

// PNG-compressed and 256-pixel icon entries are not written yet.
// Results: RC_UNSUPPORTED.
int32_t SavePngIcon(SaveRequest*) { return RC_UNSUPPORTED; }
