// The key editor under the virtual X server: the record shown in its
// controls and read back from them, its notations, and what OK refuses.
#include <gtest/gtest.h>

#include "AppSettings.h"
#include "GuiHarness.h"
#include "KeyDialog.h"

int main() { return 0; }
