// orv::ReadHold: a file held open for reading through the kernel, which locks it
// shared, while it is described and loaded by name.

#include <system_error>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace orv {

bool ReadHold::look(Seen& seen) const {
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

void ReadHold::release() {
    if (handle_ != -1) krnFileClose(handle_);
    handle_ = -1;
}

}  // namespace orv
