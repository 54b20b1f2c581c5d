// Checks shared by the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "ReplyFrames.h"

// Offers `frame` cut at every byte to a codec that awaits it: the first part
// alone gives false and stays exactly as it was; with the rest appended the
// reply is taken and the input is empty. `check` then looks at the reply.
template <class Codec>
void ExpectTakenOnlyWhenComplete(Codec& codec, const Bytes& frame, const std::function<void()>& check = {})
{
    for (size_t cut = 0; cut < frame.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        Bytes in(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes before = in;
        EXPECT_FALSE(codec.GrabPack(in, true));
        EXPECT_EQ(in, before);
        in.insert(in.end(), frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end());
        ASSERT_TRUE(codec.GrabPack(in, true));
        EXPECT_TRUE(in.empty());
        if (check)
            check();
    }
}
