// orvbmp's reads of a file that another program edits meanwhile: a conversion or a
// sheet writes one version's pictures or fails, never a mix; and entries that share
// one image are decoded once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "api/Api.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// A picture no other one can be mistaken for, nor a crop of another: a size of its
// own and a pattern that depends on its seed.
fs::path picture(const TempDir& dir, const std::string& name, int32_t side, uint8_t seed) {
    Bytes rgba(static_cast<size_t>(side) * side * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>((i * 7 + seed * 31 + i / 4 * seed) % 251);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    const fs::path path = dir / (name + ".png");
    writeRgbaPng(path, rgba, side, side);
    return path;
}

// Every file of a folder by name.
std::map<std::string, Bytes> filesIn(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) out[entry.path().filename().string()] = readFile(entry.path());
    return out;
}

// Runs of the readers: three converts of the first page to each conversion of every
// page and each sheet; more while the edit loop has not gone round once. Fewer where
// each start of the tool costs a whole Windows process under Wine, and on fewer
// threads there: a rename lands only at a moment no reader has the file open, and
// with fewer readers such a moment falls inside one reader's run more often, where a
// read that does not hold the file from its description to its last load would mix
// two versions.
#if defined(_WIN32)
constexpr int kRuns = 24;
constexpr int kReaders = 2;
#else
constexpr int kRuns = 500;
constexpr int kReaders = 4;
#endif

// Wine refuses a rename over a file that another process has open ("Permission denied",
// "Input/output error"), and the readers take turns with the file: the editor's rename
// is made at a moment none of them holds it. Elsewhere a rename replaces an open file,
// and a refusal is a fault.
#if defined(_WIN32)
constexpr bool kRenameWaitsForReaders = true;
#else
constexpr bool kRenameWaitsForReaders = false;
#endif

}  // namespace

// One program edits an icon in a loop (insert, delete, replace, append through orvbmp,
// and a rename of another version over the name) while converts of its first page,
// conversions of every page and sheets of it run. Each run that succeeds wrote exactly
// the pictures of one version of the file; one that fails says the file changed.
TEST(ToolReads, AReadWritesOneVersionsPicturesWhileTheFileIsEdited) {
    TempDir dir;
    const fs::path a = picture(dir, "a", 16, 1), b = picture(dir, "b", 24, 2), c = picture(dir, "c", 32, 3),
                   d = picture(dir, "d", 20, 4), e = picture(dir, "e", 12, 5), g = picture(dir, "g", 40, 6),
                   h = picture(dir, "h", 8, 7);
    const fs::path file = dir / "f.ico", base = dir / "base.ico", other = dir / "other.ico";
    ASSERT_EQ(run("convert " + quoted(a) + " " + quoted(b) + " " + quoted(base)).status, 0);
    ASSERT_EQ(run("convert " + quoted(g) + " " + quoted(h) + " " + quoted(other)).status, 0);
    fs::copy_file(base, file);
    const std::string f = quoted(file);
    // The loop's edits; each comes back to the base version or to the other one.
    const std::vector<std::string> edits = {
        "rename other", "rename base",
        "pages insert " + f + " " + quoted(c) + " --page 1", "pages delete " + f + " --page 1",
        "pages replace " + f + " " + quoted(d) + " --page 2", "pages replace " + f + " " + quoted(b) + " --page 2",
        "pages append " + f + " " + quoted(e), "pages delete " + f + " --page 3",
    };

    // Each version the loop makes, once.
    std::set<Bytes> versions = {readFile(other)};
    const fs::path step = dir / "step.ico";
    fs::copy_file(base, step);
    for (const std::string& edit : edits) {
        if (edit.rfind("rename", 0) == 0) {
            writeFile(step, readFile(edit == "rename other" ? other : base));
        } else {
            std::string own = edit;
            own.replace(own.find(f), f.size(), quoted(step));
            ASSERT_EQ(run(own).status, 0) << own;
        }
        versions.insert(readFile(step));
    }
    // What each version gives, read while nothing changes it, a thread a version.
    std::set<Bytes> firstPages, sheets;
    std::set<std::map<std::string, Bytes>> pageSets;
    std::mutex learnt;
    std::vector<std::thread> learners;
    int v = 0;
    for (const Bytes& version : versions) {
        const fs::path quiet = dir / ("quiet" + std::to_string(v++));
        fs::create_directories(quiet / "out");
        writeFile(quiet / "f.ico", version);
        learners.emplace_back([&, quiet] {
            const std::string in = quoted(quiet / "f.ico");
            const bool ran = run("convert " + in + " " + quoted(quiet / "p.png") + " --page 1").status == 0 &&
                             run("sheet " + in + " " + quoted(quiet / "s.png")).status == 0 &&
                             run("convert " + in + " " + quoted(quiet / "out") + " --all-pages").status == 0;
            std::lock_guard<std::mutex> guard(learnt);
            EXPECT_TRUE(ran) << quiet;
            firstPages.insert(readFile(quiet / "p.png"));
            sheets.insert(readFile(quiet / "s.png"));
            pageSets.insert(filesIn(quiet / "out"));
        });
    }
    for (std::thread& t : learners) t.join();
    ASSERT_EQ(pageSets.size(), 5u);  // [a b], [c a b], [a d], [a b e], [g h]

    // The edits are made in their order, each until it is made: the next edit on the file
    // that one not made left would make a version of it that was never learnt, whose
    // pictures are rightly those of no version above.
    std::atomic<bool> done{false}, editing{true};
    std::atomic<int> editsMade{0};
    std::vector<std::string> editFailures;
    std::thread editor([&] {
        for (size_t i = 0; !done;) {
            if (edits[i].rfind("rename", 0) == 0) {
                const fs::path next = dir / "next.ico";
                writeFile(next, readFile(edits[i] == "rename other" ? other : base));
                std::error_code ec;
                for (fs::rename(next, file, ec); ec && kRenameWaitsForReaders && !done; fs::rename(next, file, ec))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (ec) {
                    if (!done) editFailures.push_back("rename: " + ec.message());
                    break;
                }
            } else if (const ToolRun r = run(edits[i]); r.status != 0) {
                // An edit that the readers kept waiting past the lock wait gives up, saying
                // so, and leaves the file as it was: that is the edit's right answer under
                // this load (seen under Wine), not a fault of the reads under test.
                if (r.out.find("try again") != std::string::npos) continue;
                editFailures.push_back(edits[i] + ": " + r.out);
                break;
            }
            ++editsMade;
            i = (i + 1) % edits.size();
        }
        editing = false;
    });

    // The readers, on a few threads at once, each with outputs of its own.
    std::atomic<int> next{0}, ran{0}, succeeded{0};
    std::mutex faulted;
    std::vector<std::string> faults;
    const auto reader = [&] {
        const auto wanted = [&](int k) {
            return k < kRuns || (editing && editsMade < static_cast<int>(edits.size()) && k < 4 * kRuns);
        };
        for (int k = next++; wanted(k); k = next++) {
            const fs::path out = dir / ("r" + std::to_string(k));
            fs::create_directory(out);
            const int kind = k % 5 < 3 ? 0 : k % 5 - 2;  // 0 convert, 1 every page, 2 sheet
            const char* name = kind == 0 ? "convert" : kind == 1 ? "all pages" : "sheet";
            const std::string args = kind == 0   ? "convert " + f + " " + quoted(out / "p.png")
                                     : kind == 1 ? "convert " + f + " " + quoted(out) + " --all-pages"
                                                 : "sheet " + f + " " + quoted(out / "s.png");
            const ToolRun r = run(args);
            ++ran;
            std::string fault;
            if (r.status != 0) {
                if (r.out.find("the file changed while it was read") == std::string::npos)
                    fault = std::string(name) + " failed otherwise: " + r.out;
            } else {
                ++succeeded;
                const std::map<std::string, Bytes> written = filesIn(out);
                const bool one = kind == 0   ? written.size() == 1 && firstPages.contains(written.begin()->second)
                                 : kind == 1 ? pageSets.contains(written)
                                             : written.size() == 1 && sheets.contains(written.begin()->second);
                if (!one) fault = std::string(name) + " " + std::to_string(k) + " wrote pictures of no one version";
            }
            if (!fault.empty()) {
                std::lock_guard<std::mutex> guard(faulted);
                faults.push_back(fault);
            }
        }
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) readers.emplace_back(reader);
    for (std::thread& t : readers) t.join();
    done = true;
    editor.join();

    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(editFailures, std::vector<std::string>{});
    EXPECT_GT(succeeded.load(), ran.load() / 2);
    std::vector<orv::PageInfo> pages;
    EXPECT_EQ(orv::listPages(file.string(), pages), 1);  // the file is whole at the end
    EXPECT_TRUE(versions.contains(readFile(file)));       // and one of the versions learnt
}

namespace {

// An RLE8 icon image, 16 pixels square, whose rows are two runs of colours that depend on `seed`.
Bytes rleImage(uint8_t seed) {
    Bytes image = infoHeader({.size = 40, .width = 16, .height = 32, .bits = 8, .compression = 1});
    const Bytes colours = palette(256);
    image.insert(image.end(), colours.begin(), colours.end());
    for (uint8_t y = 0; y < 16; ++y) {
        const uint8_t row[] = {8, static_cast<uint8_t>(y + seed), 8, static_cast<uint8_t>(y * 3 + seed), 0, 0};
        image.insert(image.end(), std::begin(row), std::end(row));
    }
    image.push_back(0);
    image.push_back(1);
    image.resize(image.size() + 16 * 4, 0);  // the AND mask: every pixel opaque
    return image;
}

// An icon whose entries point at the images given, entry k at images[uses[k]].
Bytes sharingIcon(const std::vector<Bytes>& images, const std::vector<size_t>& uses) {
    const auto put16 = [](Bytes& b, uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
    const auto put32 = [&](Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); };
    Bytes file;
    put16(file, 0), put16(file, 1), put16(file, static_cast<uint32_t>(uses.size()));
    std::vector<uint32_t> offsets;
    uint32_t at = static_cast<uint32_t>(6 + 16 * uses.size());
    for (const Bytes& image : images) offsets.push_back(at), at += static_cast<uint32_t>(image.size());
    for (const size_t use : uses) {
        file.insert(file.end(), {16, 16, 0, 0});
        put16(file, 1), put16(file, 8), put32(file, static_cast<uint32_t>(images[use].size())), put32(file, offsets[use]);
    }
    for (const Bytes& image : images) file.insert(file.end(), image.begin(), image.end());
    return file;
}

}  // namespace

// Entries that point at the same image bytes are decoded once, each still getting the
// picture; past what the loader may keep, an image is decoded again instead.
TEST(ToolReads, EntriesThatShareAnImageDecodeItOnce) {
    TempDir dir;
    const std::vector<Bytes> images = {rleImage(1), rleImage(50)};
    struct Case {
        const char* name;
        std::vector<size_t> uses;
        uint64_t keep;
        uint32_t decodes;
    };
    const Case cases[] = {
        {"55 entries, one image", std::vector<size_t>(55, 0), 1 << 20, 1},
        {"two images in turn", {0, 1, 0, 1, 1, 0}, 1 << 20, 2},
        {"nothing may be kept", {0, 0, 0, 1}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "shared.ico";
        writeFile(file, sharingIcon(images, c.uses));
        std::vector<orv::PageInfo> pages;
        ASSERT_EQ(orv::listPages(file.string(), pages), 1);
        ASSERT_EQ(pages.size(), c.uses.size());
        std::vector<Bytes> expected;
        for (const orv::PageInfo& p : pages) {
            const orv::LoadResult r = orv::loadPage(file.string(), p);
            ASSERT_EQ(r.result, 1);
            expected.push_back(orv::toRgba(r.image));
        }
        orvkrnu::reset();
        {
            orv::PageLoader loader(file.string(), pages, c.keep);
            for (size_t k = 0; k < pages.size(); ++k) {
                const orv::LoadResult r = loader.load(pages[k]);
                ASSERT_EQ(r.result, 1);
                EXPECT_EQ(orv::toRgba(r.image), expected[k]) << "entry " << k + 1;
            }
            EXPECT_EQ(loader.decodes(), c.decodes);
            EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::LoadRow), 16 * c.decodes);
        }
        EXPECT_TRUE(kernelClean());
    }
}

namespace {

// Each page's picture as RGBA, and its size and depth, in page order.
struct PageShape {
    int32_t width, height, bits;
    Bytes rgba;
    friend bool operator==(const PageShape&, const PageShape&) = default;
};
std::vector<PageShape> shapes(const fs::path& file) {
    std::vector<orv::PageInfo> pages;
    std::vector<PageShape> out;
    if (orv::listPages(file.string(), pages) != 1) return out;
    for (const orv::PageInfo& p : pages) {
        const orv::LoadResult r = orv::loadPage(file.string(), p);
        out.push_back({p.width, p.height, p.bitsPerPixel, r.result == 1 ? orv::toRgba(r.image) : Bytes{}});
    }
    return out;
}

// An icon of four pages of their own sizes (the last 256 pixels square) and a cursor of two.
struct Files {
    fs::path icon, cursor;
};
Files iconAndCursor(const TempDir& dir) {
    std::string pictures;
    for (const auto& [name, side, seed] : {std::tuple{"p1", 16, 1}, {"p2", 24, 2}, {"p3", 32, 3}, {"p4", 256, 4}})
        pictures += quoted(picture(dir, name, side, static_cast<uint8_t>(seed))) + " ";
    const Files files{dir / "four.ico", dir / "two.cur"};
    EXPECT_EQ(run("convert " + pictures + quoted(files.icon)).status, 0);
    EXPECT_EQ(run("convert " + quoted(dir / "p1.png") + " " + quoted(dir / "p2.png") + " " + quoted(files.cursor) +
                  " --hotspot 3,4").status, 0);
    return files;
}

}  // namespace

// An icon or cursor converted to an icon or cursor keeps every page, each its own size,
// also over itself; --page picks one; --bpp and --format go to every page.
TEST(ToolReads, IconToIconKeepsEveryPage) {
    TempDir dir;
    const Files in = iconAndCursor(dir);
    const std::vector<PageShape> four = shapes(in.icon), two = shapes(in.cursor);
    ASSERT_EQ(four.size(), 4u);
    ASSERT_EQ(two.size(), 2u);

    ToolRun r = run("convert " + quoted(in.icon) + " " + quoted(dir / "copy.ico"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(shapes(dir / "copy.ico"), four);

    r = run("convert " + quoted(in.icon) + " " + quoted(dir / "one.ico") + " --page 2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(shapes(dir / "one.ico"), std::vector<PageShape>{four[1]});

    // A cursor over itself, with a new hot spot for every page.
    fs::copy_file(in.cursor, dir / "m.cur");
    r = run("convert " + quoted(dir / "m.cur") + " " + quoted(dir / "m.cur") + " --hotspot 2,2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(shapes(dir / "m.cur"), two);
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages((dir / "m.cur").string(), pages), 1);
    for (const orv::PageInfo& p : pages) EXPECT_EQ(p.hotspot, (std::array<uint16_t, 2>{2, 2}));

    // The batch over its own input.
    const fs::path batch = dir / "batch";
    fs::create_directory(batch);
    fs::copy_file(in.cursor, batch / "a.cur");
    r = run("convert --to cur --out-dir " + quoted(batch) + " " + quoted(batch / "a.cur"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(shapes(batch / "a.cur"), two);

    // --bpp for every page; a page that cannot take it is named, and nothing is written.
    r = run("convert " + quoted(in.cursor) + " " + quoted(dir / "two4.cur") + " --bpp 4");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<PageShape> two4 = shapes(dir / "two4.cur");
    ASSERT_EQ(two4.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(two4[k].width, two[k].width);
        EXPECT_EQ(two4[k].bits, 4);
    }
    // --bpp is the bitmap pages' depth: the 256-pixel page stays PNG.
    r = run("convert " + quoted(in.icon) + " " + quoted(dir / "four4.ico") + " --bpp 4");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<orv::PageInfo> four4;
    ASSERT_EQ(orv::listPages((dir / "four4.ico").string(), four4), 1);
    ASSERT_EQ(four4.size(), 4u);
    for (const orv::PageInfo& p : four4) EXPECT_EQ(p.png ? 32 : p.bitsPerPixel, p.width == 256 ? 32 : 4) << p.page;
    // A depth no page can take is refused, naming the page, and nothing is written.
    r = run("convert " + quoted(in.icon) + " " + quoted(dir / "four2.ico") + " --bpp 16");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(dir / "four2.ico"));
    if (haveIcotool()) {
        const std::string listed = icotoolList(dir / "copy.ico");
        EXPECT_NE(listed.find("--index=1 --width=256 --height=256"), std::string::npos) << listed;
    }
}

// What a conversion leaves out is said or refused: a page written alone from a file of
// several says so; an output that is the input itself is refused when the command would
// drop any of its pages, and the file stays as it was.
TEST(ToolReads, NoPageIsDroppedUnasked) {
    TempDir dir;
    const Files in = iconAndCursor(dir);
    const Bytes icon = readFile(in.icon);
    const std::string f = quoted(in.icon);
    ToolRun r = run("convert " + f + " " + quoted(dir / "x.png"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "orvbmp: " + in.icon.string() + ": wrote page 1 of 4 (use --all-pages for every page)\n");
    r = run("convert " + f + " " + quoted(dir / "y.bmp") + " --page 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    struct Case {
        const char* name;
        std::string args;
    };
    const fs::path page1 = dir / "four-1.ico";
    const Case refused[] = {
        {"one page over itself", "convert " + f + " " + f + " --page 2"},
        {"a sheet over its file", "sheet " + f + " " + f},
        {"every page, one a file", "convert " + quoted(page1) + " " + quoted(dir / "four.ico") + " --all-pages"},
    };
    fs::copy_file(in.icon, page1);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("itself"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(in.icon), icon);
        EXPECT_EQ(readFile(page1), icon);
    }
    // Pictures made into an icon take every page of an icon among them: OUT may be that
    // icon, which then keeps its pages and gains the others.
    ASSERT_EQ(run("convert " + f + " " + quoted(dir / "p1.png") + " --page 1").status, 0);
    r = run("convert " + quoted(dir / "p1.png") + " " + f + " " + f);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(in.icon.string(), pages), 1);
    EXPECT_EQ(pages.size(), 5u);
    const Bytes five = readFile(in.icon);
    r = run("convert " + quoted(dir / "p1.png") + " " + f + " " + f + " --page 2");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(readFile(in.icon), five);
}

#if !defined(_WIN32)
// A conversion of a file another program holds for writing waits for it, and reads the
// version that program renamed over it before letting go: that version's picture, whole.
TEST(ToolReads, AReadWaitsForAnEditAndReadsWhatItLeft) {
    TempDir dir;
    const fs::path file = dir / "held.ico", newer = dir / "new.ico";
    ASSERT_EQ(run("convert " + quoted(picture(dir, "a", 16, 1)) + " " + quoted(picture(dir, "b", 24, 2)) + " " + quoted(file)).status, 0);
    ASSERT_EQ(run("convert " + quoted(picture(dir, "c", 32, 3)) + " " + quoted(newer)).status, 0);
    ASSERT_EQ(run("convert " + quoted(newer) + " " + quoted(dir / "expected.png")).status, 0);
    orv::HeldFile held;
    ASSERT_EQ(held.hold(file.string()), orv::HeldFile::Outcome::Held);
    std::atomic<bool> finished{false};
    ToolRun r{};
    std::thread reader([&] {
        r = run("convert " + quoted(file) + " " + quoted(dir / "out.png") + " --page 1");
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished) << "the conversion did not wait for the held file";
    fs::rename(newer, file);
    held.release();
    reader.join();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dir / "out.png"), readFile(dir / "expected.png"));
}
#endif
