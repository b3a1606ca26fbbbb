#pragma once

// The pages of a new icon or cursor made by convert: the sizes asked for, each one a
// picture as drawn or resized from the largest, which of them are PNG, and each
// cursor page's hot spot.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Resize.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

// The options' values as given.
struct IconOptions {
    std::optional<std::string> sizes;     // --sizes 16,32,48 | favicon | windows
    std::optional<int32_t> filter;        // --resize-filter
    bool linear = false;                  // --linear
    std::optional<std::string> pngPages;  // --png-pages all | none | SIZES
    std::optional<std::string> hotspot;   // --hotspot X,Y | SIZE:X,Y,SIZE:X,Y...
};
// Their entries in convert's option table.
std::vector<Option> iconOptionEntries(IconOptions& options);

// The request they make.
struct IconSet {
    std::vector<int32_t> sizes;  // the pages' larger sides, in order; empty: a page a picture as drawn
    Resampling resampling;
    orv::PngPages png;
    std::optional<Hotspot> hotspot;                     // X,Y
    std::vector<std::pair<int32_t, Hotspot>> hotspots;  // SIZE:X,Y, by size
    bool keepOrder = false;  // the pages of an icon converted: their order is the file's, not the writer's
    bool resizing() const { return !sizes.empty(); }
};
// --png-pages all | none | SIZES into `png`; the usage error when the text is not that.
std::optional<std::string> parsePngPages(const std::string& text, orv::PngPages& png);
// Parses the options; the usage error when one is not what it takes.
std::optional<std::string> parseIconOptions(const IconOptions& options, IconSet& set);
// A usage error for options that would be ignored: any of them for output that is not a
// new icon or cursor, or that is many files (`manyOutputs`: --out-dir, --all-pages,
// --raw); --png-pages for a cursor or with --format ico-large.
std::optional<std::string> iconOptionsRefused(const IconOptions& options, const OutputKind& kind, bool manyOutputs);
// Whether any option that shapes the pages was given.
bool iconOptionsGiven(const IconOptions& options);

// The pages the pictures make under the request, each with its hot spot for a cursor
// (the pictures move into them).
Failure iconPages(std::vector<Picture> pictures, const IconSet& set, bool cursor, std::vector<Picture>& pages);

// Writes a new icon or cursor file OUT with the pages the pictures make.
Failure writeIconSet(std::vector<Picture> pictures, const std::string& out, const OutputKind& kind, int32_t bits,
                     const IconSet& set);

}  // namespace orvbmp
