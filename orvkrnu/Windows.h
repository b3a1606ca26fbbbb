#pragma once

// <windows.h> for the stand-in kernel's Windows sources. winbase.h declares a
// function GlobalHandle, which is the name of the kernel's memory-handle type
// (kernel/Records.h); these sources never call the function, so it is declared
// under another name and the type keeps its own.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#define GlobalHandle WindowsGlobalHandle
#include <windows.h>
#undef GlobalHandle
