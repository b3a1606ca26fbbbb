// orvbmp convert IN OUT [--page N | --all-pages] [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp convert IMAGE... OUT.ico|OUT.cur [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp convert --to F --out-dir DIR [-j N] [--page N | --all-pages] [--bpp N] FILE...
// orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression C] [--offset N] [--palette FILE] [--masks R,G,B] [--top-down] IN OUT

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Batch.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "convert";

bool readPaletteFile(const std::string& path, std::vector<PaletteEntry>& palette) {
    std::FILE* f = orv::openFile(path, "rb");  // a regular file only, without waiting on a FIFO
    if (f == nullptr) return false;
    PaletteEntry e{};
    while (palette.size() < 256 && std::fread(&e, 4, 1, f) == 1) palette.push_back(e);
    std::fclose(f);
    return !palette.empty();
}

bool namesFolder(const std::string& out) {
    std::error_code ec;
    return fs::is_directory(orv::filePath(out), ec) || (!out.empty() && (out.back() == '/' || out.back() == fs::path::preferred_separator));
}

}  // namespace

Failure convertPage(const std::string& in, int32_t page, const std::string& out, const Writing& w, int32_t* pages) {
    Picture picture{in, {}};
    if (Failure why = readSource(in, page, picture.source)) return why;
    if (pages != nullptr) *pages = picture.source.pages;
    return writePicture(picture, out, w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot);
}

std::vector<std::string> convertAllPages(const std::string& in, const Writing& w,
                                         const std::function<std::string(int32_t)>& nameOf, int32_t* pagesHeld,
                                         std::vector<std::string>* written) {
    int32_t pages = 0;
    orv::FileInfo described;
    if (Failure why = countPages(in, pages, &described)) return {*why};
    if (pagesHeld != nullptr) *pagesHeld = pages;
    std::vector<std::string> failures;
    const auto done = [&](const std::string& name, const Failure& why) {
        if (why) failures.push_back(*why);
        else if (written != nullptr) written->push_back(name);
    };
    std::vector<orv::PageInfo> listed;
    if (pages == 1 || orv::listPages(in, described, listed) != RC_SUCCESS) {
        for (int32_t p = 1; p <= pages; ++p) {
            const std::string name = nameOf(p);
            done(name, convertPage(in, p, name, w));
        }
        return failures;
    }
    // Each page as the one listing describes it: asking fltInfo page by page would cost
    // the square of the pages.
    for (const orv::PageInfo& page : listed) {
        Picture picture{in, {}};
        const std::string name = nameOf(page.page);
        Failure why = readPage(in, page, picture.source);
        if (!why) why = writePicture(picture, name, w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot);
        done(name, why);
    }
    return failures;
}

std::string numbered(const fs::path& folder, const std::string& stem, int32_t page, const std::string& extension) {
    return orv::pathText(folder / orv::filePath(stem + "-" + std::to_string(page) + extension));
}

Failure makeFolder(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(orv::filePath(dir), ec);
    if (!fs::is_directory(orv::filePath(dir), ec)) return "cannot make the folder " + dir + (ec ? ": " + ec.message() : ": a file has its name");
    return std::nullopt;
}

uint64_t defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

int runConvert(Args args) {
    std::optional<int32_t> page, bits, formatCode, compression, offset, to;
    std::optional<std::vector<int64_t>> rawSize, masks, hotspot;
    std::optional<std::string> paletteFile, outDir, filesFrom;
    std::optional<uint64_t> threads;
    bool topDown = false, allPages = false, nulSeparated = false, json = false;
    const ChoiceList formats = saveFormatChoices(false, &formatCode);
    ChoiceList targets = saveFormatChoices(false, &to);
    targets.choices.insert(targets.choices.begin(), {"png", FMT_PNG});
    const ChoiceList compressions{
        {{"none", FMT_RAW_DIB}, {"rle4", FMT_RAW_RLE4}, {"rle8", FMT_RAW_RLE8}, {"bitfields", FMT_RAW_BITFIELDS}}, &compression};
    const Option options[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--all-pages", Flag{&allPages}},
        {"--bpp", Integer{&bits, 0}, "a number"},
        {"--format", formats, "one of " + choiceNames(formats, ", ")},
        {"--hotspot", Numbers{2, ',', 10, 0, UINT16_MAX, &hotspot}, "X,Y"},
        {"--to", targets, "one of " + choiceNames(targets, ", ")},
        {"--out-dir", Text{&outDir}, "a folder"},
        {"-j", Count{&threads}, "a number of threads"},
        {"--files-from", Text{&filesFrom}, "a file of names, or - for standard input"},
        {"-0", Flag{&nulSeparated}},
        {"--json", Flag{&json}},
        {"--raw", Numbers{3, 'x', 10, 1, INT32_MAX, &rawSize}, "WIDTHxHEIGHTxBITS"},
        {"--compression", compressions, choiceNames(compressions, " or ")},
        {"--offset", Integer{&offset, 0}, "a byte offset"},
        {"--palette", Text{&paletteFile}, "a file"},
        {"--masks", Numbers{3, ',', 0, 0, UINT32_MAX, &masks}, "R,G,B"},
        {"--top-down", Flag{&topDown}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(kCommand, *why);

    // An option the conversion would ignore is refused, so that nobody believes it applied.
    if (!rawSize) {
        const std::pair<bool, const char*> rawOnly[] = {{compression.has_value(), "--compression"},
                                                        {offset.has_value(), "--offset"},
                                                        {paletteFile.has_value(), "--palette"},
                                                        {masks.has_value(), "--masks"},
                                                        {topDown, "--top-down"}};
        for (const auto& [given, name] : rawOnly)
            if (given) return usageError(kCommand, ignoredOption(name, "describes headerless data: give --raw too"));
    } else if (page || allPages || outDir) {
        return usageError(kCommand, ignoredOption(page ? "--page" : allPages ? "--all-pages" : "--out-dir",
                                                  "does not go with --raw: headerless data is one image"));
    } else if (masks && (*rawSize)[2] != 16) {
        // The filter reads 16-bit pixels through the masks given; 24 and 32-bit pixels
        // always hold blue, green and red bytes, and indexed ones no fields at all.
        return usageError(kCommand, ignoredOption("--masks", "is for 16-bit data (--raw WIDTHxHEIGHTx16)"));
    } else if (paletteFile && (*rawSize)[2] > 8) {
        return usageError(kCommand, ignoredOption("--palette", "is for data of 8 bits or fewer: deeper pixels hold their colours"));
    }
    if (page && allPages) return usageError(kCommand, "give --page or --all-pages, not both");
    // OUT "-" is standard output, whose format --format or --to names.
    const bool toStream = !outDir && !parsed.operands.empty() && isStream(parsed.operands.back());
    if (toStream && to && formatCode) return usageError(kCommand, "give --format or --to, not both");
    if (to.has_value() != outDir.has_value() && !(toStream && to))
        return usageError(kCommand, "--to and --out-dir go together");
    if (outDir && formatCode) return usageError(kCommand, ignoredOption("--format", "does not go with --out-dir: give --to"));
    for (const auto& [given, name] : {std::pair{filesFrom.has_value(), "--files-from"}, std::pair{nulSeparated, "-0"},
                                      std::pair{json, "--json"}})
        if (given && !outDir) return usageError(kCommand, ignoredOption(name, "is for --out-dir"));
    if (nulSeparated && !filesFrom) return usageError(kCommand, ignoredOption("-0", "is for --files-from"));
    // -j caps every thread of the run, the PNG encoder's too; the default is one a core.
    if (threads) orv::setPngThreads(static_cast<uint32_t>(std::min<uint64_t>(*threads, UINT32_MAX)));

    Writing w;
    w.bits = bits.value_or(0);
    w.hotspot = hotspotFrom(hotspot);
    if (outDir) {
        if (Failure why = outputKind("", to, w.kind)) return usageError(kCommand, *why);
    } else {
        if (parsed.operands.size() < 2) return usageError(kCommand, "convert needs IN and OUT");
        const std::string& out = parsed.operands.back();
        std::optional<int32_t> code = formatCode ? formatCode : to;
        if (toStream && allPages)
            return usageError(kCommand, ignoredOption("--all-pages", "writes a file a page, and - is one stream"));
        if (toStream && !code)
            return usageError(kCommand, "- as OUT writes to standard output: give its format with --format or --to");
        // Into a folder, every page becomes a PNG unless --format says otherwise.
        if (allPages && namesFolder(out) && !code) code = FMT_PNG;
        if (Failure why = outputKind(allPages && namesFolder(out) ? "" : out, code, w.kind)) return usageError(kCommand, *why);
    }
    if (w.kind.png() && bits) return usageError(kCommand, ignoredOption("--bpp", "does nothing for PNG output"));
    if (w.hotspot && (w.kind.png() || w.kind.format->code != FMT_CURSOR))
        return usageError(kCommand, ignoredOption("--hotspot", "is for cursor output (OUT.cur or --format cur)"));

    if (outDir) {
        if (parsed.operands.empty() && !filesFrom)
            return usageError(kCommand, "convert --out-dir needs at least one FILE, or --files-from");
        for (const std::string& file : parsed.operands)
            if (isStream(file))
                return usageError(kCommand, "- names no file for --out-dir; to read the names from standard input, "
                                            "give --files-from -");
        BatchRequest request{parsed.operands, filesFrom, nulSeparated, json, *outDir, page, allPages,
                             threads.value_or(defaultThreads())};
        return convertMany(request, w);
    }

    const std::string out = parsed.operands.back();
    std::vector<std::string> ins(parsed.operands.begin(), parsed.operands.end() - 1);
    if (ins.size() > 1) {
        if (w.kind.png() || !w.kind.format->pages)
            return usageError(kCommand, "many pictures go into an icon or cursor (OUT.ico or OUT.cur); to convert each, "
                                        "give --to and --out-dir");
        if (page || allPages || rawSize)
            return usageError(kCommand, "an icon from many pictures takes each picture's first page");
    }
    if (toStream)
        if (Failure why = checkStandardOutput()) return fail(*why);
    // "-" reads standard input, held once for the run under a name of its own, which
    // messages put back as "standard input".
    std::string inputPath;
    std::vector<std::string> shownNames = ins;
    for (size_t i = 0; i < ins.size(); ++i) {
        if (!isStream(ins[i])) continue;
        if (Failure why = standardInputPath(inputPath)) return fail(*why);
        ins[i] = inputPath;
        shownNames[i] = kStandardInput;
    }
    const auto failed = [&](const std::string& message) {
        const std::string shown = shownAs(message, inputPath, kStandardInput);
        return fail(toStream ? shownAsOutput(shown) : shown);
    };
    if (ins.size() > 1) {
        std::vector<Picture> pictures(ins.size());
        for (size_t i = 0; i < ins.size(); ++i) {
            pictures[i].name = shownNames[i];
            if (Failure why = readSource(ins[i], 1, pictures[i].source)) return failed(*why);
        }
        if (Failure why = writeIconFile(pictures, out, w.kind, w.bits, w.hotspot)) return failed(*why);
        return kExitOk;
    }
    const std::string& in = ins[0];

    if (allPages) {
        std::vector<std::string> failures;
        if (namesFolder(out)) {
            if (Failure why = makeFolder(out)) return failed(*why);
            const std::string stem = inputPath == in ? "stdin" : orv::pathText(orv::filePath(in).stem());
            failures = convertAllPages(in, w, [&](int32_t p) { return numbered(orv::filePath(out), stem, p, extensionOf(w.kind)); });
        } else {
            const fs::path name = orv::filePath(out);
            failures = convertAllPages(in, w, [&](int32_t p) {
                return numbered(name.parent_path(), orv::pathText(name.stem()), p, orv::pathText(name.extension()));
            });
        }
        for (const std::string& f : failures) failed(f);
        return failures.empty() ? kExitOk : kExitFailed;
    }

    if (!rawSize) {
        if (Failure why = convertPage(in, page.value_or(1), out, w)) return failed(*why);
        return kExitOk;
    }
    orv::RawDescription raw;
    if (paletteFile) {
        std::vector<PaletteEntry> palette;
        std::error_code ec;
        if (!readPaletteFile(*paletteFile, palette))
            return failed(fs::is_regular_file(orv::filePath(*paletteFile), ec) ? paletteMessage(*paletteFile)
                                                                            : openMessage(*paletteFile));
        raw.palette = palette;
    }
    raw.width = static_cast<int32_t>((*rawSize)[0]);
    raw.height = static_cast<int32_t>((*rawSize)[1]);
    raw.bitsPerPixel = static_cast<int32_t>((*rawSize)[2]);
    raw.format = compression.value_or(FMT_RAW_DIB);
    raw.topDown = topDown;
    raw.offset = offset;
    if (masks)
        raw.masks = std::array<uint32_t, 3>{static_cast<uint32_t>((*masks)[0]), static_cast<uint32_t>((*masks)[1]),
                                            static_cast<uint32_t>((*masks)[2])};
    orv::LoadResult r = orv::loadRaw(in, raw);
    if (r.result != RC_SUCCESS) return failed(loadMessage(in, r));
    Picture picture{in, {}};
    picture.source.image = std::move(r.image);
    if (Failure why = writePicture(picture, out, w.kind, w.bits, w.hotspot)) return failed(*why);
    return kExitOk;
}

}  // namespace orvbmp
