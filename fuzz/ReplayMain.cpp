// Runs files through a fuzz target without libFuzzer: every file named, and every
// file in every directory named. Used by the ordinary test run to replay the seed
// corpus and the inputs of past faults (fuzz/regress/).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    size_t files = 0;
    auto run = [&](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++files;
    };
    for (int i = 1; i < argc; ++i) {
        const fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) run(e.path());
        } else if (fs::exists(p)) {
            run(p);
        } else {
            std::printf("not there, skipped: %s\n", argv[i]);  // the shared corpus, in a checkout on its own
        }
    }
    std::remove(fuzz::inputPath().c_str());
    std::printf("replayed %zu files\n", files);
    return 0;
}
