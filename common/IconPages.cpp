#include "common/Drivers.h"
#include "kernel/Codes.h"

int32_t DeleteIconPage(DeletePageRequest*) { return RC_UNSUPPORTED; }
