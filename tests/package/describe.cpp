// Prints the format, size and depth of a file, through the installed C++ API.
#include <cstdio>

#include "api/Api.h"
#include "kernel/Codes.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const orv::FileInfo info = orv::info(argv[1]);
    if (info.result != RC_SUCCESS) return std::printf("%s\n", orv::resultName(info.result)), 1;
    std::printf("%s %dx%d %d\n", orv::formatName(info.format), info.width, info.height, info.bitsPerPixel);
}
