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
#include "tools/orvbmp/IconSet.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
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

// What every picture written takes from the command line.
struct Writing {
    OutputKind kind;
    int32_t bits = 0;  // 0: the format's default for the picture
    std::optional<Hotspot> hotspot;
};

// Page `page` of IN to OUT; a cursor page written as a cursor keeps its hot spot unless one is given.
Failure convertPage(const std::string& in, int32_t page, const std::string& out, const Writing& w) {
    Picture picture{in, {}};
    if (Failure why = readSource(in, page, picture.source)) return why;
    return writePicture(picture, out, w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot);
}

// Every page of IN, to the names `nameOf` gives; the failures, one a page.
std::vector<std::string> convertAllPages(const std::string& in, const Writing& w,
                                         const std::function<std::string(int32_t)>& nameOf) {
    int32_t pages = 0;
    orv::FileInfo described;
    if (Failure why = countPages(in, pages, &described)) return {*why};
    std::vector<std::string> failures;
    std::vector<orv::PageInfo> listed;
    if (pages == 1 || orv::listPages(in, described, listed) != RC_SUCCESS) {
        for (int32_t p = 1; p <= pages; ++p)
            if (Failure why = convertPage(in, p, nameOf(p), w)) failures.push_back(*why);
        return failures;
    }
    // Each page as the one listing describes it: asking fltInfo page by page would cost
    // the square of the pages.
    for (const orv::PageInfo& page : listed) {
        Picture picture{in, {}};
        Failure why = readPage(in, page, picture.source);
        if (!why) why = writePicture(picture, nameOf(page.page), w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot);
        if (why) failures.push_back(*why);
    }
    return failures;
}

// The folder, "x", page 2 and ".png" give "folder/x-2.png".
std::string numbered(const fs::path& folder, const std::string& stem, int32_t page, const std::string& extension) {
    return orv::pathText(folder / orv::filePath(stem + "-" + std::to_string(page) + extension));
}

bool namesFolder(const std::string& out) {
    std::error_code ec;
    return fs::is_directory(orv::filePath(out), ec) || (!out.empty() && (out.back() == '/' || out.back() == fs::path::preferred_separator));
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

// convert --to F --out-dir DIR FILE...: each FILE on a pool of threads. The filter
// and the kernel share nothing between calls that a second thread could disturb.
int convertMany(const std::vector<std::string>& files, const std::string& dir, const Writing& w,
                std::optional<int32_t> page, bool allPages, uint64_t threads) {
    if (Failure why = makeFolder(dir)) return fail(*why);
    const std::string extension = extensionOf(w.kind);
    // Two inputs of the same name would write the same outputs: the later ones are refused.
    std::vector<std::vector<std::string>> failures(files.size());
    std::map<std::string, size_t> firstOfName;
    std::vector<bool> skip(files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string stem = orv::pathText(orv::filePath(files[i]).stem());
        const auto [it, fresh] = firstOfName.emplace(stem, i);
        if (!fresh) {
            skip[i] = true;
            failures[i].push_back(files[i] + ": skipped, its output in " + dir + " is also " + files[it->second] + "'s");
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < files.size(); i = next++) {
            if (skip[i]) continue;
            const std::string stem = orv::pathText(orv::filePath(files[i]).stem());
            if (allPages) {
                failures[i] = convertAllPages(files[i], w, [&](int32_t p) { return numbered(orv::filePath(dir), stem, p, extension); });
            } else if (Failure why = convertPage(files[i], page.value_or(1),
                                                 orv::pathText(orv::filePath(dir) / orv::filePath(stem + extension)), w)) {
                failures[i].push_back(*why);
            }
        }
    };
    const size_t count = std::min<uint64_t>(std::max<uint64_t>(threads, 1), files.size());
    // Each PNG encode compresses on threads of its own: together they keep to the cores.
    orv::setPngThreads(static_cast<uint32_t>(std::max<uint64_t>(1, defaultThreads() / count)));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < count; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    size_t failed = 0;
    for (const std::vector<std::string>& f : failures) {
        for (const std::string& message : f) std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
        failed += f.empty() ? 0 : 1;
    }
    std::printf("converted %zu of %zu files into %s", files.size() - failed, files.size(), dir.c_str());
    if (failed > 0) std::printf("; %zu failed", failed);
    std::printf("\n");
    return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace

int runConvert(Args args) {
    std::optional<int32_t> page, bits, formatCode, compression, offset, to;
    std::optional<std::vector<int64_t>> rawSize, masks;
    IconOptions icon;
    std::optional<std::string> paletteFile, outDir;
    std::optional<uint64_t> threads;
    bool topDown = false, allPages = false;
    const ChoiceList formats = saveFormatChoices(false, &formatCode);
    ChoiceList targets = saveFormatChoices(false, &to);
    targets.choices.insert(targets.choices.begin(), {"png", FMT_PNG});
    const ChoiceList compressions{
        {{"none", FMT_RAW_DIB}, {"rle4", FMT_RAW_RLE4}, {"rle8", FMT_RAW_RLE8}, {"bitfields", FMT_RAW_BITFIELDS}}, &compression};
    std::vector<Option> options = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--all-pages", Flag{&allPages}},
        {"--bpp", Integer{&bits, 0}, "a number"},
        {"--format", formats, "one of " + choiceNames(formats, ", ")},
        {"--to", targets, "one of " + choiceNames(targets, ", ")},
        {"--out-dir", Text{&outDir}, "a folder"},
        {"-j", Count{&threads}, "a number of threads"},
        {"--raw", Numbers{3, 'x', 10, 1, INT32_MAX, &rawSize}, "WIDTHxHEIGHTxBITS"},
        {"--compression", compressions, choiceNames(compressions, " or ")},
        {"--offset", Integer{&offset, 0}, "a byte offset"},
        {"--palette", Text{&paletteFile}, "a file"},
        {"--masks", Numbers{3, ',', 0, 0, UINT32_MAX, &masks}, "R,G,B"},
        {"--top-down", Flag{&topDown}},
    };
    for (Option& o : iconOptionEntries(icon)) options.push_back(std::move(o));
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
    if (to.has_value() != outDir.has_value()) return usageError(kCommand, "--to and --out-dir go together");
    if (threads && !outDir) return usageError(kCommand, ignoredOption("-j", "is for --out-dir"));
    if (outDir && formatCode) return usageError(kCommand, ignoredOption("--format", "does not go with --out-dir: give --to"));

    IconSet set;
    if (auto why = parseIconOptions(icon, set)) return usageError(kCommand, *why);
    Writing w;
    w.bits = bits.value_or(0);
    w.hotspot = set.hotspot;
    if (outDir) {
        if (Failure why = outputKind("", to, w.kind)) return usageError(kCommand, *why);
    } else {
        if (parsed.operands.size() < 2) return usageError(kCommand, "convert needs IN and OUT");
        const std::string& out = parsed.operands.back();
        std::optional<int32_t> code = formatCode;
        // Into a folder, every page becomes a PNG unless --format says otherwise.
        if (allPages && namesFolder(out) && !code) code = FMT_PNG;
        if (Failure why = outputKind(allPages && namesFolder(out) ? "" : out, code, w.kind)) return usageError(kCommand, *why);
    }
    if (w.kind.png() && bits) return usageError(kCommand, ignoredOption("--bpp", "does nothing for PNG output"));
    if ((w.hotspot || !set.hotspots.empty()) && (w.kind.png() || w.kind.format->code != FMT_CURSOR))
        return usageError(kCommand, ignoredOption("--hotspot", "is for cursor output (OUT.cur or --format cur)"));
    if (auto why = iconOptionsRefused(icon, w.kind, outDir || allPages || rawSize)) return usageError(kCommand, *why);

    if (outDir) {
        if (parsed.operands.empty()) return usageError(kCommand, "convert --out-dir needs at least one FILE");
        return convertMany(parsed.operands, *outDir, w, page, allPages, threads.value_or(defaultThreads()));
    }

    const std::string out = parsed.operands.back();
    const std::vector<std::string> ins(parsed.operands.begin(), parsed.operands.end() - 1);
    if (ins.size() > 1 || iconOptionsGiven(icon) || !set.hotspots.empty()) {
        if (w.kind.png() || !w.kind.format->pages)
            return usageError(kCommand, "many pictures go into an icon or cursor (OUT.ico or OUT.cur); to convert each, "
                                        "give --to and --out-dir");
        if (ins.size() > 1 && (page || allPages || rawSize))
            return usageError(kCommand, "an icon from many pictures takes each picture's first page");
        std::vector<Picture> pictures(ins.size());
        for (size_t i = 0; i < ins.size(); ++i) {
            pictures[i].name = ins[i];
            if (Failure why = readSource(ins[i], page.value_or(1), pictures[i].source)) return fail(*why);
        }
        if (Failure why = writeIconSet(std::move(pictures), out, w.kind, w.bits, set)) return fail(*why);
        return kExitOk;
    }
    const std::string& in = ins[0];

    if (allPages) {
        std::vector<std::string> failures;
        if (namesFolder(out)) {
            if (Failure why = makeFolder(out)) return fail(*why);
            const std::string stem = orv::pathText(orv::filePath(in).stem());
            failures = convertAllPages(in, w, [&](int32_t p) { return numbered(orv::filePath(out), stem, p, extensionOf(w.kind)); });
        } else {
            const fs::path name = orv::filePath(out);
            failures = convertAllPages(in, w, [&](int32_t p) {
                return numbered(name.parent_path(), orv::pathText(name.stem()), p, orv::pathText(name.extension()));
            });
        }
        for (const std::string& f : failures) fail(f);
        return failures.empty() ? kExitOk : kExitFailed;
    }

    if (!rawSize) {
        if (Failure why = convertPage(in, page.value_or(1), out, w)) return fail(*why);
        return kExitOk;
    }
    orv::RawDescription raw;
    if (paletteFile) {
        std::vector<PaletteEntry> palette;
        std::error_code ec;
        if (!readPaletteFile(*paletteFile, palette))
            return fail(fs::is_regular_file(orv::filePath(*paletteFile), ec) ? paletteMessage(*paletteFile)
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
    if (r.result != RC_SUCCESS) return fail(loadMessage(in, r));
    Picture picture{in, {}};
    picture.source.image = std::move(r.image);
    if (Failure why = writePicture(picture, out, w.kind, w.bits, w.hotspot)) return fail(*why);
    return kExitOk;
}

}  // namespace orvbmp
