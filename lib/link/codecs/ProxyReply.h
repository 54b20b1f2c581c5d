// The answer of a converter server to the "CONN" greeting. Pure code over the
// bytes received; the discovery thread does the waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "bvtolva.h"

// True when `reply` decides the open: 0 for "OK", 15 for "NONE", 42 for
// "BUSY" (the whole of what came, nothing more), 21 for anything else. False
// while it is a proper beginning of one of them, which the next read may
// complete.
bool ProxyReplyStatus(const std::vector<uint8_t>& reply, bvt_status& status);
