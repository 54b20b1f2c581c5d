// The binding over the real library: status texts and the listening ports.
#include "BvtBinding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BindingLibrary, CheckThrowsTheLibrarysStatusText)
{
    EXPECT_NO_THROW(bvt::BVTCheck(BVT_OK));
    const bvt_status statuses[] = {BVT_E_FAIL, BVT_E_HANDLE, BVT_E_BUFFER_TOO_SMALL, BVT_E_PORT_BUSY, 9999};
    for (bvt_status status : statuses)
    {
        try
        {
            bvt::BVTCheck(status);
            ADD_FAILURE() << status;
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(e.what(), bvt_get_error_text(status)) << status;  // the library's own text, not a copy
            EXPECT_GT(std::strlen(e.what()), 0u);
        }
    }
}

TEST(BindingLibrary, ListenPortsThroughTheLibrary)
{
    bvt::CBVT library(true);
    bvt::CConverterSearch search;
    {
        void* raw = nullptr;
        bvt::BVTCheck(bvt_get_search(&raw));
        search = bvt::CConverterSearch(raw);
    }
    std::vector<std::uint16_t> ports;
    search.GetListenPorts(ports);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{25000}));

    const std::uint16_t two[] = {25001, 25002};
    bvt::BVTCheck(bvt_search_set_listen_ports(search, two, 2));
    search.GetListenPorts(ports);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{25001, 25002}));
    bvt::BVTCheck(bvt_search_set_listen_ports(search, nullptr, 0));
    search.GetListenPorts(ports);
    EXPECT_TRUE(ports.empty());

    search.Close();
    EXPECT_FALSE(search);
    // A handle the library no longer knows: the status comes back as an exception.
    EXPECT_THROW(bvt::BVTCheck(bvt_close_handle(nullptr)), bvt::CBVTException);
}

}  // namespace
