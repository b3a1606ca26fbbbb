// Writes the disk refuses: orv::save and orv::deletePage give a failure whichever
// write fails, also where the filter itself never learns of it (the last flush,
// made when the filter closes the file), and on a real file system that is full.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"

namespace {

orv::Image picture(int32_t width, int32_t height) {
    return colourImage(width, height, [](int32_t x, int32_t y) { return 0x10101u * static_cast<uint32_t>((x ^ y) & 0xFF); });
}

Bytes threePages() {
    return iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {32, 32, 0, 1, 24, iconImage(32, 32, 24)},
                        {16, 16, 16, 1, 4, iconImage(16, 16, 4)}});
}

// Runs `call` once to count its system writes, then once with each of them refused:
// a failure every time (a read that had to flush first gives RC_READ), and RC_WRITE for
// the last, the flush at close, which only the API sees.
template <typename Prepare, typename Call>
void everyWriteRefused(Prepare prepare, Call call) {
    prepare();
    orvkrnu::reset();
    ASSERT_EQ(call(), RC_SUCCESS);
    const uint32_t writes = orvkrnu::calls(orvkrnu::Service::SystemWrite);
    ASSERT_GT(writes, 1u);  // the last one is the flush made by the close
    for (uint32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("system write " + std::to_string(n) + " of " + std::to_string(writes));
        prepare();
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::SystemWrite, n, 0});
        const int32_t rc = call();
        EXPECT_NE(rc, RC_SUCCESS);
        if (n == writes) {
            EXPECT_EQ(rc, RC_WRITE);
        }
        orvkrnu::reset();
        EXPECT_TRUE(kernelClean());
    }
}

}  // namespace

TEST(WriteFailures, SaveFailsWhicheverWriteTheDiskRefuses) {
    TempDir dir;
    const orv::Image image = picture(300, 200);  // 180 KB: flushes while writing, and the last at close
    everyWriteRefused([] {}, [&] { return orv::save(image, (dir / "out.bmp").string(), FMT_BMP_WIN, 24); });
}

TEST(WriteFailures, PageDeletionFailsWhicheverWriteTheDiskRefuses) {
    TempDir dir;
    const std::string icon = (dir / "three.ico").string();
    everyWriteRefused([&] { writeFile(icon, threePages()); }, [&] { return orv::deletePage(icon, 2); });
}

// A small tmpfs filled almost to the top: the save of a picture larger than the room
// left must fail. Mounting needs root (CAP_SYS_ADMIN); elsewhere the test is skipped.
TEST(WriteFailures, SaveOnAFullDiskFails) {
    TempDir dir;
    const std::string mountPoint = (dir / "disk").string();
    std::filesystem::create_directory(mountPoint);
    if (mount("orvbmp-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs at " << mountPoint << ": " << std::strerror(errno)
                     << " (the test needs root and CAP_SYS_ADMIN)";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    // Filled to within 16 KiB of the top, in 4 KiB pieces until the disk refuses one.
    {
        FILE* filler = std::fopen((mountPoint + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::vector<char> piece(4096, 'x');
        while (std::fwrite(piece.data(), 1, piece.size(), filler) == piece.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        std::filesystem::resize_file(mountPoint + "/filler", std::filesystem::file_size(mountPoint + "/filler") - 16384);
    }
    const std::string out = mountPoint + "/out.bmp";
    EXPECT_EQ(orv::save(picture(10, 10), out, FMT_BMP_WIN, 24), RC_SUCCESS);  // 354 bytes fit
    EXPECT_EQ(orv::save(picture(100, 100), mountPoint + "/big.bmp", FMT_BMP_WIN, 24), RC_WRITE);  // 30 KB do not
    EXPECT_TRUE(kernelClean());
}
