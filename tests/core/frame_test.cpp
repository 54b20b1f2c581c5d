#include <gtest/gtest.h>

#include "bvtolva.h"

TEST(Frame, VersionIsTheInterfaceVersion)
{
    EXPECT_EQ(bvt_get_version(), 0x010101C0u);
}
