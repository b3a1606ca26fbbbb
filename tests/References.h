#pragma once

// The outside references, python3-pil and ImageMagick, as decoders to compare with.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/Support.h"

struct Rgba {
    int32_t width = 0, height = 0;
    Bytes pixels;  // top row first
};

// A decode the helper scripts write: width and height (4 bytes each, little-endian),
// then RGBA rows, top row first; empty pixels for a shorter file.
Rgba readRgba(const std::filesystem::path& file);

bool havePil();
bool haveMagick();

// Why a test that compares with the references cannot run here; "" when it can.
// They run on the Linux side only: the Windows build's results are held to the
// Linux build's by the parity check instead.
std::string referencesMissing(bool pil, bool magick);

// python3-pil's decode of each file, by base name; each entry of an icon file by
// "<base name>.<image offset>". A file it cannot read is missing.
std::map<std::string, Rgba> pilDecode(const TempDir& scratch, const std::vector<std::filesystem::path>& files);

// ImageMagick's decode of frame `frame` (a page, in directory order); empty pixels when it cannot.
Rgba magickDecode(const TempDir& scratch, const std::filesystem::path& file, int frame = 0);

// Pixels that differ, comparing the top `bits` bits of each channel; SIZE_MAX when the sizes differ.
size_t differences(const Bytes& a, const Bytes& b, int bits = 8);
// Pixels that look different: two fully transparent pixels look the same whatever
// their colour, which a palette PNG keeps only where the pixel's index is its own.
size_t visibleDifferences(const Bytes& a, const Bytes& b);
