// orv::HeldFile: a file held open for reading and writing through the kernel, which
// locks it, while an edit made on a copy is renamed over it.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "orvkrnu/Control.h"

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;

// A bound for a file that other programs replace without end.
constexpr int kAttempts = 64;

}  // namespace

HeldFile::Outcome HeldFile::hold(const std::string& path) {
    namespace fs = std::filesystem;
    release();
    why_.clear();
    const std::u16string name = widePath(path);
    orvkrnu::FileIdentity seen;
    bool known = orvkrnu::identityOfName(name.c_str(), seen);
    Clock::time_point unchangedSince = Clock::now();
    const auto wait = std::chrono::milliseconds(orvkrnu::lockWait());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        handle_ = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
        if (handle_ != -1) return Outcome::Held;
        // The kernel gives no reason; the file does.
        std::error_code ec;
        const fs::file_type type = fs::status(filePath(path), ec).type();
        if (type == fs::file_type::not_found) return Outcome::Absent;
        if (type != fs::file_type::regular) return Outcome::NotAFile;
        if (std::FILE* f = openFile(path, "r+b")) {
            std::fclose(f);
        } else {
            why_ = errnoText();
            return Outcome::NotWritable;
        }
        // The kernel gives up when the file it waited for was replaced several times
        // over: that is progress, and the wait starts again on the file there is now.
        orvkrnu::FileIdentity now;
        const bool have = orvkrnu::identityOfName(name.c_str(), now);
        if (have != known || !(now == seen)) {
            seen = now;
            known = have;
            unchangedSince = Clock::now();
            continue;
        }
        if (Clock::now() - unchangedSince >= wait) return Outcome::Busy;
    }
    return Outcome::Unsettled;
}

int32_t HeldFile::read(void* buffer, int32_t count) {
    return handle_ == -1 ? -1 : krnFileRead(handle_, buffer, count);
}

bool HeldFile::stillNamedBy(const std::string& path) const {
    orvkrnu::FileIdentity held, named;
    const std::u16string name = widePath(path);
    return handle_ != -1 && orvkrnu::identityOfHandle(handle_, held) && orvkrnu::identityOfName(name.c_str(), named) &&
           held == named;
}

void HeldFile::release() {
    if (handle_ != -1) krnFileClose(handle_);
    handle_ = -1;
}

}  // namespace orv
