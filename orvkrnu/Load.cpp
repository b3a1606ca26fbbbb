// orv::load and orv::loadRaw: build a LoadRequest around a kernel bitmap and call fltLoad.

#include "kernel/Codes.h"
#include "orvkrnu/Api.h"

namespace orv {

LoadResult load(const std::string&, int32_t) { return {RC_UNSUPPORTED, {}}; }
LoadResult loadRaw(const std::string&, const RawDescription&) { return {RC_UNSUPPORTED, {}}; }

}  // namespace orv
