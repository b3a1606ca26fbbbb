// UTF-8 text, file names as the kernel and the standard library take them, and fopen.

#include "api/Api.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "orvkrnu/RegularFile.h"
#endif

#include <cctype>
#include <cerrno>
#include <system_error>

namespace orv {

size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    if (c < 0x80) return 1;
    const auto follows = [&](size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return follows(at + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) && follows(at + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

bool validUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string errnoText() {
    std::string why = std::generic_category().message(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

std::u16string widePath(const std::string& path) {
    // No UTF-16 name stands for bytes that are not UTF-8: decoding them anyway would
    // name another file. The empty name opens nothing.
    if (!validUtf8(path)) return {};
    std::u16string out;
    for (size_t i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < path.size()) {
            cp = ((c & 0x07u) << 18) | ((path[i + 1] & 0x3Fu) << 12) | ((path[i + 2] & 0x3Fu) << 6) | (path[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < path.size()) {
            cp = ((c & 0x0Fu) << 12) | ((path[i + 1] & 0x3Fu) << 6) | (path[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < path.size()) {
            cp = ((c & 0x1Fu) << 6) | (path[i + 1] & 0x3Fu);
            n = 2;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

std::filesystem::path filePath(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* openFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
    const std::u16string name = widePath(path);
    const std::string narrow(mode);
    return _wfopen(reinterpret_cast<const wchar_t*>(name.c_str()), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
    // Opened without waiting, then held to a regular file: a FIFO opened for reading
    // would wait for a writer for ever, and a device never ends.
    const std::string m(mode);
    const bool update = m.find('+') != std::string::npos;
    int flags = update ? O_RDWR : m[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (m[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (m[0] == 'a') flags |= O_CREAT | O_APPEND;
    const int fd = orvkrnu::openRegular(path.c_str(), flags, 0666);
    if (fd == -1) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
#endif
}

}  // namespace orv
