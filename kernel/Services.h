/*
 * Declares the functions through which the filter reaches files, memory, bitmaps, the hook table
 * and global handles. One set of declarations serves both sides: the import macro changes with the
 * platform and with whether the kernel itself is being built. Resources are paired, so what a
 * request opens, allocates, registers or locks has to be given back before it ends, on failure
 * too; the fuzz targets check this after each call.
 */
#pragma once

// Services of the kernel, imported by ordinal (see kernel/Ordinals.h).

#include <cstdint>

#include "kernel/Records.h"
#include "kernel/Stdcall.h"

#if defined(_WIN32) && defined(ORVKRNU_BUILD)
#define KRN_IMPORT  // Orvkrnu's module-definition file exports the services by ordinal, without names
#elif defined(_WIN32)
#define KRN_IMPORT __declspec(dllimport)
#elif defined(ORVKRNU_BUILD)
// While the kernel library itself is built for ELF, the same declarations mark its definitions for
// export.
#define KRN_IMPORT KRN_EXPORT
#else
#define KRN_IMPORT
#endif

extern "C" {

// Mode and attributes take the FILE_MODE and FILE_ATTR values of kernel/Codes.h.
KRN_IMPORT int32_t KRN_STDCALL krnFileOpen(const char16_t* name, int32_t mode, int32_t attributes);
KRN_IMPORT void KRN_STDCALL krnFileClose(int32_t file);
KRN_IMPORT int32_t KRN_STDCALL krnFileRead(int32_t file, void* buffer, int32_t count);
KRN_IMPORT int32_t KRN_STDCALL krnFileWrite(int32_t file, const void* buffer, int32_t count);
// The offset is signed, so with SEEK_FROM_CURRENT or SEEK_FROM_END a negative value moves
// backwards.
KRN_IMPORT int32_t KRN_STDCALL krnFileSeek(int32_t file, int32_t offset, int32_t origin);

// Give the block back through krnFree, not the C library: the kernel keeps a ledger of live blocks
// and bad frees.
KRN_IMPORT void* KRN_STDCALL krnAlloc(uint32_t count, uint32_t size, int32_t line, const char* path);
KRN_IMPORT void KRN_STDCALL krnFree(void* block, int32_t line, const char* path);
KRN_IMPORT void KRN_STDCALL krnMemSet(void* block, int32_t byte, uint32_t count);
KRN_IMPORT void KRN_STDCALL krnMemCopy(void* destination, const void* source, uint32_t count);
KRN_IMPORT int32_t KRN_STDCALL krnMemCompare(const void* a, const void* b, uint32_t count);

KRN_IMPORT int32_t KRN_STDCALL krnBitmapInit(BitmapDescriptor* bitmap, int32_t recordSize, int32_t width,
                                             int32_t height, int32_t bitsPerPixel);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapAllocate(BitmapDescriptor* bitmap, int32_t one);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapCreate(BitmapDescriptor* bitmap, int32_t recordSize, int32_t one,
                                               int32_t width, int32_t height, int32_t bitsPerPixel, int32_t zero1,
                                               const PaletteEntry* palette, int32_t viewPerspective, int32_t zero2,
                                               int32_t zero3);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapFill(BitmapDescriptor* bitmap, uint32_t colour);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapAccess(BitmapDescriptor* bitmap);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapRelease(BitmapDescriptor* bitmap);
// The row is the bitmap's own row number, so viewPerspective decides which picture row it is.
KRN_IMPORT int32_t KRN_STDCALL krnBitmapPutRow(BitmapDescriptor* bitmap, const void* buffer, int32_t row,
                                               int32_t bytes);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapGetRow(BitmapDescriptor* bitmap, void* buffer, int32_t row, int32_t bytes);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapFree(BitmapDescriptor* bitmap);
KRN_IMPORT int32_t KRN_STDCALL krnBitmapSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* entries,
                                                   int32_t count);
// No capacity is passed, so the array has to fit the depth: 16 entries for 4 bits, 256 for 8.
KRN_IMPORT int32_t KRN_STDCALL krnDefaultPalette(PaletteEntry* entries, int32_t bitsPerPixel);
KRN_IMPORT int32_t KRN_STDCALL krnGetHookTable(KernelHookTable* table);

// A registered handle counts as live in the kernel's ledger until it is taken off again.
KRN_IMPORT void KRN_STDCALL krnHandleRegister(int32_t kind, GlobalHandle handle, int32_t line, const char* path);
KRN_IMPORT void KRN_STDCALL krnHandleFree(GlobalHandle handle, int32_t line, const char* path);
KRN_IMPORT void KRN_STDCALL krnHandleDiscard(GlobalHandle handle, int32_t line, const char* path);

#if defined(_WIN32)
// The two global-memory functions of KERNEL32, declared as the system declares them.
__declspec(dllimport) void* KRN_STDCALL GlobalLock(GlobalHandle handle);
// Returns zero when the last lock is released, so zero alone does not mean failure.
__declspec(dllimport) int KRN_STDCALL GlobalUnlock(GlobalHandle handle);
#else
// Stand-ins for the two Windows global-memory functions.
KRN_IMPORT void* KRN_STDCALL GlobalLock(GlobalHandle handle);
KRN_IMPORT int32_t KRN_STDCALL GlobalUnlock(GlobalHandle handle);
#endif
}
