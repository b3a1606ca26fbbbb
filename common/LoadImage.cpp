#include "common/Drivers.h"
#include "kernel/Codes.h"

int32_t LoadImage(LoadRequest*) { return RC_UNSUPPORTED; }
