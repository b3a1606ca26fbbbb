#pragma once

// Calling convention of every export, kernel service, hook and callback.
#if defined(_WIN32)
#define KRN_STDCALL __stdcall
#elif defined(__i386__)
#define KRN_STDCALL __attribute__((stdcall))
#else
#error "the filter and its kernel are built for 32-bit x86 only"
#endif

#if defined(_WIN32)
// The module-definition file names the exports and their ordinals; marking them
// dllexport as well would add their decorated names (fltInfo@4) beside.
#define KRN_EXPORT
#else
#define KRN_EXPORT __attribute__((visibility("default")))
#endif
