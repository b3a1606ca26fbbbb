// The one table of result and format codes, and the names and sentences the API gives from it.

#include <set>
#include <span>
#include <string>

#include "api/Api.h"
#include "kernel/Codes.h"

#include <gtest/gtest.h>

TEST(Codes, EveryCodeHasOneEntryANameAndAMeaning) {
    for (const auto& table : {std::span<const CodeText>(RESULT_CODES), std::span<const CodeText>(FORMAT_CODES)}) {
        std::set<int32_t> codes;
        std::set<std::string> names;
        for (const CodeText& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(codes.insert(c.code).second) << "code " << c.code << " twice";
            EXPECT_TRUE(names.insert(c.name).second);
            EXPECT_NE(std::string(c.meaning), "");
        }
    }
    for (const CodeText& c : RESULT_CODES) {
        EXPECT_STREQ(orv::resultName(c.code), c.name);
        EXPECT_STREQ(orv::resultMeaning(c.code), c.meaning);
    }
    for (const CodeText& c : FORMAT_CODES) EXPECT_STREQ(orv::formatName(c.code), c.name);
}

// A code the filter does not name comes from a kernel service or a callback, passed on.
TEST(Codes, AnUnnamedCodeIsAKernelOrCallbackFailure) {
    for (const int32_t code : {-2, -12, -312, 2, 1000}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(orv::resultName(code), "");
        EXPECT_STREQ(orv::resultMeaning(code), OTHER_RESULT_MEANING);
        EXPECT_STREQ(orv::formatName(code), "");
    }
    EXPECT_STREQ(orv::resultName(RC_PAGE_RANGE), "RC_PAGE_RANGE");
    EXPECT_STREQ(orv::formatName(FMT_ICON_LARGE), "FMT_ICON_LARGE");
}
