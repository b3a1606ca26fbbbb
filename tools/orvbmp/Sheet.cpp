// orvbmp sheet FILE OUT: every page of an icon or cursor file side by side on a
// baseline, on a checkerboard where transparent, each labelled with its number, size,
// depth and kind, a cursor's hot spot marked; in the format OUT's name gives.

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kernel/Codes.h"
#include "tools/orvbmp/Label.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

int runSheet(Args args) {
    std::optional<int32_t> formatCode;
    ChoiceList formats = saveFormatChoices(false, &formatCode);
    formats.choices.insert(formats.choices.begin(), {"png", FMT_PNG});
    const Option options[] = {{"--format", formats, "one of " + choiceNames(formats, ", ")}};
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError("sheet", *why);
    if (parsed.operands.size() != 2) return usageError("sheet", "sheet needs FILE and OUT");
    const std::string& file = parsed.operands[0];
    const std::string& out = parsed.operands[1];
    if (isStream(out) && !formatCode)
        return usageError("sheet", "- as OUT writes to standard output: give its format with --format");
    OutputKind kind;
    if (auto why = outputKind(out, formatCode, kind)) return usageError("sheet", *why);
    if (isStream(out))
        if (Failure why = checkStandardOutput()) return fail(*why);
    if (sameFile(file, out))
        return fail(writeMessage(out, "it is " + file + " itself, whose pages the sheet would replace with one picture; "
                                      "write to another file"));
    // The file is held from its listing to its last page, so that the sheet shows one version of it.
    const Failure why = readHeld(file, [&](HeldRead& read) -> Failure {
        std::vector<orv::PageInfo> pages;
        const int32_t rc = orv::listPages(file, pages);
        if (rc != RC_SUCCESS) return pagesMessage(file, rc);
        // The sheet's size from the listing, in 64 bits: many entries may lead to one wide
        // image, and the sum of their widths overflows 32 bits long before the file runs out.
        constexpr int64_t kGap = 8;
        constexpr int64_t kUnderBaseline = 4;  // between the pages' bottom and their labels
        // Each page has a column: the page standing on the baseline they share, and under it
        // its number, size, and depth and kind.
        const Labels labels;
        std::vector<std::vector<std::string>> captions;
        std::vector<int64_t> columns;
        int64_t width = kGap, tallest = 0;
        for (const orv::PageInfo& p : pages) {
            captions.push_back({"#" + std::to_string(p.page), std::to_string(p.width) + " x " + std::to_string(p.height),
                                std::to_string(p.bitsPerPixel) + "-bit " + (p.png ? "PNG" : "bitmap")});
            int64_t column = std::max<int64_t>(p.width, 0);
            for (const std::string& line : captions.back()) column = std::max<int64_t>(column, labels.width(line));
            columns.push_back(column);
            width += column + kGap;
            tallest = std::max<int64_t>(tallest, p.height);
        }
        const int64_t baseline = kGap + tallest;
        const int64_t height = baseline + kUnderBaseline + 3 * int64_t{labels.lineHeight()} + kGap;
        // The sheet is drawn in RGBA, as is each page before it is laid on: the canvas is the
        // largest of the pictures, and is held to the limits like any image loaded.
        if (const orv::Limit limit = orv::aboveLimits(width, height, 32); limit != orv::Limit::None) {
            // A page that is itself above the limits is named, as its load would name it (a PNG
            // page is decoded at 32 bits); else the sheet they make together is.
            for (const orv::PageInfo& p : pages) {
                const int32_t bits = p.png ? 32 : p.bitsPerPixel;
                if (const orv::Limit own = orv::aboveLimits(p.width, p.height, bits); own != orv::Limit::None)
                    return pngReadMessage(file + " page " + std::to_string(p.page) + ": " +
                                              orv::limitDescription(own, p.width, p.height, bits),
                                          own);
            }
            return pngReadMessage(file + ": the sheet of its pages: " + orv::limitDescription(limit, width, height, 32),
                                  limit);
        }
        // Beside the canvas the sheet holds, while a page is drawn, that page and its RGBA
        // copy, and at the end the picture written, made from the canvas at 24 bits (the
        // checkerboard leaves it opaque). The canvas and the larger of those are held to
        // the budget together: each within it alone could still take twice as much.
        uint64_t besides = orv::storageBytes(width, height, 24);
        for (const orv::PageInfo& p : pages)
            if (p.width > 0)
                besides = std::max(besides, orv::storageBytes(p.width, p.height, p.png ? 32 : p.bitsPerPixel) +
                                                orv::storageBytes(p.width, p.height, 32));
        const uint64_t held = orv::storageBytes(width, height, 32) + besides;
        if (orv::maxMemory() != 0 && held > orv::maxMemory())
            return file + ": the sheet of its pages: the image is " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels at 32 bits, and with what is drawn on it and written from it, " +
                   std::to_string(held) + " bytes of pixel storage at once, above the limit of " +
                   std::to_string(orv::maxMemory()) + " (--max-memory)";
        const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
        Picture sheet{file, {}};
        try {
            std::vector<uint8_t> canvas(static_cast<size_t>(orv::storageBytes(width, height, 32)));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t shade = ((x / 8 + y / 8) & 1) ? 0xCC : 0xFF;
                    uint8_t* px = &canvas[(static_cast<size_t>(y) * w + x) * 4];
                    px[0] = px[1] = px[2] = shade;
                    px[3] = 255;
                }
            // One page at a time, loaded, drawn and let go, in the place its listing gave it;
            // an image that entries to come share is kept for them within what the budget leaves.
            constexpr uint8_t kInk[3] = {0, 0, 0}, kHotspot[3] = {230, 0, 0};
            orv::PageLoader loader(file, pages, orv::maxMemory() != 0 ? orv::maxMemory() - held : pagesKept());
            int64_t left = kGap;
            for (size_t k = 0; k < pages.size(); ++k) {
                const orv::PageInfo& p = pages[k];
                Source page;
                if (Failure bad = readPage(read, loader, p, page, file + " page " + std::to_string(p.page))) return bad;
                const orv::Image& image = page.image;
                const std::vector<uint8_t> rgba = orv::toRgba(image);
                const int32_t across = std::min(image.width, std::max(p.width, 0));
                const auto down = static_cast<int32_t>(std::min<int64_t>(image.height, tallest));
                const int64_t top = baseline - down;
                for (int32_t y = 0; y < down; ++y)
                    for (int32_t x = 0; x < across; ++x) {
                        const uint8_t* in = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
                        uint8_t* px = &canvas[(static_cast<size_t>(top + y) * w + static_cast<size_t>(left) + x) * 4];
                        for (int c = 0; c < 3; ++c)
                            px[c] = static_cast<uint8_t>((in[c] * in[3] + px[c] * (255 - in[3])) / 255);
                    }
                // A cursor's hot spot: a small cross over the page, centred on it.
                if (p.hotspot && (*p.hotspot)[0] < across && (*p.hotspot)[1] < down) {
                    const int32_t hx = (*p.hotspot)[0], hy = (*p.hotspot)[1];
                    for (int32_t d = -3; d <= 3; ++d)
                        for (const auto& [x, y] : {std::pair{hx + d, hy}, std::pair{hx, hy + d}}) {
                            if (x < 0 || y < 0 || x >= across || y >= down) continue;
                            uint8_t* px = &canvas[(static_cast<size_t>(top + y) * w + static_cast<size_t>(left) + x) * 4];
                            for (int c = 0; c < 3; ++c) px[c] = kHotspot[c];
                        }
                }
                for (size_t line = 0; line < captions[k].size(); ++line)
                    labels.draw(canvas, w, h, static_cast<int32_t>(left),
                                static_cast<int32_t>(baseline + kUnderBaseline + static_cast<int64_t>(line) * labels.lineHeight()),
                                captions[k][line], kInk);
                left += columns[k] + kGap;
            }
            sheet.source.image = orv::fromRgba(canvas, w, h);
        } catch (const std::bad_alloc&) {
            return file + ": not enough memory for the sheet of its pages, " + std::to_string(w) + " x " +
                   std::to_string(h) + " pixels";
        }
        if (!read.finish()) return changedMessage(file);
        return writePicture(sheet, out, kind, 0, std::nullopt);
    });
    if (why) return fail(isStream(out) ? shownAsOutput(*why) : *why);
    return kExitOk;
}

}  // namespace orvbmp
