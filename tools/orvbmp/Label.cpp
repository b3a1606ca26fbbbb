/*
 * Measures and draws single lines of text with stb_truetype, from font bytes linked into the
 * program. The constructor works out the scale and line metrics once, and width and draw return
 * early if that failed. Both advance along the text by the same widths and kerning, so a change to
 * one has to be made in the other.
 */
#include "tools/orvbmp/Label.h"

#include <cmath>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

// The font's bytes, written into the build from the font file.
extern const unsigned char kLabelFont[];

namespace orvbmp {

namespace {

constexpr float kPixelHeight = 12;

}  // namespace

struct Labels::Font {
    stbtt_fontinfo info;
};

// Defined here because unique_ptr needs the complete Font to delete it, and the header only
// declares that type.
Labels::~Labels() = default;

Labels::Labels() : font_(new Font{}) {
    stbtt_fontinfo* font = &font_->info;
    const int offset = stbtt_GetFontOffsetForIndex(kLabelFont, 0);
    // Leaving early keeps ready_ false and the metrics at 0.
    if (offset < 0 || !stbtt_InitFont(font, kLabelFont, offset)) return;
    scale_ = stbtt_ScaleForPixelHeight(font, kPixelHeight);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(font, &ascent, &descent, &gap);
    ascent_ = static_cast<int32_t>(std::ceil(ascent * scale_));
    // The font's descent is negative below the baseline, so subtracting it adds to the height.
    lineHeight_ = static_cast<int32_t>(std::ceil((ascent - descent + gap) * scale_));
    ready_ = true;
}

int32_t Labels::width(const std::string& text) const {
    if (!ready_) return 0;
    float x = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(&font_->info, text[i], &advance, &bearing);
        x += advance * scale_;
        if (i + 1 < text.size()) x += scale_ * stbtt_GetCodepointKernAdvance(&font_->info, text[i], text[i + 1]);
    }
    return static_cast<int32_t>(std::ceil(x));
}

void Labels::draw(std::vector<uint8_t>& canvas, int32_t canvasWidth, int32_t canvasHeight, int32_t x, int32_t y,
                  const std::string& text, const uint8_t colour[3]) const {
    if (!ready_) return;
    float pen = static_cast<float>(x);
    for (size_t i = 0; i < text.size(); ++i) {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointBitmapBox(&font_->info, text[i], scale_, scale_, &x0, &y0, &x1, &y1);
        const int w = x1 - x0, h = y1 - y0;
        // A space has an empty box: nothing is drawn, but the pen still moves.
        if (w > 0 && h > 0) {
            std::vector<unsigned char> glyph(static_cast<size_t>(w) * static_cast<size_t>(h));
            stbtt_MakeCodepointBitmap(&font_->info, glyph.data(), w, h, w, scale_, scale_, text[i]);
            // y + ascent_ is the baseline, and y0 is negative for the part of a glyph above it.
            const int32_t left = static_cast<int32_t>(std::lround(pen)) + x0, top = y + ascent_ + y0;
            for (int gy = 0; gy < h; ++gy)
                for (int gx = 0; gx < w; ++gx) {
                    const int32_t px = left + gx, py = top + gy;
                    const uint32_t cover = glyph[static_cast<size_t>(gy) * w + gx];
                    if (cover == 0 || px < 0 || py < 0 || px >= canvasWidth || py >= canvasHeight) continue;
                    uint8_t* p = &canvas[(static_cast<size_t>(py) * static_cast<size_t>(canvasWidth) + static_cast<size_t>(px)) * 4];
                    // Blends by coverage and leaves alpha alone: 200 over 100 at cover 128 gives
                    // (25600 + 12700) / 255 = 150.
                    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((colour[c] * cover + p[c] * (255 - cover)) / 255);
                }
        }
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(&font_->info, text[i], &advance, &bearing);
        pen += advance * scale_;
        if (i + 1 < text.size()) pen += scale_ * stbtt_GetCodepointKernAdvance(&font_->info, text[i], text[i + 1]);
    }
}

}  // namespace orvbmp
