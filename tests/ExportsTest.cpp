#include <cstdio>
#include <set>
#include <string>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Ordinals.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

TEST(Exports, NullRequestGivesParameterErrorAndCallsNoService) {
    orvkrnu::reset();
    EXPECT_EQ(fltInfo(nullptr), RC_PARAMETER);
    EXPECT_EQ(fltLoad(nullptr), RC_PARAMETER);
    EXPECT_EQ(fltSave(nullptr), RC_PARAMETER);
    EXPECT_EQ(fltDeletePage(nullptr), RC_PARAMETER);
    EXPECT_EQ(orvkrnu::totalCalls(), 0u);
}

#if !defined(_WIN32)
namespace {

// The code and data symbols a shared library offers its callers, demangled.
std::set<std::string> offeredSymbols(const char* library) {
    const std::string command = std::string("nm -D --defined-only -C ") + library;
    FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> symbols;
    if (pipe == nullptr) return symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // "ADDRESS TYPE NAME", where a demangled NAME has spaces of its own.
        const size_t type = s.find(' ');
        if (type == std::string::npos || type + 3 > s.size()) continue;
        const char kind = s[type + 1];
        if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'W' || kind == 'V' || kind == 'R')
            symbols.insert(s.substr(type + 3));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

}  // namespace

TEST(Exports, LibraryExportsExactlyTheFourEntryPoints) {
    EXPECT_EQ(offeredSymbols(ORV_FILTER_LIBRARY), (std::set<std::string>{"fltDeletePage", "fltInfo", "fltLoad", "fltSave"}));
}

TEST(Exports, KernelOffersItsServicesAndItsCppInterfaceOnly) {
    const std::set<std::string> symbols = offeredSymbols(ORV_KERNEL_LIBRARY);
    std::set<std::string> services = {"GlobalLock", "GlobalUnlock"};
    for (const OrdinalEntry& e : kKernelOrdinals) services.insert(e.name);
    for (const std::string& service : services) EXPECT_EQ(symbols.count(service), 1u) << service;
    for (const std::string& s : symbols) {
        // The C++ interface lives in namespace orvkrnu; no template code of the standard library leaks out.
        EXPECT_TRUE(services.count(s) == 1 || s.rfind("orvkrnu::", 0) == 0) << s;
        // What the API used to reach into: the bitmap store and the kernel's lock.
        for (const char* internal : {"storeOf", "ensureStore", "rowStride", "kernelLock", "armedFault"})
            EXPECT_EQ(s.find(std::string("orvkrnu::") + internal + "("), std::string::npos) << s;
    }
}
#endif
