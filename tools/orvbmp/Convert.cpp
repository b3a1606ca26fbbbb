// orvbmp convert IN OUT [--page N] [--format F] [--bpp N]
// orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression C] [--offset N] [--palette FILE] [--masks R,G,B] [--top-down] IN OUT

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

// The save format OUT's extension names; nullptr when it names none.
const orv::SaveFormat* formatFromName(const std::string& out) {
    if (endsWith(out, ".bmp") || endsWith(out, ".dib")) return orv::findSaveFormat("bmp");
    if (endsWith(out, ".ico")) return orv::findSaveFormat("ico");
    if (endsWith(out, ".cur")) return orv::findSaveFormat("cur");
    return nullptr;
}

bool readPaletteFile(const std::string& path, std::vector<PaletteEntry>& palette) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    PaletteEntry e{};
    while (palette.size() < 256 && in.read(reinterpret_cast<char*>(&e), 4)) palette.push_back(e);
    return !palette.empty();
}

// The filter writes a file beside OUT, which replaces OUT only when the save succeeded.
int saveReplacing(const orv::Image& image, const std::string& out, const orv::SaveFormat& format, int32_t bits) {
    const std::filesystem::path target(out);
    const std::filesystem::path temp =
        target.parent_path() / ("." + target.filename().string() + ".orvbmp-" + std::to_string(getpid()));
    const int32_t rc = orv::save(image, temp.string(), format.code, bits);
    if (rc != RC_SUCCESS) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return fail(saveMessage(out, format, bits, rc));
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return fail(replaceMessage(out, ec.message()));
    }
    return kExitOk;
}

}  // namespace

int runConvert(Args args) {
    std::optional<int32_t> page, bits, formatCode, compression, offset;
    std::optional<std::vector<int64_t>> rawSize, masks;
    std::optional<std::string> paletteFile;
    bool topDown = false;
    const ChoiceList formats = saveFormatChoices(false, &formatCode);
    const ChoiceList compressions{
        {{"none", FMT_RAW_DIB}, {"rle4", FMT_RAW_RLE4}, {"rle8", FMT_RAW_RLE8}, {"bitfields", FMT_RAW_BITFIELDS}}, &compression};
    const Option options[] = {
        {"--page", Integer{&page}, "a number"},
        {"--bpp", Integer{&bits}, "a number"},
        {"--format", formats, "one of " + choiceNames(formats, ", ")},
        {"--raw", Numbers{3, 'x', 10, 1, INT32_MAX, &rawSize}, "WIDTHxHEIGHTxBITS"},
        {"--compression", compressions, choiceNames(compressions, " or ")},
        {"--offset", Integer{&offset, 0}, "a byte offset"},
        {"--palette", Text{&paletteFile}, "a file"},
        {"--masks", Numbers{3, ',', 0, 0, UINT32_MAX, &masks}, "R,G,B"},
        {"--top-down", Flag{&topDown}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(*why);
    if (parsed.operands.size() != 2) return usageError("convert needs IN and OUT");
    const std::string& in = parsed.operands[0];
    const std::string& out = parsed.operands[1];

    orv::RawDescription raw;
    if (paletteFile) {
        std::vector<PaletteEntry> palette;
        if (!readPaletteFile(*paletteFile, palette)) return fail(paletteMessage(*paletteFile));
        raw.palette = palette;
    }
    orv::Image image;
    if (rawSize) {
        raw.width = static_cast<int32_t>((*rawSize)[0]);
        raw.height = static_cast<int32_t>((*rawSize)[1]);
        raw.bitsPerPixel = static_cast<int32_t>((*rawSize)[2]);
        raw.format = compression.value_or(FMT_RAW_DIB);
        raw.topDown = topDown;
        raw.offset = offset;
        if (masks)
            raw.masks = std::array<uint32_t, 3>{static_cast<uint32_t>((*masks)[0]), static_cast<uint32_t>((*masks)[1]),
                                                static_cast<uint32_t>((*masks)[2])};
        const orv::LoadResult r = orv::loadRaw(in, raw);
        if (r.result != RC_SUCCESS) return fail(loadMessage(in, r));
        image = r.image;
    } else if (isPngFile(in)) {
        std::string error;
        if (!readPngFile(in, image, error)) return fail(error);
    } else {
        const orv::LoadResult r = orv::load(in, page.value_or(1));
        if (r.result != RC_SUCCESS) return fail(loadMessage(in, r));
        image = r.image;
    }

    const orv::SaveFormat* format = formatCode ? orv::findSaveFormat(*formatCode) : nullptr;
    if (format == nullptr && endsWith(out, ".png")) {
        std::string error;
        if (!orv::writePng(out, image, &error)) return fail(error);
        return kExitOk;
    }
    if (format == nullptr) format = formatFromName(out);
    if (format == nullptr) return usageError("cannot tell the output format from the file name; give --format");
    // --bpp 0 asks for the default too.
    const int32_t depth = bits.value_or(0) != 0 ? *bits : orv::defaultDepth(*format, image);
    return saveReplacing(image, out, *format, depth);
}

}  // namespace orvbmp
