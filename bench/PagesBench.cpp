// orv::listPages of an icon file with 16 and with 16384 entries: the listing must
// cost in proportion to the pages, so the ratio of the two, per page, stays near 1.

#include <fstream>
#include <string>
#include <vector>

#include "api/Api.h"
#include "bench/BenchSupport.h"

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// `count` entries of 16 x 16 at 4 bits, each with an image of its own.
std::string iconWith(uint32_t count) {
    const std::string path = bench::picturePath("pages-" + std::to_string(count) + ".ico");
    const uint32_t imageSize = 40 + 64 + (8 + 4) * 16;
    const uint32_t directory = 6 + 16 * count;
    std::vector<uint8_t> b(directory + static_cast<size_t>(imageSize) * count, 0);
    put16(b, 2, 1);
    put16(b, 4, count);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t entry = 6 + 16 * static_cast<size_t>(k);
        const size_t image = directory + static_cast<size_t>(imageSize) * k;
        b[entry] = b[entry + 1] = 16;
        b[entry + 2] = 16;
        put16(b, entry + 4, 1);
        put16(b, entry + 6, 4);
        put32(b, entry + 8, imageSize);
        put32(b, entry + 12, static_cast<uint32_t>(image));
        put32(b, image, 40);
        put32(b, image + 4, 16);
        put32(b, image + 8, 32);
        put16(b, image + 12, 1);
        put16(b, image + 14, 4);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

void BM_ListPages(benchmark::State& state) {
    const std::string path = iconWith(static_cast<uint32_t>(state.range(0)));
    std::vector<orv::PageInfo> pages;
    for (auto _ : state) {
        orv::listPages(path, pages);
        benchmark::DoNotOptimize(pages.data());
    }
}

BENCHMARK(BM_ListPages)->Arg(16)->Arg(16384)->Unit(benchmark::kMillisecond);

const bool kRatios = [] {
    bench::addRatio("pages/16384-entries-vs-16", "BM_ListPages/16384", "BM_ListPages/16", 1024.0);
    return true;
}();

}  // namespace
