// orvbmp convert IN OUT [--page N | --all-pages] [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp convert IMAGE... OUT.ico|OUT.cur [--format F] [--bpp N] [--hotspot X,Y]
//                [--sizes LIST] [--resize-filter F] [--linear] [--png-pages P]
// orvbmp convert --to F --out-dir DIR [-j N] [--files-from LIST [-0]] [--json] [--page N | --all-pages] [--bpp N] FILE...
// IN and OUT may be - for standard input and output.
// orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression C] [--offset N] [--palette FILE] [--masks R,G,B] [--top-down] IN OUT

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Batch.h"
#include "tools/orvbmp/IconSet.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "convert";
// The depths of headerless data: those of the kernel's bitmaps.
constexpr int32_t kRawDepths[] = {1, 2, 4, 8, 16, 24, 32};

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

bool iconFamily(int32_t format) { return format == FMT_ICON || format == FMT_CURSOR || format == FMT_ICON_LARGE; }

// Pictures written together are held together, within the budget of one image: false
// once `held`, with this picture's storage added, passes it.
bool heldWithin(uint64_t& held, const Picture& picture) {
    held += picture.source.image.pixels.size();
    return orv::maxMemory() == 0 || held <= orv::maxMemory();
}

std::string heldTogetherMessage(const std::string& what) {
    return what + " take more than " + std::to_string(orv::maxMemory()) +
           " bytes of pixel storage together, the limit (--max-memory)";
}

// An output that is the input itself, refused when the conversion would not keep all of it.
std::string keepsOnePage(const std::string& in, const std::string& out, int32_t page, int32_t pages) {
    return writeMessage(out, "it is " + in + " itself, which has " + std::to_string(pages) + " pages, and the conversion writes only page " +
                                 std::to_string(page) + " of them; write to another file");
}

// Every page of IN, an icon or cursor file, as the pages of the icon or cursor OUT: each
// page its own size, --format and --bpp (when given) for every page. OUT may be IN itself,
// since every page is kept; it is then replaced as any output is.
Failure convertEveryPage(HeldRead& read, const std::string& in, const orv::FileInfo& described, const std::string& out,
                         const Writing& w) {
    std::vector<orv::PageInfo> listed;
    if (const int32_t rc = orv::listPages(in, described, listed); rc != RC_SUCCESS) return pagesMessage(in, rc);
    orv::PageLoader loader(in, listed, pagesKept());
    std::vector<Picture> pictures(listed.size());
    uint64_t held = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        pictures[i].name = in + " page " + std::to_string(listed[i].page);
        if (Failure why = readPage(read, loader, listed[i], pictures[i].source, pictures[i].name)) return why;
        if (!heldWithin(held, pictures[i]))
            return heldTogetherMessage(in + ": its pages") + "; convert them with --all-pages, or one with --page N";
    }
    if (!read.finish()) return changedMessage(in);
    return writeIconFile(pictures, out, w.kind, w.bits, w.hotspot);
}

}  // namespace

// IN to OUT. An icon or cursor file written as an icon or cursor keeps every page unless
// --page names one; otherwise page `page` (the first unless named) is written, a cursor
// page written as a cursor with its hot spot unless one is given, and a file with more
// pages than were written says so.
Failure convertFile(const std::string& in, std::optional<int32_t> page, const std::string& out, const Writing& w,
                    int32_t* pagesHeld) {
    int32_t pages = 1;
    const Failure why = readHeld(in, [&](HeldRead& read) -> Failure {
        FirstLook look;
        if (Failure bad = countPages(in, pages, &look, &read)) return bad;
        if (!page && pages > 1 && !w.kind.png() && w.kind.format->pages && iconFamily(look.first.format))
            return convertEveryPage(read, in, look.first, out, w);
        if (pages > 1 && sameFile(in, out)) return keepsOnePage(in, out, page.value_or(1), pages);
        Picture picture{in, {}};
        if (Failure bad = readSource(read, in, page.value_or(1), picture.source, &look)) return bad;
        if (!read.finish()) return changedMessage(in);
        return writePicture(picture, out, w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot);
    });
    if (pagesHeld != nullptr && !why) *pagesHeld = pages;
    if (!why && !page && pages > 1 && (w.kind.png() || !w.kind.format->pages))
        warn(in + ": wrote page 1 of " + std::to_string(pages) + " (use --all-pages for every page)");
    return why;
}

// Every page of IN, to the names `nameOf` gives; the failures, one a page. A round given
// up on because IN changed leaves no output of its own behind: the names the last round
// did not write again are removed.
std::vector<std::string> convertAllPages(const std::string& in, const Writing& w,
                                         const std::function<std::string(int32_t)>& nameOf, int32_t* pagesHeld,
                                         std::vector<std::string>* outputs) {
    std::vector<std::string> failures;
    std::set<std::string> everWritten, written;
    std::vector<std::string> inOrder;  // what the last round wrote, page by page
    const Failure why = readHeld(in, [&](HeldRead& read) -> Failure {
        failures.clear();
        written.clear();
        inOrder.clear();
        int32_t pages = 0;
        FirstLook look;
        if (Failure bad = countPages(in, pages, &look, &read)) return bad;
        const orv::FileInfo& described = look.first;
        if (pagesHeld != nullptr) *pagesHeld = pages;
        for (int32_t p = 1; p <= pages && pages > 1; ++p)
            if (sameFile(in, nameOf(p))) return keepsOnePage(in, nameOf(p), p, pages);
        const auto write = [&](int32_t p, const Picture& picture) {
            const std::string out = nameOf(p);
            if (Failure bad = writePicture(picture, out, w.kind, w.bits, w.hotspot ? w.hotspot : picture.source.hotspot)) {
                failures.push_back(*bad);
            } else {
                written.insert(out);
                everWritten.insert(out);
                inOrder.push_back(out);
            }
        };
        std::vector<orv::PageInfo> listed;
        if (pages == 1 || orv::listPages(in, described, listed) != RC_SUCCESS) {
            for (int32_t p = 1; p <= pages; ++p) {
                Picture picture{in, {}};
                if (Failure bad = readSource(read, in, p, picture.source, &look)) {
                    if (read.changed()) return bad;
                    failures.push_back(*bad);
                    continue;
                }
                write(p, picture);
            }
            return std::nullopt;
        }
        // Each page as the one listing describes it: asking fltInfo page by page would cost
        // the square of the pages.
        orv::PageLoader loader(in, listed, pagesKept());
        for (const orv::PageInfo& page : listed) {
            Picture picture{in, {}};
            if (Failure bad = readPage(read, loader, page, picture.source, in)) {
                if (read.changed()) return bad;
                failures.push_back(*bad);
                continue;
            }
            write(page.page, picture);
        }
        return std::nullopt;
    });
    if (why) {
        failures.push_back(*why);
        return failures;
    }
    for (const std::string& name : everWritten) {
        std::error_code ec;
        if (!written.contains(name)) fs::remove(orv::filePath(name), ec);
    }
    if (outputs != nullptr) *outputs = inOrder;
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
    std::optional<std::vector<int64_t>> rawSize, masks;
    IconOptions icon;
    std::optional<std::string> paletteFile, outDir, filesFrom;
    std::optional<uint64_t> threads;
    bool topDown = false, allPages = false, nulSeparated = false, json = false;
    const ChoiceList formats = saveFormatChoices(false, &formatCode);
    ChoiceList targets = saveFormatChoices(false, &to);
    targets.choices.insert(targets.choices.begin(), {"png", FMT_PNG});
    const ChoiceList compressions{
        {{"none", FMT_RAW_DIB}, {"rle4", FMT_RAW_RLE4}, {"rle8", FMT_RAW_RLE8}, {"bitfields", FMT_RAW_BITFIELDS}}, &compression};
    std::vector<Option> options = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--all-pages", Flag{&allPages}},
        {"--bpp", depthOption(&bits), "a number"},
        {"--format", formats, "one of " + choiceNames(formats, ", ")},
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
    } else if (std::ranges::find(kRawDepths, (*rawSize)[2]) == std::end(kRawDepths)) {
        return usageError(kCommand, rawDepthMessage((*rawSize)[2], kRawDepths));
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
    if ((w.hotspot || !set.hotspots.empty()) && (w.kind.png() || w.kind.format->code != FMT_CURSOR))
        return usageError(kCommand, ignoredOption("--hotspot", "is for cursor output (OUT.cur or --format cur)"));
    if (auto why = iconOptionsRefused(icon, w.kind, outDir || allPages || rawSize)) return usageError(kCommand, *why);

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
    // Many pictures, or one with the options of an icon set, make an icon or cursor of pages.
    const bool iconSet = ins.size() > 1 || iconOptionsGiven(icon) || !set.hotspots.empty();
    if (iconSet) {
        if (w.kind.png() || !w.kind.format->pages)
            return usageError(kCommand, "many pictures go into an icon or cursor (OUT.ico or OUT.cur); to convert each, "
                                        "give --to and --out-dir");
        if (ins.size() > 1 && (page || allPages || rawSize))
            return usageError(kCommand, "an icon from many pictures takes every page of each; --page, --all-pages "
                                        "and --raw are for one picture");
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
    if (iconSet) {
        std::vector<Picture> pictures(ins.size());
        uint64_t held = 0;
        const std::string together = heldTogetherMessage("the pictures of " + out);
        for (size_t i = 0; i < ins.size(); ++i) {
            pictures[i].name = shownNames[i];
            if (Failure why = readSource(ins[i], page.value_or(1), pictures[i].source)) return failed(*why);
            if (!heldWithin(held, pictures[i])) return failed(together);
        }
        // A picture of several pages, an icon or cursor, gives every page unless --page names one.
        for (size_t i = 0, n = pictures.size(); i < n; ++i) {
            const int32_t pages = pictures[i].source.pages;
            if (pages > 1 && page && sameFile(ins[i], out)) return failed(keepsOnePage(shownNames[i], out, *page, pages));
            for (int32_t p = 2; p <= pages && !page; ++p) {
                Picture more{shownNames[i] + " page " + std::to_string(p), {}};
                if (Failure why = readSource(ins[i], p, more.source)) return failed(*why);
                if (!heldWithin(held, more)) return failed(together);
                pictures.push_back(std::move(more));
            }
        }
        if (Failure why = writeIconSet(std::move(pictures), out, w.kind, w.bits, set)) return failed(*why);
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
        if (Failure why = convertFile(in, page, out, w)) return failed(*why);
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
