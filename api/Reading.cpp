// orv::ReadHold: a file held open for reading through the kernel, which locks it
// shared, while it is described and loaded by name; orv::PageLoader: the pages of
// an icon, each image decoded once.

#include <algorithm>
#include <system_error>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>

#include <chrono>
#endif

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace orv {

bool ReadHold::look(Seen& seen) const {
#if !defined(_WIN32)
    // One stat gives the identity (the kernel's: device and inode), size and time together.
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return false;
    seen.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    seen.size = static_cast<uint64_t>(st.st_size);
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    seen.modified = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since));
    return true;
#else
    namespace fs = std::filesystem;
    const std::u16string name = widePath(path_);
    std::error_code ec;
    if (!orvkrnu::identityOfName(name.c_str(), seen.id)) return false;
    seen.size = fs::file_size(filePath(path_), ec);
    if (ec) return false;
    seen.modified = fs::last_write_time(filePath(path_), ec);
    if (ec) return false;
    // The size and time are the file's that had the name before them only when it has it still.
    orvkrnu::FileIdentity after;
    return orvkrnu::identityOfName(name.c_str(), after) && after == seen.id;
#endif
}

bool ReadHold::hold(const std::string& path) {
    release();
    path_ = path;
    const std::u16string name = widePath(path);
    handle_ = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (handle_ == -1) return false;
    orvkrnu::FileIdentity own;
    if (!orvkrnu::identityOfHandle(handle_, own) || !look(seen_) || !(seen_.id == own)) {
        // Replaced between the open and the look: held, but never unchanged, so a
        // caller starts again on the file there is now.
        seen_ = Seen{};
    }
    return true;
}

bool ReadHold::unchanged() const {
    if (handle_ == -1) return false;
    Seen now;
    return !(seen_.id == orvkrnu::FileIdentity{}) && look(now) && now == seen_;
}

int32_t ReadHold::readHead(void* buffer, int32_t count) const {
    if (handle_ == -1 || krnFileSeek(handle_, 0, SEEK_FROM_START) != 0) return -1;
    return krnFileRead(handle_, buffer, count);
}

void ReadHold::release() {
    if (handle_ != -1) krnFileClose(handle_);
    handle_ = -1;
}

PageLoader::PageLoader(const std::string& path, const std::vector<PageInfo>& pages, uint64_t keep)
    : path_(path), keep_(keep) {
    for (const PageInfo& p : pages) ++kept_[keyOf(p)].users;
}

PageLoader::Key PageLoader::keyOf(const PageInfo& p) {
    // The image bytes, and what the entry says of them: entries that share bytes but
    // describe them differently are loaded each as it says.
    return {p.offset, p.byteSize, uint64_t{p.png},
            (uint64_t{static_cast<uint32_t>(p.width)} << 32) | static_cast<uint32_t>(p.height),
            (uint64_t{static_cast<uint32_t>(p.bitsPerPixel)} << 32) | static_cast<uint32_t>(p.result)};
}

LoadResult PageLoader::load(const PageInfo& page) {
    Kept& kept = kept_[keyOf(page)];
    if (kept.users > 0) --kept.users;
    LoadResult out;
    if (kept.image) {
        out.result = RC_SUCCESS;
        out.image = kept.users > 0 ? *kept.image : std::move(*kept.image);
        if (kept.users == 0) {
            keptBytes_ -= out.image.pixels.size();
            kept.image.reset();
        }
        return out;
    }
    out = loadPage(path_, page);
    ++decodes_;
    const uint64_t bytes = out.image.pixels.size();
    if (out.result == RC_SUCCESS && kept.users > 0 && bytes <= keep_ - std::min(keep_, keptBytes_)) {
        kept.image = out.image;
        keptBytes_ += bytes;
    }
    return out;
}

}  // namespace orv
