// orvbmp optimize FILE [OUT] [--png-pages all|none|SIZES] [--check]: each page in the
// smallest form that decodes to the same pixels and alpha.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/IconFile.h"
#include "tools/orvbmp/IconSet.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "optimize";

// A folder of the run's own for the forms it tries, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int i = 0; i < 16 && path_.empty(); ++i) {
            const fs::path p = base / ("orvbmp-optimize-" + std::to_string(random()));
            if (fs::create_directory(p, ec)) path_ = p;
        }
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return orv::pathText(path_ / name); }

private:
    fs::path path_;
};

// What a decode gave, as RGBA, top row first, with its size; empty when it did not decode.
std::vector<uint8_t> pixelsOf(const orv::LoadResult& r) {
    if (r.result != RC_SUCCESS) return {};
    std::vector<uint8_t> rgba = orv::toRgba(r.image);
    // The size goes with the pixels: two sizes of one colour are not the same page.
    for (int32_t v : {r.image.width, r.image.height})
        for (int k = 0; k < 4; ++k) rgba.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return rgba;
}

std::vector<uint8_t> decoded(const std::string& path, int32_t page) { return pixelsOf(orv::load(path, page)); }

// The pages of one file decoded from one listing (describing page after page would
// cost the square of the pages), each image once however many entries share it.
class FileDecodes {
public:
    explicit FileDecodes(const std::string& path) : path_(path) { listed_ = orv::listPages(path, pages_) == RC_SUCCESS; }
    // Page `page` (from 1) as RGBA; empty when it does not decode.
    const std::vector<uint8_t>& of(int32_t page) {
        static const std::vector<uint8_t> none;
        if (!listed_ || page < 1 || static_cast<size_t>(page) > pages_.size()) return none;
        const orv::PageInfo& p = pages_[static_cast<size_t>(page) - 1];
        auto [it, fresh] = cache_.try_emplace({p.offset, p.byteSize});
        if (fresh) it->second = pixelsOf(orv::loadPage(path_, p));
        return it->second;
    }
    // Page `page` decoded; with `keep`, its RGBA is kept for `of` too, which then need not decode it again.
    orv::LoadResult load(int32_t page, bool keep) {
        if (!listed_ || page < 1 || static_cast<size_t>(page) > pages_.size()) return {};
        const orv::PageInfo& p = pages_[static_cast<size_t>(page) - 1];
        orv::LoadResult r = orv::loadPage(path_, p);
        if (keep) cache_.try_emplace({p.offset, p.byteSize}, pixelsOf(r));
        return r;
    }

private:
    std::string path_;
    std::vector<orv::PageInfo> pages_;
    bool listed_ = false;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache_;
};

// The one image of a file of one page, as its entry gives it.
bool onlyImage(const std::string& path, PageBytes& out) {
    IconFile file;
    if (readIconFile(path, iconReadLimit(), file) || file.images.size() != 1 || !file.images[0].inFile) return false;
    out.entry = file.images[0].entry;
    const std::span<const uint8_t> bytes = imageBytes(file, file.images[0]);
    out.own(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
}

// Which bitmap pages may become PNG pages: --png-pages; none when it is not given.
using PageForms = std::optional<orv::PngPages>;

// A page's own words in a new entry: a cursor's hot spot, or an icon's planes.
void keepOwnWords(IconEntry& entry, const IconImage& image, bool cursor) {
    entry.planes = image.entry.planes;
    if (cursor) entry.bitCount = image.entry.bitCount;
}

// The smallest form of page `image` of the file at `path` that decodes as it does; with
// `verify`, what the page decodes to is kept for the check after writing.
PageBytes smallestForm(FileDecodes& decodes, const IconFile& file, const IconImage& image, const PageForms& choice,
                       const Scratch& scratch, bool verify) {
    PageBytes best{image.entry, imageBytes(file, image)};
    const orv::LoadResult source = decodes.load(image.page, verify);
    const std::vector<uint8_t> want = pixelsOf(source);
    if (want.empty()) return best;  // a page that does not decode is kept as it is
    struct Form {
        int32_t format;
        int32_t bits;
    };
    std::vector<Form> forms;
    // A PNG page stays PNG and a bitmap page stays a bitmap unless PNG is allowed for it.
    const int32_t format = file.cursor ? FMT_CURSOR : FMT_ICON;
    if (!image.png)
        for (int32_t bits : {1, 4, 8, 24}) forms.push_back({format, bits});
    if (!file.cursor && (image.png || (choice && orv::isPngPage(*choice, image.width, image.height))))
        for (int32_t bits : {1, 4, 8, 24, 32}) forms.push_back({FMT_ICON_LARGE, bits});
    for (const Form& f : forms) {
        const std::string tried = scratch.file("form.ico");
        std::error_code ec;
        fs::remove(orv::filePath(tried), ec);
        if (orv::save(source.image, tried, f.format, f.bits) != RC_SUCCESS) continue;
        PageBytes form;
        if (!onlyImage(tried, form) || form.image.size() >= best.image.size()) continue;
        if (decoded(tried, 1) != want) continue;
        keepOwnWords(form.entry, image, file.cursor);
        best = std::move(form);
    }
    return best;
}

// FILE `from` optimized into the run's new file `to`, which stands for `written`; `shown` is FILE's name.
Failure optimizeInto(const std::string& from, const std::string& to, const std::string& shown, const std::string& written,
                     const PageForms& choice, bool verify, uint64_t& before, uint64_t& after) {
    IconFile file;
    if (Failure why = readIconFile(from, iconReadLimit(), file)) return shownAs(*why, from, shown);
    if (!file.directory || file.directoryCut || file.images.empty()) return shown + ": not an icon or cursor file with pages";
    for (const IconImage& image : file.images) {
        const std::string page = shown + ": page " + std::to_string(image.page);
        if (!image.inFile) return page + "'s image runs past the end of the file; run orvbmp fix first";
        // A page is carried by its entry's bytes; readers that go by the image's own
        // header read past a byte count that says too few, and a copy of only those
        // bytes would no longer decode.
        if (image.headerRead && image.needed > image.entry.bytesInRes)
            return page + "'s entry gives fewer bytes than its image takes; run orvbmp fix first";
    }
    const Scratch scratch;
    if (!scratch.ok()) {
        std::error_code ec;
        const fs::path temporary = fs::temp_directory_path(ec);
        return shown + ": cannot make a folder for the forms it tries in " +
               (ec ? "the working folder (no temporary folder: " + ec.message() + ")" : orv::pathText(temporary));
    }
    // Each image is tried once, however many entries share it; the forms of at most
    // kMostTried images are tried, so that a directory of many entries into one file's
    // bytes costs little (the rest keep their bytes).
    constexpr size_t kMostTried = 256;
    FileDecodes decodes(from);
    std::vector<PageBytes> pages;
    std::map<std::pair<uint32_t, uint32_t>, size_t> tried;  // an image to the page that has its form
    for (const IconImage& image : file.images) {
        const auto key = std::make_pair(image.entry.imageOffset, image.entry.bytesInRes);
        if (const auto it = tried.find(key); it != tried.end()) {
            const PageBytes& same = pages[it->second];
            PageBytes shared{same.entry, same.image};  // the bytes the first of them owns
            keepOwnWords(shared.entry, image, file.cursor);
            pages.push_back(std::move(shared));
            continue;
        }
        if (tried.size() < kMostTried) {
            tried.emplace(key, pages.size());
            pages.push_back(smallestForm(decodes, file, image, choice, scratch, verify));
        } else {
            pages.emplace_back(image.entry, imageBytes(file, image));
        }
    }
    // What every page decodes to before the file is written, which may be the file read.
    if (verify)
        for (const IconImage& image : file.images) decodes.of(image.page);
    std::vector<uint8_t> bytes;
    if (!layOutIconFile(file.cursor, pages, UINT32_MAX, bytes))
        return shown + ": laid out anew, its images would take more than a file may hold";
    before = file.fileSize;
    after = std::min<uint64_t>(bytes.size(), file.fileSize);
    if (Failure why = writeBytes(to, written, bytes.size() < file.fileSize ? bytes : file.bytes)) return why;
    if (verify) {
        FileDecodes written(to);
        for (size_t i = 0; i < file.images.size(); ++i)
            if (written.of(file.images[i].page) != decodes.of(file.images[i].page))
                return shown + ": page " + std::to_string(file.images[i].page) + " does not decode as before; nothing is written";
    }
    return std::nullopt;
}

}  // namespace

int runOptimize(Args args) {
    std::optional<std::string> pngPages;
    bool verify = false;
    const Option options[] = {
        {"--png-pages", Text{&pngPages}, "all, none or sizes (16,32,...)"},
        {"--check", Flag{&verify}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(kCommand, *why);
    if (parsed.operands.empty() || parsed.operands.size() > 2)
        return usageError(kCommand, parsed.operands.empty() ? "optimize needs FILE" : "unexpected " + parsed.operands[2]);
    PageForms choice;
    if (pngPages) {
        orv::PngPages png;
        if (auto why = parsePngPages(*pngPages, png)) return usageError(kCommand, *why);
        choice = png;
    }
    const std::string& in = parsed.operands[0];
    orv::setSmallestPng(true);
    uint64_t before = 0, after = 0;
    const Failure why =
        parsed.operands.size() == 1
            ? editCopy(in, [&](const std::string& copy) { return optimizeInto(copy, copy, in, in, choice, verify, before, after); })
            : writeOutput(parsed.operands[1], [&](const std::string& temp) {
                  return optimizeInto(in, temp, in, parsed.operands[1], choice, verify, before, after);
              });
    if (why) return fail(*why);
    const std::string& out = parsed.operands.back();
    if (after < before)
        std::printf("%s: %llu bytes, %llu fewer (%.1f%%)\n", out.c_str(), static_cast<unsigned long long>(after),
                    static_cast<unsigned long long>(before - after), 100.0 * static_cast<double>(before - after) / static_cast<double>(before));
    else
        std::printf("%s: %llu bytes, already as small as its pages go\n", out.c_str(), static_cast<unsigned long long>(after));
    return kExitOk;
}

}  // namespace orvbmp
