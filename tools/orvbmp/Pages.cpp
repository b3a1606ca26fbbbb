// orvbmp pages [--json] FILE
// orvbmp pages insert|replace FILE IMAGE [--page N] [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp pages append FILE IMAGE [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp pages create FILE IMAGE... [--format F] [--bpp N] [--hotspot X,Y]
// orvbmp pages delete FILE --page N
// orvbmp pages compact FILE
// orvbmp pages hotspot FILE --page N X,Y
// orvbmp pages move FILE --page N --to M
// orvbmp pages order FILE 3,1,2
// orvbmp pages sort FILE

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "tools/orvbmp/IconFile.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "pages";

// The bytes of the file that neither the directory nor any page's image covers:
// what deleted and replaced pages left behind.
uint64_t unreferencedBytes(uint64_t fileSize, const std::vector<orv::PageInfo>& pages) {
    std::vector<std::pair<uint64_t, uint64_t>> used{{0, std::min(fileSize, ICON_DIRECTORY_SIZE + uint64_t{ICON_ENTRY_SIZE} * pages.size())}};
    for (const orv::PageInfo& p : pages) {
        const uint64_t begin = std::min<uint64_t>(p.offset, fileSize);
        used.emplace_back(begin, begin + p.byteSize);
    }
    return uncoveredBytes(fileSize, std::move(used));
}

int listPages(const std::vector<std::string>& operands, bool json) {
    if (operands.size() != 1) return usageError(kCommand, operands.empty() ? "pages needs FILE" : "unexpected " + operands[1]);
    const std::string& file = operands[0];
    // "-" lists standard input, which messages call so; the JSON "file" stays "-".
    std::string path = file;
    if (isStream(file))
        if (Failure why = standardInputPath(path)) return fail(*why);
    const std::string shown = isStream(file) ? kStandardInput : file;
    std::vector<orv::PageInfo> pages;
    const int32_t rc = orv::listPages(path, pages);
    if (rc != RC_SUCCESS) {
        const std::string message = shownAs(pagesMessage(path, rc), path, shown);
        if (!json) return fail(message);
        std::printf("{\"file\":%s,\"result\":%d,\"result_name\":%s,\"message\":%s}\n", jsonString(file).c_str(), rc,
                    jsonString(orv::resultName(rc)).c_str(), jsonString(message).c_str());
        return kExitFailed;
    }
    const bool cursor = !pages.empty() && pages[0].hotspot.has_value();
    bool allGood = true;
    if (!json)
        std::printf("%-5s %6s %6s %5s %-7s %10s %10s%s\n", "page", "width", "height", "bits", "kind", "bytes", "offset",
                    cursor ? "  hot spot" : "");
    for (size_t i = 0; i < pages.size(); ++i) {
        const orv::PageInfo& p = pages[i];
        // A directory the file cuts short: one line for the entries it does not hold,
        // not one per page (a few bytes can claim 65535 pages).
        if (!json && p.entryPastEnd) {
            allGood = false;
            size_t last = i;
            while (last + 1 < pages.size() && pages[last + 1].entryPastEnd) ++last;
            std::printf("%-5d %s\n", p.page, missingEntriesMessage(p.page, pages[last].page).c_str());
            i = last;
            continue;
        }
        const std::string head = "{\"file\":" + jsonString(file) + ",\"page\":" + std::to_string(p.page) +
                                 ",\"result\":" + std::to_string(p.result) + ",\"result_name\":" +
                                 jsonString(orv::resultName(p.result));
        const std::string failure = codeMessage("page " + std::to_string(p.page), p.result);
        if (p.result != RC_SUCCESS) {
            allGood = false;
            if (json) {
                std::printf("%s,\"message\":%s}\n", head.c_str(), jsonString(shown + " " + failure).c_str());
            } else {
                std::printf("%-5d %s\n", p.page, failure.c_str());
            }
            continue;
        }
        if (json) {
            std::printf("%s,\"width\":%d,\"height\":%d,\"bits_per_pixel\":%d,\"png\":%s,\"byte_size\":%u,\"offset\":%u,"
                        "\"hotspot\":%s}\n",
                        head.c_str(), p.width, p.height, p.bitsPerPixel, p.png ? "true" : "false", p.byteSize, p.offset,
                        hotspotJson(p.hotspot).c_str());
            continue;
        }
        std::string hotspot;
        if (p.hotspot) hotspot = "  " + std::to_string((*p.hotspot)[0]) + ", " + std::to_string((*p.hotspot)[1]);
        std::printf("%-5d %6d %6d %5d %-7s %10u %10u%s\n", p.page, p.width, p.height, p.bitsPerPixel, p.png ? "PNG" : "bitmap",
                    p.byteSize, p.offset, hotspot.c_str());
    }
    if (!json) {
        std::error_code ec;
        const uint64_t size = fs::file_size(orv::filePath(path), ec);  // a size that cannot be had counts as 0
        std::printf("unreferenced bytes: %llu\n", static_cast<unsigned long long>(unreferencedBytes(ec ? 0 : size, pages)));
    }
    return allGood ? kExitOk : kExitFailed;
}

// The pages of FILE as the filter sees it, or why it is no icon or cursor file.
Failure pagesOf(const std::string& path, const std::string& shown, int32_t& pages, bool& cursor) {
    const orv::FileInfo described = orv::info(path);
    if (described.result != RC_SUCCESS) return pagesMessage(shown, described.result);
    if (!described.pages) return pagesMessage(shown, RC_FORMAT);
    pages = *described.pages;
    cursor = described.format == FMT_CURSOR;
    return std::nullopt;
}

bool emptyOrAbsent(const std::string& path) {
    std::error_code ec;
    const fs::path p = orv::filePath(path);
    return !fs::exists(p, ec) || (fs::is_regular_file(p, ec) && fs::file_size(p, ec) == 0);
}

// Why FILE cannot be edited before anything is copied: it is missing, a folder, or empty.
Failure notEditable(const std::string& file) {
    std::error_code ec;
    if (!fs::exists(orv::filePath(file), ec) || fs::is_directory(orv::filePath(file), ec)) return openMessage(file);
    if (emptyOrAbsent(file)) return pagesMessage(file, RC_FORMAT);
    return std::nullopt;
}

Failure compacted(const std::string& copy, const std::string& file, bool inOrder = false);

int deletePage(const std::vector<std::string>& operands, const std::optional<int32_t>& page, bool keepLayout) {
    if (operands.size() > 1) return usageError(kCommand, "unexpected " + operands[1]);
    if (operands.empty()) return usageError(kCommand, "pages delete needs FILE");
    if (!page) return usageError(kCommand, "pages delete needs --page N");
    const std::string& file = operands[0];
    if (Failure why = notEditable(file)) return fail(*why);
    const Failure why = editCopy(file, [&](const std::string& copy) -> Failure {
        int32_t pages = 0;
        bool cursor = false;
        if (Failure bad = pagesOf(copy, file, pages, cursor)) return bad;
        if (*page > pages) return pageRangeMessage(file, *page, pages);
        const int32_t rc = orv::deletePage(copy, *page);
        if (rc != RC_SUCCESS) return codeMessage(file, rc);
        return keepLayout ? std::nullopt : compacted(copy, file);
    });
    if (why) return fail(*why + kFileUnchanged);
    return kExitOk;
}

// The stretches of the file that the pages' images take: ranges that overlap (entries
// that share one image, or images that share bytes) make one stretch, written once.
struct Stretch {
    uint64_t begin = 0, end = 0;  // in the file as it is
    uint64_t placed = UINT64_MAX;  // where it goes in the compacted file, once placed
};

// The copy holds only the directory and each stretch of page bytes, unchanged, in the
// order of the first page that uses it; entries that shared bytes share them still.
// A compacted file that would not be smaller leaves the copy as it is, unless `inOrder`
// asks for the stretches in the order of the entries, as readers that go through a
// file's images by their place (icotool) then list them.
// A failure before the rewrite leaves the copy as it was, and sets `untouched` when given.
Failure compactCopy(const std::string& copy, const std::string& file, uint64_t& before, uint64_t& after,
                    bool inOrder = false, bool* untouched = nullptr) {
    if (untouched != nullptr) *untouched = true;
    int32_t pages = 0;
    bool cursor = false;
    if (Failure bad = pagesOf(copy, file, pages, cursor)) return bad;
    std::error_code ec;
    before = fs::file_size(orv::filePath(copy), ec);
    if (ec) return openMessage(file);
    after = before;
    const uint64_t count = static_cast<uint32_t>(pages);
    const uint64_t front = ICON_DIRECTORY_SIZE + uint64_t{ICON_ENTRY_SIZE} * count;
    if (before < front) return file + ": the directory runs past the end of the file; nothing to compact";
    // The whole file is read, then written back in its new order: it must fit in memory once.
    if (before > orv::addressableBytes())
        return file + ": the file is " + std::to_string(before) + " bytes, more than one block of this program's memory "
                      "can hold; nothing to compact";
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(before));
    } catch (const std::bad_alloc&) {
        return file + ": not enough memory to read its " + std::to_string(before) + " bytes; nothing to compact";
    }
    {
        std::ifstream in(orv::filePath(copy), std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!in || static_cast<uint64_t>(in.gcount()) != before) return editMessage(file, "it could not be read");
    }
    std::vector<uint8_t> directory(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(front));
    std::vector<std::pair<uint64_t, uint64_t>> ranges(count);  // each page's image: offset, end
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* entry = directory.data() + IconEntryOffset(static_cast<int32_t>(k + 1));
        const uint64_t size = GetU32(entry + 8), offset = GetU32(entry + 12);
        if (offset > before || size > before - offset)
            return file + ": page " + std::to_string(k + 1) + "'s image runs past the end of the file; nothing to compact";
        ranges[k] = {offset, offset + size};
    }
    // The stretches: the ranges sorted, and merged where one starts inside another.
    std::vector<std::pair<uint64_t, uint64_t>> sorted = ranges;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Stretch> stretches;
    for (const auto& [begin, end] : sorted) {
        if (!stretches.empty() && begin < stretches.back().end) {
            stretches.back().end = std::max(stretches.back().end, end);
        } else {
            stretches.push_back({begin, end});
        }
    }
    const auto stretchOf = [&](const std::pair<uint64_t, uint64_t>& range) -> Stretch& {
        // The last stretch that starts at or before the range: the one that holds it.
        auto it = std::upper_bound(stretches.begin(), stretches.end(), range.first,
                                   [](uint64_t at, const Stretch& s) { return at < s.begin; });
        return *std::prev(it);
    };
    uint64_t size = front;
    for (const auto& range : ranges) {
        Stretch& s = stretchOf(range);
        if (s.placed != UINT64_MAX) continue;
        s.placed = size;
        size += s.end - s.begin;
    }
    const bool moves = std::ranges::any_of(stretches, [](const Stretch& s) { return s.placed != s.begin; });
    // Nothing to reclaim (and in order, when asked): the copy stays as the file was, after == before.
    if (size >= before && !(inOrder && moves)) return std::nullopt;
    for (uint64_t k = 0; k < count; ++k) {
        const Stretch& s = stretchOf(ranges[k]);
        PutU32(directory.data() + IconEntryOffset(static_cast<int32_t>(k + 1)) + 12,
              static_cast<uint32_t>(s.placed + (ranges[k].first - s.begin)));
    }
    std::vector<const Stretch*> order;
    for (const Stretch& s : stretches)
        if (s.placed != UINT64_MAX) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Stretch* a, const Stretch* b) { return a->placed < b->placed; });
    if (untouched != nullptr) *untouched = false;
    std::ofstream rewrite(orv::filePath(copy), std::ios::binary | std::ios::trunc);
    rewrite.write(reinterpret_cast<const char*>(directory.data()), static_cast<std::streamsize>(directory.size()));
    for (const Stretch* s : order)
        rewrite.write(reinterpret_cast<const char*>(bytes.data() + s->begin), static_cast<std::streamsize>(s->end - s->begin));
    rewrite.close();
    if (!rewrite) return writeMessage(file, "the compacted pages could not be written");
    after = size;
    return std::nullopt;
}

// The copy written compact after an edit: the filter edits in place and leaves behind
// the bytes of pages it removed or replaced, which the copy need not keep; after a
// reorder, with the images in the entries' new order too.
Failure compacted(const std::string& copy, const std::string& file, bool inOrder) {
    uint64_t before = 0, after = 0;
    bool untouched = true;
    const Failure why = compactCopy(copy, file, before, after, inOrder, &untouched);
    if (!why || !untouched) return why;
    // A damaged file that could be edited all the same keeps its layout.
    warn(*why + ", so the file keeps its layout");
    return std::nullopt;
}

int compactPages(const std::vector<std::string>& operands) {
    if (operands.size() != 1) return usageError(kCommand, operands.empty() ? "pages compact needs FILE" : "unexpected " + operands[1]);
    const std::string& file = operands[0];
    if (Failure why = notEditable(file)) return fail(*why);
    uint64_t before = 0, after = 0;
    if (Failure why = editCopy(file, [&](const std::string& copy) { return compactCopy(copy, file, before, after); }))
        return fail(*why + kFileUnchanged);
    std::printf("compacted %s: %llu bytes reclaimed, %llu left\n", shownName(file).c_str(),
                static_cast<unsigned long long>(before - after), static_cast<unsigned long long>(after));
    return kExitOk;
}

struct EditRequest {
    std::string verb;
    std::optional<int32_t> page, bits, formatCode;
    std::optional<Hotspot> hotspot;
    bool keepLayout = false;
};

// insert makes IMAGE page N (page 1 unless given), append adds it after the last page,
// replace puts it in place of page N (the last unless given), and create makes a new
// FILE with a page for each IMAGE.
int editPages(const std::vector<std::string>& operands, const EditRequest& r) {
    const bool many = r.verb == "create";
    if (operands.size() < 2 || (!many && operands.size() > 2))
        return usageError(kCommand, "pages " + r.verb + " needs FILE and " + (many ? "at least one IMAGE" : "IMAGE"));
    if (r.page && (r.verb == "append" || many))
        return usageError(kCommand, ignoredOption("--page", "does nothing for " + r.verb + (many ? "" : ", which adds the last page; use insert")));
    const std::string& file = operands[0];
    std::error_code ec;
    if (fs::is_directory(orv::filePath(file), ec)) return fail(openMessage(file));
    const orv::SaveFormat* forced = r.formatCode ? orv::findSaveFormat(*r.formatCode) : nullptr;
    if (many && !emptyOrAbsent(file))
        return fail(file + " exists: pages append adds to it, and convert IMAGE... " + file + " replaces it");

    std::vector<Picture> pictures(operands.size() - 1);
    for (size_t i = 0; i < pictures.size(); ++i) {
        pictures[i].name = operands[i + 1];
        if (Failure why = readSource(pictures[i].name, 1, pictures[i].source)) return fail(*why);
    }
    PageChoice choice;
    choice.forced = forced;
    choice.bits = r.bits.value_or(0) != 0 ? r.bits : std::nullopt;
    choice.hotspot = r.hotspot;
    bool usage = false;  // the failure is a usage error

    // The choices that depend on FILE, made on `path`: the file being written, which for
    // an edit is the copy that will replace FILE, so that they hold for exactly the bytes
    // edited. Whether FILE is, or will be, a cursor: its own type, or for a new file its
    // name or --format.
    const auto choose = [&](const std::string& path, int32_t& pages) -> Failure {
        pages = 0;
        choice.cursor = false;
        if (emptyOrAbsent(path)) {
            if (r.verb == "replace") return notEditable(file);
            OutputKind named;
            choice.cursor = forced ? forced->code == FMT_CURSOR
                                   : !outputKind(file, std::nullopt, named) && !named.png() && named.format->code == FMT_CURSOR;
        } else if (Failure bad = pagesOf(path, file, pages, choice.cursor)) {
            return bad;
        }
        if (r.hotspot && !choice.cursor) {
            usage = true;
            return ignoredOption("--hotspot", "is for cursor pages, and " + file + " is an icon");
        }
        // A cursor file holds bitmap pages only: the PNG page ico-large writes could not be read back.
        if (choice.cursor && forced && forced->code == FMT_ICON_LARGE) {
            usage = true;
            return "--format ico-large writes a PNG icon page, and " + file +
                   " is a cursor, which holds bitmap pages only: give --format cur, or leave out --format";
        }
        return checkPictures(pictures, choice);
    };

    if (many) {
        // Made only where no file has the name by the time it is ready.
        const Produce produce = [&](const std::string& temp) -> Failure {
            int32_t pages = 0;
            if (Failure bad = choose(temp, pages)) return bad;
            pngPagesFirst(pictures, choice);
            if (Failure bad = writePages(temp, file, pictures, choice, 1)) return bad;
            return r.keepLayout ? std::nullopt : compacted(temp, file);
        };
        if (Failure why = writeOutput(file, produce, true)) return usage ? usageError(kCommand, *why) : fail(*why);
        std::printf("%s\n", createdMessage(file, pictures.size()).c_str());
        return kExitOk;
    }
    bool created = false;
    const Failure why = editCopy(
        file,
        [&](const std::string& copy) -> Failure {
            int32_t pages = 0;
            if (Failure bad = choose(copy, pages)) return bad;
            int32_t page = pages + 1;  // append: after the last page
            if (r.verb == "insert") {
                page = r.page.value_or(1);
                if (page > pages + 1) return pageRangeMessage(file, page, pages + 1, "insert");
            } else if (r.verb == "replace") {
                page = r.page.value_or(pages);
                if (page > pages) return pageRangeMessage(file, page, pages, "replace");
            }
            if (Failure bad = writePages(copy, file, pictures, choice, page, r.verb == "replace")) return bad;
            return r.keepLayout ? std::nullopt : compacted(copy, file);
        },
        &created);
    if (why && usage) return usageError(kCommand, *why);
    if (why) return fail(created ? *why : *why + kFileUnchanged);
    if (created) std::printf("%s\n", createdMessage(file, pictures.size()).c_str());
    return kExitOk;
}

// The copy's directory entries, changed by `edit` and written back in place: every
// image stays where it is, byte for byte, and the file keeps its length.
using Entries = std::vector<std::array<uint8_t, ICON_ENTRY_SIZE>>;
Failure editEntries(const std::string& copy, const std::string& file, const std::function<Failure(Entries&)>& edit) {
    std::fstream f(orv::filePath(copy), std::ios::binary | std::ios::in | std::ios::out);
    uint8_t header[ICON_DIRECTORY_SIZE] = {};
    if (!f.read(reinterpret_cast<char*>(header), ICON_DIRECTORY_SIZE)) return editMessage(file, "it could not be read");
    Entries entries(GetU16(header + 4));
    for (auto& entry : entries)
        if (!f.read(reinterpret_cast<char*>(entry.data()), ICON_ENTRY_SIZE))
            return file + ": the directory runs past the end of the file";
    if (Failure why = edit(entries)) return why;
    f.seekp(ICON_DIRECTORY_SIZE);
    for (const auto& entry : entries) f.write(reinterpret_cast<const char*>(entry.data()), ICON_ENTRY_SIZE);
    f.flush();
    if (!f) return writeMessage(file, "the directory could not be written");
    return std::nullopt;
}

// "3,1,2": each page of `pages` once, in the order wanted; nothing when the text is not that.
std::optional<std::vector<int32_t>> pageOrder(const std::string& text, int32_t pages) {
    std::vector<int32_t> order;
    std::vector<bool> seen(static_cast<size_t>(pages) + 1, false);
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(',', at), text.size());
        int32_t page = 0;
        const auto [stop, ec] = std::from_chars(text.data() + at, text.data() + end, page);
        if (ec != std::errc{} || stop != text.data() + end || page < 1 || page > pages || seen[page]) return std::nullopt;
        seen[page] = true;
        order.push_back(page);
        at = end + 1;
    }
    if (order.size() != static_cast<size_t>(pages)) return std::nullopt;
    return order;
}

struct DirectoryRequest {
    std::string verb;                  // hotspot, move, order or sort
    std::optional<int32_t> page, to;   // --page, --to
    bool keepLayout = false;
};

// pages hotspot sets a cursor page's hot spot; move, order and sort put the entries in
// a new order. Only the directory changes: no page is decoded or encoded again, so each
// keeps its depth and its bytes.
int editDirectory(const std::vector<std::string>& operands, const DirectoryRequest& r) {
    const std::string needs = "pages " + r.verb + " needs FILE" +
                              (r.verb == "hotspot" ? " and X,Y" : r.verb == "order" ? " and the pages in their new order (3,1,2)" : "");
    const size_t wanted = r.verb == "hotspot" || r.verb == "order" ? 2 : 1;
    if (operands.size() != wanted) return usageError(kCommand, operands.size() > wanted ? "unexpected " + operands[wanted] : needs);
    if ((r.verb == "hotspot" || r.verb == "move") && !r.page) return usageError(kCommand, "pages " + r.verb + " needs --page N");
    if (r.verb == "move" && !r.to) return usageError(kCommand, "pages move needs --to M");
    std::optional<Hotspot> hotspot;
    if (r.verb == "hotspot") {
        // X,Y as --hotspot takes it, through the one parser.
        std::optional<std::vector<int64_t>> numbers;
        const Option table[] = {{"--hotspot", Numbers{2, ',', 10, 0, UINT16_MAX, &numbers}, "X,Y"}};
        const std::string args[] = {"--hotspot", operands[1]};
        Parsed parsed;
        if (parseArguments(args, table, parsed))
            return usageError(kCommand, "pages hotspot needs the hot spot as X,Y (each 0 to 65535), not " + operands[1]);
        hotspot = hotspotFrom(numbers);
    }
    const std::string& file = operands[0];
    if (Failure why = notEditable(file)) return fail(*why);
    bool usage = false;  // the failure is a usage error
    const Failure why = editCopy(file, [&](const std::string& copy) -> Failure {
        int32_t pages = 0;
        bool cursor = false;
        if (Failure bad = pagesOf(copy, file, pages, cursor)) return bad;
        std::vector<orv::PageInfo> listed;
        if (const int32_t rc = orv::listPages(copy, listed); rc != RC_SUCCESS) return pagesMessage(file, rc);
        if (r.page && *r.page > pages) return pageRangeMessage(file, *r.page, pages, r.verb.c_str());
        if (r.to && *r.to > pages) return pageRangeMessage(file, *r.to, pages, r.verb.c_str());
        if (hotspot) {
            if (!cursor) {
                usage = true;
                return file + " is an icon: only the pages of a cursor have a hot spot";
            }
            const orv::PageInfo& p = listed[static_cast<size_t>(*r.page - 1)];
            if ((*hotspot)[0] >= p.width || (*hotspot)[1] >= p.height)
                return hotspotMessage(file + " page " + std::to_string(p.page), *hotspot, p.width, p.height);
            return setHotspot(copy, file, static_cast<uint32_t>(*r.page), *hotspot);
        }
        std::vector<int32_t> order(static_cast<size_t>(pages));  // the old page for each new place
        for (int32_t k = 0; k < pages; ++k) order[static_cast<size_t>(k)] = k + 1;
        if (r.verb == "move") {
            order.erase(order.begin() + (*r.page - 1));
            order.insert(order.begin() + (*r.to - 1), *r.page);
        } else if (r.verb == "order") {
            const std::optional<std::vector<int32_t>> given = pageOrder(operands[1], pages);
            if (!given) {
                usage = true;
                return "pages order needs each page of " + file + " (1 to " + std::to_string(pages) +
                       ") once, separated by commas, not " + operands[1];
            }
            order = *given;
        } else {
            // Largest first, then the deepest: the order in which Windows looks for a page.
            const auto area = [&](int32_t page) {
                const orv::PageInfo& p = listed[static_cast<size_t>(page - 1)];
                return int64_t{std::max(p.width, 0)} * std::max(p.height, 0);
            };
            std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
                if (area(a) != area(b)) return area(a) > area(b);
                return listed[static_cast<size_t>(a - 1)].bitsPerPixel > listed[static_cast<size_t>(b - 1)].bitsPerPixel;
            });
        }
        if (Failure bad = editEntries(copy, file, [&](Entries& entries) -> Failure {
                if (entries.size() != order.size()) return pagesMessage(file, RC_FORMAT);
                const Entries old = entries;
                for (size_t k = 0; k < order.size(); ++k) entries[k] = old[static_cast<size_t>(order[k] - 1)];
                return std::nullopt;
            }))
            return bad;
        return r.keepLayout ? std::nullopt : compacted(copy, file, true);
    });
    if (why && usage) return usageError(kCommand, *why);
    if (why) return fail(*why + kFileUnchanged);
    return kExitOk;
}

}  // namespace

int runPages(Args args) {
    std::optional<int32_t> page, bits, formatCode, to;
    std::optional<std::vector<int64_t>> hotspot;
    bool json = false, keepLayout = false;
    const ChoiceList formats = saveFormatChoices(true, &formatCode);
    const Option listOptions[] = {
        {"--json", Flag{&json}},
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
    };
    const Option editOptions[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--bpp", depthOption(&bits), "a number"},
        {"--format", formats, choiceNames(formats, " or ")},
        {"--hotspot", Numbers{2, ',', 10, 0, UINT16_MAX, &hotspot}, "X,Y"},
        {"--keep-layout", Flag{&keepLayout}},
    };
    const Option deleteOptions[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--keep-layout", Flag{&keepLayout}},
    };
    const Option hotspotOptions[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
    };
    const Option moveOptions[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--to", Integer{&to, 1}, "a page number, 1 or more"},
        {"--keep-layout", Flag{&keepLayout}},
    };
    const Option orderOptions[] = {
        {"--keep-layout", Flag{&keepLayout}},
    };
    const Verb verbs[] = {
        {"insert", editOptions}, {"replace", editOptions}, {"append", editOptions}, {"create", editOptions},
        {"delete", deleteOptions}, {"compact", {}}, {"hotspot", hotspotOptions}, {"move", moveOptions},
        {"order", orderOptions}, {"sort", orderOptions},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, listOptions, parsed, verbs)) return usageError(kCommand, *why);
    if (parsed.verb == nullptr) {
        if (page) return usageError(kCommand, ignoredOption("--page", "is for insert, replace and delete: pages FILE lists every page"));
        return listPages(parsed.operands, json);
    }
    const std::string verb = parsed.verb->name;
    if (json) return usageError(kCommand, ignoredOption("--json", "is for listing: pages --json FILE"));
    if (verb == "delete") return deletePage(parsed.operands, page, keepLayout);
    if (verb == "compact") return compactPages(parsed.operands);
    if (verb == "hotspot" || verb == "move" || verb == "order" || verb == "sort")
        return editDirectory(parsed.operands, {verb, page, to, keepLayout});
    const EditRequest request{verb, page, bits, formatCode, hotspotFrom(hotspot), keepLayout};
    return editPages(parsed.operands, request);
}

}  // namespace orvbmp
