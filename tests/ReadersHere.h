#pragma once

// The readers that show icons to people, run here as decoders: headless Chromium on
// Linux, Windows' user32 in the Windows build (under Wine).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/References.h"
#include "tests/Support.h"

// A shown picture; nothing when the reader refused the file.
using Decode = std::optional<Rgba>;

// Why headless Chromium cannot run here; "" when it can.
std::string chromiumMissing();
// Each file as an <img> of one page, drawn on a canvas and read back, in one browser run.
std::vector<Decode> chromiumShow(const TempDir& dir, const std::vector<Bytes>& files);

#if defined(_WIN32)
// The icon or cursor file as LoadImageW with LR_LOADFROMFILE gives it at this size.
Decode user32Load(const std::filesystem::path& file, int32_t size, bool cursor);
// One page's image as CreateIconFromResourceEx gives it at this size.
Decode user32FromResource(const Bytes& image, int32_t size);
#endif
