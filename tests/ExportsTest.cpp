#include <cstdio>
#include <set>
#include <string>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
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

TEST(Exports, LibraryExportsExactlyTheFourEntryPoints) {
    const std::string command = std::string("nm -D --defined-only ") + ORV_FILTER_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const size_t space = s.rfind(' ');
        const std::string type = s.substr(s.find(' ') + 1, 1);
        // Text and data symbols are what the library offers its callers.
        if (type == "T" || type == "D" || type == "B" || type == "W") symbols.insert(s.substr(space + 1));
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(symbols, (std::set<std::string>{"fltDeletePage", "fltInfo", "fltLoad", "fltSave"}));
}
