#pragma once

// Ordinals of the kernel services the filter imports and of the filter's own
// exports, for the Windows build (ELF has no ordinals).

#include <cstdint>

struct OrdinalEntry {
    const char* name;
    uint16_t ordinal;
};

inline constexpr OrdinalEntry kKernelOrdinals[] = {
    {"krnBitmapAccess", 1},     {"krnBitmapAllocate", 2},    {"krnBitmapCreate", 37},
    {"krnBitmapFill", 61},      {"krnBitmapFree", 67},       {"krnBitmapGetRow", 79},
    {"krnGetHookTable", 89},    {"krnDefaultPalette", 91},   {"krnHandleDiscard", 108},
    {"krnBitmapInit", 116},     {"krnAlloc", 135},           {"krnFree", 137},
    {"krnMemCompare", 142},     {"krnMemCopy", 144},         {"krnMemSet", 146},
    {"krnHandleFree", 158},     {"krnBitmapPutRow", 173},    {"krnFileClose", 183},
    {"krnFileOpen", 184},       {"krnFileRead", 185},        {"krnFileSeek", 187},
    {"krnFileWrite", 188},      {"krnBitmapRelease", 190},   {"krnHandleRegister", 197},
    {"krnBitmapSetPalette", 216},
};

// The filter's exports, numbered in the alphabetical order of their names.
inline constexpr OrdinalEntry kFilterOrdinals[] = {
    {"fltDeletePage", 1},
    {"fltInfo", 2},
    {"fltLoad", 3},
    {"fltSave", 4},
};
