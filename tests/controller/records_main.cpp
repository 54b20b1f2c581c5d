#include <gtest/gtest.h>

extern "C" int bvt_controller_records_checked(void);

// The layouts are checked when the C file compiles; this only links it in.
TEST(ControllerRecords, LayoutsCompileAsC)
{
    EXPECT_EQ(bvt_controller_records_checked(), 1);
}
