#pragma once

// The drivers behind the four exports.

#include <cstdint>

#include "kernel/Records.h"

int32_t GetFileInfo(InfoRequest* request);
int32_t LoadImage(LoadRequest* request);
int32_t SaveImage(SaveRequest* request);
int32_t DeleteIconPage(DeletePageRequest* request);

// Icon saves that SaveImage hands on: page edits of an existing file, and
// single-page saves of large or PNG-compressed icons.
int32_t SaveIconPage(SaveRequest* request);
int32_t SavePngIcon(SaveRequest* request);

// The one process-wide writable item: refilled by every load of a file format and every save.
extern KernelHookTable gHookTable;
