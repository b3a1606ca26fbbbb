// What the commands share: the ways images come in and go out, the pages of icons
// made from pictures, and the save formats as a choice.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "api/Api.h"
#include "api/Formats.h"
#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "tools/orvbmp/IconSet.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kLargestPage = orv::kLargestIconPage;

// The extension with its dot, in lower case: "Page.ICO" gives ".ico", and a name without one gives
// "". The cast to unsigned char matters because std::tolower is undefined for negative values,
// which the bytes of a UTF-8 name are where char is signed.
std::string lowerExtension(const std::string& path) {
    std::string ext = orv::pathText(orv::filePath(path).extension());
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The family of kinds an extension names: "png", "bmp", "ico", "cur", or "" for none.
std::string familyOfExtension(const std::string& ext) {
    // The comparison is exact, so the extension has to come from lowerExtension: lower case, with
    // its dot.
    if (ext == ".png") return "png";
    if (ext == ".bmp" || ext == ".dib") return "bmp";
    if (ext == ".ico") return "ico";
    if (ext == ".cur") return "cur";
    return "";
}

std::string familyOf(const OutputKind& kind) {
    // Tested first because outputKind leaves the format pointer null for PNG, and the next line
    // reads through it.
    if (kind.png()) return "png";
    const int32_t code = kind.format->code;
    // Both icon codes give one family, so --format ico-large agrees with a name ending in .ico.
    if (code == FMT_ICON || code == FMT_ICON_LARGE) return "ico";
    if (code == FMT_CURSOR) return "cur";
    return "bmp";
}

// Some pixel neither fully transparent nor fully opaque: a cursor page keeps only on or off.
bool partlyTransparent(const orv::Image& image) {
    if (!image.alpha || image.bitsPerPixel != 32) return false;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x)
            if (row[4 * x + 3] != 0 && row[4 * x + 3] != 255) return true;
    }
    return false;
}

// Format and depth are chosen together and for each picture, since one icon file may mix PNG and
// bitmap pages.
struct PageFormat {
    const orv::SaveFormat* format;
    int32_t bits;
};

// A PNG page at its picture's own depth (32 where it has alpha), unless --format ico-large
// gave one; a bitmap page at 32 bits, blue, green, red and alpha, unless --bpp gave one.
PageFormat pageFormat(const orv::Image& image, const PageChoice& choice) {
    const bool allPng = choice.forced != nullptr && choice.forced->code == FMT_ICON_LARGE;
    if (allPng || (!choice.cursor && orv::isPngPage(choice.png, image.width, image.height))) {
        const orv::SaveFormat* png = orv::findSaveFormat(FMT_ICON_LARGE);
        // A chosen depth counts for a PNG page only when PNG was forced for all. With --bpp 8 and
        // no forced format, a picture that isPngPage picks is still written at its own default
        // depth, while the bitmap pages beside it get 8 bits.
        return {png, allPng && choice.bits ? *choice.bits : orv::defaultDepth(*png, image)};
    }
    return {orv::findSaveFormat(choice.cursor ? FMT_CURSOR : FMT_ICON), choice.bits.value_or(orv::kBitmapPageDepth)};
}

// The hot spot chosen for the whole run wins over the one that came with the picture. With
// neither, the result is empty and writePages leaves the page's entry as the save wrote it.
std::optional<Hotspot> hotspotOf(const Picture& picture, const PageChoice& choice) {
    return choice.hotspot ? choice.hotspot : picture.source.hotspot;
}

}  // namespace

// A cursor page's hot spot lives in its directory entry, where an icon's planes and depth are.
Failure setHotspot(const std::string& path, const std::string& shown, uint32_t page, const Hotspot& hotspot) {
    // Opened for both reading and writing, the file is neither created nor truncated, so its pages
    // stay as they are. A failed open shows up as a failed read just below and gives the same
    // message.
    std::fstream file(orv::filePath(path), std::ios::binary | std::ios::in | std::ios::out);
    uint8_t header[ICON_DIRECTORY_SIZE] = {};
    // The order of the tests matters: type and count are looked at only once the whole header has
    // been read. Pages count from 1, so in a file of 3 pages 0 and 4 are refused.
    if (!file.read(reinterpret_cast<char*>(header), ICON_DIRECTORY_SIZE) || GetU16(header + 2) != ICON_TYPE_CURSOR ||
        page < 1 || page > GetU16(header + 4))
        return writeMessage(shown, "no cursor page " + std::to_string(page) + " to set the hot spot of");
    // Two 16-bit values, across and then down, fill exactly the four bytes that an icon's entry
    // uses for planes and bit count.
    uint8_t bytes[4];
    PutU16(bytes, hotspot[0]);
    PutU16(bytes + 2, hotspot[1]);
    file.seekp(static_cast<std::streamoff>(IconEntryOffset(static_cast<int32_t>(page)) + 4));  // the planes and bit count
    file.write(reinterpret_cast<const char*>(bytes), 4);
    // Without the flush a failed write could stay in the buffer until the stream is destroyed,
    // where nobody would see it; the test below would then pass.
    file.flush();
    if (!file) return writeMessage(shown, "the hot spot could not be written");
    return std::nullopt;
}

// Expects at least two numbers, each already within 0 to 65535: the casts keep only the low 16
// bits, so 65536 would become 0.
std::optional<Hotspot> hotspotFrom(const std::optional<std::vector<int64_t>>& numbers) {
    if (!numbers) return std::nullopt;
    return Hotspot{static_cast<uint16_t>((*numbers)[0]), static_cast<uint16_t>((*numbers)[1])};
}

// Goes by the file's first bytes, not by its name. A file that cannot be opened counts as no PNG,
// so that countPages goes on to orv::info and reports that result.
bool isPngFile(const std::string& path, const HeldRead* read) {
    if (read != nullptr && read->hold.held()) {
        // Through the handle that holds the file: no open of its own.
        uint8_t sig[PNG_SIGNATURE_SIZE] = {};
        // A file shorter than the signature gives a smaller count and is no PNG, whatever its
        // bytes are.
        return read->hold.readHead(sig, PNG_SIGNATURE_SIZE) == PNG_SIGNATURE_SIZE &&
               std::memcmp(sig, PNG_SIGNATURE, PNG_SIGNATURE_SIZE) == 0;
    }
    std::FILE* f = orv::openFile(path, "rb");  // a regular file only, without waiting on a FIFO
    if (f == nullptr) return false;
    char sig[8] = {};
    const size_t got = std::fread(sig, 1, 8, f);
    std::fclose(f);
    return got == 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool readPngFile(const std::string& path, orv::Image& image, std::string& error) {
    orv::Limit aboveLimit = orv::Limit::None;
    if (orv::readPng(path, image, &error, &aboveLimit)) return true;
    // The text from the decoder is replaced by the tool's own message, which also takes into
    // account whether a limit was what refused the picture.
    error = pngReadMessage(error, aboveLimit);
    return false;
}

Failure countPages(const std::string& path, int32_t& pages, FirstLook* look, const HeldRead* read) {
    // Set before anything can fail: a PNG, a failed look and a file whose count is not given all
    // leave it at 1.
    pages = 1;
    const bool png = isPngFile(path, read);
    // What is learned here is handed on through look, so that readSource need not test the
    // signature again, nor ask for the first page's description again.
    if (look != nullptr) *look = FirstLook{png, {}};
    if (png) return std::nullopt;
    const orv::FileInfo first = orv::info(path);
    if (look != nullptr) look->first = first;
    if (first.result != RC_SUCCESS) return infoMessage(path, first);
    pages = first.pages.value_or(1);
    return std::nullopt;
}

// A change once seen is remembered: no later call answers true again, even if the file looks
// settled by then. Where nothing is held there is nothing to compare, and the answer is true.
bool HeldRead::intact() {
    if (!changed_ && hold.held() && !hold.unchanged()) changed_ = true;
    return !changed_;
}

bool HeldRead::finish() {
    // Asked before the release, since afterwards there is no hold left to compare with. A change
    // found here is kept in changed_, so a second call gives the same answer; runSheet relies on
    // that, finishing before it writes its output, after which readHeld finishes once more.
    const bool same = intact();
    hold.release();
    return same;
}

// The steps may run twice, so they must start afresh each time and call finish themselves before
// any lasting effect. When the file changed, whatever they returned is dropped, failures too,
// since an error may come from reading half of each version.
Failure readHeld(const std::string& path, const std::function<Failure(HeldRead& read)>& steps) {
    // One more round after a change: an edit that finished meanwhile left a file
    // that stays put; one that changes the file twice while it is read is no reader's.
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        // Made anew in each round, so that a change seen in the first does not count against the
        // second.
        HeldRead read;
        if (!read.hold.hold(path)) {
            // A file the system opens but the kernel does not is held for writing
            // elsewhere, and was for the kernel's whole lock wait: the steps' own
            // opens would wait it out again. Anything else they report themselves.
            if (std::FILE* f = orv::openFile(path, "rb")) {
                std::fclose(f);
                return path + ": another program is changing it and has not finished; try again later";
            }
        }
        Failure why = steps(read);
        if (read.finish()) return why;
    }
    return changedMessage(path);
}

bool sameFile(const std::string& a, const std::string& b) {
    orvkrnu::FileIdentity one, other;
    // Identity comes first because two spellings can lead to one file. An output that does not
    // exist yet has none, and then the paths are compared as text: "x/../a.ico" and "a.ico" count
    // as the same.
    if (orvkrnu::identityOfName(orv::widePath(a).c_str(), one) && orvkrnu::identityOfName(orv::widePath(b).c_str(), other))
        return one == other;
    std::error_code ec;
    const fs::path x = fs::absolute(orv::filePath(a), ec).lexically_normal();
    const fs::path y = fs::absolute(orv::filePath(b), ec).lexically_normal();
    return x == y;
}

Failure readSource(const std::string& path, int32_t page, Source& source) {
    return readHeld(path, [&](HeldRead& read) { return readSource(read, path, page, source); });
}

std::string changedMessage(const std::string& path) { return path + ": the file changed while it was read"; }

Failure readSource(HeldRead& read, const std::string& path, int32_t page, Source& source, const FirstLook* look) {
    // Cleared first, because readHeld may run this again on the same source after a change.
    source = Source{};
    if (look != nullptr ? look->png : isPngFile(path, &read)) {
        // A PNG holds a single picture, so page 1 is the only one there is.
        if (page != 1) return pageRangeMessage(path, page, 1);
        // The decoder opens the path again by name, so a change is looked for before the work of
        // decoding; the same is done below before the load.
        if (!read.intact()) return changedMessage(path);
        std::string error;
        if (!readPngFile(path, source.image, error)) return error;
        return std::nullopt;
    }
    // The filter takes a page past the last for the last; a person who names a page means that page.
    const orv::FileInfo described = look != nullptr && page == 1 ? look->first : orv::info(path, page);
    if (described.result != RC_SUCCESS) return infoMessage(path, described);
    source.pages = described.pages.value_or(1);
    if (page > source.pages) return pageRangeMessage(path, page, source.pages);
    // A cursor page's hot spot is in its directory entry: the one layout read gives it and serves the load.
    std::optional<orv::Layout> laidOut;
    if (described.format == FMT_CURSOR) laidOut = orv::layout(path, page);
    if (!read.intact()) return changedMessage(path);
    orv::LoadResult r = orv::load(path, page, described, laidOut ? &*laidOut : nullptr);
    if (r.result != RC_SUCCESS) return loadMessage(path, r);
    source.image = std::move(r.image);  // the one copy of the picture
    if (laidOut) source.hotspot = laidOut->hotspot;
    return std::nullopt;
}

// A quarter of the memory limit, or of the addressable memory where the limit is 0, meaning none:
// a limit of 1 GiB gives 256 MiB.
uint64_t pagesKept() { return (orv::maxMemory() != 0 ? orv::maxMemory() : orv::addressableBytes()) / 4; }

// Reads one page of a listing already made, so the hot spot comes from the listing and no layout
// is read. The caller keeps the loader from page to page.
Failure readPage(HeldRead& read, orv::PageLoader& pages, const orv::PageInfo& page, Source& source, const std::string& shown) {
    source = Source{};
    if (!read.intact()) return changedMessage(shown);
    orv::LoadResult r = pages.load(page);
    if (r.result != RC_SUCCESS) return loadMessage(shown, r);
    source.image = std::move(r.image);
    source.hotspot = page.hotspot;
    return std::nullopt;
}

// Without a format code the extension decides and must be a known one. With a code, only a known
// extension that disagrees is refused: "a.ico" with --format png fails, while "a.dat" or "-"
// passes.
std::optional<std::string> outputKind(const std::string& out, std::optional<int32_t> formatCode, OutputKind& kind,
                                      bool formatOption) {
    const std::string ext = lowerExtension(out);
    const std::string family = familyOfExtension(ext);
    kind = OutputKind{};
    if (formatCode) {
        kind.explicitFormat = true;
        kind.format = *formatCode == FMT_PNG ? nullptr : orv::findSaveFormat(*formatCode);
        if (!family.empty() && family != familyOf(kind)) {
            const std::string wanted = familyOf(kind);
            const char* noun = wanted == "ico" ? "an icon" : wanted == "cur" ? "a cursor" : wanted == "png" ? "a PNG" : "a bitmap";
            return out + " ends in " + ext + ", but --format " + (kind.png() ? "png" : kind.format->name) + " writes " + noun +
                   ": end it in " + extensionOf(kind) + ", or leave out --format";
        }
        return std::nullopt;
    }
    if (family.empty())
        return "cannot tell the output format from the name " + out + ": end it in .png, .bmp, .dib, .ico or .cur" +
               (formatOption ? ", or give --format" : "");
    kind.format = family == "png" ? nullptr : orv::findSaveFormat(family == "bmp" ? "bmp" : family.c_str());
    return std::nullopt;
}

std::string extensionOf(const OutputKind& kind) { return "." + familyOf(kind); }

// Meant to run before writePages, so that an unfit picture is refused before any page is written.
Failure checkPictures(const std::vector<Picture>& pictures, const PageChoice& choice) {
    for (const Picture& p : pictures) {
        const orv::Image& image = p.source.image;
        // The bound for every kind of page comes first; the page's own format may then allow less.
        if (image.width > kLargestPage || image.height > kLargestPage)
            return pageSizeMessage(p.name, image.width, image.height);
        const orv::SaveFormat& page = *pageFormat(image, choice).format;
        if (image.width > page.maxSide || image.height > page.maxSide)
            return p.name + ": the picture is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                   " pixels; a " + (choice.cursor ? "cursor" : "bitmap") + " page is at most " +
                   std::to_string(page.maxSide) + " x " + std::to_string(page.maxSide) +
                   (choice.cursor ? "" : ", and --png-pages keeps this one from being PNG");
        if (!choice.cursor) continue;
        const std::optional<Hotspot> hotspot = hotspotOf(p, choice);
        // Hot spots count from 0, so a picture 32 pixels wide takes 0 to 31 across.
        if (hotspot && ((*hotspot)[0] >= image.width || (*hotspot)[1] >= image.height))
            return hotspotMessage(p.name, *hotspot, image.width, image.height);
    }
    return std::nullopt;
}

// The pictures go to consecutive pages: with first at 3, two pictures become pages 3 and 4. A
// failure returns at once and leaves the earlier pages in the file.
Failure writePages(const std::string& path, const std::string& shown, const std::vector<Picture>& pictures,
                   const PageChoice& choice, int32_t first, bool replace) {
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& picture = pictures[i];
        const PageFormat f = pageFormat(picture.source.image, choice);
        if (choice.cursor && f.bits != orv::kBitmapPageDepth && partlyTransparent(picture.source.image))
            warn(picture.name + ": a cursor page below 32 bits holds only on-or-off transparency; partly transparent "
                                "pixels become transparent or opaque");
        orv::SaveOptions options;
        const int32_t page = first + static_cast<int32_t>(i);
        options.page = page;
        options.fileFlags = replace ? uint32_t{SAVE_REPLACE_PAGE} : uint32_t{SAVE_INSERT_PAGE};
        const int32_t rc = orv::save(picture.source.image, path, f.format->code, f.bits, options);
        const std::string where = pictures.size() > 1 ? shown + " (page " + std::to_string(page) + ", " + picture.name + ")" : shown;
        // The pictures fit a page (checkPictures): a range refused on an insert is the page count's.
        if (rc == RC_RANGE && !replace) return pageLimitMessage(where);
        if (rc != RC_SUCCESS) return saveMessage(where, *f.format, f.bits, rc);
        if (!choice.cursor) continue;
        // Done after the save, since the page's directory entry must exist before its hot spot can
        // be put there.
        if (const std::optional<Hotspot> hotspot = hotspotOf(picture, choice))
            if (Failure why = setHotspot(path, where, static_cast<uint32_t>(page), *hotspot)) return why;
    }
    return std::nullopt;
}

void pngPagesFirst(std::vector<Picture>& pictures, const PageChoice& choice) {
    // A stable partition keeps the given order within each group: bitmap 16, PNG 256, bitmap 32
    // becomes 256, 16, 32. The choice must be the one used for writing, or pages would be sorted
    // by a format they do not get.
    std::stable_partition(pictures.begin(), pictures.end(), [&](const Picture& p) {
        return pageFormat(p.source.image, choice).format->code == FMT_ICON_LARGE;
    });
}

Failure writeIconFile(std::vector<Picture> pictures, const std::string& out, const OutputKind& kind, int32_t bits,
                      const std::optional<Hotspot>& hotspot) {
    IconSet set;
    set.hotspot = hotspot;
    set.keepOrder = true;
    return writeIconSet(std::move(pictures), out, kind, bits, set);
}

// PNG is settled first, as its format pointer is null; formats with pages go through the icon
// writer, and the rest are saved directly. A depth of 0 stands for the format's default for this
// picture.
Failure writePicture(const Picture& picture, const std::string& out, const OutputKind& kind, int32_t bits,
                     const std::optional<Hotspot>& hotspot) {
    const orv::Image& image = picture.source.image;
    if (kind.png()) {
        // The data goes to the name writeOutput passes in, but messages name the output the user
        // asked for.
        return writeOutput(out, [&](const std::string& temp) -> Failure {
            std::string error;
            if (!orv::writePng(temp, image, &error)) return writeMessage(out, error);
            return std::nullopt;
        });
    }
    if (kind.format->pages) return writeIconFile({picture}, out, kind, bits, hotspot);
    const orv::SaveFormat& format = *kind.format;
    const int32_t depth = bits != 0 ? bits : orv::defaultDepth(format, image);
    // The filter writes a run-length format plain at a depth without a run-length
    // encoding; a person who asked for run-length output would not notice.
    if (!format.encodedDepths.empty() && std::ranges::find(format.encodedDepths, depth) == format.encodedDepths.end())
        return runLengthMessage(out, format, depth);
    return writeOutput(out, [&](const std::string& temp) -> Failure {
        const int32_t rc = orv::save(image, temp, format.code, depth);
        // The save gives one range code for several causes. Only when even the smallest possible
        // file would exceed the size limit is the size blamed.
        if (rc == RC_RANGE && LeastFileBytes(format.code, image.width, image.height, depth) > MAX_FILE_BYTES)
            return fileSizeMessage(out, format, image.width, image.height, depth);
        if (rc != RC_SUCCESS) return saveMessage(out, format, depth, rc);
        return std::nullopt;
    });
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A UTF-8 character whole; a byte that starts none becomes U+FFFD, so the
            // output is always valid JSON text.
            const size_t n = orv::utf8Length(s, i);
            // The step is at least one byte, so the loop ends on any input. The two bytes C3 A9
            // are copied whole as one character, while a lone A9 becomes the escape and is passed
            // over alone.
            out += n == 0 ? std::string("\\ufffd") : s.substr(i, n);
            i += n == 0 ? 1 : n;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string hotspotJson(const std::optional<Hotspot>& h) {
    return h ? "[" + std::to_string((*h)[0]) + "," + std::to_string((*h)[1]) + "]" : "null";
}

Integer depthOption(std::optional<int32_t>* to) {
    // Built once, on the first call, from the depths of all save formats. Sorting has to come
    // first because std::unique drops only neighbouring duplicates: 1, 4, 8 and 8, 32 become 1, 4,
    // 8, 32. A depth accepted here may still not suit the format chosen.
    static const std::vector<int32_t> depths = [] {
        std::vector<int32_t> all;
        for (const orv::SaveFormat& f : orv::saveFormats()) all.insert(all.end(), f.depths.begin(), f.depths.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return Integer{to, 0, depths};
}

// Lists only the save formats of the library; a command that also takes PNG adds that entry
// itself, as runSheet does.
ChoiceList saveFormatChoices(bool pagesOnly, std::optional<int32_t>* to) {
    ChoiceList list{{}, to};
    for (const orv::SaveFormat& f : orv::saveFormats())
        if (f.pages || !pagesOnly) list.choices.push_back({f.name, f.code});
    return list;
}

}  // namespace orvbmp
