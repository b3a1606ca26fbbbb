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

// SaveIconPage's answer when there is no file to edit: none at all, or an empty one.
// Only then does SaveImage write a new file in its place. It lies outside the codes the
// kernel knows and never reaches a caller.
inline constexpr int32_t kNoFileToEdit = INT32_MIN;
int32_t SavePngIcon(SaveRequest* request);

// The one process-wide writable item: refilled by every load of a file format and every save.
extern KernelHookTable gHookTable;
