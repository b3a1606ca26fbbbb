// fltInfo on any bytes, for page 1 and for a page taken from the input's last byte.

#include "fuzz/FuzzSupport.h"
#include "api/Api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeInput(data, size);
    const int32_t page = size > 0 ? static_cast<int8_t>(data[size - 1]) : 1;
    for (const int32_t p : {1, page}) {
        const orv::FileInfo info = orv::info(fuzz::inputPath(), p);
        fuzz::requireResult(info.result);
        fuzz::requireClean();
    }
    return 0;
}
