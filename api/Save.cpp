// orv::save: builds a SaveRequest around a kernel bitmap of the image and calls fltSave.

#include <memory>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "api/Api.h"
#include "api/Writes.h"
#include "orvkrnu/Callbacks.h"

namespace orv {

std::unique_ptr<SaveCall> saveCall(const std::string& path, BitmapDescriptor* source, int32_t format,
                                   int32_t bitsPerPixel, const SaveOptions& options) {
    auto call = std::make_unique<SaveCall>();
    call->name = widePath(path);
    call->fileOptions.flags = options.fileFlags;
    call->fileOptions.page = options.page;
    SaveRequest& request = call->request;  // zeroed where not set below
    request.fileName = call->name.c_str();
    request.source = source;
    request.bitsPerPixel = bitsPerPixel;
    request.format = format;
    request.flags = options.requestFlags;
    request.pass1 = static_cast<uint32_t>(format);  // tells the callbacks an icon's alpha is wanted
    request.options = &call->fileOptions;
    request.saveStart = orvkrnu::saveStart;
    request.saveToMemory = orvkrnu::saveToMemory;
    request.saveGetRow = orvkrnu::saveGetRow;
    request.saveFinish = orvkrnu::saveFinish;
    return call;
}

int32_t save(const Image& image, const std::string& path, int32_t format, int32_t bitsPerPixel,
             const SaveOptions& options) {
    const int32_t depth = image.bitsPerPixel;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return RC_BITS_PER_PIXEL;
    // The save reads the image's own rows; a copy only where they cannot be lent.
    BitmapDescriptor* source = bitmapOverImage(image);
    if (source == nullptr) source = bitmapFromImage(image);
    if (source == nullptr) return RC_NO_MEMORY;

    const bool pageEdit = IsIconFormat(format) &&
                          ((options.fileFlags & (SAVE_INSERT_PAGE | SAVE_REPLACE_PAGE)) != 0 || options.page > 1);
    HeldFile held;
    if (pageEdit && holdForEdit(path, held) != RC_SUCCESS) {
        freeBitmap(source);
        return RC_OPEN;
    }
    const std::unique_ptr<SaveCall> call = saveCall(path, source, format, bitsPerPixel, options);
    const int32_t rc = withWritesChecked([&] { return fltSave(&call->request); });
    freeBitmap(source);
    return rc;
}

}  // namespace orv
