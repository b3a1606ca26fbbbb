/*
 * Shows icon files with the programs that display them and hands back the pixels they drew, as
 * RGBA. On Linux one HTML page carries all the files as data URLs, headless Chromium draws each on
 * a canvas, and the pixels return as hex text in the dumped DOM. In the Windows build user32 makes
 * an icon handle from a file or from a page's bytes, and one shared helper reads that handle and
 * destroys it. A picture the reader refuses comes back as an empty Decode, not as an error.
 */
#include "tests/ReadersHere.h"

#if defined(_WIN32)
#include "orvkrnu/Windows.h"
#else
#include <unistd.h>
#endif

#include <cstdio>

#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// Three bytes become four digits, and a short last group is padded with '='. The single byte 0x4D
// gives n = 0x4D0000, digits 19 and 16, so "TQ==".
std::string base64(const Bytes& b) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const size_t left = b.size() - i;
        uint32_t n = uint32_t{b[i]} << 16;
        if (left > 1) n |= uint32_t{b[i + 1]} << 8;
        if (left > 2) n |= b[i + 2];
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += left > 1 ? digits[(n >> 6) & 63] : '=';
        out += left > 2 ? digits[n & 63] : '=';
    }
    return out;
}

// The path is looked up once per process and cut at its newline, so that it can stand inside a
// longer command line.
std::string chromium() {
#if defined(_WIN32)
    return "";
#else
    static const std::string path = shell("command -v chromium").out;
    return path.empty() ? "" : path.substr(0, path.find('\n'));
#endif
}

}  // namespace

std::string chromiumMissing() {
#if defined(_WIN32)
    return "runs with the Linux build";
#else
    return chromium().empty() ? "chromium is not installed (./run setup installs it)" : "";
#endif
}

// Each file an <img> (a data: URL, so the canvas may be read); once all have loaded,
// the page prints every picture that decoded as "<pre id=outK>WIDTH HEIGHT HEX".
std::vector<Decode> chromiumShow(const TempDir& dir, const std::vector<Bytes>& files) {
    std::string page = "<!doctype html><html><body>\n";
    for (size_t k = 0; k < files.size(); ++k)
        page += "<img id=\"i" + std::to_string(k) + "\" src=\"data:image/x-icon;base64," + base64(files[k]) + "\">\n";
    // An image that failed to load gets no output element, which leaves its slot empty. Each byte
    // is padded to two hex digits because the parser steps two characters at a time.
    page +=
        "<script>\n"
        "window.onload = function () {\n"
        "  for (let k = 0; k < " + std::to_string(files.size()) + "; ++k) {\n"
        "    const img = document.getElementById('i' + k);\n"
        "    if (!img.complete || img.naturalWidth == 0) continue;\n"
        "    const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;\n"
        "    const g = c.getContext('2d'); g.drawImage(img, 0, 0);\n"
        "    const d = g.getImageData(0, 0, c.width, c.height).data;\n"
        "    let hex = ''; for (let i = 0; i < d.length; ++i) hex += (d[i] < 16 ? '0' : '') + d[i].toString(16);\n"
        "    const out = document.createElement('pre'); out.id = 'out' + k; out.textContent = c.width + ' ' + c.height + ' ' + hex;\n"
        "    document.body.appendChild(out);\n"
        "  }\n"
        "};\n"
        "</script></body></html>\n";
    const fs::path html = dir / "page.html";
    std::FILE* f = std::fopen(html.string().c_str(), "wb");
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
    std::string flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --virtual-time-budget=10000";  // the dump waits for onload
#if !defined(_WIN32)
    if (geteuid() == 0) flags += " --no-sandbox";  // Chromium refuses to run as root inside its sandbox
#endif
    const fs::path profile = dir / "profile";
    // Each run starts from a fresh profile, so nothing an earlier run left in the same directory
    // carries over.
    fs::remove_all(profile);
    // Error output is dropped so that the captured text is the DOM. A browser that hangs is ended
    // after 120 seconds.
    const ToolRun r = shell("timeout 120 " + chromium() + " " + flags + " --user-data-dir=" + quoted(profile) +
                            " --dump-dom " + quoted(html) + " 2>/dev/null");
    std::vector<Decode> out(files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        // The closing quote keeps out1 from matching out10.
        const std::string tag = "<pre id=\"out" + std::to_string(k) + "\">";
        const size_t at = r.out.find(tag);
        if (at == std::string::npos) continue;
        Rgba rgba;
        const char* text = r.out.c_str() + at + tag.size();
        int consumed = 0;
        // %n is not counted in the result, hence 2. For "2 1 ff00" consumed becomes 4, the offset
        // of the first hex digit.
        if (std::sscanf(text, "%d %d %n", &rgba.width, &rgba.height, &consumed) != 2) continue;
        for (const char* p = text + consumed; p[0] && p[1] && p[0] != '<'; p += 2)
            rgba.pixels.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        out[k] = std::move(rgba);
    }
    return out;
}

#if defined(_WIN32)
namespace {

// A bitmap of a handle as RGBA, top row first, read with GetDIBits.
std::optional<Bytes> bitmapRgba(HBITMAP bitmap, int32_t size) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = size;
    bi.bmiHeader.biHeight = -size;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Rows of 32-bit pixels need no padding.
    Bytes bgra(static_cast<size_t>(size) * size * 4);
    HDC dc = GetDC(nullptr);
    // GetDIBits returns the number of rows it copied, so fewer than size counts as a failure.
    const bool read = GetDIBits(dc, bitmap, 0, static_cast<UINT>(size), bgra.data(), &bi, DIB_RGB_COLORS) == size;
    ReleaseDC(nullptr, dc);
    if (!read) return std::nullopt;
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    return bgra;
}

// The picture of an icon handle: the colour bitmap's alpha, or where that is 0
// throughout, the AND mask's (a set bit is transparent).
Decode iconPixels(HICON icon, int32_t size) {
    if (icon == nullptr) return std::nullopt;
    // Zeroed so that the clean-up below sees null handles if GetIconInfo fails.
    ICONINFO info{};
    Decode out;
    if (GetIconInfo(icon, &info) && info.hbmColor != nullptr) {
        std::optional<Bytes> rgba = bitmapRgba(info.hbmColor, size);
        if (rgba) {
            bool alpha = false;
            for (size_t i = 3; i < rgba->size(); i += 4) alpha = alpha || (*rgba)[i] != 0;
            // Read at 32 bits, a set mask bit turns white and a clear one black, so one colour
            // byte tells them apart.
            const std::optional<Bytes> mask = alpha || info.hbmMask == nullptr ? std::nullopt : bitmapRgba(info.hbmMask, size);
            if (mask)
                for (size_t i = 0; i < rgba->size(); i += 4) (*rgba)[i + 3] = (*mask)[i] != 0 ? 0 : 255;
            out = Rgba{size, size, *rgba};
        }
    }
    // GetIconInfo creates both bitmaps for the caller, who must delete them apart from the icon.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    return out;
}

}  // namespace

Decode user32Load(const fs::path& file, int32_t size, bool cursor) {
    const std::wstring name = file.wstring();
    return iconPixels(static_cast<HICON>(LoadImageW(nullptr, name.c_str(), cursor ? IMAGE_CURSOR : IMAGE_ICON, size, size,
                                                    LR_LOADFROMFILE)),
                      size);
}

Decode user32FromResource(const Bytes& image, int32_t size) {
    // The call takes a non-const pointer, so it gets a copy.
    Bytes page = image;
    return iconPixels(
        CreateIconFromResourceEx(page.data(), static_cast<DWORD>(page.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR),
        size);
}
#endif
