#include "common/Drivers.h"
#include "kernel/Codes.h"
