// fltSave of a 4096 x 4096 picture as 24-bit, 8-bit and RLE8 BMP, against the
// write floor: the same bytes written to a new file with one write per 64 KiB.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"

namespace {

using bench::kSide;

// The picture of the load benchmarks: diagonal bands of 16-pixel runs.
uint8_t indexAt(int32_t x, int32_t y) { return static_cast<uint8_t>((x / 16 + y / 16) & 0xFF); }

// The same picture as two bitmaps that all saves share: the 24-bit one is filled from the palette
// of the 8-bit one, so the two differ in depth and not in content.
struct Sources {
    BitmapDescriptor* colour = nullptr;   // 24 bits
    BitmapDescriptor* indexed = nullptr;  // 8 bits with a palette
    Sources() {
        orv::Image eight;
        eight.width = eight.height = kSide;
        eight.bitsPerPixel = 8;
        eight.stride = kSide;
        for (int i = 0; i < 256; ++i) eight.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0});
        eight.pixels.resize(static_cast<size_t>(kSide) * kSide);
        // Starts as a copy of the 8-bit image, so only depth, stride, palette and pixel size need
        // changing; the pixels of both are filled below.
        orv::Image rgb = eight;
        rgb.bitsPerPixel = 24;
        rgb.stride = kSide * 3;
        rgb.palette.clear();
        rgb.pixels.resize(static_cast<size_t>(kSide) * kSide * 3);
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x) {
                const uint8_t i = indexAt(x, y);
                eight.row(y)[x] = i;
                // Takes the first three bytes of the palette entry as the pixel: index 100 gives
                // 100, 155 and 188.
                std::memcpy(rgb.row(y) + 3 * x, &eight.palette[i], 3);
            }
        colour = orv::bitmapFromImage(rgb);
        indexed = orv::bitmapFromImage(eight);
    }
};

// Built in the first call, which both benchmark functions make before their timed loops.
const Sources& sources() {
    static Sources s;
    return s;
}

// A save request with the name and options it points at. The pointers lead into this object, so it
// must stay in place while the request is used; the source bitmap is borrowed and must outlive it.
struct Saver {
    std::u16string name;
    FileOptions options{};
    std::unique_ptr<SaveRequest> request = std::make_unique<SaveRequest>();
    Saver(const std::string& path, BitmapDescriptor* source, int32_t format, int32_t bits) : name(orv::widePath(path)) {
        std::memset(request.get(), 0, sizeof *request);
        options.page = 1;
        request->fileName = name.c_str();
        request->source = source;
        request->bitsPerPixel = bits;
        request->options = &options;
        request->pass1 = static_cast<uint32_t>(format);
        request->saveStart = orvkrnu::saveStart;
        request->saveGetRow = orvkrnu::saveGetRow;
        request->saveFinish = orvkrnu::saveFinish;
        format_ = format;
    }
    // Sets format and flags anew before each call, so that every iteration starts from the same
    // request whatever the last save left in them.
    int32_t run() {
        request->format = format_;
        request->flags = 0;
        return fltSave(request.get());
    }
    // The format asked for, kept outside the request so that run() can restore it.
    int32_t format_;
};

// Each timed save and floor write makes a new file, as orvbmp's saves do (a
// temporary file beside the target): the old one is removed outside the
// timing, before any of it reaches the disk. The overwrite variants keep the
// file of the last iteration, so they also time its truncation, which on ext4
// waits for the writeback that closing a truncated and rewritten file starts:
// disk time, alike for the save and the floor, and noisy.
enum class Target { NewFile, Overwrite };

void prepare(benchmark::State& state, const std::string& path, Target target) {
    // Returns before touching the timer: an overwrite has nothing to remove.
    if (target == Target::Overwrite) return;
    state.PauseTiming();
    // In the first iteration there may be no file yet; the failed unlink is ignored.
    unlink(path.c_str());
    state.ResumeTiming();
}

void saveBenchmark(benchmark::State& state, const char* file, int32_t format, int32_t bits, Target target,
                   const char* label) {
    BitmapDescriptor* source = bits == 24 ? sources().colour : sources().indexed;
    const std::string path = bench::picturePath(file);
    Saver saver(path, source, format, bits);
    // The counters are running totals over the process, so the calls of this benchmark are the
    // difference from here to the end of the loop.
    const uint32_t writesBefore = orvkrnu::calls(orvkrnu::Service::FileWrite);
    const uint32_t systemBefore = orvkrnu::calls(orvkrnu::Service::SystemWrite);
    for (auto _ : state) {
        prepare(state, path, target);
        if (saver.run() != RC_SUCCESS) state.SkipWithError("fltSave failed");
    }
    // The file of the last iteration is still there, as prepare removes a file before a save and
    // not after it.
    std::ifstream size(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<uint64_t>(size.tellg());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    const double runs = static_cast<double>(state.iterations());
    // An average per save: 30 calls over 10 iterations count as 3.
    const double kernelWrites = (orvkrnu::calls(orvkrnu::Service::FileWrite) - writesBefore) / runs;
    const double systemWrites = (orvkrnu::calls(orvkrnu::Service::SystemWrite) - systemBefore) / runs;
    static std::set<std::string> noted;  // the benchmark runs more than once; one line each
    // The order of the tests matters: the overwrite variants pass a null label, which must not
    // reach the set. For the others, insert reports false from the second call on, so the note
    // keeps the averages of the first.
    if (target == Target::Overwrite || !noted.insert(label).second) return;
    // Averages are cut to whole numbers, and with no write calls the size per call is given as 0
    // instead of dividing by zero.
    bench::addNote(std::string(label) + ": " + std::to_string(bytes) + " bytes, " +
                   std::to_string(static_cast<uint64_t>(kernelWrites)) + " kernel writes, " +
                   std::to_string(static_cast<uint64_t>(systemWrites)) + " write system calls (" +
                   std::to_string(static_cast<uint64_t>(systemWrites > 0 ? bytes / systemWrites : 0)) + " bytes each)");
}

// The floor: the bytes of the saved file, written 64 KiB at a time.
void writeFloorBenchmark(benchmark::State& state, const char* file, int32_t format, int32_t bits, Target target) {
    // Makes one untimed save first and reads it back, so the floor writes exactly the bytes that
    // fltSave produces for this format and depth.
    BitmapDescriptor* source = bits == 24 ? sources().colour : sources().indexed;
    // The prefixes keep this save and the timed copy apart from the file of the save benchmark,
    // which passes the same name.
    const std::string saved = bench::picturePath(std::string("floor-") + file);
    Saver saver(saved, source, format, bits);
    if (saver.run() != RC_SUCCESS) state.SkipWithError("fltSave failed");
    std::ifstream in(saved, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = bench::picturePath(std::string("copy-") + file);
    constexpr size_t kChunk = 64 * 1024;
    for (auto _ : state) {
        prepare(state, path, target);
        // O_CREAT serves the new-file variant and O_TRUNC the overwrite one, whose truncation is
        // part of the time.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (size_t at = 0; at < bytes.size(); at += kChunk) {
            // The last piece may be shorter: 150,000 bytes go out as 65,536, 65,536 and 18,928.
            const size_t n = std::min(kChunk, bytes.size() - at);
            // A short write counts as a failure too; it is not continued, since that would add
            // calls to the floor.
            if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
        }
        close(fd);
    }
    // Needs no file size from the disk, as the bytes written are those in memory.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

constexpr Target kNew = Target::NewFile;
constexpr Target kOver = Target::Overwrite;
void BM_WriteFloor24(benchmark::State& s) { writeFloorBenchmark(s, "save24.bmp", FMT_BMP_WIN, 24, kNew); }
void BM_Save24(benchmark::State& s) { saveBenchmark(s, "save24.bmp", FMT_BMP_WIN, 24, kNew, "save24"); }
void BM_WriteFloor8(benchmark::State& s) { writeFloorBenchmark(s, "save8.bmp", FMT_BMP_WIN, 8, kNew); }
void BM_Save8(benchmark::State& s) { saveBenchmark(s, "save8.bmp", FMT_BMP_WIN, 8, kNew, "save8"); }
// Saves the same 8-bit source as BM_Save8, so their ratio shows the cost of the run-length format
// alone.
void BM_SaveRle8(benchmark::State& s) { saveBenchmark(s, "saverle8.bmp", FMT_BMP_WIN_RLE, 8, kNew, "saverle8"); }
void BM_WriteFloor24Overwrite(benchmark::State& s) { writeFloorBenchmark(s, "save24.bmp", FMT_BMP_WIN, 24, kOver); }
void BM_Save24Overwrite(benchmark::State& s) { saveBenchmark(s, "save24.bmp", FMT_BMP_WIN, 24, kOver, nullptr); }
void BM_WriteFloor8Overwrite(benchmark::State& s) { writeFloorBenchmark(s, "save8.bmp", FMT_BMP_WIN, 8, kOver); }
void BM_Save8Overwrite(benchmark::State& s) { saveBenchmark(s, "save8.bmp", FMT_BMP_WIN, 8, kOver, nullptr); }
void BM_SaveRle8Overwrite(benchmark::State& s) {
    saveBenchmark(s, "saverle8.bmp", FMT_BMP_WIN_RLE, 8, kOver, nullptr);
}

// Benchmarks run in the order registered here, so each floor runs just before the save it is
// compared with.
BENCHMARK(BM_WriteFloor24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRle8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor24Overwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save24Overwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor8Overwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8Overwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRle8Overwrite)->Unit(benchmark::kMillisecond);

const bool kRatios = [] {
    // Each pair shares its target mode, new file with new file and overwrite with overwrite. A
    // name that matches no benchmark makes main leave the line out without a message.
    bench::addRatio("save24/write-floor", "BM_Save24", "BM_WriteFloor24");
    bench::addRatio("save8/write-floor", "BM_Save8", "BM_WriteFloor8");
    bench::addRatio("saverle8/save8", "BM_SaveRle8", "BM_Save8");
    bench::addRatio("save24/write-floor(overwrite)", "BM_Save24Overwrite", "BM_WriteFloor24Overwrite");
    bench::addRatio("save8/write-floor(overwrite)", "BM_Save8Overwrite", "BM_WriteFloor8Overwrite");
    bench::addRatio("saverle8/save8(overwrite)", "BM_SaveRle8Overwrite", "BM_Save8Overwrite");
    return true;
}();

}  // namespace
