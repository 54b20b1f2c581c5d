// A stand-in for the library's flat interface that records what the binding
// calls, so the tests can count closes, starts and frees exactly. Linked
// instead of libbvtolva into the binding test only.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct FakeLibrary
{
    // Statuses the next calls return.
    bvt_status initStatus = BVT_OK;
    bvt_status closeStatus = BVT_OK;
    bvt_status resultStatus = BVT_OK;  // of the variable-length calls

    int initCalls = 0;
    int cleanupCalls = 0;
    std::map<void*, int> closed;  // successful closes per handle

    // Variable-length results; `reportedSize` overrides the size the library
    // reports (to make the binding's copy fail).
    std::vector<std::uint16_t> listenPorts;
    std::string lines;  // without the NUL the library adds
    std::vector<std::uint8_t> configuration;
    std::size_t reportedSize = 0;
    bool overrideSize = false;

    // Notices pending on a controller handle, taken front first; the get-
    // message call returns resultStatus (and takes nothing) when it fails.
    std::vector<std::pair<bvt_controller_msg, const void*>> messages;
    int getMessageCalls = 0;

    std::set<void*> allocated;  // library buffers not freed yet
    int freeCalls = 0;

    void Reset() { *this = FakeLibrary(); }
    int Closes(void* handle) const
    {
        const auto it = closed.find(handle);
        return it == closed.end() ? 0 : it->second;
    }
};

extern FakeLibrary g_Fake;

// Distinct raw handles for the tests.
void* FakeHandle(int index);
