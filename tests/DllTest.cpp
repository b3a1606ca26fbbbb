// Orvbmpu.dll as the kernel on Windows uses it: loaded with LoadLibraryW, its
// four exports found by name and by ordinal, its kernel imports bound by
// ordinal, and nothing of its own running while it is loaded and threads come
// and go. This program does not link the filter, so the loads here are real.

#include "orvkrnu/Windows.h"

#include <cstring>
#include <memory>
#include <string>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Ordinals.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

// Each export takes one pointer to its own request record and returns a result code. The calling
// convention has to match the DLL's: under 32-bit stdcall the callee pops the four argument bytes,
// so a plain cdecl pointer would upset the stack.
typedef int32_t(KRN_STDCALL* Export)(void* request);

// Where a function starts, to compare what the loader answers with what was linked.
template <class F>
const void* address(F function) {
    return reinterpret_cast<const void*>(function);
}

// Frees the library at the end of a scope.
struct Library {
    // One object stands for one loader reference, which the destructor gives back, so it is used
    // in place and not copied. A failed load leaves null here and nothing to free.
    HMODULE handle = LoadLibraryW(L"Orvbmpu.dll");
    ~Library() {
        if (handle != nullptr) FreeLibrary(handle);
    }
    // MAKEINTRESOURCEA puts the ordinal where the name pointer would go, and GetProcAddress looks
    // it up as a number. The result is null for an ordinal the DLL does not export.
    Export byOrdinal(uint16_t ordinal) const {
        // FARPROC is the loader's type for any function; this one is an export's.
        return reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(handle, MAKEINTRESOURCEA(ordinal))));
    }
};

// Both figures are kept because either can hide a change: a block freed and a larger one allocated
// leaves the count the same but not the bytes.
struct HeapUse {
    size_t blocks = 0;
    size_t bytes = 0;
    bool operator==(const HeapUse&) const = default;
};

// The busy blocks of every heap of the process.
HeapUse heapUse() {
    HeapUse use;
    // The array is on the stack, so taking a snapshot adds no heap block of its own.
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        // The lock keeps other threads from changing the heap during the walk. A heap that cannot
        // be locked is left out of the sums.
        if (!HeapLock(heaps[i])) continue;
        // HeapWalk starts at the first element only when the entry is zeroed; after that it goes
        // on from the entry it last filled in.
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            // The walk also reports free blocks, regions and uncommitted ranges, which are not
            // allocations in use.
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                ++use.blocks;
                use.bytes += entry.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return use;
}

DWORD WINAPI idle(void*) { return 0; }

// The threads run one after another. A thread's handle is signalled only once its detach
// notifications have run, so on return every thread started here has been through both attach and
// detach.
void startAndEndThreads(int n) {
    for (int i = 0; i < n; ++i) {
        const HANDLE thread = CreateThread(nullptr, 0, idle, nullptr, 0, nullptr);
        if (thread == nullptr) continue;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

// The entry point the loader calls, read from the image's own headers.
typedef BOOL(WINAPI* EntryPoint)(HINSTANCE, DWORD, void*);
// A module handle is the address the image is mapped at, and the header fields are offsets from
// it: base 0x10000000 with entry offset 0x1230 gives 0x10001230. The image must have an entry
// point, since an offset of 0 would give the base and not null.
EntryPoint entryPointOf(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<EntryPoint>(const_cast<uint8_t*>(base) + nt->OptionalHeader.AddressOfEntryPoint);
}

}  // namespace

TEST(FilterDll, ExportsByNameAndByOrdinal) {
    const Library filter;
    ASSERT_NE(filter.handle, nullptr) << GetLastError();
    for (const OrdinalEntry& e : kFilterOrdinals) {
        SCOPED_TRACE(e.name);
        const FARPROC byName = GetProcAddress(filter.handle, e.name);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(address(filter.byOrdinal(e.ordinal)), address(byName));
        // The plain name only, without the stdcall decoration.
        EXPECT_EQ(GetProcAddress(filter.handle, (std::string(e.name) + "@4").c_str()), nullptr);
    }
    // The table covers what must be exported; these two look for extras. The exports hold ordinals
    // 1 to 4, so 5 is the first one past them.
    EXPECT_EQ(GetProcAddress(filter.handle, "DllMain"), nullptr);
    EXPECT_EQ(filter.byOrdinal(5), nullptr);
}

TEST(FilterDll, KernelServicesHaveTheirOrdinalsAndNoNames) {
    // The kernel is already loaded because this program links against it. GetModuleHandleW adds no
    // reference, so there is nothing to free.
    const HMODULE kernel = GetModuleHandleW(L"Orvkrnu.dll");
    ASSERT_NE(kernel, nullptr);
    // What this program links against, by name; the loader bound it by ordinal.
    const struct {
        const char* name;
        const void* address;
    } linked[] = {
        {"krnBitmapAccess", address(&krnBitmapAccess)},
        {"krnBitmapAllocate", address(&krnBitmapAllocate)},
        {"krnBitmapCreate", address(&krnBitmapCreate)},
        {"krnBitmapFill", address(&krnBitmapFill)},
        {"krnBitmapFree", address(&krnBitmapFree)},
        {"krnBitmapGetRow", address(&krnBitmapGetRow)},
        {"krnGetHookTable", address(&krnGetHookTable)},
        {"krnDefaultPalette", address(&krnDefaultPalette)},
        {"krnHandleDiscard", address(&krnHandleDiscard)},
        {"krnBitmapInit", address(&krnBitmapInit)},
        {"krnAlloc", address(&krnAlloc)},
        {"krnFree", address(&krnFree)},
        {"krnMemCompare", address(&krnMemCompare)},
        {"krnMemCopy", address(&krnMemCopy)},
        {"krnMemSet", address(&krnMemSet)},
        {"krnHandleFree", address(&krnHandleFree)},
        {"krnBitmapPutRow", address(&krnBitmapPutRow)},
        {"krnFileClose", address(&krnFileClose)},
        {"krnFileOpen", address(&krnFileOpen)},
        {"krnFileRead", address(&krnFileRead)},
        {"krnFileSeek", address(&krnFileSeek)},
        {"krnFileWrite", address(&krnFileWrite)},
        {"krnBitmapRelease", address(&krnBitmapRelease)},
        {"krnHandleRegister", address(&krnHandleRegister)},
        {"krnBitmapSetPalette", address(&krnBitmapSetPalette)},
    };
    // With equal sizes, a service added to one table and forgotten in the other stops the test
    // here.
    ASSERT_EQ(std::size(linked), std::size(kKernelOrdinals));
    for (const OrdinalEntry& e : kKernelOrdinals) {
        SCOPED_TRACE(e.name);
        const void* byOrdinal = address(GetProcAddress(kernel, MAKEINTRESOURCEA(e.ordinal)));
        ASSERT_NE(byOrdinal, nullptr);
        // This stays null when no linked name matches, and byOrdinal is known not to be null, so
        // an unlisted name fails the comparison.
        const void* wanted = nullptr;
        for (const auto& l : linked)
            if (std::strcmp(l.name, e.name) == 0) wanted = l.address;
        EXPECT_EQ(byOrdinal, wanted) << "ordinal " << e.ordinal << " is another function";
        EXPECT_EQ(GetProcAddress(kernel, e.name), nullptr) << "exported by name too";
    }
}

// The steps feed each other: the record filled by info goes into the load, and the bitmap the load
// fills is the source of the save.
TEST(FilterDll, EveryExportTakesANullAndARealRequest) {
    const Library filter;
    ASSERT_NE(filter.handle, nullptr);
    for (const OrdinalEntry& e : kFilterOrdinals) EXPECT_EQ(filter.byOrdinal(e.ordinal)(nullptr), RC_PARAMETER) << e.name;

    TempDir dir;
    // Four pixels of three bytes make a 12-byte row, already a multiple of four, so the rows need
    // no padding. The second row starts at 13, the value checked after the load.
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 2, 24}), {}, Bytes(pixels.begin(), pixels.end())));
    writeFile(dir / "i.ico", iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::u16string bmpName = (dir / "a.bmp").u16string();
    const std::u16string outName = (dir / "b.bmp").u16string();
    const std::u16string icoName = (dir / "i.ico").u16string();

    auto info = std::make_unique<InfoRecord>();
    std::memset(info.get(), 0, sizeof *info);
    info->size = INFO_RECORD_SIZE;
    FileOptions options{};
    options.page = 1;
    auto infoRequest = std::make_unique<InfoRequest>();
    std::memset(infoRequest.get(), 0, sizeof *infoRequest);
    // Info is given an open handle, which the caller closes afterwards; load and save are given a
    // file name instead.
    infoRequest->file = krnFileOpen(bmpName.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    ASSERT_NE(infoRequest->file, -1);
    infoRequest->info = info.get();
    infoRequest->options = &options;
    infoRequest->infoFromMemory = orvkrnu::infoFromMemory;
    EXPECT_EQ(filter.byOrdinal(2)(infoRequest.get()), RC_SUCCESS);
    krnFileClose(infoRequest->file);
    EXPECT_EQ(info->format, FMT_BMP_WIN);
    EXPECT_EQ(info->width, 4);
    EXPECT_EQ(info->height, 2);

    BitmapDescriptor target;
    ASSERT_EQ(krnBitmapInit(&target, BITMAP_DESCRIPTOR_SIZE, 4, 2, 24), 1);
    ASSERT_EQ(krnBitmapAllocate(&target, 1), 1);
    auto load = std::make_unique<LoadRequest>();
    std::memset(load.get(), 0, sizeof *load);
    load->fileName = bmpName.c_str();
    load->target = &target;
    load->loadRow = orvkrnu::loadRow;
    load->readBufferSize = 4096;
    load->info = info.get();
    load->options = &options;
    load->loadFromMemory = orvkrnu::loadFromMemory;
    EXPECT_EQ(filter.byOrdinal(3)(load.get()), RC_SUCCESS);
    uint8_t row[12] = {};
    ASSERT_EQ(krnBitmapGetRow(&target, row, 1, 12), 1);
    EXPECT_EQ(row[0], 13);  // the file's second row

    auto save = std::make_unique<SaveRequest>();
    std::memset(save.get(), 0, sizeof *save);
    save->fileName = outName.c_str();
    save->source = &target;
    save->bitsPerPixel = 24;
    save->format = FMT_BMP_WIN;
    save->options = &options;
    save->saveStart = orvkrnu::saveStart;
    save->saveGetRow = orvkrnu::saveGetRow;
    save->saveFinish = orvkrnu::saveFinish;
    save->saveToMemory = orvkrnu::saveToMemory;
    EXPECT_EQ(filter.byOrdinal(4)(save.get()), RC_SUCCESS);
    // The bitmap can go only now, because the save reads its rows from it.
    krnBitmapFree(&target);
    const Bytes written = readFile(dir / "b.bmp");
    // 54 is the 14-byte file header plus the 40-byte info header; a 24-bit file has no palette.
    ASSERT_EQ(written.size(), 54u + pixels.size());
    EXPECT_EQ(Bytes(written.end() - 24, written.end()), pixels);

    DeletePageRequest remove{icoName.c_str(), 2};
    EXPECT_EQ(filter.byOrdinal(1)(&remove), RC_SUCCESS);
    // An icon file begins with three 16-bit fields, reserved, type and count, so byte 4 is the low
    // byte of the page count.
    EXPECT_EQ(readFile(dir / "i.ico")[4], 1);  // one page left
    EXPECT_TRUE(kernelClean());
}

TEST(FilterDll, LoadsUnloadsAndThreadsRunNothingOfItsOwn) {
    // The call counter starts from zero here, so the total checked at the end covers the warm-up
    // as well as the measured rounds.
    orvkrnu::reset();
    {
        // Warm up what the loader and the thread start keep for themselves once.
        const Library filter;
        startAndEndThreads(4);
    }
    const HeapUse before = heapUse();
    // Repeating makes a small leak add up: one block per load would show as 8, one per thread as
    // 32.
    for (int i = 0; i < 8; ++i) {
        const Library filter;
        if (filter.handle == nullptr) break;
        startAndEndThreads(4);
        // What the loader calls for every notification, called here directly.
        const EntryPoint entry = entryPointOf(filter.handle);
        // These calls come on top of the loader's own, so an entry point that set up or released
        // anything would do it twice. The order is that of a real load, with process detach last.
        for (const DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
            if (entry(filter.handle, reason, nullptr) != TRUE) return ADD_FAILURE() << "notification " << reason;
    }
    // The last library is unloaded by now, as it was for the first snapshot. Both are taken before
    // the first EXPECT, which keeps the test framework's own allocations out of the difference.
    const HeapUse after = heapUse();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(orvkrnu::totalCalls(), 0u);
    EXPECT_TRUE(kernelClean());
}
