// The entry of orvbmp: the arguments reach the program (main.cpp) in UTF-8, the
// API's encoding of file names. Windows hands them over in UTF-16 (wmain), so a name outside
// ASCII arrives whole rather than through the system's code page.

#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int toolMain(int argc, char** argv);

#if defined(_WIN32)
// The C runtime expands wildcards in the arguments before wmain (*.bmp, ?.ico), as
// programs built with the Microsoft runtime's setargv do, since cmd.exe leaves that
// to the program: a quoted argument is left as it is.
extern "C" {
int _dowildcard = -1;
}

int wmain(int argc, wchar_t** argv) {
    // Lines end in \n alone, as on Linux, so scripts (and --json readers) see the same bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);  // the terminating NUL
        arguments.push_back(std::move(text));
    }
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return toolMain(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A batch makes and frees the same few buffers for every file (a read buffer, the
    // deflate state, the picture): kept in the heap between files, they cost no system
    // call and no fresh zeroed pages each time. Blocks of 4 MiB and more (large pictures)
    // still go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
    return toolMain(argc, argv);
}
#endif
