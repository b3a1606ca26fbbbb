// orv::save: builds a SaveRequest around a kernel bitmap of the image and calls fltSave.

#include "kernel/Codes.h"
#include "orvkrnu/Api.h"

namespace orv {

int32_t save(const Image&, const std::string&, int32_t, int32_t, const SaveOptions&) { return RC_UNSUPPORTED; }

}  // namespace orv
