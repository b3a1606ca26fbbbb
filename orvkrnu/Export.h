#pragma once

// Marks what the stand-in kernel offers its C++ callers (the API, the tool, the
// tests) beyond the services: everything else in the library stays hidden.
#if defined(_WIN32)
#if defined(ORVKRNU_BUILD)
#define ORVKRNU_API __declspec(dllexport)
#else
#define ORVKRNU_API __declspec(dllimport)
#endif
#else
#define ORVKRNU_API __attribute__((visibility("default")))
#endif
