#include "tools/orvbmp/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/System.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kNameTries = 16;

std::string randomName() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard<std::mutex> guard(mutex);
    char text[32];
    std::snprintf(text, sizeof text, ".orvbmp-%08x%08x", device(), device());
    return text;
}

// A temporary file of this run: its path for the kernel and the API, and the run's own
// handle on it. With O_TMPFILE it has no name in any folder; else it is created under a
// random name in the temporary folder and that name is removed as soon as the file is
// reachable without it, or when the run ends.
struct Temporary {
    sys::NewFile file;
    std::string path;
    bool named = false;  // the name in the folder is still there
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    void closeKeepingName() {
        const std::string name = file.name;
        sys::close(file);
        file.name = name;
    }
    ~Temporary() {
        closeKeepingName();
        std::error_code ec;
        if (named) fs::remove(orv::filePath(file.name), ec);
    }
};

fs::path temporaryFolder() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path(".") : dir;
}

Failure makeTemporary(Temporary& t, const char* what) {
    const fs::path dir = temporaryFolder();
#if defined(O_TMPFILE)
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        t.file.handle = fd;
        t.path = "/proc/self/fd/" + std::to_string(fd);
        struct stat viaProc {}, own {};
        if (stat(t.path.c_str(), &viaProc) == 0 && fstat(fd, &own) == 0 && viaProc.st_ino == own.st_ino) return std::nullopt;
        close(fd);  // no /proc to reach it by: a named file after all
        t.file.handle = -1;
    }
#endif
    std::string why;
    for (int i = 0; i < kNameTries; ++i) {
        switch (sys::createNew(orv::pathText(dir / randomName()), t.file, why)) {
            case sys::Created::Yes:
                t.path = t.file.openName;
                t.named = true;
#if !defined(_WIN32)
                // Reachable through /proc: the name can go at once, and no kill leaves the file behind.
                if (t.path != t.file.name && unlink(t.file.name.c_str()) == 0) t.named = false;
#endif
                return std::nullopt;
            case sys::Created::NameTaken: continue;
            case sys::Created::Denied:
            case sys::Created::Failed: break;
        }
        break;
    }
    return std::string("cannot hold ") + what + ": cannot create a temporary file in " + orv::pathText(dir) +
           (why.empty() ? "" : ": " + why);
}

#if defined(_WIN32)
bool readInput(void* data, size_t size, size_t& got) {
    got = std::fread(data, 1, size, stdin);
    return !std::ferror(stdin);
}
bool inputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool inputIsClosed() { return _fileno(stdin) < 0; }
#else
bool readInput(void* data, size_t size, size_t& got) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, data, size);
        if (n >= 0) {
            got = static_cast<size_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}
bool inputIsTerminal() { return isatty(STDIN_FILENO) != 0; }
bool inputIsClosed() {
    struct stat st {};
    return fstat(STDIN_FILENO, &st) != 0;
}
#endif

// Standard input as a path: a regular file where it lies, else copied into a temporary file.
Failure holdInput(std::optional<Temporary>& held, std::string& path) {
    if (inputIsClosed()) return std::string(kStandardInput) + " is closed";
    if (inputIsTerminal())
        return std::string(kStandardInput) + " is a terminal: redirect a file into orvbmp or pipe one in";
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#else
    struct stat own {}, viaProc {};
    if (fstat(STDIN_FILENO, &own) == 0 && S_ISREG(own.st_mode) && stat("/proc/self/fd/0", &viaProc) == 0 &&
        viaProc.st_ino == own.st_ino && viaProc.st_dev == own.st_dev) {
        path = "/proc/self/fd/0";
        return std::nullopt;
    }
#endif
    held.emplace();
    if (Failure why = makeTemporary(*held, kStandardInput)) return why;
    std::vector<char> chunk(kChunk);
    std::string why;
    for (;;) {
        size_t got = 0;
        if (!readInput(chunk.data(), chunk.size(), got)) return std::string("cannot read ") + kStandardInput + ": " + orv::errnoText();
        if (got == 0) break;
        if (!sys::writeAll(held->file, chunk.data(), got, why))
            return std::string("cannot hold ") + kStandardInput + " in a temporary file: " + why;
    }
#if defined(_WIN32)
    held->closeKeepingName();  // the kernel opens it by its name; it is removed when the run ends
#endif
    path = held->path;
    return std::nullopt;
}

#if defined(_WIN32)
bool writeOut(const void* data, size_t size, std::string& why) {
    if (std::fwrite(data, 1, size, stdout) == size) return true;
    why = orv::errnoText();
    return false;
}
bool flushOut(std::string& why) {
    if (std::fflush(stdout) == 0) return true;
    why = orv::errnoText();
    return false;
}
#else
bool writeOut(const void* data, size_t size, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = errno == EPIPE ? "the program reading it closed it before the end" : orv::errnoText();
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
bool flushOut(std::string&) { return true; }
#endif

// The temporary file's bytes, from the start, to standard output.
Failure copyOut(const std::string& path) {
    std::FILE* in = orv::openFile(path, "rb");
    if (in == nullptr) return std::string("cannot write ") + kStandardOutput + ": the finished picture cannot be read back";
    std::vector<char> chunk(kChunk);
    std::string why;
    Failure failed;
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got > 0 && !writeOut(chunk.data(), got, why)) {
            failed = std::string("cannot write ") + kStandardOutput + ": " + why;
            break;
        }
        if (got < chunk.size()) {
            if (std::ferror(in)) failed = std::string("cannot write ") + kStandardOutput + ": the finished picture cannot be read back";
            break;
        }
    }
    std::fclose(in);
    if (!failed && !flushOut(why)) failed = std::string("cannot write ") + kStandardOutput + ": " + why;
    return failed;
}

}  // namespace

namespace {
std::mutex gInputMutex;
std::optional<std::string> gInputPath;  // the name standard input is held under, once held
}  // namespace

Failure standardInputPath(std::string& path) {
    static std::optional<Temporary> held;
    std::optional<std::string>& heldPath = gInputPath;
    static Failure heldFailure;
    static bool tried = false;
    std::lock_guard<std::mutex> guard(gInputMutex);
    if (!tried) {
        tried = true;
        std::string p;
        heldFailure = holdInput(held, p);
        if (!heldFailure) heldPath = p;
    }
    if (heldFailure) return heldFailure;
    path = *heldPath;
    return std::nullopt;
}

std::string standardInputNamed(const std::string& message) {
    std::lock_guard<std::mutex> guard(gInputMutex);
    return gInputPath ? shownAs(message, *gInputPath, kStandardInput) : message;
}

std::string shownAs(std::string message, const std::string& path, const std::string& shown) {
    if (path.empty()) return message;
    for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + shown.size()))
        message.replace(at, path.size(), shown);
    return message;
}

std::string shownAsOutput(const std::string& message) {
    // The writers name OUT as "-" at the start ("-: ...") or after what failed ("cannot write -: ...").
    std::string out = message;
    const std::string ours = std::string(kStream) + ":";
    if (out.rfind(ours, 0) == 0) out.replace(0, 1, kStandardOutput);
    for (const std::string verb : {"cannot write ", "cannot replace ", "cannot create "}) {
        const std::string before = verb + kStream;
        const size_t at = out.find(before);
        const size_t after = at + before.size();
        if (at != std::string::npos && (after == out.size() || out[after] == ':' || out[after] == ' '))
            out.replace(at + verb.size(), 1, kStandardOutput);
    }
    return out;
}

#if defined(_WIN32)
bool outputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool errorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
bool outputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }
bool errorIsTerminal() { return isatty(STDERR_FILENO) != 0; }
#endif

Failure checkStandardOutput() {
    if (outputIsTerminal())
        return std::string(kStandardOutput) + " is a terminal, and a picture's bytes would garble it: redirect it into "
                                              "a file or pipe it into a program";
    return std::nullopt;
}

Failure writeStandardOutput(const Produce& produce) {
#if !defined(_WIN32)
    // A reader that goes away makes the write fail with EPIPE, which is reported, rather than kill the run.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Temporary temp;
    if (Failure why = makeTemporary(temp, kStandardOutput)) return why;
    Failure why;
    try {
        why = produce(temp.path);
    } catch (const std::bad_alloc&) {
        why = std::string("cannot write ") + kStandardOutput + ": not enough memory";
    }
    if (why) return why;
#if defined(_WIN32)
    temp.closeKeepingName();  // the copy reads the file by its name
#endif
    return copyOut(temp.path);
}

}  // namespace orvbmp
