// How orvbmp replaces a user's file, on POSIX: what it does when the file will not
// hold still or may not be written, and what of the old file the new one keeps.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "api/Api.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

Bytes twoPages() { return iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {32, 32, 16, 1, 4, iconImage(32, 32, 4)}}); }

// Runs `body` in a forked child, as user and group `id` when `id` is given (and this
// process may become them); the child's exit status, or -1 when it died.
int inChild(const std::function<int()>& body, std::optional<uid_t> id = std::nullopt) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (id && (setgroups(0, nullptr) != 0 || setgid(*id) != 0 || setuid(*id) != 0)) _exit(100);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts a freshly written file (a new inode each time) over `target` again and again,
// without taking its lock, until stopped.
class Replacer {
public:
    Replacer(const fs::path& target, const Bytes& bytes) {
        thread_ = std::thread([this, target, bytes] {
            const fs::path fresh = target.parent_path() / "fresh";
            while (!stop_) {
                writeFile(fresh, bytes);
                std::error_code ec;
                fs::rename(fresh, target, ec);
            }
        });
    }
    ~Replacer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A file that another program replaces faster than an edit can be made is given up
// after a few rounds, saying so, and nothing of the run is left behind. (An output,
// which is ready before it takes the file, wins the race and replaces the file.)
TEST(ToolKeep, AFileReplacedWithoutEndIsGivenUp) {
    TempDir dir;
    const fs::path pic = dir / "pic.png";
    writeRgbaPng(pic, Bytes(6 * 6 * 4, 90), 6, 6);
    const fs::path file = dir / "busy.ico";
    writeFile(file, twoPages());
    const Replacer replacer(file, twoPages());
    const ToolRun r = run("pages append " + quoted(file) + " " + quoted(pic));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("other programs kept replacing it; try again"), std::string::npos) << r.out;
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A file the user may not write is refused with the system's reason; one replaced
// again and again while it is waited for is given up as unsettled, not as busy.
TEST(HeldFile, ReportsAFileItMayNotWriteAndOneThatWillNotSettle) {
    TempDir dir;
    const fs::path locked = dir / "read-only.ico";
    writeFile(locked, twoPages());
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::all);
    const auto notWritable = [&] {
        orv::HeldFile held;
        if (held.hold(locked.string()) != orv::HeldFile::Outcome::NotWritable) return 1;
        return held.why() == "permission denied" ? 0 : 2;
    };
    // Root may write any file: the check runs as nobody then.
    EXPECT_EQ(inChild(notWritable, geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt), 0);

    // Another program holds the file's lock all along and hands it on to a new file it
    // renames over the name, so the wait never ends on one file.
    const fs::path file = dir / "moving.ico";
    writeFile(file, twoPages());
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        const fs::path next = dir / "next";
        for (int n = 0; !stop; ++n) {
            const int fresh = open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fresh < 0 || fcntl(fresh, F_OFD_SETLK, &whole) != 0) break;
            rename(next.c_str(), file.c_str());
            close(fd);
            fd = fresh;
        }
    });
    orv::HeldFile held;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(held.hold(file.string()), orv::HeldFile::Outcome::Unsettled);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    stop = true;
    mover.join();
    close(fd);
}
