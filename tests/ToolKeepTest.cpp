// How orvbmp replaces a user's file, on POSIX: what it does when the file will not
// hold still or may not be written, and what of the old file the new one keeps.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"


namespace fs = std::filesystem;

namespace {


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
// without taking its lock, on two threads so that one of them is nearly always at it,
// until stopped.
class Replacer {
public:
    Replacer(const fs::path& target, const Bytes& bytes) {
        for (int k = 0; k < 2; ++k) {
            threads_.emplace_back([this, target, bytes, k] {
                const fs::path fresh = target.parent_path() / ("fresh" + std::to_string(k));
                while (!stop_) {
                    writeFile(fresh, bytes);
                    std::error_code ec;
                    fs::rename(fresh, target, ec);
                }
            });
        }
    }
    ~Replacer() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Who runs the tool: this process's user, or another one (which needs root).
struct User {
    uid_t uid;
    gid_t gid;
};

// The tool run (no shell) as `who` when given, with `env` added; everything it printed.
ToolRun runAs(const std::optional<User>& who, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe(out) != 0) return {-1, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (who && (setgroups(1, &who->gid) != 0 || setgid(who->gid) != 0 || setuid(who->uid) != 0)) _exit(100);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(ORV_TOOL)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORV_TOOL, argv.data());
        _exit(101);
    }
    close(out[1]);
    ToolRun r{-1, ""};
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// An extended attribute's value; nothing when the file has none of that name.
std::optional<std::string> attribute(const fs::path& file, const char* name) {
    char value[1024];
    const ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
}

// An access list in the kernel's form: user::rw-, user:65534:rw-, group::---, mask::rw-, other::---.
std::string accessList() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, UINT32_MAX}, {0x02, 6, 65534}, {0x04, 0, UINT32_MAX}, {0x10, 6, UINT32_MAX}, {0x20, 0, UINT32_MAX}};
    std::string acl("\x02\0\0\0", 4);  // version 2
    for (const Entry& e : entries) acl.append(reinterpret_cast<const char*>(&e), sizeof e);
    return acl;
}

struct Kept {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
    nlink_t links;
    std::optional<std::string> acl, note;
};

Kept keptOf(const fs::path& file) {
    struct stat st {};
    stat(file.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino, st.st_nlink,
            attribute(file, "system.posix_acl_access"), attribute(file, "user.note")};
}

// Opens the folder to every user and puts in it a picture every user may read, for
// runs of the tool as another user; the picture's path.
fs::path openToAll(const TempDir& dir) {
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path pic = dir / "pic.png";
    writeRgbaPng(pic, Bytes(6 * 6 * 4, 90), 6, 6);
    fs::permissions(pic, fs::perms::all);
    return pic;
}

}  // namespace

// Every kind of edit keeps who may read the file: its owner and group, mode, access
// list, a user attribute, and the other name of a file with two. A new file renamed
// over it where it can have all of that; otherwise the edit is made in the file itself
// (a file of another owner edited by a user who is not root, a second link, a folder
// the user may not write), and no backup of it is left.
TEST(ToolKeep, EveryEditKeepsOwnerModeAttributesAndLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to other users";
    TempDir dir;
    const fs::path pic = openToAll(dir);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    chown(home.c_str(), 1234, 5000);
    Bytes withSlack = twoBitmapPages();
    withSlack.resize(withSlack.size() + 100, 0);  // bytes no page uses, for compact to reclaim
    const Bytes cursor = iconFile(2, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {32, 32, 0, 1, 4, iconImage(32, 32, 4)}});

    struct Edit {
        const char* name;
        std::vector<std::string> args;  // "FILE" stands for the file, "PIC" for the picture
        bool isCursor = false;
    };
    const Edit edits[] = {
        {"insert", {"pages", "insert", "FILE", "PIC", "--page", "2"}},
        {"replace", {"pages", "replace", "FILE", "PIC", "--page", "1"}},
        {"append", {"pages", "append", "FILE", "PIC"}},
        {"delete", {"pages", "delete", "FILE", "--page", "1"}},
        {"compact", {"pages", "compact", "FILE"}},
        {"hot spot", {"pages", "replace", "FILE", "PIC", "--page", "2", "--hotspot", "2,3"}, true},
        {"convert", {"convert", "PIC", "FILE"}},
    };
    struct Situation {
        const char* name;
        std::optional<User> who;  // who edits
        uid_t owner;
        gid_t group;
        mode_t folderMode;
        gid_t folderGroup;
        bool acl, link, inPlace;
    };
    const Situation situations[] = {
        {"root edits nobody's file", std::nullopt, 65534, 65534, 0755, 0, true, false, false},
        {"a file with a second link", std::nullopt, 65534, 65534, 0755, 0, true, true, true},
        {"a user edits a file of another owner in a shared folder", User{1234, 5000}, 65534, 5000, 0770, 5000, false, false, true},
        {"a user edits a file of theirs in a folder they may not write", User{1234, 5000}, 1234, 5000, 0755, 0, false, false, true},
    };
    for (const Situation& at : situations) {
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(at.name) + ", " + edit.name);
            const fs::path folder = dir / "folder";
            fs::remove_all(folder);
            fs::create_directory(folder);
            const fs::path file = folder / (edit.isCursor ? "kept.cur" : "kept.ico");
            writeFile(file, edit.isCursor ? cursor : withSlack);
            ASSERT_EQ(chown(file.c_str(), at.owner, at.group), 0);
            ASSERT_EQ(chmod(file.c_str(), at.acl ? 0660 : 0664), 0);
            if (at.acl) {
                const std::string acl = accessList();
                ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
            }
            ASSERT_EQ(setxattr(file.c_str(), "user.note", "kept", 4, 0), 0);
            if (at.link) fs::create_hard_link(file, folder / "other-name");
            ASSERT_EQ(chown(folder.c_str(), 0, at.folderGroup), 0);
            ASSERT_EQ(chmod(folder.c_str(), at.folderMode), 0);
            const Kept before = keptOf(file);
            const Bytes old = readFile(file);

            std::vector<std::string> args = edit.args;
            for (std::string& a : args) a = a == "FILE" ? file.string() : a == "PIC" ? pic.string() : a;
            const ToolRun r = runAs(at.who, args, {"HOME=" + home.string(), "XDG_STATE_HOME="});
            ASSERT_EQ(r.status, 0) << r.out;
            const Kept after = keptOf(file);
            EXPECT_NE(readFile(file), old) << "the edit was not made";
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.acl, before.acl);
            EXPECT_EQ(after.note, before.note);
            EXPECT_EQ(after.links, before.links);
            EXPECT_EQ(after.inode == before.inode, at.inPlace);
            if (at.link) {
                EXPECT_EQ(readFile(folder / "other-name"), readFile(file));
            }
            EXPECT_TRUE(temporaries(folder).empty());
            const fs::path state = home / ".local/state/orvbmp";
            if (fs::exists(state)) {
                EXPECT_TRUE(fs::is_empty(state));
            }
        }
    }
}

// A file the user may not write is neither edited nor replaced, whatever the folder
// allows: the run says why and the file is left as it was.
TEST(ToolKeep, AFileTheUserMayNotWriteIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the file belongs to another user";
    TempDir dir;
    const fs::path pic = openToAll(dir);
    const fs::path file = dir / "theirs.ico";
    writeFile(file, twoBitmapPages());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::vector<std::string> cases[] = {
        {"pages", "delete", file.string(), "--page", "1"},
        {"convert", pic.string(), file.string()},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0]);
        const ToolRun r = runAs(User{65534, 65534}, args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(file.string() + ": permission denied"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(file), twoBitmapPages());
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// A backup beside the file that someone else left there is never put into the file:
// the run is refused, and both are left as they are.
TEST(ToolKeep, ABackupOfAnotherUserIsNotPutBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the backup belongs to another user";
    TempDir dir;
    const fs::path file = dir / "mine.ico";
    writeFile(file, twoBitmapPages());
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    char name[96];
    std::snprintf(name, sizeof name, ".mine.ico.orvbmp-backup-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const fs::path planted = dir / name;
    const Bytes junk(100, 0x5A);
    writeFile(planted, junk);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    const ToolRun r = run("pages delete " + quoted(file) + " --page 1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("not yours alone"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(file), twoBitmapPages());
    EXPECT_EQ(readFile(planted), junk);
}

// A file that another program replaces faster than an edit can be made is given up
// once the lock wait has passed, saying so, and nothing of the run is left behind.
// The race is the machine's to decide: a run that got through while the replacing
// threads were not scheduled is tried again, a few times at most, and must have made
// a whole file. (An output, which is ready before it takes the file, wins the race.)
TEST(ToolKeep, AFileReplacedWithoutEndIsGivenUp) {
    TempDir dir;
    const fs::path pic = dir / "pic.png";  // large enough that each round takes a few milliseconds
    writeRgbaPng(pic, Bytes(256 * 256 * 4, 90), 256, 256);
    const fs::path file = dir / "busy.ico";
    writeFile(file, twoBitmapPages());
    const Replacer replacer(file, twoBitmapPages());
    bool gaveUp = false;
    for (int attempt = 0; attempt < 5 && !gaveUp; ++attempt) {
        const ToolRun r = run("pages append " + quoted(file) + " " + quoted(pic) + " --lock-wait 0");
        gaveUp = r.status == 1;
        if (gaveUp) {
            EXPECT_NE(r.out.find("other programs kept replacing it; try again"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
    EXPECT_TRUE(gaveUp);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A file the user may not write is refused with the system's reason; one replaced
// again and again while it is waited for is given up as unsettled, not as busy.
TEST(HeldFile, ReportsAFileItMayNotWriteAndOneThatWillNotSettle) {
    TempDir dir;
    const fs::path locked = dir / "read-only.ico";
    writeFile(locked, twoBitmapPages());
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
    writeFile(file, twoBitmapPages());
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

// An interrupt or a SIGTERM in the middle of a batch or an edit removes the run's
// unfinished files, and the run ends by the signal.
TEST(ToolKeep, AnInterruptRemovesTheRunsUnfinishedFiles) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (int k = 0; k < 8; ++k) {
        Bytes rgba(1024 * 1024 * 4);
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * (k + 3) / 7);
        const fs::path in = dir / ("in" + std::to_string(k) + ".png");
        writeRgbaPng(in, rgba, 1024, 1024);
        inputs.push_back(in.string());
    }
    const fs::path out = dir / "out";
    fs::create_directory(out);
    std::vector<IconPage> pages;
    for (int k = 0; k < 6; ++k) pages.push_back({0, 0, 0, 1, 32, iconImage(256, 256, 32)});
    writeFile(dir / "large.ico", iconFile(1, pages));
    writeRgbaPng(dir / "page.png", Bytes(256 * 256 * 4, 70), 256, 256);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path folder;  // where the run's files appear
    };
    // PNG outputs on one thread: each is long enough in the making to be caught at it.
    std::vector<std::string> batch{"convert", "--to", "png", "--out-dir", out.string(), "-j", "1"};
    batch.insert(batch.end(), inputs.begin(), inputs.end());
    const Case cases[] = {
        {"a batch", batch, out},
        {"an edit", {"pages", "insert", (dir / "large.ico").string(), (dir / "page.png").string(), "--page", "2"}, dir.path()},
    };
    for (const Case& c : cases) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            const pid_t pid = startTool(c.args, "/dev/null");
            ASSERT_NE(pid, -1);
            // Signalled once it has a file in the making.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (temporaries(c.folder).empty() && std::chrono::steady_clock::now() < deadline) {
            }
            EXPECT_FALSE(temporaries(c.folder).empty()) << "no unfinished file seen";
            kill(pid, signal);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
            EXPECT_TRUE(temporaries(c.folder).empty());
            for (const std::string& name : temporaries(c.folder)) fs::remove(c.folder / name);
        }
    }
}

// A reader that keeps the file open makes an edit wait as long as --lock-wait says,
// and the edit then says what keeps it.
TEST(ToolKeep, AnEditWaitsForAReaderAsLongAsLockWaitSays) {
    TempDir dir;
    const fs::path file = dir / "read.ico";
    writeFile(file, twoBitmapPages());
    const std::u16string name = orv::widePath(file.string());
    const int32_t reader = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    ASSERT_NE(reader, -1);
    for (const int seconds : {0, 1}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        // In another process: this one's handles never wait on each other.
        const auto began = std::chrono::steady_clock::now();
        const ToolRun r = runAs(std::nullopt, {"pages", "delete", file.string(), "--page", "1", "--lock-wait", std::to_string(seconds)});
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("another program has the file open; try again when it has closed it"), std::string::npos) << r.out;
        EXPECT_GE(took, std::chrono::seconds(seconds));
        EXPECT_LT(took, std::chrono::seconds(seconds + 4));
        EXPECT_EQ(readFile(file), twoBitmapPages());
    }
    krnFileClose(reader);
    EXPECT_EQ(runAs(std::nullopt, {"pages", "delete", file.string(), "--page", "1", "--lock-wait", "0"}).status, 0);
}
