// The cost of one row: fltLoad and fltSave of a 1 x 2^24 8-bit picture, where all
// of the time is the row loop of the filter and the kernel's row callbacks.

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "bench/BenchSupport.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"

namespace {

constexpr int32_t kRows = 1 << 24;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tall file: a 1-pixel column of 8-bit rows, one 4-byte stored row each.
const std::string& tallFile() {
    static const std::string path = [] {
        const std::string p = bench::picturePath("tall8.bmp");
        std::vector<uint8_t> head(54 + 1024, 0);
        head[0] = 'B';
        head[1] = 'M';
        const uint32_t pixels = 4u * kRows;
        put32(head, 2, static_cast<uint32_t>(head.size()) + pixels);
        put32(head, 10, static_cast<uint32_t>(head.size()));
        put32(head, 14, 40);
        put32(head, 18, 1);
        put32(head, 22, kRows);
        head[26] = 1;
        head[28] = 8;
        put32(head, 34, pixels);
        for (int i = 0; i < 256; ++i) head[54 + 4 * i] = head[55 + 4 * i] = head[56 + 4 * i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> rows(pixels, 0);
        for (int32_t y = 0; y < kRows; ++y) rows[4 * static_cast<size_t>(y)] = static_cast<uint8_t>(y);
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
        return p;
    }();
    return path;
}

void BM_LoadTallRows(benchmark::State& state) {
    const std::u16string name = orv::widePath(tallFile());
    InfoRecord info{};
    FileOptions options{};
    LoadRequest request{};
    BitmapDescriptor target{};
    krnBitmapInit(&target, BITMAP_DESCRIPTOR_SIZE, 1, kRows, 8);
    krnBitmapAllocate(&target, 1);
    info.format = FMT_BMP_WIN;
    request.fileName = name.c_str();
    request.target = &target;
    request.loadRow = orvkrnu::loadRow;
    request.readBufferSize = 64 * 1024;
    request.info = &info;
    request.options = &options;
    // A first load outside the timing gives the storage its pages: the system's first
    // touch of 64 MiB is no cost of a row.
    if (fltLoad(&request) != RC_SUCCESS) state.SkipWithError("fltLoad failed");
    for (auto _ : state)
        if (fltLoad(&request) != RC_SUCCESS) state.SkipWithError("fltLoad failed");
    krnBitmapFree(&target);
}

void BM_SaveTallRows(benchmark::State& state) {
    orv::Image image;
    image.width = 1;
    image.height = kRows;
    image.bitsPerPixel = 8;
    image.stride = 4;
    for (int i = 0; i < 256; ++i) image.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i), 0});
    image.pixels.resize(4u * kRows);
    for (int32_t y = 0; y < kRows; ++y) image.row(y)[0] = static_cast<uint8_t>(y);
    BitmapDescriptor* source = orv::bitmapFromImage(image);
    image.pixels = {};
    const std::string path = bench::picturePath("tall-saved.bmp");
    const std::u16string name = orv::widePath(path);
    FileOptions options{};
    options.page = 1;
    SaveRequest request{};
    request.fileName = name.c_str();
    request.source = source;
    request.bitsPerPixel = 8;
    request.options = &options;
    request.pass1 = FMT_BMP_WIN;
    request.saveStart = orvkrnu::saveStart;
    request.saveGetRow = orvkrnu::saveGetRow;
    request.saveFinish = orvkrnu::saveFinish;
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        request.format = FMT_BMP_WIN;
        request.flags = 0;
        state.ResumeTiming();
        if (fltSave(&request) != RC_SUCCESS) state.SkipWithError("fltSave failed");
    }
    orv::freeBitmap(source);
}

// Repeated, as one run on a busy machine says little: the figures are the medians.
BENCHMARK(BM_LoadTallRows)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveTallRows)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

const bool kFigures = [] {
    // Milliseconds per run over rows per run, in nanoseconds.
    bench::addFigure("rows/load-ns-per-row", "BM_LoadTallRows_median", kRows / 1e6);
    bench::addFigure("rows/save-ns-per-row", "BM_SaveTallRows_median", kRows / 1e6);
    return true;
}();

}  // namespace
