// fltLoad of a 4096 x 4096 picture (24-bit, 8-bit and RLE8 BMP) against the raw-read
// floor (the file read through a 64 KiB buffer and copied once) and stb_image.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"

// Writes one picture as three BMP files, then times reading them through fltLoad, a plain read
// loop and stb_image. The benchmarks call files() before their timed loops, so the files exist
// whichever of them are selected and writing them is not timed. Loader holds the request and the
// target bitmap across iterations. One more benchmark swaps in a row callback that samples the
// filter's memory in the middle of a load. The initialiser at the end queues the ratios by
// benchmark name.
extern "C" unsigned char* stbi_load(const char* filename, int* x, int* y, int* comp, int req_comp);
extern "C" void stbi_image_free(void* retval_from_stbi_load);

namespace {

using bench::kSide;

// Little-endian, as BMP fields are: 4096 (0x1000) is stored as 00 10 00 00.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A BMP file with a 40-byte header around the given palette and pixel data.
void writeBmp(const std::string& path, int32_t bits, uint32_t compression, const std::vector<uint8_t>& palette,
              const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> head(54, 0);
    head[0] = 'B';
    head[1] = 'M';
    // The pixels start behind the headers and the palette: at 54 for 24 bits, at 54 + 1024 = 1078
    // for 8 bits.
    const uint32_t offset = static_cast<uint32_t>(54 + palette.size());
    put32(head, 2, offset + static_cast<uint32_t>(pixels.size()));
    put32(head, 10, offset);
    put32(head, 14, 40);
    put32(head, 18, kSide);
    // A positive height means rows stored bottom-up, so row 0 of the pixel data is the bottom of
    // the picture.
    put32(head, 22, kSide);
    head[26] = 1;
    head[28] = static_cast<uint8_t>(bits);
    put32(head, 30, compression);
    put32(head, 34, static_cast<uint32_t>(pixels.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(palette.data()), static_cast<std::streamsize>(palette.size()));
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

// The picture: diagonal bands of 16-pixel runs, as palette indices and as colours.
uint8_t indexAt(int32_t x, int32_t y) { return static_cast<uint8_t>((x / 16 + y / 16) & 0xFF); }

// A plain run-length encoding of the 8-bit rows (runs and literal pieces), to have an RLE8 file.
std::vector<uint8_t> encodeRle8(const std::vector<uint8_t>& rows) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < kSide; ++y) {
        const uint8_t* r = rows.data() + static_cast<size_t>(y) * kSide;
        for (int32_t x = 0; x < kSide;) {
            // A run stops at the row's end and at 255, the largest count a byte holds. The bands
            // of this picture give runs of 16, so a row takes 256 pairs and its end mark, 514
            // bytes instead of 4096.
            int32_t run = 1;
            while (x + run < kSide && run < 255 && r[x + run] == r[x]) ++run;
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(r[x]);
            x += run;
        }
        // The pair 0, 0 ends a row.
        out.push_back(0);
        out.push_back(0);
    }
    // The pair 0, 1 ends the bitmap.
    out.push_back(0);
    out.push_back(1);
    return out;
}

// Has no data: constructing it writes the files.
struct Files {
    Files() {
        std::vector<uint8_t> palette(1024);
        for (int i = 0; i < 256; ++i) {
            // Entries are blue, green, red and a reserved 0. Index 100 becomes 100, 155 and 188,
            // as 700 is cut to its low byte.
            palette[4 * i] = static_cast<uint8_t>(i);
            palette[4 * i + 1] = static_cast<uint8_t>(255 - i);
            palette[4 * i + 2] = static_cast<uint8_t>(i * 7);
        }
        // Rows need no padding: 4096 and 3 * 4096 bytes are both multiples of 4.
        std::vector<uint8_t> eight(static_cast<size_t>(kSide) * kSide);
        std::vector<uint8_t> colour(static_cast<size_t>(kSide) * kSide * 3);
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x) {
                const uint8_t i = indexAt(x, y);
                eight[static_cast<size_t>(y) * kSide + x] = i;
                // Taking the colour from the palette makes the 24-bit file show the same picture
                // as the indexed ones; both keep blue first.
                std::memcpy(&colour[(static_cast<size_t>(y) * kSide + x) * 3], &palette[4 * i], 3);
            }
        writeBmp(bench::picturePath("pic24.bmp"), 24, 0, {}, colour);
        writeBmp(bench::picturePath("pic8.bmp"), 8, 0, palette, eight);
        writeBmp(bench::picturePath("picrle8.bmp"), 8, 1, palette, encodeRle8(eight));
    }
};

// The static is built in the first call, so later calls cost nothing and the files are written
// once per process.
const Files& files() {
    static Files f;
    return f;
}

// The bytes of the filter's own live blocks while a row is delivered.
uint32_t gFilterBytes = 0;

int32_t KRN_STDCALL measuringLoadRow(InfoRecord* info, BitmapDescriptor* target, void* row, uint32_t flags, int32_t n,
                                     int32_t count, uint32_t context) {
    // Samples once per load, at row 2048, when the load is well under way. The sum restarts from
    // 0, so a further load replaces the figure instead of adding to it. Every row, sampled or not,
    // goes on to the normal callback.
    if (n == kSide / 2) {
        gFilterBytes = 0;
        for (const auto& b : orvkrnu::liveBlocks()) gFilterBytes += b.size;
    }
    return orvkrnu::loadRow(info, target, row, flags, n, count, context);
}

// One target bitmap for all iterations, as the floor has one destination buffer.
struct Loader {
    // The request points into this object's own members, so a Loader must stay where it was built
    // for as long as the request is used.
    std::u16string name;
    InfoRecord info{};
    FileOptions options{};
    LoadRequest request{};
    BitmapDescriptor target{};
    Loader(const std::string& path, int32_t bits, LoadRowFn row = orvkrnu::loadRow) {
        name = orv::widePath(path);
        krnBitmapInit(&target, BITMAP_DESCRIPTOR_SIZE, kSide, kSide, bits);
        krnBitmapAllocate(&target, 1);
        info.format = FMT_BMP_WIN;
        request.fileName = name.c_str();
        request.target = &target;
        request.loadRow = row;
        // The same size as the buffer of the raw-read floor, so that the two can be compared.
        request.readBufferSize = 64 * 1024;
        request.info = &info;
        request.options = &options;
    }
    ~Loader() { krnBitmapFree(&target); }
};

void loadBenchmark(benchmark::State& state, const char* file, int32_t bits) {
    files();
    Loader loader(bench::picturePath(file), bits);
    for (auto _ : state) {
        if (fltLoad(&loader.request) != RC_SUCCESS) state.SkipWithError("fltLoad failed");
    }
    // Counts decoded pixels, not file bytes: an RLE8 load is credited with 16,777,216 bytes
    // although its file is about an eighth of that.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * bits / 8);
}

void rawReadBenchmark(benchmark::State& state, const char* file) {
    files();
    const std::string path = bench::picturePath(file);
    std::vector<uint8_t> buffer(64 * 1024);
    // Opened at its end, the stream's position is the file size. The destination is thus allocated
    // in full before the timing starts.
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> destination(static_cast<size_t>(probe.tellg()));
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        size_t at = 0;
        // A read may return less than asked, so the position advances by what arrived; 0 at the
        // end of the file or a negative result ends the loop.
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0; at += static_cast<size_t>(n))
            std::memcpy(destination.data() + at, buffer.data(), static_cast<size_t>(n));
        close(fd);
        // Makes the compiler treat the copied bytes as used, so it cannot drop the copies.
        benchmark::DoNotOptimize(destination.data());
    }
}

void BM_RawRead24(benchmark::State& s) { rawReadBenchmark(s, "pic24.bmp"); }
void BM_RawRead8(benchmark::State& s) { rawReadBenchmark(s, "pic8.bmp"); }
void BM_Load24(benchmark::State& s) { loadBenchmark(s, "pic24.bmp", 24); }
void BM_Load8(benchmark::State& s) { loadBenchmark(s, "pic8.bmp", 8); }
void BM_LoadRle8(benchmark::State& s) { loadBenchmark(s, "picrle8.bmp", 8); }

void BM_StbImage24(benchmark::State& state) {
    files();
    const std::string path = bench::picturePath("pic24.bmp");
    for (auto _ : state) {
        int w, h, n;
        // A requested channel count of 0 keeps the file's own. Each iteration includes allocating
        // and freeing the result, where Loader reuses one target.
        unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &n, 0);
        if (pixels == nullptr) state.SkipWithError("stb_image failed");
        stbi_image_free(pixels);
    }
}

void BM_FilterMemory(benchmark::State& state) {
    files();
    Loader loader(bench::picturePath("pic24.bmp"), 24, measuringLoadRow);
    for (auto _ : state) fltLoad(&loader.request);
    // Read after the loop, when the row callback has left its sample.
    bench::addNote("filter memory while loading a 4096 x 4096 24-bit file: " + std::to_string(gFilterBytes) +
                   " bytes (one row buffer and one 64 KiB read buffer)");
}

BENCHMARK(BM_RawRead24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StbImage24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRle8)->Unit(benchmark::kMillisecond);
// One load is enough for the sample; the time is in no ratio.
BENCHMARK(BM_FilterMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

const bool kRatios = [] {
    // The names must equal the registered ones exactly, as main skips a ratio whose benchmark it
    // cannot find.
    bench::addRatio("load24/raw-read", "BM_Load24", "BM_RawRead24");
    bench::addRatio("load24/stb_image", "BM_Load24", "BM_StbImage24");
    bench::addRatio("load8/raw-read", "BM_Load8", "BM_RawRead8");
    bench::addRatio("loadrle8/load8", "BM_LoadRle8", "BM_Load8");
    return true;
}();

}  // namespace
