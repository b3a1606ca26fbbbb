// Files in hostile surroundings: locks by open mode between processes (a forked
// child tries to open what the test holds), handles of one process that must not
// wait on each other, a file replaced while its lock was waited for, and names
// planted in a folder (a dangling symbolic link, a FIFO).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::u16string wide(const fs::path& p) { return orv::widePath(p.string()); }

int32_t openAs(const fs::path& p, int32_t mode) {
    const std::u16string name = wide(p);
    return krnFileOpen(name.c_str(), mode, mode == FILE_MODE_READ ? FILE_ATTR_OPEN : FILE_ATTR_NORMAL);
}

int64_t millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a child's open did: whether it opened, and how long it took.
struct Outcome {
    int32_t opened = -1;  // 1 or 0; -1 when the child did not answer
    int32_t milliseconds = 0;
};

// A child process, forked before the test takes any lock (it would inherit them), that
// opens `path` in `mode` with the lock wait given once start() is called, then runs
// `then` on the handle if it opened, and closes it.
class Child {
public:
    Child(fs::path path, int32_t mode, uint32_t waitMs, std::function<void(int32_t)> then = {}) {
        EXPECT_EQ(orvkrnu::lockedFiles(), 0u) << "the child would share this process's locks";
        if (pipe(go_) != 0 || pipe(back_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);
            close(back_[0]);
            char c;
            if (read(go_[0], &c, 1) != 1) _exit(1);
            orvkrnu::setLockWait(waitMs);
            const Clock::time_point start = Clock::now();
            const int32_t file = openAs(path, mode);
            Outcome out{file != -1 ? 1 : 0, static_cast<int32_t>(millisecondsSince(start))};
            if (file != -1) {
                if (then) then(file);
                krnFileClose(file);
            }
            if (write(back_[1], &out, sizeof out) != sizeof out) _exit(1);
            _exit(0);
        }
        close(go_[0]);
        close(back_[1]);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(go_[1]);
        close(back_[0]);
    }
    void start() { EXPECT_EQ(write(go_[1], "g", 1), 1); }
    // The child's outcome, waiting for it at most `seconds`.
    Outcome outcome(int seconds = 30) {
        Outcome out;
        pollfd p{back_[0], POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) == 1 && read(back_[0], &out, sizeof out) != sizeof out) out = {};
        if (pid_ > 0 && waitpid(pid_, nullptr, 0) == pid_) pid_ = -1;
        return out;
    }

private:
    int go_[2] = {-1, -1};
    int back_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Opens `path` in another process, with what this one holds now.
Outcome otherProcessOpens(const fs::path& path, int32_t mode, uint32_t waitMs = 100) {
    Child child(path, mode, waitMs);
    child.start();
    return child.outcome();
}

}  // namespace

TEST(KernelLocks, ByOpenModeAcrossProcesses) {
    struct Case {
        int32_t held, asked;
        bool opens;
    };
    const Case cases[] = {
        {FILE_MODE_READ, FILE_MODE_READ, true},        {FILE_MODE_READ, FILE_MODE_READ_WRITE, false},
        {FILE_MODE_READ, FILE_MODE_CREATE, false},     {FILE_MODE_READ_WRITE, FILE_MODE_READ, false},
        {FILE_MODE_READ_WRITE, FILE_MODE_READ_WRITE, false}, {FILE_MODE_CREATE, FILE_MODE_READ, false},
    };
    TempDir dir;
    const fs::path f = dir / "f";
    for (const Case& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.held) + ", asked " + std::to_string(c.asked));
        writeFile(f, Bytes(100, 7));
        Child child(f, c.asked, 100);
        const int32_t held = openAs(f, c.held);
        ASSERT_NE(held, -1);
        child.start();
        EXPECT_EQ(child.outcome().opened, c.opens ? 1 : 0);
        krnFileClose(held);
        // A create that was refused has not cut the file: it truncates under the lock only.
        if (c.held != FILE_MODE_CREATE) {
            EXPECT_EQ(readFile(f), Bytes(100, 7));
        }
        EXPECT_EQ(orvkrnu::lockedFiles(), 0u);
    }
    EXPECT_EQ(otherProcessOpens(f, FILE_MODE_READ_WRITE).opened, 1);  // nothing held any more
    EXPECT_TRUE(kernelClean());
}

TEST(KernelLocks, TheWaitIsBoundedAndEndsWhenTheLockIsFree) {
    TempDir dir;
    const fs::path f = dir / "f";
    writeFile(f, Bytes(10, 1));
    {
        Child child(f, FILE_MODE_READ, 400);
        const int32_t held = openAs(f, FILE_MODE_READ_WRITE);
        child.start();
        const Outcome out = child.outcome();
        EXPECT_EQ(out.opened, 0);
        EXPECT_GE(out.milliseconds, 400);
        EXPECT_LT(out.milliseconds, 5000);
        krnFileClose(held);
    }
    {
        Child child(f, FILE_MODE_READ_WRITE, 20000);
        const int32_t held = openAs(f, FILE_MODE_READ);
        child.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        krnFileClose(held);
        const Outcome out = child.outcome();
        EXPECT_EQ(out.opened, 1);
        EXPECT_GE(out.milliseconds, 200);
        EXPECT_LT(out.milliseconds, 10000);
    }
    EXPECT_TRUE(kernelClean());
}

// Two processes each hold a reader and then both ask for a writer beside it: neither
// may get it while the other's reader is open. A change from shared to exclusive that
// gave the shared lock up while it waited would let the other process's writer in.
TEST(KernelLocks, ReadersThatBothAskForAWriterBothWait) {
    TempDir dir;
    const fs::path f = dir / "f";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(f, Bytes(10, '0'));
        int ready[2], go[2], back[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(back), 0);
        pid_t kids[2];
        for (pid_t& kid : kids) {
            kid = fork();
            if (kid != 0) continue;
            char c = 0;
            const int32_t reader = openAs(f, FILE_MODE_READ);
            if (reader == -1 || write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
            orvkrnu::setLockWait(800);
            const int32_t writer = openAs(f, FILE_MODE_READ_WRITE);
            if (writer != -1) {
                krnFileWrite(writer, "W", 1);
                krnFileClose(writer);
            }
            c = writer != -1 ? '1' : '0';
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader outlasts the other's wait
            krnFileClose(reader);
            _exit(write(back[1], &c, 1) == 1 ? 0 : 1);
        }
        char c = 0;
        for (int k = 0; k < 2; ++k) ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        std::string answers;
        for (int k = 0; k < 2; ++k) {
            pollfd p{back[0], POLLIN, 0};
            if (poll(&p, 1, 10000) == 1 && read(back[0], &c, 1) == 1) answers += c;
        }
        for (pid_t kid : kids) {
            kill(kid, SIGKILL);
            waitpid(kid, nullptr, 0);
        }
        for (int* fds : {ready, go, back}) {
            close(fds[0]);
            close(fds[1]);
        }
        EXPECT_EQ(answers, "00");
        EXPECT_EQ(readFile(f), Bytes(10, '0'));
    }
}

// A read handle stays open (orv::listPages does that while fltInfo opens the file again;
// a load may hold it on one thread while a save runs on another): a writer of the same
// process gets the file at once, and other processes see the lock as strong as the
// strongest handle open.
TEST(KernelLocks, HandlesOfOneProcessDoNotWaitOnEachOther) {
    TempDir dir;
    const fs::path f = dir / "f.bmp";
    writeFile(f, Bytes(100, 7));
    orvkrnu::setLockWait(10000);
    Child readerElsewhere(f, FILE_MODE_READ, 100);
    Child writerElsewhere(f, FILE_MODE_READ_WRITE, 100);
    Child readerAfterwards(f, FILE_MODE_READ, 100);

    const int32_t reader = openAs(f, FILE_MODE_READ);
    ASSERT_NE(reader, -1);
    Clock::time_point start = Clock::now();
    const int32_t writer = openAs(f, FILE_MODE_READ_WRITE);
    EXPECT_NE(writer, -1);
    EXPECT_LT(millisecondsSince(start), 1000);
    EXPECT_EQ(orvkrnu::lockedFiles(), 1u);
    readerElsewhere.start();
    EXPECT_EQ(readerElsewhere.outcome().opened, 0);  // exclusive while the writer is open
    krnFileClose(writer);
    writerElsewhere.start();
    EXPECT_EQ(writerElsewhere.outcome().opened, 0);  // shared again, for the reader
    readerAfterwards.start();
    EXPECT_EQ(readerAfterwards.outcome().opened, 1);

    // A save on another thread, while this one keeps its read handle.
    const orv::Image image = colourImage(4, 3, [](int32_t x, int32_t y) { return 0x102030u * static_cast<uint32_t>(x + y); });
    int32_t saved = 0;
    start = Clock::now();
    std::thread([&] { saved = orv::save(image, f.string(), FMT_BMP_WIN, 24); }).join();
    EXPECT_EQ(saved, RC_SUCCESS);
    EXPECT_LT(millisecondsSince(start), 1000);
    krnFileClose(reader);
    EXPECT_EQ(orv::toRgba(orv::load(f.string()).image), orv::toRgba(image));
    EXPECT_EQ(orvkrnu::lockedFiles(), 0u);
    EXPECT_TRUE(kernelClean());
}

// While a child waits for the lock, the file is replaced by a new one renamed over its
// name (as a tool writes a new version): the child must edit the new file, not the
// old one that no name leads to any more.
TEST(KernelLocks, AFileReplacedDuringTheWaitIsLetGo) {
    TempDir dir;
    const fs::path f = dir / "f";
    writeFile(f, Bytes(10, 'o'));
    Child child(f, FILE_MODE_READ_WRITE, 20000, [](int32_t file) { krnFileWrite(file, "child", 5); });
    const int32_t held = openAs(f, FILE_MODE_READ_WRITE);
    ASSERT_NE(held, -1);
    child.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeFile(dir / "f.new", Bytes(10, 'n'));
    fs::rename(dir / "f.new", f);
    krnFileClose(held);
    EXPECT_EQ(child.outcome().opened, 1);
    const Bytes now = readFile(f);
    EXPECT_EQ(std::string(now.begin(), now.end()), "childnnnnn");
    EXPECT_TRUE(kernelClean());
}

// Names planted in a shared folder. A symbolic link that leads nowhere is not followed
// to create its target; one that leads to a file opens that file. A FIFO or a device
// is not a file, and opening it must not wait for a writer (a child does the open,
// so a regression shows as a failure, not as a hung test).
TEST(KernelNames, PlantedLinksAndFifos) {
    TempDir dir;
    const fs::path target = dir / "target";
    fs::create_symlink(target, dir / "dangling");
    EXPECT_EQ(openAs(dir / "dangling", FILE_MODE_CREATE), -1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(orv::save(colourImage(2, 2, [](int32_t, int32_t) { return 0u; }), (dir / "dangling").string(), FMT_BMP_WIN, 24),
              RC_OPEN);
    EXPECT_FALSE(fs::exists(target));

    writeFile(target, Bytes(50, 1));
    const int32_t created = openAs(dir / "dangling", FILE_MODE_CREATE);  // no longer dangling
    ASSERT_NE(created, -1);
    krnFileClose(created);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(fs::file_size(target), 0u);

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const int32_t mode : {FILE_MODE_READ, FILE_MODE_READ_WRITE, FILE_MODE_CREATE}) {
        SCOPED_TRACE(mode);
        const Outcome out = otherProcessOpens(dir / "fifo", mode);
        EXPECT_EQ(out.opened, 0);
        EXPECT_LT(out.milliseconds, 1000);
    }
    EXPECT_TRUE(kernelClean());
}

// A page save and a deletion of an icon that another process holds past the lock wait
// are refused, and the icon is left whole after the holder lets go. Without the API
// holding the file first, the save's two failed opens read as "no file", and its
// fresh one-page file would have replaced the icon once the holder closed it.
TEST(KernelLocks, AnIconHeldElsewhereIsNeverReplacedByAFreshFile) {
    TempDir dir;
    const fs::path f = dir / "held.ico";
    const Bytes icon = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {16, 16, 16, 1, 4, iconImage(16, 16, 4)}});
    const orv::Image image = colourImage(8, 8, [](int32_t x, int32_t y) { return 0x30201u * static_cast<uint32_t>(x + y); });
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "delete" : "append");
        writeFile(f, icon);
        // The holder keeps the file for longer than two lock waits and less than three.
        Child child(f, FILE_MODE_READ_WRITE, 100, [](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(750)); });
        child.start();
        const Clock::time_point start = Clock::now();
        while (otherProcessOpens(f, FILE_MODE_READ, 10).opened == 1 && millisecondsSince(start) < 5000) {
        }
        orvkrnu::setLockWait(300);
        orv::SaveOptions options;
        options.page = -1;
        options.fileFlags = SAVE_INSERT_PAGE;
        const int32_t rc = deletion ? orv::deletePage(f.string(), 1) : orv::save(image, f.string(), FMT_ICON, 24, options);
        orvkrnu::setLockWait(10000);
        EXPECT_EQ(rc, RC_OPEN);
        EXPECT_EQ(child.outcome().opened, 1);
        EXPECT_EQ(readFile(f), icon);
    }
    EXPECT_TRUE(kernelClean());
}
