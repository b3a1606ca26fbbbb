// The PNG decoder through the Windows Imaging Component, the system's own.
//
// The header chunks are read here, not by WIC: its answers cannot tell a
// stream without pHYs from one at 96 dpi, nor a tRNS chunk whose entries are
// all opaque from none, and a decoder may decode the whole image as it opens
// the stream, so the size limits must hold before it sees one.

#include "orvkrnu/Windows.h"

#include <wincodec.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "orvkrnu/png/Codec.h"

namespace orvkrnu::png {

namespace {

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

bool fail(std::string* error, const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return fail(error, std::string(what) + " (WIC error " + code + ")");
}

// Holds one reference of a COM object.
template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref() {
        if (p_ != nullptr) p_->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T** out() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// COM on the calling thread for the length of one call; a thread that has it
// already, in either model, is used as it is.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT hr_;
};

bool factory(Ref<IWICImagingFactory>& f, std::string* error) {
    const HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                        reinterpret_cast<void**>(f.out()));
    return SUCCEEDED(hr) || fail(error, "no imaging component", hr);
}

bool validDepth(ColourType type, uint8_t depth) {
    switch (type) {
        case ColourType::Grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case ColourType::Indexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case ColourType::Rgb:
        case ColourType::GreyAlpha:
        case ColourType::Rgba: return depth == 8 || depth == 16;
    }
    return false;
}

// The signature, a sound IHDR, and the tRNS and pHYs chunks before the first
// IDAT. An ancillary chunk whose CRC does not match is passed over, as if absent.
bool parseHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header, std::string* error) {
    if (data == nullptr || size < 8 + 25 || std::memcmp(data, PNG_SIGNATURE, PNG_SIGNATURE_SIZE) != 0) return fail(error, "no PNG signature");
    const uint8_t* ihdr = data + 8;
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return fail(error, "the first chunk is not IHDR");
    if (crc32(0, ihdr + 4, 17) != be32(ihdr + 21)) return fail(error, "IHDR CRC mismatch");
    header = Header{};
    header.width = be32(ihdr + 8);
    header.height = be32(ihdr + 12);
    header.bitDepth = ihdr[16];
    const uint8_t type = ihdr[17];
    if (header.width == 0 || header.height == 0 || header.width > kLargestNumber || header.height > kLargestNumber)
        return fail(error, "invalid image size");
    if (header.width > limits.maxSide || header.height > limits.maxSide) return fail(error, "image size above the limits");
    if (type != 0 && type != 2 && type != 3 && type != 4 && type != 6) return fail(error, "invalid colour type");
    header.colourType = static_cast<ColourType>(type);
    if (!validDepth(header.colourType, header.bitDepth)) return fail(error, "invalid bit depth for the colour type");
    if (ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] > 1) return fail(error, "invalid compression, filter or interlace method");
    header.interlaced = ihdr[20] == 1;

    size_t at = 8 + 25;
    while (size - at >= 12) {
        const uint32_t length = be32(data + at);
        const uint8_t* type4 = data + at + 4;
        if (length > kLargestNumber || length > limits.maxChunk || length > size - at - 12) break;
        if (std::memcmp(type4, "IDAT", 4) == 0 || std::memcmp(type4, "IEND", 4) == 0) break;
        const uint8_t* body = type4 + 4;
        const bool sound = crc32(0, type4, static_cast<uInt>(length) + 4) == be32(body + length);
        if (sound && std::memcmp(type4, "tRNS", 4) == 0) header.transparency = true;
        if (sound && std::memcmp(type4, "pHYs", 4) == 0 && length == 9 && body[8] == 1) {
            header.resolution = true;
            header.ppmX = be32(body);
            header.ppmY = be32(body + 4);
        }
        at += 12 + length;
    }
    return true;
}

// What decoding one stream holds: COM on the thread (declared first, so released
// last), the factory, the stream over the bytes, the decoder and its first frame.
struct Decoding {
    ComScope com;
    Ref<IWICImagingFactory> factory;
    Ref<IWICStream> stream;
    Ref<IWICBitmapDecoder> decoder;
    Ref<IWICBitmapFrameDecode> frame;
};

// Opens the first frame of a stream with WIC.
bool openFrame(Decoding& d, const uint8_t* data, size_t size, std::string* error) {
    if (!d.com.usable()) return fail(error, "COM is not available");
    if (!factory(d.factory, error)) return false;
    HRESULT hr = d.factory->CreateStream(d.stream.out());
    // The stream only reads the bytes it is given.
    if (SUCCEEDED(hr)) hr = d.stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
    if (SUCCEEDED(hr))
        hr = d.factory->CreateDecoderFromStream(d.stream.get(), &GUID_ContainerFormatPng, WICDecodeMetadataCacheOnDemand,
                                                d.decoder.out());
    if (SUCCEEDED(hr)) hr = d.decoder->GetFrame(0, d.frame.out());
    return SUCCEEDED(hr) || fail(error, "cannot decode the stream", hr);
}

// The frame's pixels: its own samples where it keeps them, else BGRA through a
// converter, which converts every kind of stream to it (to BGR not from all).
// `levels` says that a grey stream's samples are to be had from BGRA: a decoder
// may apply a tRNS chunk on its own.
bool pixelSource(Decoding& d, const Header& header, Samples samples, Ref<IWICFormatConverter>& converter,
                 IWICBitmapSource*& source, bool& levels, std::string* error) {
    levels = false;
    if (samples == Samples::Packed) {
        WICPixelFormatGUID format;
        const HRESULT hr = d.frame->GetPixelFormat(&format);
        const bool grey = header.colourType == ColourType::Grey;
        const GUID& expected = header.bitDepth == 1   ? (grey ? GUID_WICPixelFormatBlackWhite : GUID_WICPixelFormat1bppIndexed)
                               : header.bitDepth == 2 ? (grey ? GUID_WICPixelFormat2bppGray : GUID_WICPixelFormat2bppIndexed)
                               : header.bitDepth == 4 ? (grey ? GUID_WICPixelFormat4bppGray : GUID_WICPixelFormat4bppIndexed)
                                                      : (grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat8bppIndexed);
        if (SUCCEEDED(hr) && IsEqualGUID(format, expected)) {
            source = d.frame.get();
            return true;
        }
        if (!grey) return fail(error, "the decoder does not keep the samples");
        levels = true;
    }
    HRESULT hr = d.factory->CreateFormatConverter(converter.out());
    if (SUCCEEDED(hr))
        hr = converter->Initialize(d.frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) return fail(error, "cannot convert the pixels", hr);
    source = converter.get();
    return true;
}

bool reserve(std::vector<uint8_t>& buffer, size_t bytes, std::string* error) {
    try {
        buffer.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    return true;
}

// The entries of a palette frame.
bool paletteOf(Decoding& d, std::vector<PaletteEntry>& palette, std::string* error) {
    Ref<IWICPalette> entries;
    HRESULT hr = d.factory->CreatePalette(entries.out());
    if (SUCCEEDED(hr)) hr = d.frame->CopyPalette(entries.get());
    WICColor colours[256];
    UINT got = 0;
    if (SUCCEEDED(hr)) hr = entries->GetColors(256, colours, &got);
    if (FAILED(hr)) return fail(error, "no palette", hr);
    try {
        for (UINT i = 0; i < got && i < 256; ++i)
            palette.push_back({static_cast<uint8_t>(colours[i]), static_cast<uint8_t>(colours[i] >> 8),
                               static_cast<uint8_t>(colours[i] >> 16), 0});
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    return true;
}

}  // namespace

bool readHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header, std::string* error) {
    return parseHeader(data, size, limits, header, error);
}

bool decodeRows(const uint8_t* data, size_t size, const Limits& limits, Samples samples, const RowSink& sink,
                std::string* error) {
    Header header;
    if (!parseHeader(data, size, limits, header, error)) return false;
    if (samples == Samples::Packed && header.colourType != ColourType::Indexed &&
        !(header.colourType == ColourType::Grey && header.bitDepth <= 8))
        return fail(error, "no packed samples in this kind of stream");
    const size_t bytes = rowBytes(header.width, sampleBits(samples, header));
    if (static_cast<uint64_t>(header.width) * 4 > UINT32_MAX) return fail(error, "image too large");
    Decoding d;
    if (!openFrame(d, data, size, error)) return false;
    Ref<IWICFormatConverter> converter;
    IWICBitmapSource* source = nullptr;
    bool levels = false;
    if (!pixelSource(d, header, samples, converter, source, levels, error)) return false;
    std::vector<PaletteEntry> palette;
    if (header.colourType == ColourType::Indexed && !paletteOf(d, palette, error)) return false;
    // Rows of BGRA for RGB samples and grey levels go through a row of their own.
    const bool own = samples == Samples::Packed && !levels;
    const bool through = samples == Samples::Rgb || levels;
    const size_t copied = own ? bytes : size_t{4} * header.width;
    std::vector<uint8_t> first, bgra;
    if (!reserve(first, bytes, error) || !reserve(bgra, through ? copied : 0, error)) return false;
    const uint32_t top = (1u << header.bitDepth) - 1;
    // WIC deinterlaces on its own: rows come out whole, one at a time from the top.
    for (uint32_t y = 0; y < header.height; ++y) {
        uint8_t* out = y == 0 ? first.data() : sink.at(y);
        uint8_t* in = through ? bgra.data() : out;
        const WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(header.width), 1};
        const HRESULT hr = source->CopyPixels(&rect, static_cast<UINT>(copied), static_cast<UINT>(copied), in);
        if (FAILED(hr)) return fail(error, "cannot decode the pixels", hr);
        if (!own && !levels) swapRedBlue(in, header.width, 4);
        if (samples == Samples::Rgb)
            for (size_t x = 0; x < header.width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
        for (uint32_t x = 0; levels && x < header.width; ++x)
            setPixelIndex(out, static_cast<int32_t>(x), header.bitDepth, (in[4 * x] * top + 127) / 255);
        if (y == 0) {
            // The picture is allocated once its first row has decoded.
            if (!sink.begin(header, palette)) return fail(error, "stopped");
            std::memcpy(sink.at(0), first.data(), bytes);
        }
        sink.done(y);
    }
    return true;
}

}  // namespace orvkrnu::png
