#pragma once

// Short lines of text drawn onto an RGBA picture, through stb_truetype and the DejaVu Sans
// face built into the program (from Debian's fonts-dejavu-core), so a sheet reads the
// same wherever it is drawn.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvbmp {

class Labels {
public:
    Labels();
    ~Labels();
    // False when the font could not be read; then every text is 0 pixels wide and draws nothing.
    bool ready() const { return ready_; }
    // The height of a line, and the width of `text` on one.
    int32_t lineHeight() const { return lineHeight_; }
    int32_t width(const std::string& text) const;
    // Draws `text` (ASCII) in `colour` (RGB) with its line's top at (x, y) onto the RGBA
    // canvas of canvasWidth x canvasHeight, clipped to it.
    void draw(std::vector<uint8_t>& canvas, int32_t canvasWidth, int32_t canvasHeight, int32_t x, int32_t y,
              const std::string& text, const uint8_t colour[3]) const;

private:
    struct Font;
    std::unique_ptr<Font> font_;
    bool ready_ = false;
    float scale_ = 0;
    int32_t ascent_ = 0;
    int32_t lineHeight_ = 0;
};

}  // namespace orvbmp
