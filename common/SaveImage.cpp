#include "common/Drivers.h"
#include "kernel/Codes.h"

int32_t SaveImage(SaveRequest*) { return RC_UNSUPPORTED; }
