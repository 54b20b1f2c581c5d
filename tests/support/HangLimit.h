#pragma once
// The limit of a wait for what will come (a reply, a window drawn, a read
// ended, a row scrolled into view): far beyond what a sanitizer build on a
// loaded machine takes, so that only a hang reaches it. A short limit is for a
// wait whose time is what the test checks, or for one that is to see nothing
// come. The waits on any condition (WaitUntil, guitest::RunUntil,
// e2e::WaitUntil) have no default limit, so that each says which it is; the
// waits for one thing (a window, a frame, a line) default to this one.

#include <chrono>

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(120);
