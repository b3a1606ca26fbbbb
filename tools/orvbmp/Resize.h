#pragma once

// Pictures resized for icon pages, through stb_image_resize: in premultiplied alpha, so
// that colour under transparent pixels never bleeds into the edges, with a choice of
// filters, in the picture's own values or in linear light.

#include <cstdint>
#include <string>

#include "api/Image.h"
#include "tools/orvbmp/Output.h"

namespace orvbmp {

enum class ResizeFilter : int32_t { Mitchell, CatmullRom, Bspline, Triangle, Box };

struct Resampling {
    ResizeFilter filter = ResizeFilter::Mitchell;
    bool linear = false;  // resize in linear light: sRGB values decoded before, encoded after
};

// `source` (named `name` in messages) resized to width x height into `out`: at the
// source's depth for a 32-bit picture with alpha and a 24-bit one without a mask, else as
// a 32-bit picture with alpha. What it holds at once, the source, an RGBA copy of it where
// it needs one, the result and the resampler's working rows, is held to --max-memory; a
// refusal names the sizes and the bytes.
Failure resizePicture(const std::string& name, const orv::Image& source, int32_t width, int32_t height,
                      const Resampling& how, orv::Image& out);

}  // namespace orvbmp
