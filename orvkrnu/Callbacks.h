#pragma once

// The callbacks the stand-in kernel puts into the request records.

#include "kernel/Records.h"
#include "orvkrnu/Export.h"

namespace orvkrnu {

ORVKRNU_API int32_t KRN_STDCALL infoFromMemory(const void* data, InfoRecord* record, int32_t recordSize, uint32_t byteCount,
                                   int32_t zero1, int32_t zero2);

// Save callbacks. Pass-through word 1 carries the format code: rows of a
// 32-bit icon keep their alpha, other 32-bit rows have a zero fourth byte.
ORVKRNU_API int32_t KRN_STDCALL saveStart(BitmapDescriptor* source, BitmapDescriptor** output, int32_t bitsPerPixel,
                              uint32_t* flags, void** rowBuffer, int32_t rowCount, uint32_t pass1, uint32_t pass2,
                              SavePaletteBlock** palette);
ORVKRNU_API int32_t KRN_STDCALL saveGetRow(BitmapDescriptor* source, BitmapDescriptor* output, void* rowBuffer, int32_t row,
                               int32_t rowCount, uint32_t flags, uint32_t pass1, uint32_t pass2,
                               SavePaletteBlock* palette);
ORVKRNU_API int32_t KRN_STDCALL saveFinish(BitmapDescriptor* source, BitmapDescriptor** output, uint32_t* flags,
                               void** rowBuffer, SavePaletteBlock** palette);

}  // namespace orvkrnu

namespace orvkrnu {

// Stores each delivered row into the target bitmap: row n of the call becomes bitmap row n.
ORVKRNU_API int32_t KRN_STDCALL loadRow(InfoRecord* info, BitmapDescriptor* target, void* row, uint32_t flags,
                            int32_t rowNumber, int32_t rowCount, uint32_t context);

}  // namespace orvkrnu

namespace orvkrnu {

// Decodes a PNG stream into a new bitmap (storage owned by the record: krnBitmapFree releases it).
ORVKRNU_API int32_t KRN_STDCALL loadFromMemory(const void* stream, BitmapDescriptor* image, int32_t recordSize, uint32_t bitCount,
                                   int32_t one, uint32_t byteCount, int32_t zero, InfoRecord* info);

}  // namespace orvkrnu

namespace orvkrnu {

// Encodes a bitmap as a PNG stream in a new global-memory block (see GlobalLock).
ORVKRNU_API int32_t KRN_STDCALL saveToMemory(GlobalHandle* handle, BitmapDescriptor* source, int32_t format, int32_t bitsPerPixel,
                                 int32_t zero1, uint32_t* byteCount, int32_t zero2);

}  // namespace orvkrnu
