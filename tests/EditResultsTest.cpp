// A page edit whose callbacks answer with values the filter also uses inside: the
// file being edited is put back, and never taken for one that is not there.

#include <climits>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/SaveSupport.h"

// INT32_MIN is what the edit says of an empty file, which the driver then writes
// afresh; from saveStart it is a failure like any other, and the pages stay.
TEST(PageEditResults, AStartResultThatReadsAsNoFileLeavesThePagesWhole) {
    TempDir dir;
    const Bytes original = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}});
    for (const uint32_t flags : {uint32_t{SAVE_INSERT_PAGE}, uint32_t{SAVE_REPLACE_PAGE}}) {
        SCOPED_TRACE(flags);
        writeFile(dir / "two.ico", original);
        {
            SaveCall call(paletteImage(5, 8, {Bytes(5, 1), Bytes(5, 2)}), dir / "two.ico", FMT_ICON, 8);
            call.options().flags = flags;
            call.options().page = 2;
            SaveCall::watch.startResult = INT32_MIN;
            EXPECT_EQ(call.run(), RC_FAILURE);
            EXPECT_EQ(SaveCall::watch.starts, 1);
        }
        EXPECT_EQ(readFile(dir / "two.ico"), original);
    }
    EXPECT_TRUE(kernelClean());
}
