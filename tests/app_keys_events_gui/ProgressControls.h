// The progress window of the keys and events windows as their tests reach it.
#pragma once

#include "GuiHarness.h"
#include "ProgressDialog.h"

#include <memory>

namespace progresstest {

// "Отмена" in the progress window `window` shows (a keys or events window):
// the window lets it go at once, and it is destroyed once its signal has
// returned. Call through ASSERT_NO_FATAL_FAILURE.
template <class Window>
void Cancel(Window& window)
{
    ASSERT_TRUE(window.ProgressDialog() && window.ProgressDialog()->is_visible());
    std::weak_ptr<CProgressDialog> progress = window.ProgressDialog();
    ASSERT_TRUE(guitest::Click(*progress.lock(), "Отмена"));
    EXPECT_FALSE(window.ProgressDialog());
    EXPECT_TRUE(guitest::RunUntil([&] { return progress.expired(); }, kHangLimit));
}

}  // namespace progresstest
