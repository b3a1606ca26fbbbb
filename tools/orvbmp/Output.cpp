#include "tools/orvbmp/Output.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "tools/orvbmp/Messages.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

// The file a name stands for: a symlink's target is replaced, not the link.
fs::path resolved(const std::string& name) {
    std::error_code ec;
    const fs::path path(name);
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path target = fs::canonical(path, ec);
        if (!ec) return target;
    }
    return path;
}

// A name in the target's folder that no other writer (another thread, another run)
// picks: a random number drawn once per run, and a count.
fs::path temporaryBeside(const fs::path& target) {
    static const uint64_t run = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> count{0};
    const std::string name =
        "." + target.filename().string() + ".orvbmp-" + std::to_string(run % 1000000007u) + "-" + std::to_string(++count);
    return target.parent_path() / name;
}

// Puts the finished temporary file in place of the target, keeping the target's permission bits.
Failure replaceWith(const fs::path& temp, const fs::path& target, const std::string& shown) {
    std::error_code ec;
    const fs::file_status old = fs::status(target, ec);
    if (!ec && fs::exists(old)) fs::permissions(temp, old.permissions(), ec);
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return replaceMessage(shown, ec.message());
    }
    return std::nullopt;
}

Failure discard(const fs::path& temp, Failure why) {
    std::error_code ec;
    fs::remove(temp, ec);
    return why;
}

}  // namespace

Failure writeOutput(const std::string& out, const Produce& produce) {
    const fs::path target = resolved(out);
    const fs::path temp = temporaryBeside(target);
    if (Failure why = produce(temp.string())) return discard(temp, why);
    return replaceWith(temp, target, out);
}

Failure editCopy(const std::string& file, const Edit& edit, bool* created) {
    const fs::path target = resolved(file);
    const fs::path temp = temporaryBeside(target);
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    if (created != nullptr) *created = !exists;
    if (exists) {
        fs::copy_file(target, temp, ec);
        if (ec) return discard(temp, copyMessage(file, ec.message()));
    }
    if (Failure why = edit(temp.string())) return discard(temp, why);
    return replaceWith(temp, target, file);
}

}  // namespace orvbmp
