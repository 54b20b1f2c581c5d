// A window under test with the real library and emulated devices: the
// controller fixture (an emulated converter with controllers, handles on it)
// plus GTK. Windows made with MakeWindow are destroyed at the end of the test
// before the fixture closes its handles and cleans the library up, so a
// window's handles and message callbacks go before the library does.
//
//   class KeysWindowTest : public guitest::GuiEmuFixture {};
//   TEST_F(KeysWindowTest, ShowsTheBank)
//   {
//       ASSERT_NO_FATAL_FAILURE(Start());
//       EmuCtr().SetKey(0, 0, {1, 2, 3, 4, 5, 6}, 0, 0xFF);
//       auto& w = MakeWindow<CKeysDialog>();
//       w.Init(bvt::CController(...clone of Ctr()...));
//       ASSERT_TRUE(guitest::ShowAndWait(w));
//       ASSERT_TRUE(guitest::RunUntil([&] { return ...; }));
//       guitest::Screenshot(w, "read");
//   }
#pragma once

#include "CtrEmuFixture.h"
#include "GuiHarness.h"

namespace guitest {

class GuiEmuFixture : public ctremu::CtrEmuFixture
{
protected:
    void SetUp() override
    {
        InitGtk();
        CtrEmuFixture::SetUp();
    }
    void TearDown() override
    {
        m_windows.Clear();
        RunPending();
        CtrEmuFixture::TearDown();
    }

    template <class W, class... Args>
    W& MakeWindow(Args&&... args)
    {
        return m_windows.Make<W>(std::forward<Args>(args)...);
    }

    // A handle of its own on the fixture's controller, as a window that
    // clones its owner's handle would hold (the caller closes it).
    bvt_handle CloneCtr()
    {
        bvt_handle h = nullptr;
        EXPECT_EQ(bvt_clone_handle(Ctr(), &h), BVT_OK);
        return h;
    }

    CTestWindows m_windows;
};

}  // namespace guitest
