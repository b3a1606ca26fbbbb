// Files on Windows. Locks by open mode between processes, which the kernel takes with
// the system's byte-range locks: another process (this test program run again, for
// the one test below that only runs when asked) opens what this one holds. And what
// only Windows refuses: a file another program opened without sharing it, names the
// system reserves or cannot hold.

#include "orvkrnu/Windows.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int32_t openAs(const fs::path& p, int32_t mode) {
    const std::u16string name = p.u16string();
    return krnFileOpen(name.c_str(), mode, mode == FILE_MODE_READ ? FILE_ATTR_OPEN : FILE_ATTR_NORMAL);
}

// What the other process's open did: whether it opened, and how long it took.
struct Outcome {
    int opened = -1;  // 1 or 0; -1 when the process did not answer
    long milliseconds = 0;
};

// The other process: this program, asked for LockChild.DISABLED_Opens with the open
// to make in its environment, its output to NUL. With `firstMode`, it opens the file
// in that mode first and keeps it open over the open asked for.
class Child {
public:
    Child(const fs::path& file, int32_t mode, uint32_t waitMs, bool write = false, int32_t firstMode = -1)
        : answer_(file.string() + ".answer"), ready_(file.string() + ".ready") {
        fs::remove(answer_);
        fs::remove(ready_);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring line = L"\"" + std::wstring(self) +
                                  L"\" --gtest_also_run_disabled_tests --gtest_filter=LockChild.DISABLED_Opens";
        const std::string request = file.string() + "|" + std::to_string(mode) + "|" + std::to_string(waitMs) + "|" +
                                    (write ? "1" : "0") + "|" + answer_ + "|" + ready_ + "|" + std::to_string(firstMode);
        SetEnvironmentVariableA("ORV_LOCK_CHILD", request.c_str());
        // A shard of the suite would hand the child a shard too, which may not hold its test.
        const std::string shards = variable("GTEST_TOTAL_SHARDS"), shard = variable("GTEST_SHARD_INDEX");
        SetEnvironmentVariableA("GTEST_TOTAL_SHARDS", nullptr);
        SetEnvironmentVariableA("GTEST_SHARD_INDEX", nullptr);
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
        const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                       nullptr);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = nul;
        std::wstring mutableLine = line;
        if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_))
            CloseHandle(process_.hThread);
        else
            process_.hProcess = nullptr;
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        SetEnvironmentVariableA("ORV_LOCK_CHILD", nullptr);
        if (!shards.empty()) SetEnvironmentVariableA("GTEST_TOTAL_SHARDS", shards.c_str());
        if (!shard.empty()) SetEnvironmentVariableA("GTEST_SHARD_INDEX", shard.c_str());
    }
    // Waits until the other process is about to open the file.
    bool ready() const {
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(ready_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Child() {
        if (process_.hProcess == nullptr) return;
        TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hProcess);
    }
    Outcome outcome(DWORD milliseconds = 30000) {
        Outcome out;
        if (process_.hProcess == nullptr || WaitForSingleObject(process_.hProcess, milliseconds) != WAIT_OBJECT_0) return out;
        std::ifstream in(answer_);
        in >> out.opened >> out.milliseconds;
        return out;
    }

private:
    static std::string variable(const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr ? "" : value;
    }

    std::string answer_;
    std::string ready_;
    PROCESS_INFORMATION process_ = {};
};

}  // namespace

// The child's side: opens as asked, optionally writes, closes, and answers.
TEST(LockChild, DISABLED_Opens) {
    const char* request = std::getenv("ORV_LOCK_CHILD");
    if (request == nullptr) GTEST_SKIP() << "run by the lock tests only";
    std::string fields[7];
    std::string text = request;
    for (std::string& field : fields) {
        const size_t bar = text.find('|');
        field = text.substr(0, bar);
        text = bar == std::string::npos ? "" : text.substr(bar + 1);
    }
    orvkrnu::setLockWait(static_cast<uint32_t>(std::stoul(fields[2])));
    const int32_t firstMode = std::stoi(fields[6]);
    const int32_t first = firstMode == -1 ? -1 : openAs(fields[0], firstMode);
    std::ofstream(fields[5]) << "opening\n";
    if (first != -1) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other side starts too
    const Clock::time_point start = Clock::now();
    const int32_t file = openAs(fields[0], std::stoi(fields[1]));
    const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (file != -1) {
        if (fields[3] == "1") krnFileWrite(file, "child", 5);
        krnFileClose(file);
    }
    if (first != -1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // outlasts the other side's wait
        krnFileClose(first);
    }
    std::ofstream(fields[4]) << (file != -1 ? 1 : 0) << " " << took << "\n";
}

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
        const int32_t held = openAs(f, c.held);
        ASSERT_NE(held, -1);
        // The bytes stay readable and writable through other handles: the lock is on a byte no data reaches.
        if (c.held == FILE_MODE_READ) {
            EXPECT_EQ(readFile(f), Bytes(100, 7));
        }
        EXPECT_EQ(Child(f, c.asked, 100).outcome().opened, c.opens ? 1 : 0);
        krnFileClose(held);
        // A create that was refused has not cut the file: it truncates under the lock only.
        if (c.held != FILE_MODE_CREATE) {
            EXPECT_EQ(readFile(f), Bytes(100, 7));
        }
        EXPECT_EQ(orvkrnu::lockedFiles(), 0u);
    }
    EXPECT_EQ(Child(f, FILE_MODE_READ_WRITE, 100).outcome().opened, 1);  // nothing held any more
    EXPECT_TRUE(kernelClean());
}

// This process and the other each hold a reader and then both ask for a writer beside
// it: neither may get it while the other's reader is open. A change from shared to
// exclusive that left the byte free while it waited would let the other writer in.
TEST(KernelLocks, ReadersThatBothAskForAWriterBothWait) {
    TempDir dir;
    const fs::path f = dir / "f";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(f, Bytes(10, '0'));
        const int32_t reader = openAs(f, FILE_MODE_READ);
        ASSERT_NE(reader, -1);
        Child child(f, FILE_MODE_READ_WRITE, 800, true, FILE_MODE_READ);
        ASSERT_TRUE(child.ready());
        orvkrnu::setLockWait(800);
        const int32_t writer = openAs(f, FILE_MODE_READ_WRITE);
        orvkrnu::setLockWait(10000);
        EXPECT_EQ(writer, -1);
        if (writer != -1) krnFileClose(writer);
        EXPECT_EQ(child.outcome().opened, 0);
        krnFileClose(reader);
        EXPECT_EQ(readFile(f), Bytes(10, '0'));
    }
    EXPECT_TRUE(kernelClean());
}

TEST(KernelLocks, TheWaitIsBoundedAndEndsWhenTheLockIsFree) {
    TempDir dir;
    const fs::path f = dir / "f";
    writeFile(f, Bytes(10, 1));
    {
        const int32_t held = openAs(f, FILE_MODE_READ_WRITE);
        const Outcome out = Child(f, FILE_MODE_READ, 400).outcome();
        EXPECT_EQ(out.opened, 0);
        EXPECT_GE(out.milliseconds, 400);
        EXPECT_LT(out.milliseconds, 5000);
        krnFileClose(held);
    }
    {
        // A reader here and a writer there: the writer gets the file once the reader closes.
        const int32_t held = openAs(f, FILE_MODE_READ);
        Child child(f, FILE_MODE_READ_WRITE, 20000);
        ASSERT_TRUE(child.ready());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        krnFileClose(held);
        const Outcome out = child.outcome();
        EXPECT_EQ(out.opened, 1);
        EXPECT_GE(out.milliseconds, 200);
        EXPECT_LT(out.milliseconds, 10000);
    }
    EXPECT_TRUE(kernelClean());
}

// While the other process waits for the lock, another file takes the name: the other
// process must edit the new file, not the old one that the name no longer leads to.
TEST(KernelLocks, AFileReplacedDuringTheWaitIsLetGo) {
    TempDir dir;
    const fs::path f = dir / "f";
    writeFile(f, Bytes(10, 'o'));
    const int32_t held = openAs(f, FILE_MODE_READ_WRITE);
    ASSERT_NE(held, -1);
    Child child(f, FILE_MODE_READ_WRITE, 20000, true);
    ASSERT_TRUE(child.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeFile(dir / "f.new", Bytes(10, 'n'));
    // Windows replaces no file that is open, but renames one (every kernel handle
    // shares deletion): the old file moves aside and the new one takes its name.
    std::error_code ec;
    fs::rename(f, dir / "f.old", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::rename(dir / "f.new", f, ec);
    ASSERT_FALSE(ec) << ec.message();
    krnFileClose(held);
    EXPECT_EQ(child.outcome().opened, 1);
    const Bytes now = readFile(f);
    EXPECT_EQ(std::string(now.begin(), now.end()), "childnnnnn");
    EXPECT_TRUE(kernelClean());
}

// Handles of this process share one lock, as strong as the strongest handle open: a
// writer beside this process's reader gets the file at once, other processes are
// shut out while it is open and may read again once it has closed.
TEST(KernelLocks, HandlesOfOneProcessDoNotWaitOnEachOther) {
    TempDir dir;
    const fs::path f = dir / "f.bmp";
    writeFile(f, Bytes(100, 7));
    orvkrnu::setLockWait(10000);
    const int32_t reader = openAs(f, FILE_MODE_READ);
    ASSERT_NE(reader, -1);
    Clock::time_point start = Clock::now();
    const int32_t writer = openAs(f, FILE_MODE_READ_WRITE);
    EXPECT_NE(writer, -1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);
    EXPECT_EQ(orvkrnu::lockedFiles(), 1u);
    EXPECT_EQ(Child(f, FILE_MODE_READ, 100).outcome().opened, 0);  // exclusive while the writer is open
    krnFileClose(writer);
    EXPECT_EQ(Child(f, FILE_MODE_READ_WRITE, 100).outcome().opened, 0);  // shared again, for the reader
    EXPECT_EQ(Child(f, FILE_MODE_READ, 100).outcome().opened, 1);

    // A save on another thread, while this one keeps its read handle.
    const orv::Image image = colourImage(4, 3, [](int32_t x, int32_t y) { return 0x102030u * static_cast<uint32_t>(x + y); });
    int32_t saved = 0;
    std::thread([&] { saved = orv::save(image, f.string(), FMT_BMP_WIN, 24); }).join();
    EXPECT_EQ(saved, RC_SUCCESS);
    krnFileClose(reader);
    EXPECT_EQ(orv::toRgba(orv::load(f.string()).image), orv::toRgba(image));
    EXPECT_EQ(orvkrnu::lockedFiles(), 0u);
    EXPECT_TRUE(kernelClean());
}

// Runs of orvbmp that each append a page to one icon at the same time. Where Windows
// replaces an open file (10 1809 and later), each run builds on the one before. Where
// it cannot (Wine, FAT), a run that was overtaken makes its change again after a
// random pause, and gives up, saying so, only once the lock wait has passed: at most
// one of twenty does; either way no run's page is lost, none is there twice, and the
// file stays whole.
TEST(ToolLocks, ConcurrentAppendsLoseNoPage) {
    constexpr int kRuns = 20;
    TempDir dir;
    const fs::path icon = dir / "shared.ico";
    writeFile(icon, twoBitmapPages());
    std::vector<ToolRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (int k = 0; k < kRuns; ++k) {
        const fs::path picture = dir / ("p" + std::to_string(k + 1) + ".png");
        writeRgbaPng(picture, Bytes(static_cast<size_t>(k + 1) * (k + 1) * 4, static_cast<uint8_t>(20 * k)), k + 1, k + 1);
        threads.emplace_back([&, k, picture] { runs[k] = run("pages append " + quoted(icon) + " " + quoted(picture)); });
    }
    for (std::thread& t : threads) t.join();
    std::multiset<int32_t> appended;
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k + 1));
        if (runs[k].status == 0) {
            appended.insert(k + 1);
        } else {
            EXPECT_EQ(runs[k].status, 1);
            EXPECT_NE(runs[k].out.find("try again"), std::string::npos) << runs[k].out;
        }
    }
    EXPECT_GE(appended.size(), size_t{kRuns - 1});
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(icon.string(), pages), RC_SUCCESS);
    ASSERT_EQ(pages.size(), 2 + appended.size());
    std::multiset<int32_t> sides;
    for (size_t p = 2; p < pages.size(); ++p) {
        EXPECT_EQ(orv::load(icon.string(), static_cast<int32_t>(p + 1)).result, RC_SUCCESS);
        sides.insert(pages[p].width);
    }
    EXPECT_EQ(sides, appended);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << "temporary files are left";
}

// What Windows alone refuses is a result code, and the file is left as it was.
TEST(KernelFiles, WindowsRefusalsAreResultCodes) {
    TempDir dir;
    const fs::path f = dir / "held.bmp";
    writeFile(f, bmpFile(infoHeader({40, 2, 2, 24}), {}, Bytes(16, 0x40)));
    const Bytes before = readFile(f);
    const orv::Image image = colourImage(2, 2, [](int32_t, int32_t) { return 0x112233u; });
    {
        // Another program holds the file and shares nothing: a share violation.
        const HANDLE other = CreateFileW(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(orv::info(f.string()).result, RC_OPEN_READ);
        EXPECT_EQ(orv::load(f.string()).result, RC_OPEN_READ);
        EXPECT_EQ(orv::save(image, f.string(), FMT_BMP_WIN, 24), RC_OPEN);
        CloseHandle(other);
    }
    EXPECT_EQ(readFile(f), before);
    EXPECT_EQ(orv::info(f.string()).result, RC_SUCCESS);
    // A device, a pipe that is not there, characters no name may have, a folder.
    for (const std::string& name : {std::string("CON"), std::string("NUL"), std::string("\\\\.\\pipe\\orvbmp-none"),
                                   (dir / "a<b>.bmp").string(), (dir / "a\"b.bmp").string(), dir.path().string()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(orv::info(name).result, RC_OPEN_READ);
        EXPECT_EQ(orv::load(name).result, RC_OPEN_READ);
    }
    EXPECT_EQ(orv::save(image, "NUL", FMT_BMP_WIN, 24), RC_OPEN);
    EXPECT_EQ(orv::save(image, (dir / "a<b>.bmp").string(), FMT_BMP_WIN, 24), RC_OPEN);
    EXPECT_TRUE(kernelClean());
}
