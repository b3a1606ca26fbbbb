// fltLoad on any bytes. The first four bytes choose the page, the band, the short-row
// flag, the colour-order preset and the target's depth and width; the rest is the file.

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "api/LoadCall.h"
#include "orvkrnu/Callbacks.h"

namespace {

constexpr uint64_t kMaxPixels = 1u << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The kernel's PNG decoder keeps to the same bound as the targets made here.
    static const bool limited = (orv::setMaxPixels(kMaxPixels), true);
    (void)limited;
    const uint8_t page = data[0], band = data[1], flags = data[2], shape = data[3];
    fuzz::writeInput(data + 4, size - 4);
    const orv::FileInfo described = orv::info(fuzz::inputPath(), page & 7);
    fuzz::requireClean();
    int32_t width = described.width, height = described.height, bits = described.bitsPerPixel;
    if (described.result != 1) {
        // Load what the header may still yield, at a depth of the input's choosing.
        width = 1 + (shape & 0x1F);
        height = 1 + (band & 0x1F);
        static const int32_t kDepths[8] = {1, 4, 8, 16, 24, 32, 2, 7};
        bits = kDepths[shape >> 5];
    } else if (shape & 0x80) {
        // A target wider than the file; a width near the largest one stays an int.
        width = static_cast<int32_t>(std::min<int64_t>(int64_t{width} + (shape & 0x3F), INT32_MAX));
    }
    if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPixels) return 0;

    auto call = std::make_unique<orv::LoadCall>();
    if (orv::prepareLoad(*call, fuzz::inputPath(), width, height, bits) != RC_SUCCESS) {
        fuzz::requireClean();
        return 0;
    }
    call->info.format = described.result == 1 ? described.format : FMT_BMP_WIN;
    call->options.page = page & 7;
    call->options.flags = (flags & 1) ? uint32_t{OPT_ACCEPT_SHORT_ROWS} : 0u;
    call->target.colorOrder = (flags >> 1) & 3;
    call->target.viewPerspective = (flags & 8) ? 1 : 4;
    LoadRequest& r = call->request;
    r.readBufferSize = 1 + (flags >> 4) * 97;
    if (band & 0x80) {
        r.bandSwitch = 1;
        r.bandFirst = band & 0x0F;
        r.bandOffset = (band >> 4) & 0x03;
        r.bandCount = 1 + (band & 0x07);
    }
    fuzz::requireResult(fltLoad(&r));
    krnBitmapFree(&call->target);
    fuzz::requireClean();
    return 0;
}
