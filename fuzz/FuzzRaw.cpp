// The headerless formats (FMT_RAW_DIB to FMT_RAW_BITFIELDS) with a description taken
// from the first twelve bytes: size, depth, format, data offset, palette and masks.

#include "fuzz/FuzzSupport.h"
#include "kernel/Codes.h"
#include "api/Api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    static const int32_t kDepths[8] = {1, 4, 8, 16, 24, 32, 2, 3};
    orv::RawDescription d;
    d.width = 1 + data[0] + ((data[1] & 0x03) << 8);
    d.height = 1 + data[2] + ((data[1] & 0x0C) << 6);
    d.bitsPerPixel = kDepths[data[3] & 7];
    d.format = FMT_RAW_DIB + ((data[3] >> 3) & 3);
    d.topDown = (data[3] & 0x20) != 0;
    if (data[3] & 0x40) d.offset = data[4];
    if (data[3] & 0x80) {
        std::vector<PaletteEntry> palette(1 + data[5]);
        for (size_t i = 0; i < palette.size(); ++i) palette[i] = {static_cast<uint8_t>(i), data[6], data[7], 0};
        d.palette = palette;
    }
    if (data[1] & 0x10) d.masks = std::array<uint32_t, 3>{uint32_t{data[8]} << 8 | data[9], uint32_t{data[10]} << 4, data[11]};
    fuzz::writeInput(data + 12, size - 12);
    const orv::LoadResult r = orv::loadRaw(fuzz::inputPath(), d);
    fuzz::requireResult(r.result);
    fuzz::requireClean();
    return 0;
}
