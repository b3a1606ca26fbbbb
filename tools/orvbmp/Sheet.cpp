// orvbmp sheet FILE OUT: every page of an icon or cursor file side by side, on a
// checkerboard where transparent, in the format OUT's name gives.

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

int runSheet(Args args) {
    Parsed parsed;
    if (auto why = parseArguments(args, {}, parsed)) return usageError("sheet", *why);
    if (parsed.operands.size() != 2) return usageError("sheet", "sheet needs FILE and OUT");
    const std::string& file = parsed.operands[0];
    const std::string& out = parsed.operands[1];
    OutputKind kind;
    if (auto why = outputKind(out, std::nullopt, kind, false)) return usageError("sheet", *why);
    std::vector<orv::PageInfo> pages;
    const int32_t rc = orv::listPages(file, pages);
    if (rc != RC_SUCCESS) return fail(pagesMessage(file, rc));
    constexpr int32_t kGap = 8;
    std::vector<orv::Image> images;
    int32_t width = kGap, height = 0;
    for (const orv::PageInfo& p : pages) {
        const orv::LoadResult r = orv::loadPage(file, p);
        if (r.result != RC_SUCCESS) return fail(loadMessage(file + " page " + std::to_string(p.page), r));
        images.push_back(r.image);
        width += r.image.width + kGap;
        height = std::max(height, r.image.height);
    }
    height += 2 * kGap;
    std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t shade = ((x / 8 + y / 8) & 1) ? 0xCC : 0xFF;
            uint8_t* px = &canvas[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = px[1] = px[2] = shade;
            px[3] = 255;
        }
    int32_t left = kGap;
    for (const orv::Image& image : images) {
        const std::vector<uint8_t> rgba = orv::toRgba(image);
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x) {
                const uint8_t* in = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
                uint8_t* px = &canvas[(static_cast<size_t>(y + kGap) * width + left + x) * 4];
                for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((in[c] * in[3] + px[c] * (255 - in[3])) / 255);
            }
        left += image.width + kGap;
    }
    Picture sheet{file, {}};
    sheet.source.image = orv::fromRgba(canvas, width, height);
    if (Failure why = writePicture(sheet, out, kind, 0, std::nullopt)) return fail(*why);
    return kExitOk;
}

}  // namespace orvbmp
