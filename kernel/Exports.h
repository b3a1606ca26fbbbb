#pragma once

// The filter's four exports, as the kernel calls them.

#include <cstdint>

#include "kernel/Records.h"
#include "kernel/Stdcall.h"

extern "C" {
int32_t KRN_STDCALL fltInfo(InfoRequest* request);
int32_t KRN_STDCALL fltLoad(LoadRequest* request);
int32_t KRN_STDCALL fltSave(SaveRequest* request);
int32_t KRN_STDCALL fltDeletePage(DeletePageRequest* request);
}
