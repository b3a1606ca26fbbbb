/*
 * Builds the inputs of the save tests and records what a save does with its callbacks. A SaveCall
 * turns an image into a kernel bitmap and fills a request whose start, row and finish callbacks
 * are the wrappers below. Each wrapper notes its call in the shared static watch and passes the
 * work on to the real kernel function.
 */
#include "tests/SaveSupport.h"

#include <cstring>

#include "kernel/Exports.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"

orv::Image paletteImage(int32_t width, int32_t bits, const std::vector<Bytes>& rows, int32_t view) {
    orv::Image image;
    image.width = width;
    image.height = static_cast<int32_t>(rows.size());
    image.bitsPerPixel = bits;
    image.stride = orv::strideOf(width, bits);
    image.viewPerspective = view;
    // Each channel is cut to 8 bits, so entry 200 stores 1400 mod 256 = 120 in its first byte.
    for (int i = 0; i < (1 << bits); ++i)
        image.palette.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i), 0});
    // Zero fill supplies the padding: 3 bytes given for a 4-byte stride leave the fourth 0. A
    // given row must not be longer than the stride.
    image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
    for (size_t y = 0; y < rows.size(); ++y) std::copy(rows[y].begin(), rows[y].end(), image.row(static_cast<int32_t>(y)));
    return image;
}

// Static because the callbacks are plain functions and receive no pointer to the SaveCall.
Watch SaveCall::watch;

namespace {

int32_t KRN_STDCALL watchedStart(BitmapDescriptor* source, BitmapDescriptor** output, int32_t bits, uint32_t* flags,
                                 void** rowBuffer, int32_t rowCount, uint32_t pass1, uint32_t pass2,
                                 SavePaletteBlock** palette) {
    Watch& w = SaveCall::watch;
    ++w.starts;
    const int32_t rc = orvkrnu::saveStart(source, output, bits, flags, rowBuffer, rowCount, pass1, pass2, palette);
    *flags |= w.startSetsFlags;
    // Only a result of 1 is replaced, so a failure from the real saveStart still reaches the
    // caller.
    return rc == 1 && w.startResult != 0 ? w.startResult : rc;
}

int32_t KRN_STDCALL watchedGetRow(BitmapDescriptor* source, BitmapDescriptor* output, void* rowBuffer, int32_t row,
                                  int32_t rowCount, uint32_t flags, uint32_t pass1, uint32_t pass2,
                                  SavePaletteBlock* palette) {
    SaveCall::watch.rows.push_back(row);
    SaveCall::watch.rowFlags.push_back(flags);
    return orvkrnu::saveGetRow(source, output, rowBuffer, row, rowCount, flags, pass1, pass2, palette);
}

int32_t KRN_STDCALL watchedFinish(BitmapDescriptor* source, BitmapDescriptor** output, uint32_t* flags,
                                  void** rowBuffer, SavePaletteBlock** palette) {
    Watch& w = SaveCall::watch;
    ++w.finishes;
    // Counted before the real saveFinish runs, so the numbers show what the save itself had
    // already released.
    w.openFilesAtFinish = orvkrnu::openFiles();
    w.liveBitmapsAtFinish = orvkrnu::liveBitmaps();
    w.liveBlocksAtFinish = orvkrnu::liveBlocks().size();
    return orvkrnu::saveFinish(source, output, flags, rowBuffer, palette);
}

}  // namespace

SaveCall::SaveCall(const orv::Image& image, const std::filesystem::path& path, int32_t format, int32_t bits)
    : source_(orv::bitmapFromImage(image)), name_(orv::widePath(path.string())), request_(new SaveRequest) {
    // Constructing a SaveCall clears the watch, so a test sets startResult or startSetsFlags
    // afterwards.
    watch = Watch{};
    std::memset(request_.get(), 0, sizeof *request_);
    options_.page = 1;
    // The request borrows the name, bitmap and options, which this object must keep alive until
    // run returns.
    request_->fileName = name_.c_str();
    request_->source = source_;
    request_->bitsPerPixel = bits;
    request_->format = format;
    request_->pass1 = static_cast<uint32_t>(format);
    request_->options = &options_;
    request_->saveStart = watchedStart;
    request_->saveToMemory = orvkrnu::saveToMemory;
    request_->saveGetRow = watchedGetRow;
    request_->saveFinish = watchedFinish;
}

SaveCall::~SaveCall() { orv::freeBitmap(source_); }

int32_t SaveCall::run() { return fltSave(request_.get()); }

int32_t saveFile(const orv::Image& image, const std::filesystem::path& path, int32_t format, int32_t bits) {
    return orv::save(image, path.string(), format, bits);
}
