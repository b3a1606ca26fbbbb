#pragma once

// The records of one fltLoad call as orv::load and orv::loadRaw make them, for the
// tests and fuzzers that call fltLoad themselves and change a field or two first.

#include <cstdint>
#include <string>

#include "api/Api.h"
#include "kernel/Records.h"

namespace orv {

struct LoadCall {
    std::u16string name;
    InfoRecord info{};
    FileOptions options{};
    LoadRequest request{};
    BitmapDescriptor target{};
};

// A target of width x height at `bits` with its storage, and a request to load the
// file at `path` into it through the kernel's callbacks, with a read buffer of 64 KiB.
// RC_SUCCESS, or RC_NO_MEMORY when the target cannot be had (nothing is left allocated).
int32_t prepareLoad(LoadCall& call, const std::string& path, int32_t width, int32_t height, int32_t bits);

// The call's headerless-data fields from a description: format, row order, offset, palette, masks.
void describeRaw(LoadCall& call, const RawDescription& description);

}  // namespace orv
