// orv::load and orv::loadRaw: a target bitmap prepared from the file's
// information, a LoadRequest around it, and fltLoad.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "api/LoadCall.h"
#include "layouts/Layouts.h"
#include "orvkrnu/Callbacks.h"

namespace orv {

namespace {

constexpr int32_t kReadBufferSize = 64 * 1024;

// A load that failed with `rc`, before or without an image.
LoadResult failed(int32_t rc) {
    LoadResult out;
    out.result = rc;
    return out;
}

// The refusal of an image above a limit, made before anything is allocated.
LoadResult aboveLimit(Limit limit, int64_t width, int64_t height, int32_t bits) {
    LoadResult out;
    out.result = RC_NO_MEMORY;
    out.aboveLimit = true;
    out.limit = limit;
    out.width = width;
    out.height = height;
    out.bitsPerPixel = bits;
    return out;
}

// Whether an uncompressed image's file is too short for all its rows but the last,
// which the load refuses with RC_READ only after it made the target. Wherever the
// pixel data starts, those rows must fit in the file: a file that cannot hold them
// is refused without the picture's storage ever being allocated.
bool tooShortForRows(const std::string& path, const FileInfo& described, int32_t page, const Layout* laidOut) {
    const Layout l = laidOut != nullptr ? *laidOut : layout(path, page);
    const bool plain = !l.png && l.compression &&
                       (*l.compression == COMPRESSION_NONE || (*l.compression == COMPRESSION_BITFIELDS && described.format == FMT_BMP_WIN));
    if (!plain || l.fileSize == 0) return false;
    const int64_t rows = described.height < 0 ? -static_cast<int64_t>(described.height) : described.height;
    if (rows <= 1) return false;
    const uint64_t stride = storageBytes(described.width, 1, described.bitsPerPixel);
    return stride > 0 && static_cast<uint64_t>(rows - 1) > l.fileSize / stride;
}

// A refusal of a described image that cannot be decoded, made before anything is allocated.
LoadResult undecodable(const ImageProblem& problem) {
    LoadResult out;
    out.result = RC_FORMAT;
    out.problem = problem;
    return out;
}

// Whether a 32-bit BMP declares real alpha: a header that carries an alpha mask, bit
// masks, and an alpha mask of one run of set bits, the filter's rule for an alpha field.
// Other 32-bit BMPs often hold junk in the fourth byte, and are opaque. Read from the
// file's header: the kernel's records have no place for it.
bool declaresAlpha(const std::string& path) {
    const std::u16string name = widePath(path);
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return false;
    // A bitmap array's header, the file header, and the info header up to its alpha mask.
    uint8_t head[ARRAY_HEADER_SIZE + FILE_HEADER_SIZE + IH_ALPHA_MASK + 4] = {};
    const int32_t got = krnFileRead(file, head, sizeof head);
    krnFileClose(file);
    if (got < 0) return false;
    const uint32_t at = BitmapHeaderOffset(head, static_cast<uint32_t>(got));
    if (at == 0 || static_cast<uint32_t>(got) < at + IH_ALPHA_MASK + 4) return false;
    const InfoHeader header = ReadInfoHeader(head + at);
    return HeaderCarriesAlphaMask(header.size) && header.bitsPerPixel == 32 &&
           header.compression == COMPRESSION_BITFIELDS && IsOneRun(GetU32(head + at + IH_ALPHA_MASK));
}

LoadResult finish(LoadCall& call, int32_t rc) {
    LoadResult out;
    out.result = rc;
    // The image takes the target's storage over: one copy of the picture, not two.
    if (rc == RC_SUCCESS) out.image = takeImageFromBitmap(call.target);
    krnBitmapFree(&call.target);
    return out;
}

// A load of page `page` as `described` says it is; `png` for a PNG-compressed icon page;
// `laidOut` the page's layout when the caller has read it (else it is read when needed).
LoadResult loadDescribed(const std::string& path, int32_t page, const FileInfo& described, bool png,
                         const Layout* laidOut) {
    if (described.result != RC_SUCCESS) return failed(described.result);
    // A width of 0 or below makes no image; an image above the pixel limit is refused as
    // such, as it always was; a size beyond 32 bits is named when the limits let it by,
    // and so is a file too short for its rows; storage that no block can hold, which
    // the limits set do not cover, comes last, still before anything is allocated.
    const std::vector<ImageProblem> problems = imageProblems(described);
    if (!problems.empty() && problems[0].kind == ImageProblem::Kind::Width) return undecodable(problems[0]);
    // The kernel decodes a PNG page through RGBA rows, whatever depth the entry names,
    // and holds them to the limits at 32 bits: so is the page held here, so that a page
    // too large is named as such instead of coming back as a bare RC_NO_MEMORY.
    const int32_t budgetBits = png ? std::max(described.bitsPerPixel, 32) : described.bitsPerPixel;
    const Limit limit = aboveLimits(described.width, described.height, budgetBits);
    if (limit != Limit::None && limit != Limit::Addressable)
        return aboveLimit(limit, described.width, described.height, budgetBits);
    if (!problems.empty()) return undecodable(problems[0]);
    if (tooShortForRows(path, described, page, laidOut)) return failed(RC_READ);
    if (limit == Limit::Addressable) return aboveLimit(limit, described.width, described.height, budgetBits);
    auto call = std::make_unique<LoadCall>();
    const int32_t rc = prepareLoad(*call, path, described.width, described.height, described.bitsPerPixel);
    if (rc != RC_SUCCESS) return failed(rc);
    call->info.format = described.format;
    call->options.page = page;
    LoadResult out = finish(*call, fltLoad(&call->request));
    if (out.result != RC_SUCCESS || out.image.bitsPerPixel != 32) return out;
    if (IsIconFormat(described.format)) {
        // A 32-bit icon entry carries alpha when any pixel has some; otherwise its AND mask counts.
        for (int32_t y = 0; y < out.image.height && !out.image.alpha; ++y)
            for (int32_t x = 0; x < out.image.width; ++x)
                if (out.image.row(y)[4 * x + 3] != 0) {
                    out.image.alpha = true;
                    break;
                }
    } else {
        out.image.alpha = declaresAlpha(path);
    }
    return out;
}

}  // namespace

LoadResult load(const std::string& path, int32_t page) { return load(path, page, info(path, page)); }

LoadResult load(const std::string& path, int32_t page, const FileInfo& described, const Layout* laidOut) {
    // Whether an icon page is PNG-compressed is in the file's bytes, not in the description.
    std::optional<Layout> read;
    if (described.result == RC_SUCCESS && IsIconFormat(described.format) && laidOut == nullptr) {
        read = layout(path, page);
        laidOut = &*read;
    }
    const bool png = described.result == RC_SUCCESS && IsIconFormat(described.format) && laidOut->png;
    return loadDescribed(path, page, described, png, laidOut);
}

LoadResult loadPage(const std::string& path, const PageInfo& page) {
    FileInfo described;
    described.result = page.result;
    described.format = page.hotspot ? FMT_CURSOR : FMT_ICON;  // only the family counts for a load
    described.width = page.width;
    described.height = page.height;
    described.bitsPerPixel = page.bitsPerPixel;
    return loadDescribed(path, page.page, described, page.png, nullptr);
}

LoadResult loadRaw(const std::string& path, const RawDescription& d) {
    if (const Limit limit = aboveLimits(d.width, d.height, d.bitsPerPixel); limit != Limit::None)
        return aboveLimit(limit, d.width, d.height, d.bitsPerPixel);
    auto call = std::make_unique<LoadCall>();
    const int32_t rc = prepareLoad(*call, path, d.width, d.height, d.bitsPerPixel);
    if (rc != RC_SUCCESS) return failed(rc);
    describeRaw(*call, d);
    return finish(*call, fltLoad(&call->request));
}

int32_t prepareLoad(LoadCall& call, const std::string& path, int32_t width, int32_t height, int32_t bits) {
    if (krnBitmapInit(&call.target, BITMAP_DESCRIPTOR_SIZE, width, height, bits) != 1) return RC_NO_MEMORY;
    if (krnBitmapAllocate(&call.target, 1) != 1) {
        krnBitmapFree(&call.target);
        return RC_NO_MEMORY;
    }
    call.name = widePath(path);
    call.info.size = INFO_RECORD_SIZE;
    call.request.fileName = call.name.c_str();
    call.request.target = &call.target;
    call.request.loadRow = orvkrnu::loadRow;
    call.request.readBufferSize = kReadBufferSize;
    call.request.info = &call.info;
    call.request.options = &call.options;
    call.request.loadFromMemory = orvkrnu::loadFromMemory;
    return RC_SUCCESS;
}

void describeRaw(LoadCall& call, const RawDescription& d) {
    call.target.viewPerspective = d.topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP;
    call.info.format = d.format;
    LoadRequest& r = call.request;
    if (d.offset) {
        r.rawHasOffset = 1;
        r.rawOffset = *d.offset;
    }
    if (d.palette) {
        r.rawFlags |= RAW_USE_PALETTE;
        for (size_t i = 0; i < d.palette->size() && i < 256; ++i) r.rawPalette[i] = (*d.palette)[i];
    }
    if (d.masks) {
        r.rawFlags |= RAW_USE_MASKS;
        r.redMask = (*d.masks)[0];
        r.greenMask = (*d.masks)[1];
        r.blueMask = (*d.masks)[2];
    }
}

}  // namespace orv
