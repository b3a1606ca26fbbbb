#pragma once

// The callbacks the stand-in kernel puts into the request records.

#include "kernel/Records.h"

namespace orvkrnu {

int32_t KRN_STDCALL infoFromMemory(const void* data, InfoRecord* record, int32_t recordSize, uint32_t byteCount,
                                   int32_t zero1, int32_t zero2);

}  // namespace orvkrnu
