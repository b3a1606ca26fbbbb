// orv::readPng on any bytes, and a picture it reads written again and read back: the
// fast truecolour decoder, the platform's decoder behind it, and the encoder.

#include <cstdlib>
#include <string>

#include "api/Api.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pictures up to 4 MiB of storage: enough for every kind, and no input spends a second.
    static const bool limited = (orv::setMaxMemory(4u << 20), true);
    (void)limited;
    fuzz::writeInput(data, size);
    orv::Image image;
    std::string error;
    if (!orv::readPng(fuzz::inputPath(), image, &error)) {
        if (error.empty()) std::abort();  // every refusal says why
        fuzz::requireClean();
        return 0;
    }
    const std::string again = fuzz::inputPath() + ".png";
    orv::Image back;
    if (!orv::writePng(again, image, &error) || !orv::readPng(again, back, &error) ||
        orv::toRgba(back) != orv::toRgba(image)) {
        std::fprintf(stderr, "a picture read does not write and read back the same: %s\n", error.c_str());
        std::abort();
    }
    std::remove(again.c_str());
    fuzz::requireClean();
    return 0;
}
